/*
 * Hashes, authenticates, encodes and compares byte strings, leaving the cryptography to OpenSSL
 * and doing hex and Base64 by hand. The one-shot, file and descriptor hashes all run through the
 * incremental Sha256 class, whose raw digest becomes text in HexEncode. Both Base64 forms share
 * one encoder and one decoder, told apart by an alphabet and a padding flag. Bad input, failed
 * reads and a failing random source come back as errors, while a digest context that cannot be set
 * up aborts the process.
 */
#include "base/crypto.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "base/fs.h"

namespace quorvane {

namespace {

// A character's position is its 6-bit value, for encoding and decoding alike, so the order must
// not change. The two tables differ only at 62 and 63.
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encodeBase64(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // The step through unsigned char matters where char is signed: a byte of 0x80 or more would
  // otherwise widen with its upper bits set and spoil its neighbours in the group.
  auto byte = [&data](size_t k) {
    return static_cast<uint32_t>(static_cast<unsigned char>(data[k]));
  };
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    // One or two bytes are left, placed at the top of the 24-bit group with zeros below. The
    // single byte "M" (0x4D) gives the values 19 and 16, so "TQ", then "==" when padded.
    uint32_t v = byte(i) << 16;
    if (rest == 2) v |= byte(i + 1) << 8;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    if (rest == 2) out.push_back(alphabet[v >> 6 & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Result<std::string> decodeBase64(std::string_view text, const char* alphabet, bool padded) {
  auto bad = [] { return Error::Plain("illegal base64 data"); };
  if (padded) {
    if (text.size() % 4 != 0) return bad();
    // At most two signs are cut, so a third one, as in "A===", stays in the text and is refused
    // below as a character outside the alphabet.
    size_t pads = 0;
    while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
    text.remove_suffix(pads);
  }
  // A single leftover character holds 6 bits, too few for a byte. Only the unpadded form can get
  // here with one.
  if (text.size() % 4 == 1) return bad();
  int8_t value[256];
  for (int8_t& v : value) v = -1;
  for (int k = 0; k < 64; ++k)
    value[static_cast<unsigned char>(alphabet[k])] = static_cast<int8_t>(k);

  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int8_t v = value[static_cast<unsigned char>(c)];
    if (v < 0) return bad();
    // Older bits fall off the top of the unsigned accumulator harmlessly, since at most the low 12
    // are still needed.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xFF));
    }
  }
  // "TQ" leaves four zero bits and decodes to "M"; "TR" leaves 0001 and is refused, so each byte
  // string has exactly one accepted spelling per form.
  if ((acc & ((1u << bits) - 1)) != 0) return bad();  // stray bits after the last byte
  return out;
}

}  // namespace

struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  // Only allocation can fail here; that is not a condition callers can handle.
  if (ctx_->md == nullptr || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) std::abort();
}

// Defined here because destroying the unique_ptr needs the complete Ctx, which the header only
// declares.
Sha256::~Sha256() = default;

void Sha256::Update(std::string_view data) { EVP_DigestUpdate(ctx_->md, data.data(), data.size()); }

std::string Sha256::FinalRaw() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->md, digest, &len);
  return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string Sha256::FinalHex() { return HexEncode(FinalRaw()); }

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.FinalHex();
}

Result<std::string> Sha256FileHex(const std::string& path) {
  // With O_NOFOLLOW, a symbolic link as the last path component makes the open itself fail, which
  // is returned as an error.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return ErrnoError("open", path, errno);
  return Sha256FdHex(fd.get(), path);
}

// Reads from the descriptor's current offset to end of file and leaves it open for its owner.
Result<std::string> Sha256FdHex(int fd, const std::string& path) {
  Sha256 h;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal interrupted the read before any data arrived, so repeating it neither skips nor
    // doubles bytes.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("read", path, errno);
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return h.FinalHex();
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    // RAND_bytes takes an int count, so larger requests are filled in pieces. A request for zero
    // bytes skips the loop and returns an empty string.
    const int chunk = static_cast<int>(std::min<size_t>(n - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1) {
      char text[256];
      ERR_error_string_n(ERR_get_error(), text, sizeof text);
      return Error::Plain(std::string("random source: ") + text);
    }
    done += static_cast<size_t>(chunk);
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // Unsigned, so that the shift yields an index from 0 to 15: 0xAF becomes "af".
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::string Base64Std(std::string_view data) { return encodeBase64(data, kStdAlphabet, true); }
std::string Base64Url(std::string_view data) { return encodeBase64(data, kUrlAlphabet, false); }

Result<std::string> DecodeBase64Std(std::string_view text) {
  return decodeBase64(text, kStdAlphabet, true);
}
Result<std::string> DecodeBase64Url(std::string_view text) {
  return decodeBase64(text, kUrlAlphabet, false);
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An ordinary memcmp may stop at the first difference and so reveal through timing how much of a
  // guess matched.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quorvane
