// Hashes, MACs, randomness and Base64, backed by OpenSSL.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane {

// Lower-case hexadecimal SHA-256 of `data` (64 characters).
std::string Sha256Hex(std::string_view data);

// Incremental SHA-256 for data that arrives in pieces (uploads, files).
// Call one Final* once; after it the object must not be used again.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  std::string FinalHex();  // 64 lower-case hex characters
  std::string FinalRaw();  // 32 bytes

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// Lower-case hexadecimal SHA-256 of a file's bytes, read in fixed pieces
// without following a final symbolic link.
Result<std::string> Sha256FileHex(const std::string& path);
// The same of what remains to read of the open file `fd`; `path` names it
// in errors.
Result<std::string> Sha256FdHex(int fd, const std::string& path);

// HMAC-SHA-256 of `data` under `key`: 32 raw bytes.
std::string HmacSha256(std::string_view key, std::string_view data);

// `n` bytes from the cryptographic random source. Fails only when the
// source cannot deliver.
Result<std::string> RandomBytes(size_t n);

// Lower-case hexadecimal of arbitrary bytes.
std::string HexEncode(std::string_view bytes);

// Standard Base64 with padding (RFC 4648 section 4).
std::string Base64Std(std::string_view data);
// URL-safe Base64 without padding (RFC 4648 section 5).
std::string Base64Url(std::string_view data);
// Decoders of the two forms. Fail on characters outside the alphabet, on a
// wrong length or padding (padding is required for the standard form and
// refused for the URL-safe one), and on non-zero bits after the last byte.
Result<std::string> DecodeBase64Std(std::string_view text);
Result<std::string> DecodeBase64Url(std::string_view text);

// Compares in time that depends only on the lengths, not on where the
// contents first differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace quorvane
