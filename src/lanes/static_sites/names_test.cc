/*
 * Pins the accepted and refused forms of each name check, mostly by values just inside and just
 * outside a rule. The checks are called directly with literal strings, so no test needs a fixture
 * or depends on another. Expectations are non-fatal: one wrong value does not hide the results
 * after it.
 */
#include "lanes/static_sites/names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::static_sites {
namespace {

TEST(ValidAlias, Table) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"example.com", true},
      {"www.example.com.br", true},
      {"Example.com", false},  // capitals are refused, the lower-case form passes
      {"localhost", false},    // a single label
      {"a.b", false},          // top label of one letter
      {"a.c0m", false},        // digits in the top label
      {"xn--bcher-kva.xn--p1ai", true},
      {"shop.xn--p1ai", true},
      {"shop.xn--", false},
      {"shop.xn---", false},
      {"-a.com", false},
      {"a-.com", false},
      {"a..com", false},
      {".a.com", false},
      {"a.com.", false},
      {"a_b.com", false},
      {"a b.com", false},
      {std::string(63, 'a') + ".com", true},
      {std::string(64, 'a') + ".com", false},
  };
  for (const Case& c : cases) {
    // The name is printed on failure, since the rows share this line.
    EXPECT_EQ(ValidAlias(c.name), c.valid) << c.name;
  }
}

TEST(ValidAlias, LengthLimit) {
  std::string labels;
  // 125 times "a." is 250 characters, so "com" reaches 253 and "comx" 254. Both endings are valid
  // top labels, which leaves length alone to decide.
  for (int i = 0; i < 125; ++i) labels += "a.";
  EXPECT_TRUE(ValidAlias(labels + "com"));    // 253 characters
  EXPECT_FALSE(ValidAlias(labels + "comx"));  // 254
}

TEST(ValidHostName, Table) {
  EXPECT_TRUE(ValidHostName("meetup.z1.test"));
  // A single label passes here, though ValidAlias refuses it.
  EXPECT_TRUE(ValidHostName("localhost"));
  EXPECT_FALSE(ValidHostName(""));
  EXPECT_FALSE(ValidHostName("Meetup.z1.test"));
  EXPECT_FALSE(ValidHostName("../etc"));
  EXPECT_FALSE(ValidHostName("a/b.test"));
  EXPECT_FALSE(ValidHostName("a..test"));
  EXPECT_FALSE(ValidHostName("a.test\n"));
}

TEST(ValidSlug, Table) {
  EXPECT_TRUE(ValidSlug("meetup-2026"));
  EXPECT_TRUE(ValidSlug(std::string(63, 'a')));
  EXPECT_FALSE(ValidSlug(std::string(64, 'a')));
  // This is the shape PreviewHostName gives the first label of version 3 of "meetup".
  EXPECT_FALSE(ValidSlug("meetup--v3"));
  EXPECT_FALSE(ValidSlug("-meetup"));
  EXPECT_FALSE(ValidSlug("meetup.z1"));
}

TEST(SafeNginxValue, RefusesWhatCouldChangeTheBlock) {
  for (std::string ok : {"/srv/quorvane", "10.0.0.5:80", "[::1]:8080", "CF-Connecting-IP",
                         "192.168.0.0/16", "unix:/run/edge.sock"}) {
    EXPECT_TRUE(SafeNginxValue(ok)) << ok;
  }
  // The vector type is spelled out because literals and a std::string are mixed. The explicit
  // length 3 keeps the zero byte inside the value; without it the string would end at "a" and
  // pass.
  for (const std::string& bad :
       std::vector<std::string>{"", "a b", "a\tb", "a\nb", "80;", "x{", "x}", "#x", "a'b", "a\"b",
                                "$host", "a\\b", std::string("a\0b", 3), "a\x7f"}) {
    EXPECT_FALSE(SafeNginxValue(bad)) << bad;
  }
}

TEST(PreviewHostName, Format) {
  EXPECT_EQ(PreviewHostName("meetup", 3, "z1.test"), "meetup--v3.z1.test");
}

}  // namespace
}  // namespace quorvane::static_sites
