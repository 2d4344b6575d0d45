#include "store/audit_text.h"

#include <algorithm>
#include <cstdint>

namespace quorvane::store {

namespace {

constexpr size_t kAuditMax = 400;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

// Length of the Unicode white-space character at the start of `s` (ASCII
// blanks and the space characters of the Unicode White_Space property), or 0.
size_t spaceLen(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  switch (b(0)) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return 1;
    default:
      break;
  }
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    uint32_t cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    bool three = (b(0) & 0xF0) == 0xE0 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80;
    if (three && (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
                  cp == 0x202F || cp == 0x205F || cp == 0x3000)) {
      return 3;
    }
  }
  return 0;
}

}  // namespace

std::string CollapseSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_blank = false;
  for (size_t i = 0; i < text.size();) {
    if (size_t n = spaceLen(text.substr(i)); n > 0) {
      pending_blank = !out.empty();
      i += n;
      continue;
    }
    if (pending_blank) out += ' ';
    pending_blank = false;
    out += text[i++];
  }
  return out;
}

std::string NormalizeAuditText(std::string_view text) {
  std::string out = CollapseSpace(text);
  if (out.size() <= kAuditMax) return out;
  size_t cut = kAuditMax;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  out += kEllipsis;
  return out;
}

}  // namespace quorvane::store
