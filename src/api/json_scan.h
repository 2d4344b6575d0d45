// A small scanner that finds where JSON values sit in a text without decoding
// them, so raw JSON fields can be copied byte for byte and a body reader can
// stop after the first value.
//
// The scanner only matches brackets and skips strings; it does not validate.
// Run it over text that a full parser has accepted (or accept that malformed
// text yields nothing or a range the parser will then refuse). It never
// recurses, so deeply nested input cannot exhaust the stack.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvane::api {

// Position just after the JSON value that starts at `pos` (after optional
// blanks), or std::string_view::npos when no value can be found there.
size_t SkipJsonValue(std::string_view text, size_t pos = 0);

// Position of the first non-blank byte at or after `pos` (text.size() if none).
size_t SkipJsonBlanks(std::string_view text, size_t pos);

// The exact text of the value of member `key` of the JSON object in
// `object_text` (blanks around the object allowed). When the key occurs more
// than once the last one counts, as in the parser. Keys written with escapes
// ("pay\u006coad") match their decoded form. Nothing when the text is not an
// object or has no such key.
std::optional<std::string_view> JsonMemberText(std::string_view object_text, std::string_view key);

// The exact texts of the elements of the JSON array in `array_text`; nothing
// when the text is not an array.
std::optional<std::vector<std::string_view>> JsonElementTexts(std::string_view array_text);

}  // namespace quorvane::api
