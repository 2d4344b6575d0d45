// UTF-8 decoding shared by the text helpers, the JSON writer and the logger.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::internal {

// Decodes the rune at `s[i]`. Sets `width` to the bytes used; returns -1 with
// width 1 for an invalid, overlong or surrogate sequence.
inline int32_t DecodeRune(std::string_view s, size_t i, size_t& width) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  width = 1;
  if (b0 < 0x80) return b0;
  size_t n;
  int32_t r;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return -1;
  }
  if (i + n > s.size()) return -1;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return -1;
    r = (r << 6) | (b & 0x3F);
  }
  width = n;
  return r;
}

inline void AppendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// An approximation of "printable" as the usual quoting rules use it: letters,
// marks, numbers, punctuation, symbols and the ASCII blank. Controls, other
// spaces, format characters, private use and non-characters are not.
bool IsPrintRune(int32_t r);
// Unicode white space (beyond ASCII: NEL, NBSP, U+1680, U+2000-U+200A, line
// and paragraph separators, U+202F, U+205F, U+3000).
bool IsSpaceRune(int32_t r);

}  // namespace quorvane::internal
