/*
 * Checks an address by splitting it at its single "@" and testing both halves as dot-separated
 * runs of allowed characters, then testing each domain label for length and edge hyphens.
 */
#include "lanes/wordpress/email.h"

#include <cstring>

namespace quorvane::wordpress {
namespace {

bool atext(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating zero, so '\0' has to be excluded first.
  return c != '\0' && std::strchr("!#$%&'*+/=?^_`{|}~-", c) != nullptr;
}

// Refuses an empty text and a dot at either end or next to another dot; `ok` judges the other
// characters.
bool dotAtom(std::string_view s, bool (*ok)(char)) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char prev = 0;
  for (char c : s) {
    if (c == '.') {
      if (prev == '.') return false;
    } else if (!ok(c)) {
      return false;
    }
    prev = c;
  }
  return true;
}

bool labelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

bool PlainEmail(std::string_view email) {
  // The hyphen needs its own check because atext allows it in the local part.
  if (email.empty() || email.size() > 254 || email.front() == '-') return false;
  size_t at = email.find('@');
  if (at == std::string_view::npos || email.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  std::string_view local = email.substr(0, at);
  std::string_view domain = email.substr(at + 1);
  if (local.size() > 64 || !dotAtom(local, atext)) return false;
  if (!dotAtom(domain, labelChar)) return false;
  size_t start = 0;
  // A domain without a dot is a single label and passes.
  while (start <= domain.size()) {
    size_t dot = domain.find('.', start);
    std::string_view label =
        domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

}  // namespace quorvane::wordpress
