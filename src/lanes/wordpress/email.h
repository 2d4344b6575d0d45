// E-mail addresses as the WordPress lane accepts them.
#pragma once

#include <string_view>

namespace quorvane::wordpress {

// True for a plain address local@domain: a dot-atom local part (no quoted
// strings, comments or blanks), a domain of dot-separated labels of letters,
// digits and hyphens, no leading "-", at most 254 characters. wp-cli receives
// the address as a positional argument, so nothing it could read as a flag
// gets through.
bool PlainEmail(std::string_view email);

}  // namespace quorvane::wordpress
