/*
 * Keeps cancellation state in shared nodes, each pointing to its parent. Cancelling a node runs
 * its callbacks, and a child registers one with its parent, so the signal travels down the tree.
 * Deadlines work the other way: they are noticed when someone asks, by walking from a node up
 * through its ancestors. Each node has its own mutex, which guards everything but the parent link
 * and the progress sink.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvane {

const ErrorTag kCanceled{"context canceled"};
const ErrorTag kDeadlineExceeded{"context deadline exceeded"};

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool deadline_hit = false;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Starts at 1, which leaves 0 free to mean "no callback registered".
  uint64_t next_id = 1;
  std::shared_ptr<State> parent;
  uint64_t parent_cb = 0;
  // Set before the context is handed out, never changed after.
  std::function<void(const ProgressNote&)> progress;

  // Takes the child's entry out of the parent, so a long-lived parent does not collect callbacks
  // of children that are gone.
  ~State() {
    if (parent && parent_cb) {
      std::lock_guard<std::mutex> l(parent->mu);
      parent->callbacks.erase(parent_cb);
    }
  }

  // The first call wins and later ones return early, so the recorded reason does not change. The
  // callbacks are moved out under the lock but run after it is released, because they may lock
  // this same mutex, for example when a child's destructor unregisters itself. They run in order
  // of registration, as the map is sorted by id.
  void finish(bool by_deadline) {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard<std::mutex> l(mu);
      if (done) return;
      done = true;
      deadline_hit = by_deadline;
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
  }

  // Deadlines are checked lazily by every query, so no timer thread exists.
  bool checkDeadline() {
    std::optional<Clock::time_point> dl;
    {
      std::lock_guard<std::mutex> l(mu);
      if (done) return true;
      dl = deadline;
    }
    // The lock is already released here, as finish takes it again.
    if (dl && Clock::now() >= *dl) {
      finish(true);
      return true;
    }
    return false;
  }
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  child->deadline = Deadline();
  child->parent = s_;
  // The child owns its parent, so a strong pointer in the parent's callback would form a cycle and
  // keep both alive.
  std::weak_ptr<State> weak = child;
  bool parent_done = false;
  {
    std::lock_guard<std::mutex> l(s_->mu);
    if (s_->done) {
      parent_done = true;
    } else {
      child->parent_cb = s_->next_id++;
      s_->callbacks[child->parent_cb] = [weak] {
        if (auto c = weak.lock()) c->finish(false);
      };
    }
  }
  if (parent_done || s_->checkDeadline()) child->finish(s_->deadline_hit);
  return Context(child);
}

Context Context::WithTimeout(Clock::duration d) const {
  Context c = WithCancel();
  auto dl = Clock::now() + d;
  std::lock_guard<std::mutex> l(c.s_->mu);
  // A timeout can shorten the inherited deadline but not extend it: with 5 seconds left, asking
  // for 10 keeps the 5.
  if (!c.s_->deadline || dl < *c.s_->deadline) c.s_->deadline = dl;
  return c;
}

Context Context::WithProgress(std::function<void(const ProgressNote&)> sink) const {
  Context c = WithCancel();
  c.s_->progress = std::move(sink);
  return c;
}

void Context::ReportProgress(const ProgressNote& note) const {
  for (State* s = s_.get(); s != nullptr; s = s->parent.get()) {
    if (s->progress) return s->progress(note);
  }
}

void Context::Cancel() const { s_->finish(false); }

bool Context::Done() const {
  for (State* s = s_.get(); s != nullptr; s = s->parent.get()) {
    if (s->checkDeadline()) {
      if (s != s_.get()) s_->finish(s->deadline_hit);
      return true;
    }
  }
  return false;
}

Status Context::Err() const {
  if (!Done()) return {};
  std::lock_guard<std::mutex> l(s_->mu);
  if (s_->deadline_hit) return Error::Sentinel(kDeadlineExceeded);
  return Error::Sentinel(kCanceled);
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->deadline;
}

bool Context::WaitFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  while (true) {
    if (Done()) return true;
    auto now = Clock::now();
    if (now >= until) return false;
    auto step = until;
    if (auto dl = Deadline(); dl && *dl < step) step = *dl;
    std::unique_lock<std::mutex> l(s_->mu);
    // Checked again under the lock: finish sets the flag under the same mutex, so its notification
    // cannot slip in between this check and the wait.
    if (s_->done) return true;
    // May wake early, or at the deadline; the loop then looks at everything afresh.
    s_->cv.wait_until(l, step);
  }
}

void Context::Wait() const {
  while (!WaitFor(std::chrono::hours(1))) {
  }
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  Done();  // settle an expired deadline first
  {
    std::lock_guard<std::mutex> l(s_->mu);
    if (!s_->done) {
      uint64_t id = s_->next_id++;
      s_->callbacks[id] = std::move(fn);
      return id;
    }
  }
  // Runs outside the lock, so the callback may use this context. The 0 returned matches no entry,
  // which makes removing it harmless.
  fn();
  return 0;
}

void Context::RemoveCallback(uint64_t id) const {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->callbacks.erase(id);
}

}  // namespace quorvane
