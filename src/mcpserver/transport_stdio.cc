#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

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

}  // namespace

Status ServeStdio(const Context& ctx, Server& server, int in_fd, int out_fd, size_t max_message) {
  SigpipeBlock no_sigpipe;
  Wakeup wakeup(ctx);
  std::string pending;     // bytes of the current line so far
  bool oversized = false;  // the current line is being skipped
  std::string version;     // agreed by initialize: stdio is one session

  // A tool's progress goes out between replies, on this same thread; a
  // failed write shows again at the reply.
  server.SetNotifier(
      [out_fd](std::string_view note) { (void)writeAll(out_fd, std::string(note) + "\n"); });
  struct Unset {
    Server& s;
    ~Unset() { s.SetNotifier(nullptr); }
  } unset{server};

  auto answer = [&](std::string_view line) -> Status {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return OkStatus();
    Reply reply = server.Handle(ctx, line, version);
    if (!reply.negotiated_version.empty()) version = reply.negotiated_version;
    if (reply.kind == Reply::Kind::kNone) return OkStatus();
    reply.text.push_back('\n');
    return writeAll(out_fd, reply.text);
  };
  auto tooLarge = [&]() -> Status {
    return writeAll(
        out_fd,
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: message too large"}})"
        "\n");
  };

  char buf[65536];
  for (;;) {
    TRY(ctx.Err());
    pollfd fds[2] = {{in_fd, POLLIN, 0}, {wakeup.fd(), POLLIN, 0}};
    const int nfds = wakeup.fd() >= 0 ? 2 : 1;
    if (::poll(fds, nfds, nfds == 2 ? -1 : 200) < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("poll", "mcp input", errno);
    }
    TRY(ctx.Err());
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(in_fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return ErrnoError("read", "mcp input", errno);
    }
    if (n == 0) {
      // End of input: a last message without its line break still counts.
      if (oversized) return tooLarge();
      return answer(pending);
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
        TRY(tooLarge());
        oversized = false;
      } else {
        TRY(answer(pending));
        pending.clear();
        TRY(ctx.Err());
      }
    }
  }
}

}  // namespace quorvane::mcpserver
