// One lock per site host, so that the work that changes one site's files,
// nginx block and store rows (going live, deletion, restoration, purge,
// reconciliation) never interleaves, while different sites proceed in
// parallel. Entries exist only while someone holds or waits for them.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane::gateway {

class SiteLocks {
 public:
  SiteLocks() = default;
  SiteLocks(const SiteLocks&) = delete;
  SiteLocks& operator=(const SiteLocks&) = delete;

  // Holds the lock of one host (compare in lower case) for its lifetime.
  class Guard {
   public:
    Guard(SiteLocks* locks, std::string host) : locks_(locks), host_(std::move(host)) {
      locks_->lock(host_);
    }
    ~Guard() {
      if (locks_ != nullptr) locks_->unlock(host_);
    }
    // Moving hands the held lock over; the moved-from guard releases nothing.
    Guard(Guard&& o) noexcept
        : locks_(std::exchange(o.locks_, nullptr)), host_(std::move(o.host_)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;

   private:
    SiteLocks* locks_;
    std::string host_;
  };

 private:
  struct Entry {
    bool held = false;
    int waiters = 0;
  };

  void lock(const std::string& host) {
    std::unique_lock<std::mutex> l(mu_);
    Entry& e = entries_[host];
    ++e.waiters;
    cv_.wait(l, [&] { return !e.held; });
    --e.waiters;
    e.held = true;
  }
  void unlock(const std::string& host) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = entries_.find(host);
    if (it == entries_.end()) return;
    it->second.held = false;
    if (it->second.waiters == 0) entries_.erase(it);
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Entry> entries_;  // std::map: references stay valid
};

}  // namespace quorvane::gateway
