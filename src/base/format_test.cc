/*
 * Checks the text helpers through tables of inputs and expected results, chiefly where bytes and
 * characters differ: cut, overlong and otherwise invalid UTF-8, control bytes and Unicode spaces.
 * Several tables pass their input through Quote in the failure message so that invisible bytes can
 * be read. A fault in Quote therefore also blurs the messages of the other tests, which makes its
 * own table the first to look at.
 */
#include "base/format.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(Quote, EscapesLikePercentQ) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"café ünï 日本", R"("café ünï 日本")"},
      {"emoji \xF0\x9F\x98\x80", "\"emoji \xF0\x9F\x98\x80\""},
      {"bad \xff\xfe end", R"("bad \xff\xfe end")"},
      {"trunc \xE6\x97", R"("trunc \xe6\x97")"},
      {"overlong \xC0\xAF", R"("overlong \xc0\xaf")"},
      {"nbsp\xC2\xA0", R"("nbsp\u00a0")"},
      {"ls\xE2\x80\xA8", R"("ls\u2028")"},
      {"bom\xEF\xBB\xBF", R"("bom\ufeff")"},
      {"pua\xF3\xB0\x80\x80", R"("pua\U000f0000")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Format, Verbs) {
  EXPECT_EQ(Format("no site named %q", {"a b"}), R"(no site named "a b")");
  // Arguments are taken from left to right, so %d gets 3 and %v gets -7; %% takes none.
  EXPECT_EQ(Format("%s has %d versions (%v) 100%%", {"blog", 3, int64_t{-7}}),
            "blog has 3 versions (-7) 100%");
  EXPECT_EQ(Format("%s and %s", {"one"}), "one and %!s(MISSING)");
  // A surplus argument is appended as a visible marker rather than dropped.
  EXPECT_EQ(Format("%s", {"one", "two"}), "one%!(EXTRA two)");
  EXPECT_EQ(Format("tail %", {}), "tail %!(NOVERB)");
  // The largest 64-bit value, 2^64 - 1, would print as -1 if it went through a signed type.
  EXPECT_EQ(Format("%d", {uint64_t{18446744073709551615u}}), "18446744073709551615");
}

TEST(Text, SpaceLengthAt) {
  struct Case {
    std::string text;
    size_t at;
    size_t length;
  };
  // C2 A9 shares its first byte with NBSP, and U+200B comes right after the last space of the
  // range U+2000..U+200A, so a test of the lead bytes alone would fail here.
  const Case cases[] = {
      {"a b", 1, 1},           // ASCII blank
      {"\v", 0, 1},            // vertical tab
      {"x", 0, 0},             // no space
      {"\xC2\xA0", 0, 2},      // NBSP
      {"\xC2\xA9", 0, 0},      // the copyright sign
      {"\xE2\x80\x83", 0, 3},  // em space
      {"\xE3\x80\x80", 0, 3},  // ideographic space
      {"\xE2\x80\x8B", 0, 0},  // zero-width space: no white space
      {"\xE2\x80", 0, 0},      // cut short
      {"\xC2\xA0", 1, 0},      // a continuation byte
      {"ab", 2, 0},            // past the end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SpaceLengthAt(c.text, c.at), c.length) << Quote(c.text) << " at " << c.at;
  }
}

TEST(Text, AsciiHelpers) {
  EXPECT_EQ(ToLower("MiXeD-Case.Z1.TEST Ä"), "mixed-case.z1.test Ä");
  EXPECT_EQ(TrimSpace(" \t\r\n x y \v\f"), "x y");
  EXPECT_EQ(TrimSpace(" \n "), "");
  // N separators give N + 1 pieces: three commas make four, and an empty text makes one empty
  // piece.
  EXPECT_EQ(Split("a,,b,", ','), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(Split("", ','), (std::vector<std::string>{""}));
  EXPECT_EQ(Join({"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(Join({}, ","), "");
  EXPECT_TRUE(StartsWith("quorvane", "quor"));
  EXPECT_FALSE(StartsWith("q", "quor"));
  EXPECT_TRUE(EndsWith("site.zip", ".zip"));
  EXPECT_FALSE(EndsWith("zip", ".zip"));
}

TEST(Utf8, ValidationAndRepair) {
  struct Case {
    std::string in;
    bool valid;
    std::string repaired;
  };
  // The literals are split after \xff because a hex escape takes in every hex digit that follows,
  // and "b" is one.
  const Case cases[] = {
      {"ascii", true, "ascii"},
      {"ação", true, "ação"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xff"
       "b",
       false,
       "a\uFFFD"
       "b"},
      {"a\xff\xfe\xfd"
       "b",
       false, "a\uFFFDb"},                    // one replacement per bad run
      {"\xED\xA0\x80", false, "\uFFFD"},      // surrogate
      {"\xF4\x90\x80\x80", false, "\uFFFD"},  // beyond U+10FFFF
      {"\xE0\x80\xAF", false, "\uFFFD"},      // overlong
      {"end\xE6\x97", false, "end\uFFFD"},    // truncated
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidUtf8(c.in), c.valid) << Quote(c.in);
    EXPECT_EQ(ValidUtf8(c.in), c.repaired) << Quote(c.in);
    // Repaired text has to pass the validator too, so the two functions must agree on what is
    // valid.
    EXPECT_TRUE(IsValidUtf8(ValidUtf8(c.in)));
  }
}

TEST(HtmlEscape, EscapesMarkupAndBothQuotes) {
  // An entity already in the input is escaped again, &amp; to &amp;amp;, so escaping twice changes
  // the text.
  EXPECT_EQ(HtmlEscape(R"(<a href="x" title='y'>&amp;</a>)"),
            "&lt;a href=&#34;x&#34; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;");
  EXPECT_EQ(HtmlEscape("plain ção"), "plain ção");
}

TEST(DropPartialUtf8TailTest, RemovesOnlyACharacterCutAtTheEnd) {
  struct Case {
    std::string in;
    std::string want;
  };
  // E6 announces three bytes, so with only 97 after it both bytes go.
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"a\xC3\xA7", "a\xC3\xA7"},                  // complete two-byte character
      {"a\xC3", "a"},                              // two-byte character cut after its lead
      {"a\xE6\x97", "a"},                          // three-byte character cut
      {"a\xF0\x9F\x98", "a"},                      // four-byte character cut
      {"a\xF0\x9F\x98\x80", "a\xF0\x9F\x98\x80"},  // complete emoji
      {"a\xff", "a\xff"},                          // not a cut: left for the repair
      {"a\xC0", "a\xC0"},                          // never a lead byte
      {"\x80\x80\x80\x80", "\x80\x80\x80\x80"},    // stray continuation bytes stay
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    DropPartialUtf8Tail(s);
    EXPECT_EQ(s, c.want) << Quote(c.in);
  }
}

}  // namespace
}  // namespace quorvane
