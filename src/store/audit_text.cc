/*
 * Collapses white space in one pass and then, only if the result is still too long, cuts it and
 * adds an ellipsis.
 */
#include "store/audit_text.h"

#include <algorithm>
#include <cstdint>

#include "base/format.h"

namespace quorvane::store {

namespace {

constexpr size_t kAuditMax = 400;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

}  // namespace

std::string CollapseSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_blank = false;
  for (size_t i = 0; i < text.size();) {
    if (size_t n = SpaceLengthAt(text, i); n > 0) {
      // With nothing written yet the blank is dropped, which trims the start.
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
  // Steps back over continuation bytes (10xxxxxx), so a character is dropped whole.
  size_t cut = kAuditMax;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  out += kEllipsis;
  return out;
}

}  // namespace quorvane::store
