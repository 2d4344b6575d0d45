/*
 * Checks the rules parser through text in memory and through real files, then the rendering of
 * single rules. Two helpers reduce a parse to its message text, so most failure tests are plain
 * string comparisons with the exact wording. The file tests write into scratch directories and
 * cover what only the file reader does: missing files, chunk borders, the line limit and read
 * errors.
 */
#include "archive/redirects.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "testing/archive_util.h"

namespace quorvane::archive {
namespace {

using testutil::Scratch;
using testutil::WriteFile;

// An empty string stands for a successful parse. Every failure must carry the rules tag, since
// text in memory has neither a length limit per line nor I/O errors.
std::string problemsText(std::string_view text) {
  Result<std::vector<Redirect>> got = ParseRedirectsText(text);
  if (got.ok()) return "";
  EXPECT_TRUE(got.error().Is(kRedirectsInvalid));
  return got.error().message();
}

// Drops the common heading so a case can state its problem alone. A success stays an empty string,
// as it has no heading to remove.
std::string oneProblem(std::string_view line) {
  std::string text = problemsText(line);
  const std::string head = "_redirects has invalid lines:\n  ";
  if (text.starts_with(head)) text = text.substr(head.size());
  return text;
}

// Seven lines give four rules. They mix a CRLF ending, leading and repeated blanks, a tab as
// separator, and a last line without a line feed.
TEST(RedirectsTest, AcceptsRulesInFileOrder) {
  Result<std::vector<Redirect>> got = ParseRedirectsText(
      "# moved pages\n"
      "\n"
      "/old /new\r\n"
      "  /2019/  /archive/2019/   302\n"
      "/docs\thttps://docs.example.org:8443/v2/start?lang=pt&x=%20+y#intro 301\n"
      "   # indented comment\n"
      "/a.b_c~d-e relative/path");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // Must be an ASSERT: the indexed reads below would go out of bounds on a shorter list.
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0].from, "/old");
  EXPECT_EQ((*got)[0].to, "/new");
  EXPECT_EQ((*got)[0].status, 301);
  EXPECT_EQ((*got)[1].from, "/2019/");
  EXPECT_EQ((*got)[1].to, "/archive/2019/");
  EXPECT_EQ((*got)[1].status, 302);
  EXPECT_EQ((*got)[2].to, "https://docs.example.org:8443/v2/start?lang=pt&x=%20+y#intro");
  EXPECT_EQ((*got)[3].to, "relative/path");

  // "#x y z w" has four fields, yet it passes because the comment test runs before the field
  // count.
  Result<std::vector<Redirect>> none = ParseRedirectsText("# only\n\n   \n#x y z w\n");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// Each case is parsed by itself, so its number is always 1. The status is compared as text, which
// is why "0301" and "+301" fail, and a line with several faults yields only the one checked first.
TEST(RedirectsTest, ReportsTheFirstProblemOfEachLine) {
  const std::string shape = "line 1: expected 'from to [301|302]'";
  const std::string status = "line 1: status must be 301 or 302";
  const std::string source =
      "line 1: source must be an exact path like /old or /2019/ (no wildcards)";
  const std::string target =
      "line 1: target must be a path or an http(s) URL with plain characters";
  // An empty problem means the line must be accepted.
  struct Case {
    std::string line;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"/only-one", shape},
      {"/a /b 301 extra", shape},
      {"/old /new 307", status},
      {"/old /new +301", status},
      {"/old /new 0301", status},
      {"/old /new 30x", status},
      {"/blog/* /posts", source},
      {"/a/../b /c", source},
      {"/a:b /c", source},
      {"old /new", source},
      {"/caf\u00e9 /new", source},
      {"/x\"y /new", source},
      {"/_redirects /x", "line 1: /_redirects is reserved"},
      {"/a #top", target},
      {"/a /b;return", target},
      {"/a /b{c}", target},
      {"/a /$host", target},
      {"/a /x/../etc", target},
      {"/a https://", target},
      {"/a https://host:/x", target},
      {"/a ftp://host/x", target},
      {"/a http://ho st x", shape},
      {"/a /" + std::string(500, 'x'), target},
      {"/a /a", "line 1: source and target are the same"},
      // Go-style Unicode white space also separates fields.
      {"/a\u00a0/b", ""},
      {"/a\u3000/b\u2003302", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(oneProblem(c.line), c.problem) << c.line;
  }
  // The slash plus 499 characters makes exactly 500 bytes, the longest target allowed; the table's
  // case with 500 characters is one byte over.
  EXPECT_EQ(oneProblem("/a /" + std::string(499, 'x')), "");
}

TEST(RedirectsTest, CollectsAllBadLinesWithTheirNumbers) {
  EXPECT_EQ(problemsText("# rules\n"
                         "/ok /fine\n"
                         "/x /y 303\n"
                         "\n"
                         "/ok /other\n"
                         "/fine2 /z\n"
                         "/* /all\n"),
            "_redirects has invalid lines:\n"
            "  line 3: status must be 301 or 302\n"
            "  line 5: duplicate source /ok\n"
            "  line 7: source must be an exact path like /old or /2019/ (no wildcards)");
  // A refused line does not claim its source.
  EXPECT_EQ(problemsText("/a /a\n/a /b\n"),
            "_redirects has invalid lines:\n  line 1: source and target are the same");
}

TEST(RedirectsTest, AcceptsTwoHundredRulesAndStopsAtTheNext) {
  std::string text;
  for (int i = 0; i < 200; i++) text += "/p" + std::to_string(i) + " /q\n";
  Result<std::vector<Redirect>> full = ParseRedirectsText(text);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->size(), 200u);

