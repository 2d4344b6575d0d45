// The Laravel lane: runs artisan on the Laravel apps of the apps file through
// the machine's privileged artisan wrapper (the runner).
//
// The runner is called as `[sudo -n] <runner> <app> <artisan args...>`: it
// finds the app in the same apps file and runs that app's artisan as the
// app's user, in its directory, with its PHP, passing artisan's output and
// exit status through. No shell is involved at any point.
//
// A Lane is immutable after construction and safe for concurrent use: each
// run owns its child process and buffers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "lanes/laravel/apps.h"

namespace quorvane {
class Logger;
class ProcessRunner;
}  // namespace quorvane

namespace quorvane::laravel {

inline constexpr const char* kDefaultAppsFile = "/etc/quorvane/artisan-apps.conf";
// The child's whole environment.
inline constexpr const char* kRunnerPath = "PATH=/usr/local/bin:/usr/bin:/bin";
// Each of standard output and standard error keeps at most this much.
inline constexpr size_t kMaxOutputBytes = 1 << 20;

struct Config {
  std::string runner = "";           // the privileged artisan wrapper; empty disables the lane
  std::string sudo = "";             // placed before the runner with "-n"; empty runs it directly
  std::string apps = "";             // the apps file; empty disables the lane
  Logger* logger = nullptr;          // default: a logger on standard error
  ProcessRunner* process = nullptr;  // default: the real process runner
  std::chrono::milliseconds timeout{200'000};  // a run is killed, with its children, after this
};

// What one artisan run gave. Output past kMaxOutputBytes per stream is dropped
// without a marker; a cut never ends inside a UTF-8 character.
struct RunResult {
  std::string stdout_text;
  std::string stderr_text;
  int exit_code = 0;     // the runner's exit status; -1 when ended by a signal or the time limit
  std::string duration;  // elapsed time rounded to the millisecond: "850ms", "1.234s"
};

class Lane {
 public:
  explicit Lane(Config cfg);
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // True when both the runner and the apps file are set.
  bool Enabled() const;
  const Config& config() const { return cfg_; }

  // The apps file, read anew on every call so edits apply without a restart.
  Result<std::vector<App>> Apps() const;

  // Runs artisan with `args` (without "artisan") for app `name`, with empty
  // standard input and the fixed PATH only. A non-zero exit, a signal, the
  // time limit or the cancellation of `ctx` are results (exit code -1 for the
  // last three, with the output captured so far). Fails only when the lane is
  // off ("the Laravel lane is not enabled on this gateway") or nothing could
  // be started ("artisan could not be started: ...").
  Result<RunResult> Run(const Context& ctx, std::string_view name,
                        const std::vector<std::string>& args) const;

 private:
  Config cfg_;
  std::unique_ptr<ProcessRunner> own_process_;
  std::unique_ptr<Logger> own_logger_;
};

}  // namespace quorvane::laravel
