// Text helpers shared by every module.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// Double-quoted form with Go's %q escaping: \" \\ \n \t \r \a \b \f \v,
// other control bytes as \x00, invalid UTF-8 bytes as \x.., and printable
// UTF-8 kept as is.
std::string Quote(std::string_view s);

// One formatting argument: text or an integer.
class FormatArg {
 public:
  FormatArg(std::string_view s) : text_(s) {}           // NOLINT
  FormatArg(const std::string& s) : text_(s) {}         // NOLINT
  FormatArg(const char* s) : text_(s) {}                // NOLINT
  FormatArg(int64_t v) : text_(std::to_string(v)) {}    // NOLINT
  FormatArg(int v) : text_(std::to_string(v)) {}        // NOLINT
  FormatArg(uint64_t v) : text_(std::to_string(v)) {}   // NOLINT
  FormatArg(long long v) : text_(std::to_string(v)) {}  // NOLINT
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// printf-like: %s and %v insert the text, %d the integer, %q the quoted
// text, %% a percent sign. Missing arguments render as "%!s(MISSING)".
std::string Format(std::string_view fmt, std::initializer_list<FormatArg> args);

// ASCII helpers.
std::string ToLower(std::string_view s);
bool IsSpace(char c);                // blank, tab, CR, LF, VT, FF: the one white-space table
bool AllDigits(std::string_view s);  // one or more of 0-9 and nothing else
// Byte length of the white-space character at s[i]: IsSpace's bytes and
// the spaces of Unicode's White_Space property that an editor may produce
// (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000) in UTF-8; 0 when there is none (or i is past the end).
size_t SpaceLengthAt(std::string_view s, size_t i);
std::string_view TrimSpace(std::string_view s);                // cuts IsSpace bytes at both ends
std::vector<std::string> Split(std::string_view s, char sep);  // keeps empty pieces
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);

// Text safe inside HTML elements and double- or single-quoted attributes:
// & < > " ' become entities.
std::string HtmlEscape(std::string_view s);

// One line of text from outside for names and titles: invalid UTF-8
// replaced, C0 and C1 control characters dropped, blanks trimmed, at most
// `max_chars` characters (code points) kept.
std::string CleanLine(std::string_view raw, size_t max_chars);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string ValidUtf8(std::string_view s);
// True when `s` is valid UTF-8.
bool IsValidUtf8(std::string_view s);
// Removes the first bytes of a character that `s` ends in the middle of, as a
// cut at a byte limit leaves them; anything else stays as it is.
void DropPartialUtf8Tail(std::string& s);

}  // namespace quorvane
