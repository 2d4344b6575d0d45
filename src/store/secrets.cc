/*
 * Makes client secrets by encoding random bytes and putting a marker in front, and reduces
 * presented ones to SHA-256 hex to be compared with the stored hashes.
 */
#include "store/secrets.h"

#include "base/crypto.h"
#include "store/records.h"

namespace quorvane::store {

namespace {

constexpr size_t kSecretBytes = 32;

}  // namespace

Result<std::string> RandomURLSafe(size_t n) {
  TRY_ASSIGN(bytes, RandomBytes(n));
  return Base64Url(bytes);
}

Result<std::string> NewSecret() {
  TRY_ASSIGN(body, RandomURLSafe(kSecretBytes));
  return std::string(kTokenMarker) + body;
}

Result<std::string> NewRefreshSecret() {
  TRY_ASSIGN(body, RandomURLSafe(kSecretBytes));
  return std::string(kRefreshMarker) + body;
}

std::string HashToken(std::string_view secret) { return Sha256Hex(secret); }

std::string HashSecret(std::string_view secret) { return Sha256Hex(secret); }

bool OAuthClient::SecretMatches(std::string_view presented) const {
  // A public client has an empty hash, so it matches nothing, whatever is presented.
  if (secret_hash.empty() || presented.empty()) return false;
  return ConstantTimeEquals(HashSecret(presented), secret_hash);
}

}  // namespace quorvane::store
