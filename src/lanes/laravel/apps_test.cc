/*
 * Exercises the apps file parser, App's matching and the loader through their public functions.
 * The parser tests feed text directly and compare exact error messages, so a changed wording or a
 * changed order of checks shows up here. The loader test works on a real file in a temporary
 * directory and rewrites it between calls.
 */
#include "lanes/laravel/apps.h"

#include <gtest/gtest.h>

#include <string>

#include "base/format.h"
#include "base/fs.h"

namespace quorvane::laravel {
namespace {

// One valid line without a line ending. Tests append "\n" to put more lines after it, or blanks to
// stretch it.
constexpr const char* kSuite = "suite suite.example.org,example.org suite /srv/suite /usr/bin/php";

TEST(ParseAppsTest, ReadsAppsInFileOrder) {
  // The text mixes a comment, an empty line, leading blanks, a tab between fields, a CRLF ending
  // and a last line without a newline. It also holds the edge values "_deploy" as user and "/" as
  // directory.
  auto apps = ParseApps(
      "# name hosts user dir php\n"
      "\n"
      "  suite   suite.example.org,example.org\twww-data /srv/suite/live /usr/bin/php8.2  \r\n"
      "app-2 b.example.org _deploy / /opt/php/bin/php\n"
      "a a.example.org u /srv/a#1 /usr/bin/php");
  // ASSERT stops the test here on a failed parse, before the list is dereferenced below.
  ASSERT_TRUE(apps.ok()) << apps.error().Text();
  ASSERT_EQ(apps->size(), 3u);
  EXPECT_EQ((*apps)[0], (App{"suite",
                             {"suite.example.org", "example.org"},
                             "www-data",
                             "/srv/suite/live",
                             "/usr/bin/php8.2"}));
  EXPECT_EQ((*apps)[1].name, "app-2");
  EXPECT_EQ((*apps)[1].dir, "/");
  EXPECT_EQ((*apps)[2].dir, "/srv/a#1");  // a "#" inside a line belongs to its field
  EXPECT_EQ((*apps)[0].URL(), "https://suite.example.org");
}

TEST(ParseAppsTest, CommentsAndBlankLinesOnlyGiveNoApps) {
  // The third line holds only blanks and the fourth has a tab before its "#", so both depend on
  // trimming before the line is judged.
  auto apps = ParseApps("# nothing yet\n\n   \n\t# still nothing\n");
  ASSERT_TRUE(apps.ok());
  EXPECT_TRUE(apps->empty());
}

// Each file is rejected whole with the message of its first bad line.
TEST(ParseAppsTest, RejectsTheFirstBadLine) {
  const std::string name_msg =
      " is not a valid app name (lowercase letters, digits and hyphens, not apps or help)";
  const std::string good = std::string(kSuite) + "\n";
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"a b.c u /d\n", "line 1: want 5 fields (name hosts user dir php), got 4"},
      {good + "b b.example.org u /d /p # trailing comment\n",
       "line 2: want 5 fields (name hosts user dir php), got 8"},
      {"Suite x.org u /d /p", "line 1: \"Suite\"" + name_msg},
      {"2app x.org u /d /p", "line 1: \"2app\"" + name_msg},
      {"apps x.org u /d /p", "line 1: \"apps\"" + name_msg},
      {"help x.org u /d /p", "line 1: \"help\"" + name_msg},
      {std::string(33, 'a') + " x.org u /d /p",
       "line 1: \"" + std::string(33, 'a') + "\"" + name_msg},
      {good + "suite other.org u /d /p", "line 2: app \"suite\" is declared twice"},
      {"b b.example.org, u /d /p", "line 1: \"\" is not a hostname"},
      {"b localhost u /d /p", "line 1: \"localhost\" is not a hostname"},
      {"b B.example.org u /d /p", "line 1: \"B.example.org\" is not a hostname"},
      {"b -b.example.org u /d /p", "line 1: \"-b.example.org\" is not a hostname"},
      {"b " + std::string(64, 'x') + ".org u /d /p",
       "line 1: \"" + std::string(64, 'x') + ".org\" is not a hostname"},
      {good + "b example.org u /d /p", "line 2: host example.org belongs to two apps"},
      {"b b.org,c.org,b.org u /d /p", "line 1: host b.org belongs to two apps"},
      // Every host is checked for its form before any for its uniqueness.
      {"b b.org,b.org,BAD u /d /p", "line 1: \"BAD\" is not a hostname"},
      {"b b.org root /d /p", "line 1: \"root\" is not a user artisan may run as"},
      {"b b.org Deploy /d /p", "line 1: \"Deploy\" is not a user artisan may run as"},
      {"b b.org u srv/b /p", "line 1: \"srv/b\" must be an absolute, clean path"},
      {"b b.org u /srv/b/ /p", "line 1: \"/srv/b/\" must be an absolute, clean path"},
      {"b b.org u /srv/../etc /p", "line 1: \"/srv/../etc\" must be an absolute, clean path"},
      {"b b.org u /srv//b /p", "line 1: \"/srv//b\" must be an absolute, clean path"},
      {"b b.org u /srv/./b /p", "line 1: \"/srv/./b\" must be an absolute, clean path"},
      {"b b.org u /srv/b php", "line 1: \"php\" must be an absolute, clean path"},
      {"#\n#\n#\n#\n#\n#\nb b.org u /d", "line 7: want 5 fields (name hosts user dir php), got 4"},
      {good + std::string(65536, 'x'), "line 2: longer than 65535 bytes"},
  };
  for (const Case& c : cases) {
    auto apps = ParseApps(c.text);
    // A file wrongly accepted ends the whole test, since there is no error to read; a wrong
    // message lets the loop go on to the next case.
    ASSERT_FALSE(apps.ok()) << c.want;
    EXPECT_EQ(apps.error().Text(), c.want);
  }
}

