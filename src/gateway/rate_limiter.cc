/*
 * Allow finds the key's bucket under the mutex and either opens a new window or counts against the
 * open one.
 */
#include "gateway/rate_limiter.h"

namespace quorvane::gateway {

namespace {
constexpr size_t kMaxKeys = 10000;
}

RateLimiter::RateLimiter(int limit, Clock::duration window, std::function<Clock::time_point()> now)
    : limit_(limit), window_(window), now_(std::move(now)) {}

RateLimiter::Decision RateLimiter::Allow(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto now = now_();
  auto it = hits_.find(key);
  // Strictly later: a call exactly at `reset` still counts in the old window.
  if (it == hits_.end() || now > it->second.reset) {
    // Checked before inserting, so the table peaks at 10,001 keys; clearing also forgets windows
    // still open.
    if (hits_.size() > kMaxKeys) hits_.clear();
    hits_[key] = Bucket{1, now + window_};
    return {true, {}};
  }
  Bucket& b = it->second;
  ++b.count;
  if (b.count > limit_) return {false, b.reset - now};
  return {true, {}};
}

size_t RateLimiter::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return hits_.size();
}

}  // namespace quorvane::gateway
