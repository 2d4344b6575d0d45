#include "gateway/rate_limiter.h"

#include <gtest/gtest.h>

namespace quorvane::gateway {
namespace {

using namespace std::chrono_literals;

TEST(RateLimiter, FixedWindowFromFirstRequest) {
  RateLimiter::Clock::time_point now{};
  RateLimiter rl(3, 60s, [&] { return now; });
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rl.Allow("a").allowed);
  now += 10s;
  auto d = rl.Allow("a");
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.retry_after, 50s);
  // Other keys have their own window.
  EXPECT_TRUE(rl.Allow("b").allowed);
  // Refused requests count too, and the window ends exactly after `reset`.
  now += 50s;
  EXPECT_FALSE(rl.Allow("a").allowed);
  now += 1ns;
  EXPECT_TRUE(rl.Allow("a").allowed);
}

TEST(RateLimiter, TableClearedPastTenThousandKeys) {
  RateLimiter::Clock::time_point now{};
  RateLimiter rl(1, 60s, [&] { return now; });
  EXPECT_TRUE(rl.Allow("victim").allowed);
  EXPECT_FALSE(rl.Allow("victim").allowed);
  for (int i = 0; i < 10000; ++i) rl.Allow("k" + std::to_string(i));
  EXPECT_EQ(rl.size(), 10001u);
  rl.Allow("one-more");  // table holds more than 10,000 keys: cleared first
  EXPECT_EQ(rl.size(), 1u);
  EXPECT_TRUE(rl.Allow("victim").allowed);
}

}  // namespace
}  // namespace quorvane::gateway
