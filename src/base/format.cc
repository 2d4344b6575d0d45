/*
 * Text helpers for strings that may hold invalid UTF-8: quoting, %-style formatting, splitting,
 * trimming, repair and cleaning. The functions that care about characters step through the bytes
 * with internal::DecodeRune, which gives a code point and its width, or a negative value for bytes
 * that do not decode. CleanLine combines several of the others and repairs its input first, so
 * that its later byte tests can rely on valid encoding. No function keeps state between calls, and
 * the locale plays no part.
 */
#include "base/format.h"

#include <algorithm>

#include "base/utf8_internal.h"

namespace quorvane {

namespace internal {

// Works by exclusion: a code point outside the listed ranges counts as printable, even one that
// Unicode has not assigned.
bool IsPrintRune(int32_t r) {
  if (r < 0) return false;
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x80) return true;
  struct Range {
    int32_t lo, hi;
  };
  // Code points that are not graphic: C1 controls, non-ASCII spaces, format
  // characters, surrogates, private use and non-characters.
  static constexpr Range kNotPrint[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},        {0x600, 0x605},     {0x61C, 0x61C},
      {0x6DD, 0x6DD},     {0x70F, 0x70F},      {0x890, 0x891},     {0x8E2, 0x8E2},
      {0x1680, 0x1680},   {0x180E, 0x180E},    {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x206F},   {0x3000, 0x3000},    {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
      {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},    {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
  };
  for (const Range& g : kNotPrint) {
    if (r >= g.lo && r <= g.hi) return false;
  }
  // The mask drops the plane and the lowest bit, so 0x1FFFE and 0x1FFFF both become 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF in every plane
  return true;
}

bool IsSpaceRune(int32_t r) {
  // The range test guards the narrowing to char. A negative r falls through to the default case
  // and gives false.
  if (r >= 0 && r < 0x80) return IsSpace(static_cast<char>(r));
  switch (r) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace internal

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHexEscape(std::string& out, char kind, uint32_t v, int digits) {
  out.push_back('\\');
  out.push_back(kind);
  // Writes the highest digit first and keeps leading zeros: 0x7 with two digits has shifts 4 and 0
  // and gives "07".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t width;
    const int32_t r = internal::DecodeRune(s, i, width);
    if (r < 0) {
      // Shows the raw byte itself, so 0xFF becomes \xff and not a replacement character.
      appendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
      i += width;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (internal::IsPrintRune(r)) {
      out.append(s.substr(i, width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            appendHexEscape(out, 'x', static_cast<uint32_t>(r), 2);
          } else if (r < 0x10000) {
            appendHexEscape(out, 'u', static_cast<uint32_t>(r), 4);
          } else {
            appendHexEscape(out, 'U', static_cast<uint32_t>(r), 8);
          }
      }
    }
    i += width;
  }
  out.push_back('"');
  return out;
}

// Arguments arrive as text, so %s, %v and %d print alike. A mismatch leaves a marker in the output
// instead of failing: "%s=%d" with the single argument "a" gives "a=%!d(MISSING)".
std::string Format(std::string_view fmt, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  auto next = args.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    const char c = fmt[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 1 == fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // Steps onto the verb, so the loop's own increment then passes it. "%%" is handled before the
    // argument check because it uses none.
    const char verb = fmt[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next == args.end()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const std::string& text = (next++)->text();
    switch (verb) {
      case 's':
      case 'v':
      case 'd':
        out += text;
        break;
      case 'q':
        out += Quote(text);
        break;
      default:
        // An unknown verb still uses up its argument, which keeps later verbs lined up: "%x" with
        // "7" gives "%!x(7)".
        out += "%!";
        out.push_back(verb);
        out += "(" + text + ")";
    }
  }
  if (next != args.end()) {
    out += "%!(EXTRA ";
    for (bool first = true; next != args.end(); ++next, first = false) {
      if (!first) out += ", ";
      out += next->text();
    }
    out += ")";
  }
  return out;
}

// Changes ASCII letters only. Bytes of multi-byte characters are outside A to Z and pass
// unchanged.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Returns the width in bytes of the space at i, so a caller can step over it. The result is 0 at
// the end, on invalid bytes and on other characters.
size_t SpaceLengthAt(std::string_view s, size_t i) {
  if (i >= s.size()) return 0;
  size_t width = 0;
  const int32_t r = internal::DecodeRune(s, i, width);
  return r >= 0 && internal::IsSpaceRune(r) ? width : 0;
}

// Trims ASCII space only, so U+00A0 stays. The result points into the caller's string and must not
// outlive it.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// N separators give N + 1 parts, empty ones included: "a,,b" has three, and an empty string gives
// one empty part.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, at - start));
    start = at + 1;
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool EndsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_invalid_run = false;  // one replacement per run of bad bytes
  for (size_t i = 0; i < s.size();) {
    size_t width;
    if (internal::DecodeRune(s, i, width) < 0) {
      // These bytes are U+FFFD in UTF-8. "a\xff\xfe" followed by "b" gets one of them between the
      // letters.
      if (!in_invalid_run) out += "\xEF\xBF\xBD";
      in_invalid_run = true;
    } else {
      out.append(s.substr(i, width));
      in_invalid_run = false;
    }
    i += width;
  }
  return out;
}

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t width;
    if (internal::DecodeRune(s, i, width) < 0) return false;
    i += width;
  }
  return true;
}

// Existing entities are not recognised: "&lt;" becomes "&amp;lt;", so text should pass through
// here once.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void DropPartialUtf8Tail(std::string& s) {
  // The last lead byte within a character's reach of the end.
  size_t pos = s.size();
  for (size_t back = 0; back < 4 && pos > 0; ++back) {
    --pos;
    // Continuation bytes have the form 10xxxxxx. Stepping back over them stops at a lead byte or
    // an ASCII byte, after at most four bytes.
    if ((static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80) break;
  }
  if (pos == s.size()) return;
  const auto lead = static_cast<unsigned char>(s[pos]);
  if (lead < 0xC2 || lead > 0xF4) return;  // not the start of a character
  // The lead byte tells the full length. E2 82, the start of a three-byte character, has 2 of 3
  // bytes and is cut off; a complete character is kept.
  const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  if (s.size() - pos < need) s.resize(pos);
}

std::string CleanLine(std::string_view raw, size_t max_chars) {
  // Must come first: the C2 test and the width taken from the lead byte below both assume that
  // characters are complete.
  std::string valid = ValidUtf8(raw);
  std::string kept;
  for (size_t i = 0; i < valid.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(valid[i]);
    // Control characters are removed, not replaced by a space, so "a\tb" becomes "ab".
    if (c < 0x20 || c == 0x7f) continue;
    // C1 controls (U+0080..U+009F) are encoded as C2 80..C2 9F.
    if (c == 0xc2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) < 0xa0) {
      ++i;
      continue;
    }
    kept.push_back(static_cast<char>(c));
  }
  std::string_view t = TrimSpace(kept);
  std::string out;
  size_t chars = 0;
  // The limit counts characters, not bytes, and each is copied whole, so the cut cannot split one.
  for (size_t i = 0; i < t.size() && chars < max_chars;) {
    size_t len = 1;
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (c >= 0xf0)
      len = 4;
    else if (c >= 0xe0)
      len = 3;
    else if (c >= 0xc0)
      len = 2;
    out.append(t.substr(i, len));
    i += len;
    ++chars;
  }
  // The cut can leave a space at the end: "ab cd" limited to 3 gives "ab ", which is trimmed to
  // "ab".
  return std::string(TrimSpace(out));
}

}  // namespace quorvane
