// Feeds each input to a running server as one client's bytes, so the request
// parser is driven exactly as the server drives it: header scanning and
// limits, refusals, the read-ahead of bodies, handler reads of the rest
// (chunked or not, trailers included), draining and lingering. The handler
// reads the body under a limit and answers. Any crash, sanitizer report or
// hang is a finding.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "http/http.h"

namespace {

using namespace quorvane::http;

struct Running {
  std::unique_ptr<Server> server;
  std::thread serving;
  sockaddr_in addr{};
};

Running* start() {
  auto* r = new Running;
  ServerOptions opts;
  opts.listen = "127.0.0.1:0";
  opts.read_header_timeout = std::chrono::milliseconds(500);
  opts.idle_timeout = std::chrono::milliseconds(500);
  opts.body_timeout = std::chrono::milliseconds(500);
  opts.write_timeout = std::chrono::milliseconds(500);
  opts.max_handlers = 4;
  r->server = std::make_unique<Server>(opts, [](ResponseWriter& w, Request& req) {
    req.LimitBody(1 << 16);
    auto body = req.ReadAll();
    std::string answer = req.method() + " " + req.path() + " " + req.Query("q") + " ";
    answer += body.ok() ? std::to_string(body->size()) : body.error().Text();
    if (req.raw_path() == "/redirect/.") return Redirect(w, req, req.path(), 301);
    (void)w.Write(answer);
  });
  if (!r->server->Listen().ok()) std::abort();
  std::string a = r->server->Addr();
  size_t colon = a.rfind(':');
  r->addr.sin_family = AF_INET;
  r->addr.sin_port = htons(static_cast<uint16_t>(std::stoi(a.substr(colon + 1))));
  inet_pton(AF_INET, a.substr(0, colon).c_str(), &r->addr.sin_addr);
  r->serving = std::thread([r] { (void)r->server->Serve(); });
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Running* running = start();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&running->addr), sizeof running->addr) != 0) {
    ::close(fd);
    return 0;
  }
  // Send everything, then the end of the stream; read until the server
  // closes or stays silent for a while (a kept-alive connection).
  size_t off = 0;
  char sink[65536];
  while (off < size) {
    ssize_t n = ::send(fd, data + off, size - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN) break;
    pollfd p{fd, POLLIN | POLLOUT, 0};
    ::poll(&p, 1, 100);
    if (p.revents & POLLIN) (void)::recv(fd, sink, sizeof sink, 0);
  }
  ::shutdown(fd, SHUT_WR);
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;
    if (::recv(fd, sink, sizeof sink, 0) <= 0) break;
  }
  ::close(fd);
  return 0;
}
