// Ignore rules: the files a publisher leaves out of a site on purpose, in the
// syntax of .gitignore files, read from ".quorvaneignore" at the root of the
// published directory and from --exclude patterns.
//
// Supported: blank lines and "#" comments ("\#" and "\!" start a pattern
// with those characters); "!" re-includes what an earlier pattern excluded;
// a trailing "/" matches directories only; a pattern with a "/" before its
// end is anchored at the root (a leading "/" only anchors), one without
// matches the base name at any depth; "*" and "?" never match "/"; "[...]"
// classes (with "!" or "^" to negate, and ranges); "**/" at the start, "/**"
// at the end and "/**/" in the middle match any number of directories.
// Trailing blanks are dropped unless escaped with "\". The last pattern that
// matches decides. As with git, a file below an excluded directory cannot be
// re-included: the directory is never entered.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvane::archive {

// The folder the CLI keeps its link to a site in (config/link.h); always left
// out at the root of a published directory.
inline constexpr char kLinkDirName[] = ".quorvane";

// The ignore file read from the root of a published directory.
inline constexpr char kIgnoreFileName[] = ".quorvaneignore";
// The largest ignore file read; a longer one is refused, never cut short.
inline constexpr size_t kMaxIgnoreFileBytes = 64 * 1024;

class IgnoreRules {
 public:
  // Adds the patterns of an ignore file's text, one per line.
  void AddLines(std::string_view text);
  // Adds one pattern as given on a command line.
  void Add(std::string_view pattern);
  bool empty() const { return rules_.empty(); }
  // True when `path` (relative, slash-separated; `is_dir` for a directory)
  // is left out.
  bool Excluded(std::string_view path, bool is_dir) const;

 private:
  struct Rule {
    std::string glob;  // without "!", a leading "/" or a trailing "/"
    bool negate = false;
    bool dir_only = false;
    bool anchored = false;
  };
  std::vector<Rule> rules_;
};

// True when the glob `pattern` matches all of `text`, with "*", "?" and
// classes never matching "/" and "**" segments matching across directories.
bool GlobMatch(std::string_view pattern, std::string_view text);

}  // namespace quorvane::archive
