/*
 * Runs a private nginx as a child process and talks to it over a plain loopback socket. Start
 * writes a configuration around a randomly picked port, spawns the program, then polls with Get
 * until an answer carries this instance's token. The member pid_ is nonzero while there is a child
 * left to reap, and both the retry path and the destructor rely on that when they call stop. An
 * early return from Start therefore also tears down what was already built.
 */
#include "testing/nginx_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "base/format.h"
#include "base/fs.h"

extern char** environ;

namespace quorvane::testing {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A port that was free a moment ago on 127.0.0.1. Chosen at random: the
// kernel tends to hand the same port to parallel tests asking for port 0.
Result<int> freePort() {
  static std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 59999);
  for (int attempt = 0; attempt < 100; ++attempt) {
    int port = pick(rng);
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return ErrnoError("socket", "", errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // A successful bind shows the port is unused, but fd closes on return and releases it, so
    // another process can still take it before nginx does. Start covers that gap by retrying.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return port;
  }
  return Error::Plain("no free loopback port found");
}

Result<UniqueFd> connectLoopback(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return ErrnoError("socket", "", errno);
  // Limits each blocking send or receive to five seconds, so an nginx that accepts but never
  // answers makes Get fail instead of hanging the test.
  timeval tv{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return ErrnoError("connect", "127.0.0.1:" + std::to_string(port), errno);
  }
  return fd;
}

std::string config(const std::string& dir, int port, const std::string& token,
                   const NginxOptions& opts) {
  std::string c;
  // Workers must read the test's private temporary directories.
  if (::geteuid() == 0) c += "user root;\n";
  // Without daemonizing, the spawned pid is the nginx master itself, which is what waitpid and
  // kill in Start and stop need.
  c += "daemon off;\n";
  c += "worker_processes 1;\n";
  c += "pid " + dir + "/nginx.pid;\n";
  c += "error_log " + dir + "/error.log notice;\n";
  c += "events { worker_connections 128; }\n";
  c += "http {\n";
  c += "    default_type application/octet-stream;\n";
  c += "    log_format quorvane '$remote_addr - $remote_user [$time_local] \"$host\" "
       "\"$request\" $status $body_bytes_sent \"$http_referer\" \"$http_user_agent\"';\n";
  c += "    access_log " + dir + "/access.log quorvane;\n";
  // Keeps request buffering inside the private directory. nginx creates the last path component
  // itself but not its parent, so Start must make temp/ first.
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    c += Format("    %s_temp_path %s/temp/%s;\n", {kind, dir, kind});
  }
  c += "    server {\n";
  c += "        listen 127.0.0.1:" + std::to_string(port) + " default_server;\n";
  c += "        server_name _;\n";
  // `always` is needed because nginx otherwise adds headers just to certain success and redirect
  // codes, and this block answers 404. The readiness check in Start depends on the header.
  c += "        add_header X-Nginx-Harness " + token + " always;\n";
  c += "        return 404;\n";
  c += "    }\n";
  std::string extra = opts.extra_http;
  for (size_t at = extra.find("{port}"); at != std::string::npos; at = extra.find("{port}", at)) {
    extra.replace(at, 6, std::to_string(port));
  }
  c += extra;
  c += "\n    include " + opts.data_root + "/nginx/*.conf;\n";
  c += "}\n";
  return c;
}

Status copyExecutable(const std::string& from, const std::string& to) {
  TRY_ASSIGN(text, ReadFile(from));
  TRY(WriteFileAtomic(to, text, 0755));
  return {};
}

}  // namespace

std::string FakeSudoSource() { return QUORVANE_FAKE_SUDO; }

Result<int> FreeLoopbackPort() { return freePort(); }

bool NginxHarness::Available() { return ::access(kNginxPath, X_OK) == 0; }

std::string NginxHarness::Listen() const { return "127.0.0.1:" + std::to_string(port_); }

std::string NginxHarness::ErrorLog() const {
  auto text = ReadFile(dir_ + "/error.log");
  auto start = ReadFile(dir_ + "/start.log");
  return (start.ok() ? *start : "") + (text.ok() ? *text : "");
}

