// The `_redirects` file at the root of a published site: one exact path of the
// site mapped to a target per line, rendered into the site's nginx server
// block as exact-match locations. Sources and targets are restricted to
// characters without blanks, quotes, semicolons, braces or "$", so a rule can
// never change the structure of the generated block.
//
// Grammar: "from to [301|302]" per line; empty lines and lines whose first
// non-blank character is "#" are ignored; at most 200 rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvane::archive {

inline constexpr const char* kRedirectsFile = "_redirects";
inline constexpr int kMaxRedirects = 200;
inline constexpr size_t kMaxRedirectLine = 65536;  // longest accepted line, bytes
inline constexpr size_t kMaxRedirectTarget = 500;

struct Redirect {
  std::string from;
  std::string to;
  int status = 301;  // 301 or 302
};

// Carried by the error of a rules file with bad lines. Its text is
// "_redirects has invalid lines:\n  " followed by the problems joined with
// "\n  " (one per bad line, in file order, e.g. "line 3: status must be 301 or
// 302").
extern const ErrorTag kRedirectsInvalid;

// Reads `<release_dir>/_redirects`. A missing file gives no rules and no
// error. A file that cannot be opened or read, or a line longer than 65,536
// bytes, gives a plain error naming the file. Bad lines are all collected into
// one error tagged kRedirectsInvalid. Never follows a symbolic link for the
// file itself.
Result<std::vector<Redirect>> ParseRedirects(const std::string& release_dir);

// The same checks on the text of a rules file (no length limit on lines).
Result<std::vector<Redirect>> ParseRedirectsText(std::string_view text);

// The single checks of the grammar.
bool ValidRedirectSource(std::string_view from);
bool ValidRedirectTarget(std::string_view to);

// The nginx location for `r`: "location = <from> { return <status> <to>; }"
// (no indentation, no line break). Re-checks the rule with the checks above,
// so no value that could change the block's structure is ever written; fails
// with a plain error naming the bad part otherwise.
Result<std::string> NginxLocation(const Redirect& r);

}  // namespace quorvane::archive