  // Sources p0 to p199 fill the list, so "/p200" is the one too many. "/bad" would be a problem of
  // its own, but parsing has stopped before it, leaving a single message without a line number.
  text += "/p200 /q\n/bad\n";
  EXPECT_EQ(problemsText(text), "_redirects has invalid lines:\n  more than 200 rules");
}

TEST(RedirectsTest, ReadsTheFileOfARelease) {
  Scratch dir;
  Result<std::vector<Redirect>> missing = ParseRedirects(dir.path());
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());

  // Line numbers count comments and empty lines, across read chunks.
  std::string text = "# c\n\n" + std::string(20000, ' ') + "\n/x /y\n/bad one two three\n";
  WriteFile(dir / "_redirects", text);
  Result<std::vector<Redirect>> bad = ParseRedirects(dir.path());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "_redirects has invalid lines:\n  line 5: expected 'from to [301|302]'");

  WriteFile(dir / "_redirects", "/a /b\n/c /d 302");  // no final line feed
  // The second rule is still in the line buffer when the file ends, so it appears only if the
  // reader parses that remainder.
  Result<std::vector<Redirect>> good = ParseRedirects(dir.path());
  ASSERT_TRUE(good.ok()) << good.error().Text();
  ASSERT_EQ(good->size(), 2u);
  EXPECT_EQ((*good)[1].status, 302);

  // A line over 64 KiB ends the reading with an error that is not a rules error.
  WriteFile(dir / "_redirects", "/a /b\n" + std::string(65537, 'x') + "\n");
  // The valid rule before the long line does not rescue the result: the whole read fails.
  Result<std::vector<Redirect>> longline = ParseRedirects(dir.path());
  ASSERT_FALSE(longline.ok());
  EXPECT_FALSE(longline.error().Is(kRedirectsInvalid));
  // "# " and 65,534 characters make exactly 65,536 bytes, the longest line accepted.
  WriteFile(dir / "_redirects", "# " + std::string(65534, 'x') + "\n/a /b\n");
  EXPECT_TRUE(ParseRedirects(dir.path()).ok());

  // Unreadable: a directory in its place.
  Scratch other;
  ASSERT_EQ(::mkdir((other / "_redirects").c_str(), 0755), 0);
  // Opening a directory read-only succeeds on Linux, so the failure comes from the read call and
  // not from open.
  Result<std::vector<Redirect>> unreadable = ParseRedirects(other.path());
  ASSERT_FALSE(unreadable.ok());
  EXPECT_FALSE(unreadable.error().Is(kRedirectsInvalid));
}

// These rules are built by hand and never pass the parser, so only NginxLocation's own checks can
// refuse them. The bad ones cover a target that tries to close the block, a source with a brace,
// the reserved path and an unsupported status.
TEST(RedirectsTest, RendersOnlyCheckedRulesAsLocations) {
  Result<std::string> ok = NginxLocation({"/old", "https://example.org/new?a=1#b", 302});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "location = /old { return 302 https://example.org/new?a=1#b; }");
  EXPECT_FALSE(NginxLocation({"/old", "/x; } server { listen 81", 301}).ok());
  EXPECT_FALSE(NginxLocation({"/old {", "/x", 301}).ok());
  EXPECT_FALSE(NginxLocation({"/_redirects", "/x", 301}).ok());
  EXPECT_FALSE(NginxLocation({"/old", "/x", 307}).ok());
}

}  // namespace
}  // namespace quorvane::archive
