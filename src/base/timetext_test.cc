/*
 * Checks the conversion between Time and text in both directions. Fixed tables pin the exact text,
 * the accepted variants and the refusals; the round trips then format an instant, parse the result
 * and expect the same nanosecond count.
 */
#include "base/timetext.h"

#include <gtest/gtest.h>

#include <random>

namespace quorvane {
namespace {

TEST(TimeText, FormatDropsTrailingZeros) {
  struct Case {
    Time t;
    const char* want;
  };
  // Among the rows are a fraction with zeros in front, a leap day in a century year divisible by
  // 400, and an instant half a second before the epoch.
  const Case cases[] = {
      {FromUnix(1741356309), "2025-03-07T14:05:09Z"},
      {FromUnix(1741356309, 123400000), "2025-03-07T14:05:09.1234Z"},
      {FromUnix(1741356309, 1), "2025-03-07T14:05:09.000000001Z"},
      {FromUnix(1741356309, 999999999), "2025-03-07T14:05:09.999999999Z"},
      {FromUnix(951782400), "2000-02-29T00:00:00Z"},
      {FromUnix(-1, 500000000), "1969-12-31T23:59:59.5Z"},
      {Time{}, "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatTime(c.t), c.want) << c.t.unix_nanos;
}

TEST(TimeText, ParseAcceptsOffsetsAndFractions) {
  struct Case {
    const char* text;
    Time want;
  };
  // The offset rows name the same second, 14:05:09 UTC, one of them from the next calendar day;
  // the +05:30 row adds half a second.
  const Case cases[] = {
      {"2025-03-07T14:05:09Z", FromUnix(1741356309)},
      {"2025-03-07T14:05:09.1234Z", FromUnix(1741356309, 123400000)},
      {"2025-03-07T14:05:09.000000001Z", FromUnix(1741356309, 1)},
      {"2025-03-07T11:05:09-03:00", FromUnix(1741356309)},
      {"2025-03-07T19:35:09.5+05:30", FromUnix(1741356309, 500000000)},
      {"2025-03-08T00:05:09+10:00", FromUnix(1741356309)},
      {"0001-01-01T00:00:00Z", Time{}},
  };
  for (const Case& c : cases) {
    auto got = ParseTime(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(got->unix_nanos, c.want.unix_nanos) << c.text;
  }
}

TEST(TimeText, ParseRejects) {
  // 2025 has no 29 February, the long fraction has ten digits, and the year 9999 text is well
  // formed but does not fit in 64-bit nanoseconds.
  for (const char* text :
       {"", "2025-03-07", "2025-03-07 14:05:09Z", "2025-03-07T14:05:09", "2025-13-07T14:05:09Z",
        "2025-02-29T14:05:09Z", "2025-03-07T24:00:00Z", "2025-03-07T14:05:60Z",
        "2025-03-07T14:05:09.Z", "2025-03-07T14:05:09.1234567890Z", "2025-03-07T14:05:09+0300",
        "2025-03-07T14:05:09Zjunk", "9999-12-31T23:59:59Z", "garbage"}) {
    EXPECT_FALSE(ParseTime(text).has_value()) << text;
    EXPECT_TRUE(ParseTimeOrZero(text).IsZero()) << text;
  }
}

TEST(TimeText, RoundTrip) {
  const Time now = Now();
  EXPECT_EQ(ParseTime(FormatTime(now))->unix_nanos, now.unix_nanos);
  const Time later = AddDuration(now, std::chrono::hours(90 * 24));
  EXPECT_EQ(Sub(later, now), std::chrono::hours(2160));
  EXPECT_LT(now, later);
}

TEST(TimeText, RandomInstantsRoundTrip) {
  // The fixed seed gives the same instants on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // The cast spreads values over the whole signed range, so about half lie before 1970.
    int64_t v = static_cast<int64_t>(rng());
    // The remainder has the sign of `v`, so negative values also end in three zeros: -1234 becomes
    // -1000.
    if (i % 2 == 0) v -= v % 1000;  // also fractions that end in zeros
    if (v == 0) continue;
    auto back = ParseTime(FormatTime(Time{v}));
    ASSERT_TRUE(back.has_value()) << FormatTime(Time{v});
    ASSERT_EQ(back->unix_nanos, v) << FormatTime(Time{v});
  }
}

}  // namespace
}  // namespace quorvane
