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

// The audit log's form of a free text: every run of white space (ASCII and
// Unicode spaces) becomes one blank, leading and trailing white space goes,
// and a result over 400 bytes is cut at the last UTF-8 character boundary at
// or before byte 400 and ends with "…" (so at most 403 bytes).
std::string NormalizeAuditText(std::string_view text);

}  // namespace quorvane::store
