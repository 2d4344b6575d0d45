/*
 * Finds where JSON values begin and end by moving a position through the text, and hands back
 * views into the caller's buffer, which must outlive them. SkipJsonValue picks a skip routine from
 * the first byte; the member and element functions call it once per value and check the separators
 * in between. A skip that finds no end returns npos, which those two turn into nullopt.
 */
#include "api/json_scan.h"

#include <nlohmann/json.hpp>
#include <string>

namespace quorvane::api {
namespace {

constexpr size_t kNone = std::string_view::npos;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// `pos` is at an opening quote; returns the position after the closing one.
size_t skipString(std::string_view s, size_t pos) {
  for (size_t i = pos + 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;  // the escaped byte cannot end the string
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return kNone;
}

// `pos` is at '{' or '['; returns the position after the matching bracket.
size_t skipCompound(std::string_view s, size_t pos) {
  // Both bracket kinds share one counter, so "[}" passes as closed; telling them apart is left to
  // the parser. Strings are skipped whole, which keeps brackets inside them out of the count.
  size_t depth = 0;
  for (size_t i = pos; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      i = skipString(s, i);
      if (i == kNone) return kNone;
      --i;  // the loop steps past the closing quote
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return kNone;
      if (--depth == 0) return i + 1;
    }
  }
  return kNone;
}

bool isNumberByte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// True when the key token (quotes included) names `key`.
bool keyMatches(std::string_view token, std::string_view key) {
  std::string_view inner = token.substr(1, token.size() - 2);
  // Without a backslash the raw bytes are already the decoded key, so the parser runs only for
  // escaped keys.
  if (inner.find('\\') == std::string_view::npos) return inner == key;
  try {
    return nlohmann::json::parse(token).get<std::string>() == key;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

size_t SkipJsonBlanks(std::string_view text, size_t pos) {
  while (pos < text.size() && isBlank(text[pos])) ++pos;
  return pos;
}

size_t SkipJsonValue(std::string_view text, size_t pos) {
  pos = SkipJsonBlanks(text, pos);
  if (pos >= text.size()) return kNone;
  char c = text[pos];
  if (c == '"') return skipString(text, pos);
  if (c == '{' || c == '[') return skipCompound(text, pos);
  for (std::string_view literal : {"true", "false", "null"}) {
    // Only the prefix is compared: "true]" ends at 4, and the caller judges the byte that follows.
    if (text.substr(pos, literal.size()) == literal) return pos + literal.size();
  }
  // Takes a run of number bytes without checking its grammar. An empty run, as at a stray '}',
  // means there is no value here.
  size_t end = pos;
  while (end < text.size() && isNumberByte(text[end])) ++end;
  return end > pos ? end : kNone;
}

std::optional<std::string_view> JsonMemberText(std::string_view object_text, std::string_view key) {
  std::string_view s = object_text;
  size_t i = SkipJsonBlanks(s, 0);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  i = SkipJsonBlanks(s, i + 1);
  // The empty object must leave here, since each round of the loop expects a quoted key.
  if (i < s.size() && s[i] == '}') return std::nullopt;
  std::optional<std::string_view> found;
  while (i < s.size()) {
    if (s[i] != '"') return std::nullopt;
    size_t key_end = skipString(s, i);
    if (key_end == kNone) return std::nullopt;
    std::string_view token = s.substr(i, key_end - i);
    i = SkipJsonBlanks(s, key_end);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    size_t value_start = SkipJsonBlanks(s, i + 1);
    size_t value_end = SkipJsonValue(s, value_start);
    if (value_end == kNone) return std::nullopt;
    // A later duplicate overwrites an earlier match, so the scan cannot stop at the first one.
    if (keyMatches(token, key)) found = s.substr(value_start, value_end - value_start);
    i = SkipJsonBlanks(s, value_end);
    if (i >= s.size()) return std::nullopt;
    // A match counts only once the closing brace is reached; text cut short gives nullopt even if
    // the key was seen.
    if (s[i] == '}') return found;
    if (s[i] != ',') return std::nullopt;
    i = SkipJsonBlanks(s, i + 1);
  }
  return std::nullopt;
}

std::optional<std::vector<std::string_view>> JsonElementTexts(std::string_view array_text) {
  std::string_view s = array_text;
  size_t i = SkipJsonBlanks(s, 0);
  if (i >= s.size() || s[i] != '[') return std::nullopt;
  std::vector<std::string_view> elements;
  i = SkipJsonBlanks(s, i + 1);
  // An empty array yields an empty list, distinct from the nullopt for text that is not an array.
  if (i < s.size() && s[i] == ']') return elements;
  while (i < s.size()) {
    size_t end = SkipJsonValue(s, i);
    if (end == kNone) return std::nullopt;
    elements.push_back(s.substr(i, end - i));
    i = SkipJsonBlanks(s, end);
    if (i >= s.size()) return std::nullopt;
    if (s[i] == ']') return elements;
    if (s[i] != ',') return std::nullopt;
    i = SkipJsonBlanks(s, i + 1);
  }
  return std::nullopt;
}

}  // namespace quorvane::api