TEST(ParseAppsTest, AcceptsALineOfExactlyTheLimit) {
  // Trailing blanks count toward the line but are trimmed before the fields.
  std::string line = kSuite;
  // Fills the line to exactly 65535 bytes, one fewer than the 65536 that the table above expects
  // to be refused.
  line.append(65535 - line.size(), ' ');
  EXPECT_TRUE(ParseApps(line).ok());
}

TEST(AppTest, MatchesNameOrHostInAnyCase) {
  const App app{"suite", {"suite.example.org", "example.org"}, "u", "/d", "/p"};
  // Covers the name, the main host and a second host, with capitals and with blanks around the
  // text.
  for (const char* yes : {"suite", " SUITE\t", "Example.ORG", "suite.example.org"}) {
    EXPECT_TRUE(app.Matches(yes)) << yes;
  }
  // Only a whole name or host counts: a prefix, a subdomain, the empty string and two valid words
  // in one text must all fail.
  for (const char* no : {"", "suit", "www.example.org", "suite example.org"}) {
    EXPECT_FALSE(app.Matches(no)) << no;
  }
}

TEST(LoadAppsTest, ReadsTheFileAnewAndPassesOpenErrorsOn) {
  auto dir = TempDir::Create("/tmp", "apps-test-");
  ASSERT_TRUE(dir.ok());
  const std::string path = dir->path() + "/artisan-apps.conf";

  // The file does not exist yet, so this shows that the loader keeps the kind of the open error
  // for callers to test.
  auto missing = LoadApps(path);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error())) << missing.error().Text();

  ASSERT_TRUE(WriteFileAtomic(path, kSuite).ok());
  auto one = LoadApps(path);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->size(), 1u);

  // The same path now holds two apps; a result kept from the call before would still have one.
  ASSERT_TRUE(WriteFileAtomic(path, std::string(kSuite) + "\nb b.org u /d /p\n").ok());
  auto two = LoadApps(path);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->size(), 2u);
}

}  // namespace
}  // namespace quorvane::laravel
