/*
 * Tests duration text in both directions. One table pairs values with their exact text and parses
 * that text back, others list further accepted spellings and refused ones, and a random run checks
 * that parsing undoes formatting.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <random>

namespace quorvane {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

TEST(Duration, FormatAndParseBack) {
  struct Case {
    nanoseconds d;
    const char* text;
  };
  // The rows cover each choice of unit, the zero units kept after hours, and both ends of the
  // int64_t range, whose magnitudes differ by one nanosecond.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\u00B5s"},
      {1us, "1\u00B5s"},
      {850ms, "850ms"},
      {2200us, "2.2ms"},
      {1500ms, "1.5s"},
      {59s, "59s"},
      {90min, "1h30m0s"},
      {2160h, "2160h0m0s"},
      {-90s, "-1m30s"},
      {3h + 1ns, "3h0m0.000000001s"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.text) << c.d.count();
    auto back = ParseDuration(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.d) << c.text;
  }
}

TEST(Duration, ParseForms) {
  struct Case {
    const char* text;
    nanoseconds want;
  };
  // "0.1ns" becomes 0 because a part of a nanosecond is cut off, not rounded. The tiny fraction in
  // the last row vanishes the same way.
  const Case cases[] = {
      {"0", 0ns},
      {"+5s", 5s},
      {"-1.5h", -90min},
      {"1h30m", 90min},
      {".5s", 500ms},
      {"1.s", 1s},
      {"10us", 10us},
      {"10\u03BCs", 10us},
      {"200s", 200s},
      {"1m1m", 2min},
      {"0.1ns", 0ns},
      {"2h45m3.5s", 9903500ms},
      {"1.0000000000000000000001s", 1s},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(Duration, ParseRejects) {
  for (const char* text : {"", "-", "s", "1", "1.5", ".s", "1x", "1hh", "1 h", "3000000h",
                           "9223372036854775808ns", "1h-1m"}) {
    EXPECT_FALSE(ParseDuration(text).has_value()) << text;
  }
  // The same number is refused above without the sign: 2^63 fits only as a negative count.
  EXPECT_TRUE(ParseDuration("-9223372036854775808ns").has_value());
}

TEST(Duration, RandomValuesRoundTrip) {
  // The fixed seed makes a failing value come up again on the next run.
  std::mt19937_64 rng(11);
  for (int i = 0; i < 20000; ++i) {
    int64_t v = static_cast<int64_t>(rng());
    // The remainder keeps its sign and lies within ten seconds of zero, where full-range values
    // hardly ever fall.
    if (i % 3 == 0) v %= 10'000'000'000;  // the sub-second and minute forms
    const std::string text = FormatDuration(nanoseconds(v));
    auto back = ParseDuration(text);
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_EQ(back->count(), v) << text;
  }
}

}  // namespace
}  // namespace quorvane
