// Fixed-window rate limiter keyed by text (a client address or a token id).
// The window starts at a key's first counted request; the first `limit`
// requests in it pass and every later one (refused ones included) is refused
// until the window ends. The table is cleared whole when a new key would be
// added to a table of more than 10,000 keys, so memory stays bounded.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quorvane::gateway {

// Safe to share between threads: Allow takes the table's lock.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // `now` is injectable for tests.
  RateLimiter(int limit, Clock::duration window,
              std::function<Clock::time_point()> now = Clock::now);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  struct Decision {
    bool allowed;
    Clock::duration retry_after;  // time left in the window when refused
  };
  Decision Allow(const std::string& key);
  size_t size();

 private:
  struct Bucket {
    int count;
    Clock::time_point reset;
  };
  std::mutex mu_;
  int limit_;
  Clock::duration window_;
  std::function<Clock::time_point()> now_;
  std::unordered_map<std::string, Bucket> hits_;
};

}  // namespace quorvane::gateway
