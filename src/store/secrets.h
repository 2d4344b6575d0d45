// Secrets handed to clients and the hashes the store keeps of them.
//
// API tokens are kTokenMarker followed by 43 characters of unpadded URL-safe
// Base64 (32 random bytes); refresh tokens are kRefreshMarker followed by the
// same. The store keeps only the lower-case hex SHA-256 of a secret, marker
// included.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::store {

inline constexpr std::string_view kTokenMarker = "qvn_";
inline constexpr std::string_view kRefreshMarker = "qvnr_";

// `n` bytes from the system's cryptographic random source as unpadded
// URL-safe Base64 (RFC 4648 section 5). Fails when the source fails.
Result<std::string> RandomURLSafe(size_t n);

// A new API token secret: kTokenMarker + RandomURLSafe(32), 47 characters.
Result<std::string> NewSecret();

// A new refresh token secret: kRefreshMarker + RandomURLSafe(32), 48 characters.
Result<std::string> NewRefreshSecret();

// Lower-case hex SHA-256 of the whole string (64 characters). HashToken is for
// API tokens, HashSecret for OAuth client secrets, codes and refresh tokens;
// the computation is the same.
std::string HashToken(std::string_view secret);
std::string HashSecret(std::string_view secret);

}  // namespace quorvane::store
