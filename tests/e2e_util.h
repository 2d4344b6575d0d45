// Helpers for end-to-end tests: run the real program in the background and
// talk HTTP to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::e2e {

// The program under test ($QUORVANE_BIN).
std::string Binary();
// A free loopback TCP port.
int FreePort();
// The cache directory the programs under test are given (XDG_CACHE_HOME),
// under the temporary directory rather than the user's home.
std::string TestCacheDir();

// A background child; killed (SIGKILL) on destruction if still running.
class Proc {
 public:
  // Starts `path args...` with `env` added to a minimal environment; standard
  // error goes to `stderr_path` (when not empty), standard output too.
  Proc(const std::string& path, const std::vector<std::string>& args,
       const std::map<std::string, std::string>& env = {}, const std::string& log_path = "");
  ~Proc();
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // Waits up to `d`; returns the exit status, or -1 on time-out, or 128+signal.
  int Wait(std::chrono::milliseconds d);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

struct Response {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names, first value
};

// One HTTP request through the program's own HTTP call (status 0 when no
// answer came); `body` sent when not empty.
Response Http(const std::string& method, const std::string& url,
              const std::vector<std::string>& headers = {}, const std::string& body = "");

// Polls GET url until it answers 200 or `d` passes.
bool WaitHealthy(const std::string& url, std::chrono::milliseconds d);

// Runs a program to completion, capturing standard output and error.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {});
// The same with `input` as standard input (else /dev/null).
RunResult RunProgramWithInput(const std::string& path, const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env,
                              const std::optional<std::string>& input);

std::string ReadFileText(const std::string& path);

}  // namespace quorvane::e2e
