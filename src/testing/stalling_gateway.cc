/*
 * Serves HTTP by hand on a loopback socket, with one accepting thread and one thread per
 * connection. The threads wait in poll on a shared stop pipe as well as their socket, so the
 * destructor can wake and join them. A connection answers GET and publish-plan requests in a loop;
 * a different request ends that loop in the stall or swallow behaviour.
 */
#include "testing/stalling_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace quorvane::testing {

StallingGateway::StallingGateway(Mode mode, std::string get_body)
    : mode_(mode), get_body_(std::move(get_body)) {
  if (::pipe(stop_pipe_) != 0) return;
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Binding port 0 lets the kernel choose, and getsockname then reports the choice for url_. A
  // failure leaves url_ empty and starts no thread.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return;
  }
  url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  acceptor_ = std::thread([this] { acceptLoop(); });
}

StallingGateway::~StallingGateway() {
  // The byte is never read, so the pipe stays readable and wakes each thread whenever it next
  // polls.
  if (stop_pipe_[1] >= 0) (void)::write(stop_pipe_[1], "x", 1);
  // The acceptor goes first because it alone appends to workers_; after that the list is stable.
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& w : workers_) w.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : stop_pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

bool StallingGateway::readable(int fd) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
  while (true) {
    int n = ::poll(p, 2, -1);
    if (n < 0) continue;
    // Stop wins when both are ready. Any event on fd counts, hang-up and error included, so the
    // caller's read finds out which it was.
    if (p[1].revents != 0) return false;
    if (p[0].revents != 0) return true;
  }
}

void StallingGateway::acceptLoop() {
  while (readable(listen_fd_)) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void StallingGateway::serve(int fd) {
  std::string in;
  char buf[65536];
  auto fill = [&]() {
    if (!readable(fd)) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  };
  while (true) {
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return (void)::close(fd);
    }
    std::string head = in.substr(0, end);
    // Bytes past the blank line stay in `in`: they are the start of the body or of the next
    // request.
    in.erase(0, end + 4);
    if (head.rfind("GET ", 0) == 0) {
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(get_body_.size()) + "\r\n\r\n" + get_body_;
      (void)::write(fd, answer.data(), answer.size());
      continue;
    }
    if (head.rfind("POST ", 0) == 0 && head.find("/publish-plan ") != std::string::npos) {
      // An older gateway: no manifest publishing, so the client sends the
      // whole archive, which is what the stalls are about.
      size_t length = 0;
      std::string lower = head;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (size_t at = lower.find("content-length:"); at != std::string::npos) {
        length = std::strtoul(lower.c_str() + at + 15, nullptr, 10);
      }
      while (in.size() < length) {
        if (!fill()) return (void)::close(fd);
      }
      in.erase(0, length);
      const std::string answer =
          "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 19\r\n\r\n"
          "404 page not found\n";
      (void)::write(fd, answer.data(), answer.size());
      continue;
    }
    if (mode_ == Mode::kStall) {
      // Watches just the stop pipe: the socket stays open and unread, its buffers fill, and the
      // client blocks. body_bytes_ does not advance in this mode.
      pollfd p{stop_pipe_[0], POLLIN, 0};
      while (::poll(&p, 1, -1) < 0) {
      }
      return (void)::close(fd);
    }
    if (head.find("100-continue") != std::string::npos) {
      (void)::write(fd, "HTTP/1.1 100 Continue\r\n\r\n", 25);
    }
    // The body is chunked; its last chunk has size 0. Read it all, then
    // never answer, until the client gives up or the gateway stops.
    body_bytes_ += static_cast<int64_t>(in.size());
    while (in.find("\r\n0\r\n\r\n") == std::string::npos) {
      // Keeps a tail so a terminator cut between reads is still found: `\r\n0\r` from one read
      // joins `\n\r\n` from the next. Trimming before the size is taken means new bytes alone are
      // counted.
      if (in.size() > 16) in.erase(0, in.size() - 16);
      size_t before = in.size();
      if (!fill()) return (void)::close(fd);
      body_bytes_ += static_cast<int64_t>(in.size() - before);
    }
    while (readable(fd) && ::read(fd, buf, sizeof buf) > 0) {
    }
    return (void)::close(fd);
  }
}

}  // namespace quorvane::testing
