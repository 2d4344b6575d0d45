#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "api/json_scan.h"
#include "base/fs.h"
#include "mcpserver/transport.h"

namespace quorvane::mcpserver {
namespace {

// Blocks SIGPIPE on this thread while serving, so a client that went away
// turns into an EPIPE write failure instead of killing the process. A
// SIGPIPE raised meanwhile is consumed before the old mask comes back.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SigpipeBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    const timespec zero{0, 0};
    while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_;
};

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", "mcp output", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

// A pipe that becomes readable once the context is done, so the wait for
// input wakes up on cancellation.
class Wakeup {
 public:
  explicit Wakeup(const Context& ctx) : ctx_(ctx) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      read_.reset(fds[0]);
      write_.reset(fds[1]);
      const int wfd = write_.get();
      id_ = ctx_.OnDone([wfd] { (void)!::write(wfd, "x", 1); });
    }
  }
  ~Wakeup() {
    if (write_.valid()) ctx_.RemoveCallback(id_);
  }
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  int fd() const { return read_.get(); }

 private:
  Context ctx_;
  UniqueFd read_;
  UniqueFd write_;
  uint64_t id_ = 0;
};

// Handles the messages in order on a thread of its own, so that the reading
// thread stays free to pass a cancellation on while a tool runs. It alone
// writes to the output. Its first failure cancels `serving`, which wakes the
// reader.
class Handling {
 public:
  // An item without a line stands for a line that was too long.
  using Item = std::optional<std::string>;

  Handling(Context serving, std::function<Status(const Item&)> handle)
      : serving_(std::move(serving)), handle_(std::move(handle)), thread_([this] { run(); }) {}
  ~Handling() { stop(true); }
  Handling(const Handling&) = delete;
  Handling& operator=(const Handling&) = delete;

  // Queues `item`; waits while kMaxQueued items wait already.
  void Push(Item item) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return queue_.size() < kMaxQueued || stopping_ || !failure_.ok(); });
    queue_.push_back(std::move(item));
    cv_.notify_all();
  }
  // Handles everything queued, then stops; the first failure.
  Status Drain() {
    stop(false);
    return Failure();
  }
  Status Failure() {
    std::lock_guard<std::mutex> l(mu_);
    return failure_;
  }

 private:
  static constexpr size_t kMaxQueued = 64;

  void stop(bool drop) {
    {
      std::lock_guard<std::mutex> l(mu_);
      stopping_ = true;
      if (drop) queue_.clear();
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

  void run() {
    SigpipeBlock no_sigpipe;  // per thread: this one writes
    for (;;) {
      Item item;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return !queue_.empty() || stopping_; });
        if (queue_.empty()) return;
        item = std::move(queue_.front());
        queue_.pop_front();
        cv_.notify_all();
      }
      Status s = handle_(item);
      if (!s.ok()) {
        {
          std::lock_guard<std::mutex> l(mu_);
          failure_ = s;
          queue_.clear();
          cv_.notify_all();
        }
        serving_.Cancel();
        return;
      }
    }
  }

  Context serving_;
  std::function<Status(const Item&)> handle_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  bool stopping_ = false;
  Status failure_;
  std::thread thread_;  // last: started once the rest is ready
};

// True for a notifications/cancelled message, which goes past the queue.
bool isCancellation(std::string_view line) {
  auto method = api::JsonMemberText(line, "method");
  return method && *method == "\"notifications/cancelled\"";
}

}  // namespace

Status ServeStdio(const Context& ctx, Server& server, int in_fd, int out_fd, size_t max_message) {
  SigpipeBlock no_sigpipe;
  // Done when `ctx` is, or when handling failed.
  Context serving = ctx.WithCancel();
  Wakeup wakeup(serving);
  std::string pending;     // bytes of the current line so far
  bool oversized = false;  // the current line is being skipped
  std::string version;     // agreed by initialize: stdio is one session

  // A tool's progress goes out between replies, from the handling thread; a
  // failed write shows again at the reply. A cancellation reaches the call
  // it names while that call runs.
  InFlight calls(/*keep_early_cancels=*/true);
  server.SetNotifier(
      [out_fd](std::string_view note) { (void)writeAll(out_fd, std::string(note) + "\n"); });
  server.SetInFlight(&calls, "stdio");
  struct Unset {
    Server& s;
    ~Unset() {
      s.SetNotifier(nullptr);
      s.SetInFlight(nullptr, "");
    }
  } unset{server};

  Handling handling(serving, [&](const Handling::Item& item) -> Status {
    if (!item) {
      return writeAll(
          out_fd,
          R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: message too large"}})"
          "\n");
    }
    Reply reply = server.Handle(ctx, *item, version);
    if (!reply.negotiated_version.empty()) version = reply.negotiated_version;
    if (reply.kind == Reply::Kind::kNone) return OkStatus();
    reply.text.push_back('\n');
    return writeAll(out_fd, reply.text);
  });
  auto take = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    // A notification needs no reply, so nothing is written here.
    if (isCancellation(line)) return (void)server.Handle(ctx, line, "");
    handling.Push(std::string(line));
  };
  auto stopped = [&]() -> Status {
    TRY(handling.Failure());
    return ctx.Err();
  };

  char buf[65536];
  for (;;) {
    TRY(stopped());
    pollfd fds[2] = {{in_fd, POLLIN, 0}, {wakeup.fd(), POLLIN, 0}};
    const int nfds = wakeup.fd() >= 0 ? 2 : 1;
    if (::poll(fds, nfds, nfds == 2 ? -1 : 200) < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("poll", "mcp input", errno);
    }
    TRY(stopped());
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(in_fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return ErrnoError("read", "mcp input", errno);
    }
    if (n == 0) {
      // End of input: a last message without its line break still counts.
      if (oversized) {
        handling.Push(std::nullopt);
      } else {
        take(pending);
      }
      return handling.Drain();
    }
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, nl);
      if (!oversized) {
        if (pending.size() + piece.size() > max_message) {
          oversized = true;
          pending.clear();
          pending.shrink_to_fit();
        } else {
          pending.append(piece);
        }
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (oversized) {
        handling.Push(std::nullopt);
        oversized = false;
      } else {
        take(pending);
        pending.clear();
      }
    }
  }
}

}  // namespace quorvane::mcpserver