Result<std::unique_ptr<NginxHarness>> NginxHarness::Start(const NginxOptions& opts) {
  if (opts.data_root.empty()) return Error::Plain("nginx harness: data_root is required");
  const char* tmp = std::getenv("TMPDIR");
  TRY_ASSIGN(tmpdir, TempDir::Create(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", "nginx-"));
  std::unique_ptr<NginxHarness> h(new NginxHarness());
  h->dir_ = tmpdir.path();
  // Removed when the harness is destroyed, after nginx has stopped.
  h->tmp_ = std::make_unique<TempDir>(std::move(tmpdir));
  TRY(MakeDirs(h->dir_ + "/temp", 0755));
  TRY(copyExecutable(FakeSudoSource(), h->SudoPath()));

  // Tells this instance's answers from those of any other nginx.
  const std::string token = h->dir_.substr(h->dir_.rfind('/') + 1);
  Status last = Error::Plain("nginx did not start");
  // Each round takes a new port but keeps the directory and token. Errors from picking a port,
  // writing the file or spawning return at once; a child that exits or stays silent leads to
  // another round.
  for (int attempt = 0; attempt < 3; ++attempt) {
    TRY_ASSIGN(port, freePort());
    h->port_ = port;
    TRY(WriteFileAtomic(h->ConfPath(), config(h->dir_, port, token, opts), 0644));

    // nginx in the foreground as our own child, its output in start.log.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string log = h->dir_ + "/start.log";
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string conf = h->ConfPath();
    std::string prefix = h->dir_ + "/";
    std::vector<char*> argv = {const_cast<char*>(kNginxPath), const_cast<char*>("-c"), conf.data(),
                               const_cast<char*>("-p"),       prefix.data(),           nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, kNginxPath, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number rather than setting errno.
    if (rc != 0) return ErrnoError("spawn", kNginxPath, rc);
    h->pid_ = pid;

    // Ready when the port answers with this instance's token (another test's
    // nginx may hold the port meanwhile); a child that exits has failed.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    bool exited = false;
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        // The child is already reaped and its pid may be reused, so stop must not signal it.
        h->pid_ = 0;
        break;
      }
      auto answer = h->Get("harness.invalid", "/", "X-Nginx-Harness");
      if (answer.ok() && answer->header == token) return h;
      std::this_thread::sleep_for(milliseconds(20));
    }
    // Ends a child that runs but never proved ready, before the next round overwrites pid_ and
    // loses track of it.
    if (!exited) (void)h->stop();
    last = Error::Plain("nginx did not start:\n" + h->ErrorLog());
  }
  return last.error();
}

NginxHarness::~NginxHarness() { (void)stop(); }

Status NginxHarness::stop() {
  // Makes a repeated call do nothing, and keeps kill away from pid 0, which would signal the
  // caller's whole process group.
  if (pid_ <= 0) return {};
  // SIGQUIT lets workers finish; SIGKILL after a grace period.
  ::kill(pid_, SIGQUIT);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (Clock::now() < deadline) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      return {};
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = 0;
  return Error::Plain("nginx did not stop in time and was killed");
}

Result<NginxHarness::Answer> NginxHarness::Get(const std::string& host, const std::string& path,
                                               const std::string& header_name) const {
  TRY_ASSIGN(fd, connectLoopback(port_));
  // HTTP/1.0 without keep-alive makes nginx close the connection after the answer, so end of
  // stream marks the end of the body and no chunked decoding is needed.
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
  if (::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    return ErrnoError("send", host, errno);
  }
  std::string resp;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("recv", host, errno);
    }
    if (n == 0) break;
    resp.append(buf, static_cast<size_t>(n));
  }
  size_t head_end = resp.find("\r\n\r\n");
  // Twelve bytes reach through the status code: in `HTTP/1.1 404 Not Found` the three digits start
  // at offset 9.
  if (head_end == std::string::npos || resp.size() < 12) {
    return Error::Plain("malformed answer: " + resp);
  }
  Answer a;
  a.status = std::atoi(resp.substr(9, 3).c_str());
  a.body = resp.substr(head_end + 4);
  std::string want = ToLower(header_name) + ":";
  // Splitting at newlines leaves a carriage return on the header lines, which TrimSpace removes.
  // Names compare in lower case and the first match wins: for X-Nginx-Harness, the 16 characters
  // `x-nginx-harness:` are matched and the trimmed rest is the value.
  for (const std::string& line : Split(resp.substr(0, head_end), '\n')) {
    std::string_view l = TrimSpace(line);
    if (!header_name.empty() && ToLower(l.substr(0, want.size())) == want) {
      a.header = std::string(TrimSpace(l.substr(want.size())));
      break;
    }
  }
  return a;
}

}  // namespace quorvane::testing
