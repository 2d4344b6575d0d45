// Reload cycles: the changes that arrive while nginx is being tested,
// reloaded and checked wait together and then share one cycle. The caller
// that finds no cycle running runs the next one itself, for everyone waiting.
//
// A cycle, in order: each change's checks and rendering; every new file on
// disk; one nginx -t (when it fails, the changes whose blocks nginx refuses
// are found by testing again without halves of them, and only theirs are put
// back); one reload; a wait until the old workers stop accepting; every site
// checked in parallel by its served header; each caller's record; and the
// files of every change that failed after the reload put back, with one more
// reload.
#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <span>
#include <system_error>
#include <thread>

#include "base/crash_point.h"
#include "base/log.h"
#include "lanes/static_sites/lane.h"
#include "lanes/static_sites/nginx_workers.h"
#include "lanes/static_sites/pending.h"
#include "lanes/static_sites/verify.h"

namespace quorvane::static_sites {
namespace {

// Bounds on one cycle: its size keeps a culprit search short, the threads
// keep parallel checks from swamping the machine.
constexpr size_t kMaxGroup = 256;
constexpr size_t kVerifyThreads = 16;
// A reload parses every site's block before the old workers are told to
// stop, as long as the configuration test took: at thousands of sites,
// seconds. The wait for the old workers allows several times that, within
// bounds; a reload that nginx could not apply leaves them accepting until
// the limit.
constexpr auto kSettleFloor = std::chrono::milliseconds(2000);
constexpr auto kSettleCeiling = std::chrono::milliseconds(60000);
constexpr int kSettlePerTest = 4;
// Within a burst of publishes, how long a cycle about to start still waits
// after every change it knew of has joined.
constexpr auto kBurstGap = std::chrono::milliseconds(15);

}  // namespace

std::vector<std::string> Lane::namesOf(std::span<Pending* const> set) {
  std::vector<std::string> names;
  for (const Pending* p : set) names.insert(names.end(), p->names.begin(), p->names.end());
  return names;
}

size_t Lane::Waiting() const {
  std::lock_guard<std::mutex> lock(queue_mu_);
  return queue_.size();
}

std::vector<Result<Warnings>> Lane::submit(const Context& ctx, std::vector<SiteChange> changes) {
  std::vector<Pending> pending(changes.size());
  for (size_t i = 0; i < changes.size(); ++i) {
    pending[i].change = std::move(changes[i]);
    pending[i].ctx = &ctx;
  }
  std::unique_lock<std::mutex> lock(queue_mu_);
  for (Pending& p : pending) queue_.push_back(&p);
  queue_cv_.notify_all();  // a cycle about to start may be waiting for these
  auto all_done = [&] {
    return std::all_of(pending.begin(), pending.end(), [](const Pending& p) { return p.done; });
  };
  while (!all_done()) {
    if (cycle_running_) {
      queue_cv_.wait(lock);
      continue;
    }
    // No cycle runs: this caller runs the next one, for all who wait.
    cycle_running_ = true;
    awaitStaging(lock);
    std::vector<Pending*> group = takeGroup();
    lock.unlock();
    runCycle(group);
    lock.lock();
    cycle_running_ = false;
    for (Pending* p : group) p->done = true;
    queue_cv_.notify_all();
  }
  std::vector<Result<Warnings>> out;
  out.reserve(pending.size());
  for (Pending& p : pending) out.push_back(std::move(*p.outcome));
  return out;
}

Lane::Expected Lane::Expect(std::string_view host) {
  std::lock_guard<std::mutex> lock(queue_mu_);
  return Expected(this, expected_.emplace(std::string(host), std::chrono::steady_clock::now()));
}

void Lane::Expected::Done() {
  if (lane_ == nullptr) return;
  std::lock_guard<std::mutex> lock(lane_->queue_mu_);
  lane_->expected_.erase(it_);
  lane_->queue_cv_.notify_all();  // a cycle waiting for it need wait no more
  lane_ = nullptr;
}

void Lane::awaitStaging(std::unique_lock<std::mutex>& queue_lock) {
  if (!changesOnTheirWay()) return;  // a lone change starts at once
  const auto until = std::chrono::steady_clock::now() + cfg_.staging_wait;
  for (;;) {
    while (changesOnTheirWay()) {
      if (queue_cv_.wait_until(queue_lock, until) == std::cv_status::timeout) return;
    }
    // A burst: its next change may be a moment behind the last one seen.
    const auto gap = std::min(until, std::chrono::steady_clock::now() + kBurstGap);
    while (!changesOnTheirWay()) {
      if (queue_cv_.wait_until(queue_lock, gap) == std::cv_status::timeout) return;
    }
  }
}

// Whether a site with no change waiting has one on its way: its files are
// being received, or its release was pinned for staging lately. Under
// queue_mu_.
bool Lane::changesOnTheirWay() const {
  std::set<std::string_view> waiting;
  for (const Pending* p : queue_) waiting.insert(p->host());
  const auto recent = std::chrono::steady_clock::now() - cfg_.staging_recent;
  for (const auto& [host, since] : expected_) {
    if (since >= recent && waiting.count(host) == 0) return true;
  }
  std::lock_guard<std::mutex> lock(pins_mu_);
  for (const auto& [release, since] : pins_) {
    if (since >= recent && waiting.count(release.first) == 0) return true;
  }
  return false;
}

// The oldest waiting changes, one per site: a second change of a site waits
// for the next cycle, so it sees the files the first one left.
std::vector<Lane::Pending*> Lane::takeGroup() {
  std::vector<Pending*> group;
  std::set<std::string> hosts;
  std::deque<Pending*> rest;
  for (Pending* p : queue_) {
    if (group.size() < kMaxGroup && hosts.insert(p->host()).second) {
      group.push_back(p);
    } else {
      rest.push_back(p);
    }
  }
  queue_ = std::move(rest);
  return group;
}

void Lane::runCycle(const std::vector<Pending*>& group) {
  std::lock_guard<std::mutex> lock(mu_);

  // Checks and rendering first; a change that fails them touched nothing.
  std::vector<Pending*> members;
  for (Pending* p : group) {
    if (Status s = prepare(*p); !s.ok()) {
      finish(*p, s.error());
    } else {
      members.push_back(p);
    }
  }
  if (members.empty()) return;

  // Every new file, with the journal of the files as they were written
  // first, so that a crash from here on is finished at the next start.
  if (Live()) writeJournal(members);
  bool restored = false;  // files were put back: nginx must reload them
  std::vector<Pending*> written;
  for (Pending* p : members) {
    if (Status s = writeNewFiles(*p); !s.ok()) {
      restored = true;
      finish(*p, s.error());
    } else {
      written.push_back(p);
    }
  }

  if (!Live()) {
    for (Pending* p : written) {
      Warnings warnings;
      if (p->change.kind == SiteChange::Kind::kActivate) warnings.emplace_back(kDryRunWarning);
      if (p->change.record) {
        if (Status recorded = p->change.record(); !recorded.ok()) {
          restoreFiles(p->saved);
          finish(*p, recorded.error());
          continue;
        }
      }
      finish(*p, std::move(warnings));
    }
    return;
  }

  // One test for all; only the blocks nginx refuses are put back.
  std::vector<Pending*> passed = passConfigTest(written);
  if (passed.size() != written.size()) restored = true;
  if (passed.empty()) {
    if (restored) reloadAfterRestore();
    return;
  }

  // One reload. nginx takes all files or none, so a failure is everyone's.
  const std::optional<NginxWorkers> before = ReadNginxWorkers(cfg_.nginx_pid_file);
  if (Status r = reload(Context::Background()); !r.ok()) {
    for (Pending* p : passed) {
      if (!p->purge()) restoreFiles(p->saved);
    }
    reloadAfterRestore();
    for (Pending* p : passed) finish(*p, r.error());
    return;
  }
  restored = false;

  // The check of every site may start once the old workers stopped
  // accepting.
  const auto limit = std::clamp(
      std::chrono::duration_cast<std::chrono::milliseconds>(last_test_time_ * kSettlePerTest),
      std::chrono::milliseconds(kSettleFloor), kSettleCeiling);
  const bool settled = before && AwaitOldWorkersRetired(Context::Background(), *before, limit);
  // Without them, the check waits for a steady answer for as long.
  VerifyOptions opts;
  opts.settle_for = settled ? std::chrono::milliseconds(0) : before ? opts.settle_for : limit;
  std::vector<Pending*> served = verifyServed(passed, opts);
  if (served.size() != passed.size()) restored = true;

  // Each caller's record, once its site is proven served.
  for (Pending* p : served) {
    if (p->purge()) {
      finish(*p, Warnings{});
      continue;
    }
    const bool activation = p->change.kind == SiteChange::Kind::kActivate;
    CrashPoint(activation ? "activate.after-reload" : "deactivate.after-reload");
    if (activation && p->change.record) {
      if (Status recorded = p->change.record(); !recorded.ok()) {
        restoreFiles(p->saved);
        restored = true;
        finish(*p, recorded.error());
        continue;
      }
    }
    finish(*p, Warnings{});
  }
  if (restored) reloadAfterRestore();
}

// The members whose blocks nginx accepts together, with those of the rest of
// the machine. The others are put back and answered with their own test's
// failure. Purges remove blocks and so are never the culprit.
std::vector<Lane::Pending*> Lane::passConfigTest(const std::vector<Pending*>& members) {
  const Context bg = Context::Background();
  Status all = configTest(bg, namesOf(members));
  if (all.ok()) return members;

  std::vector<Pending*> fixed;
  std::vector<Pending*> suspects;
  for (Pending* p : members) (p->purge() ? fixed : suspects).push_back(p);
  auto failAll = [&](const Error& e) {
    for (Pending* p : suspects) {
      restoreFiles(p->saved);
      finish(*p, e);
    }
    for (Pending* p : fixed) finish(*p, e);
    return std::vector<Pending*>{};
  };
  // One change alone: its block is the culprit, as when it ran by itself.
  if (suspects.empty() || (suspects.size() == 1 && fixed.empty())) return failAll(all.error());

  // Without any of the suspects' blocks: when that fails too, the fault is
  // the machine's configuration and no change can pass.
  for (Pending* p : suspects) (void)putBlock(*p, false);
  if (Status base = configTest(bg, namesOf(fixed)); !base.ok()) return failAll(all.error());

  std::vector<Pending*> accepted = fixed;
  const size_t half = suspects.size() / 2;
  std::span<Pending* const> each(suspects);
  isolateCulprits(each.first(half), accepted);
  isolateCulprits(each.subspan(half), accepted);
  return accepted;
}

// Adds `set` to the accepted blocks when nginx takes them all; otherwise
// halves it and tries again, down to the single blocks it refuses.
void Lane::isolateCulprits(std::span<Pending* const> set, std::vector<Pending*>& accepted) {
  if (set.empty()) return;
  const Context bg = Context::Background();
  std::vector<Pending*> trial;
  for (Pending* p : set) {
    if (Status s = putBlock(*p, true); !s.ok()) {
      restoreFiles(p->saved);
      finish(*p, s.error().WithContext("write nginx block"));
      continue;
    }
    trial.push_back(p);
  }
  CrashPoint("culprits.after-trial-write");
  std::vector<std::string> names = namesOf(accepted);
  std::vector<std::string> more = namesOf(trial);
  names.insert(names.end(), more.begin(), more.end());
  Status tested = configTest(bg, names);
  if (tested.ok()) {
    accepted.insert(accepted.end(), trial.begin(), trial.end());
    return;
  }
  if (trial.size() == 1) {
    restoreFiles(trial.front()->saved);
    finish(*trial.front(), tested.error());
    return;
  }
  for (Pending* p : trial) (void)putBlock(*p, false);
  const size_t half = trial.size() / 2;
  std::span<Pending* const> each(trial);
  isolateCulprits(each.first(half), accepted);
  isolateCulprits(each.subspan(half), accepted);
}

// Checks every member's served header in parallel; answers the ones that
// fail, their files put back for the caller to reload, and returns the others.
std::vector<Lane::Pending*> Lane::verifyServed(const std::vector<Pending*>& members,
                                               const VerifyOptions& opts) {
  std::vector<Status> results(members.size());
  auto target = ConnectTargetFor(cfg_.listen);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < members.size(); i = next++) {
      const Pending& p = *members[i];
      if (p.expected.empty()) continue;
      if (!target.ok()) {
        results[i] = target.error();
        continue;
      }
      results[i] = VerifyServedVersion(*p.ctx, *target, p.host(), p.expected, opts);
    }
  };
  size_t checks = 0;
  for (const Pending* p : members) checks += p->expected.empty() ? 0 : 1;
  std::vector<std::thread> threads;
  for (size_t t = 1; t < std::min(checks, kVerifyThreads); ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads, the same checks
    }
  }
  work();
  for (std::thread& t : threads) t.join();

  std::vector<Pending*> served;
  for (size_t i = 0; i < members.size(); ++i) {
    if (results[i].ok()) {
      served.push_back(members[i]);
      continue;
    }
    restoreFiles(members[i]->saved);
    finish(*members[i], ActivateError{std::string(kStepVerify), "", results[i].error()}.ToError());
  }
  return served;
}

}  // namespace quorvane::static_sites
