/*
 * Starts child programs with a controlled environment and speaks HTTP to them. Both the background
 * Proc and the run-to-completion functions go through one internal spawn, which gives the child a
 * freshly built environment and an empty signal mask. A Proc sends its output to a log file and is
 * polled with Wait, whereas RunProgramWithInput blocks until exit and then reads the output back
 * from temporary files. Http turns a failed call into status 0, which WaitHealthy relies on to
 * keep polling while a server is starting.
 */
#include "e2e_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/http_call.h"

namespace quorvane::e2e {

// The fallback is a relative path, so it is found only when the tests run from the directory that
// holds build.
std::string Binary() {
  const char* b = std::getenv("QUORVANE_BIN");
  return b ? b : "build/release/quorvane";
}

std::string TestCacheDir() {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quorvane-test-cache";
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialising leaves sin_port at 0, which makes bind pick an unused port; getsockname then
  // writes the chosen one back into the same struct.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

namespace {

std::vector<std::string> baseEnv(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env = {
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
      "TZ=UTC"};
  if (const char* home = std::getenv("HOME")) env.push_back(std::string("HOME=") + home);
  // What the CLI caches (folders' digests) stays out of the user's home.
  env.push_back("XDG_CACHE_HOME=" + TestCacheDir());
  // npm and node fetch test packages on first use; behind a proxy or a private
  // certificate authority they need the machine's settings for it.
  for (const char* name : {"NODE_EXTRA_CA_CERTS", "SSL_CERT_FILE", "SSL_CERT_DIR", "HTTPS_PROXY",
                           "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
    // A variable unset in the parent is left out rather than passed on as empty.
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  for (auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

pid_t spawn(const std::string& path, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, int out_fd, int err_fd,
            const std::string& in_path = "/dev/null") {
  std::vector<std::string> argv_s = {path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // These pointers refer to the strings inside argv_s, so that vector must stay unchanged until
  // the spawn is done. The same holds for envp and env_s.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_s = baseEnv(env);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in_path.c_str(), O_RDONLY, 0);
  // A descriptor of -1 leaves the child with the parent's stream. The copy made by dup2 lacks
  // close-on-exec, so output keeps working although the log was opened with O_CLOEXEC.
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  // The child must not inherit the test's blocked signal mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Without this flag the mask set above is ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}

}  // namespace

Proc::Proc(const std::string& path, const std::vector<std::string>& args,
           const std::map<std::string, std::string>& env, const std::string& log_path) {
  int fd = -1;
  if (!log_path.empty())
    fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // One descriptor serves both streams, so they share a file offset and append after each other
  // instead of overwriting.
  pid_ = spawn(path, args, env, fd, fd);
  if (fd >= 0) ::close(fd);
}

Proc::~Proc() {
  // After a failed spawn pid_ is -1, and kill(-1) would signal every process the user may reach.
  // Once reaped, the number may belong to another process.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Proc::Signal(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

// Polls every 20 ms and checks the child before the deadline, so a zero wait still looks once. A
// time-out leaves the child running, and Wait may be called again.
int Proc::Wait(std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      if (WIFEXITED(st)) return WEXITSTATUS(st);
      // Death by SIGTERM (15) gives 143.
      return 128 + WTERMSIG(st);
    }
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Response Http(const std::string& method, const std::string& url,
              const std::vector<std::string>& headers, const std::string& body) {
  HttpCall call;
  call.method = method;
  call.url = url;
  call.headers = headers;
  call.has_body = !body.empty();
  call.body = body;
  call.timeout = std::chrono::seconds(30);
  call.max_answer_bytes = size_t{1} << 30;
  call.all_headers = true;
  Response r;
  auto answer = PerformHttp(Context::Background(), call);
  if (!answer.ok()) return r;
  r.status = answer->status;
  r.body = std::move(answer->body);
  r.headers = std::move(answer->headers);
  return r;
}

// The deadline is checked only between attempts, so it doesn't cut short a request under way.
bool WaitHealthy(const std::string& url, std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (Http("GET", url).status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

RunResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env) {
  return RunProgramWithInput(path, args, env, std::nullopt);
}

RunResult RunProgramWithInput(const std::string& path, const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env,
                              const std::optional<std::string>& input) {
  // With files instead of pipes, the child can write any amount before anyone reads, so waiting
  // first cannot deadlock.
  char out_tmpl[] = "/tmp/qv-e2e-out-XXXXXX";
  char err_tmpl[] = "/tmp/qv-e2e-err-XXXXXX";
  char in_tmpl[] = "/tmp/qv-e2e-in-XXXXXX";
  int out = ::mkstemp(out_tmpl);
  int err = ::mkstemp(err_tmpl);
  std::string in_path = "/dev/null";
  if (input) {
    int in = ::mkstemp(in_tmpl);
    (void)::write(in, input->data(), input->size());
    ::close(in);
    in_path = in_tmpl;
  }
  RunResult r;
  pid_t pid = spawn(path, args, env, out, err, in_path);
  if (input) ::unlink(in_tmpl);
  ::close(out);
  ::close(err);
  // When the spawn failed, status keeps its default of -1 and both outputs are empty.
  if (pid > 0) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  r.out = ReadFileText(out_tmpl);
  r.err = ReadFileText(err_tmpl);
  ::unlink(out_tmpl);
  ::unlink(err_tmpl);
  return r;
}

// A file that cannot be opened reads as an empty string.
std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace quorvane::e2e
