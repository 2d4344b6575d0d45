/*
 * Tests names byte by byte against fixed grammars and builds preview host names. Dotted names are
 * split and each piece goes through the one label rule that slugs also use; an alias needs a
 * stricter last label besides. Nothing here keeps state, and a refusal gives no reason.
 */
#include "lanes/static_sites/names.h"

#include "base/format.h"

namespace quorvane::static_sites {
namespace {

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isLowerLetter(char c) { return c >= 'a' && c <= 'z'; }

// A label of 1 to 63 lower-case letters, digits and hyphens, neither beginning
// nor ending with a hyphen.
bool validLabel(std::string_view label) {
  // Empty is ruled out first because front() and back() need a character.
  if (label.empty() || label.size() > 63) return false;
  if (!isLowerAlnum(label.front()) || !isLowerAlnum(label.back())) return false;
  for (char c : label) {
    if (!isLowerAlnum(c) && c != '-') return false;
  }
  return true;
}

bool validTopLabel(std::string_view label) {
  if (StartsWith(label, "xn--")) {
    // The prefix takes 4 of the 63 characters, which leaves 59. "xn---" leaves only "-", too
    // short.
    std::string_view rest = label.substr(4);
    if (rest.size() < 2 || rest.size() > 59 || !isLowerAlnum(rest.back())) return false;
    for (char c : rest) {
      if (!isLowerAlnum(c) && c != '-') return false;
    }
    return true;
  }
  if (label.size() < 2 || label.size() > 63) return false;
  for (char c : label) {
    if (!isLowerLetter(c)) return false;
  }
  return true;
}

}  // namespace

bool ValidAlias(std::string_view name) {
  if (name.size() >= 254) return false;
  size_t last_dot = name.rfind('.');
  if (last_dot == std::string_view::npos) return false;
  // A trailing point, as in "a.com.", gives an empty top label, refused here.
  if (!validTopLabel(name.substr(last_dot + 1))) return false;
  std::string_view labels = name.substr(0, last_dot);
  for (const std::string& label : Split(labels, '.')) {
    if (!validLabel(label)) return false;
  }
  return true;
}

bool ValidHostName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  for (const std::string& label : Split(name, '.')) {
    if (!validLabel(label)) return false;
  }
  return true;
}

bool ValidSlug(std::string_view slug) {
  // Without "--" in slugs, the first "--" of a preview host marks where its slug ends.
  return validLabel(slug) && slug.find("--") == std::string_view::npos;
}

bool SafeNginxValue(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    // Where char is signed, bytes from 0x80 up would compare as negative and be refused.
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
    switch (c) {
      case ';':
      case '{':
      case '}':
      case '#':
      case '\'':
      case '"':
      case '$':
      case '\\':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::string PreviewHostName(std::string_view slug, int64_t num, std::string_view zone) {
  return Format("%s--v%d.%s", {slug, num, zone});
}

}  // namespace quorvane::static_sites
