// Cancellation contexts: every operation receives the caller's context and
// stops early once it is cancelled or its deadline has passed. A child is
// cancelled when its parent is. Copies share state; cheap to pass by value.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace quorvane {

// How far a long operation got, for whoever waits on it. `progress` grows
// with every note of one operation; `total`, when known, is where it ends.
struct ProgressNote {
  double progress = 0;
  std::optional<double> total;
  std::string message;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A root context that is never cancelled on its own.
  static Context Background();

  // A child that can be cancelled by its own `Cancel` or by the parent's.
  Context WithCancel() const;
  // A child that is cancelled after `d` (or earlier, with its parent).
  Context WithTimeout(Clock::duration d) const;

  // A child whose operations report how far they got to `sink`, called on
  // the reporting thread. Children made from it report there too.
  Context WithProgress(std::function<void(const ProgressNote&)> sink) const;
  // Hands `note` to the nearest sink of this context and its ancestors;
  // nothing happens without one.
  void ReportProgress(const ProgressNote& note) const;

  // Cancels this context and every child. Idempotent.
  void Cancel() const;

  bool Done() const;
  // Nothing when still active; "context canceled" or "context deadline exceeded".
  Status Err() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context is done or `d` has passed. True when done.
  bool WaitFor(Clock::duration d) const;
  // Blocks until the context is done.
  void Wait() const;

  // Runs `fn` once when the context is done (at once if it already is).
  // The callback runs on the cancelling thread; keep it short and non-blocking.
  // Returns an id for `RemoveCallback`.
  uint64_t OnDone(std::function<void()> fn) const;
  void RemoveCallback(uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Sentinels for cancellation, found through `Error::Is`.
extern const ErrorTag kCanceled;
extern const ErrorTag kDeadlineExceeded;

}  // namespace quorvane
