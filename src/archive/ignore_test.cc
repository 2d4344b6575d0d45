/*
 * Two table-driven tests pin how ignore patterns behave. The first gives GlobMatch one pattern and
 * one text per row, so matching is checked without any rule state. The second loads a single
 * IgnoreRules through AddLines and Add, then asks Excluded about paths, which brings in rule
 * order, anchoring and the directory flag. All its rows share that rule set, so a pattern added
 * there can change the answer for rows already present.
 */
#include "archive/ignore.h"

#include <gtest/gtest.h>

namespace quorvane::archive {
namespace {

TEST(GlobMatch, StarsClassesAndDirectories) {
  struct Case {
    const char* pattern;
    const char* text;
    bool want;
  };
  // "**" crosses "/" only where it fills a whole path element; inside one, as in "a**b", it acts
  // like "*". The long last row has many ways to split the text among its stars and no final "b",
  // so a matcher that tried each split would run practically forever.
  const Case cases[] = {
      {"*.log", "debug.log", true},
      {"*.log", "logs/debug.log", false},  // "*" stops at "/"
      {"?.txt", "a.txt", true},
      {"?.txt", "ab.txt", false},
      {"a?b", "a/b", false},
      {"[abc].md", "b.md", true},
      {"[!abc].md", "b.md", false},
      {"[^abc].md", "d.md", true},
      {"file[0-9].txt", "file7.txt", true},
      {"file[0-9].txt", "filex.txt", false},
      {"a[/]b", "a/b", false},  // a class never matches "/"
      {"[unclosed", "[unclosed", true},
      {"\\*.txt", "*.txt", true},
      {"\\*.txt", "a.txt", false},
      {"**/cache", "cache", true},
      {"**/cache", "a/b/cache", true},
      {"build/**", "build/a/b.js", true},
      {"build/**", "build", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/x/y/c", false},
      {"a**b", "axxb", true},
      {"a**b", "ax/xb", false},
      {"**", "any/thing/at/all", true},
      {"*a*a*a*a*a*a*a*a*a*b",
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GlobMatch(c.pattern, c.text), c.want) << c.pattern << " ~ " << c.text;
}

TEST(IgnoreRules, GitignoreSemantics) {
  IgnoreRules r;
  // The order of lines matters: keep.log matches both "*.log" and the later "!keep.log", and the
  // later rule decides. The mixed line endings, trailing blanks and escaped "#" are deliberate
  // input for the parser.
  r.AddLines(
      "# secrets stay home\n"
      ".env\n"
      "*.log\r\n"
      "!keep.log\n"
      "/drafts\n"
      "docs/private/\n"
      "tmp/\n"
      "\\#notes.txt\n"
      "trailing.txt   \n"
      "\n");
  r.Add("*.psd");
  struct Case {
    const char* path;
    // The same path can have two answers: "tmp" is excluded as a directory but kept as a file.
    bool is_dir;
    bool want;
  };
  const Case cases[] = {
      {".env", false, true},
      {"app/.env", false, true},  // no "/": any depth
      {"a.log", false, true},
      {"sub/b.log", false, true},
      {"keep.log", false, false},  // re-included
      {"drafts", true, true},
      {"sub/drafts", true, false},  // anchored at the root
      {"docs/private", true, true},
      {"docs/private", false, false},   // directories only
      {"x/docs/private", true, false},  // a "/" inside anchors
      {"tmp", true, true},
      {"a/tmp", true, true},
      {"tmp", false, false},
      {"#notes.txt", false, true},
      {"trailing.txt", false, true},
      {"art/cover.psd", false, true},
      {"index.html", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(r.Excluded(c.path, c.is_dir), c.want) << c.path;
  EXPECT_TRUE(IgnoreRules().empty());
}

}  // namespace
}  // namespace quorvane::archive
