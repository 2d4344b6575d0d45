// A gateway stand-in for tests of what the client does while it waits: it
// answers every GET with one fixed JSON body, the publish plan as a gateway
// without manifest publishing does (its router's plain 404), and never
// finishes an upload.
// kStall stops reading the request body at once, so the client's upload
// blocks; kSwallow reads the whole body and then never answers. Runs on
// 127.0.0.1 (a free port) until destroyed.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::testing {

class StallingGateway {
 public:
  enum class Mode { kStall, kSwallow };
  StallingGateway(Mode mode, std::string get_body);
  ~StallingGateway();
  StallingGateway(const StallingGateway&) = delete;
  StallingGateway& operator=(const StallingGateway&) = delete;

  // "http://127.0.0.1:<port>", or "" when it could not listen.
  const std::string& url() const { return url_; }
  // Bytes of request bodies read so far.
  int64_t body_bytes() const { return body_bytes_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);
  // Waits until `fd` is readable; false once the gateway stops.
  bool readable(int fd);

  Mode mode_;
  std::string get_body_;
  std::string url_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<int64_t> body_bytes_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace quorvane::testing
