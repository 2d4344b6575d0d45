// Child processes: posix_spawn, never a shell, an exact environment, standard
// input from /dev/null, a deadline after which the child gets SIGTERM and, if
// it is still alive after a grace period, SIGKILL. Output is captured combined
// or per stream up to a byte cap; pipes keep being drained past the cap so the
// child never blocks on a full pipe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quorvane {

struct ProcessSpec {
  std::string path;               // absolute path of the program, or a bare name
                                  // looked up in the PATH of `env` (else kChildPath)
  std::vector<std::string> args;  // argv[1..]; argv[0] is `path`
  std::vector<std::string> env;   // the whole environment, "KEY=value" each
  std::string dir;                // working directory; empty = inherit
  std::chrono::milliseconds timeout{200000};
  std::chrono::milliseconds kill_grace{2000};  // SIGTERM → SIGKILL
  bool combine_output = false;                 // stderr into the stdout capture
  size_t max_output = 1 << 20;                 // per stream; bytes beyond are dropped
};

struct ProcessResult {
  std::string out;  // standard output (and standard error when combined)
  std::string err;  // standard error when not combined
  bool out_truncated = false;
  bool err_truncated = false;
  int exit_code = -1;      // exit status; -1 when killed by a signal
  int signal = 0;          // the terminating signal, 0 when it exited
  bool timed_out = false;  // the deadline passed (or ctx was cancelled) and the
                           // child was signalled
  std::chrono::nanoseconds duration{0};
};

// Interface so tests can substitute a fake runner.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs to completion. Fails only when the child could not be started (the
  // error text names the program); a non-zero exit, a signal or a timeout is
  // reported in the result. Cancelling `ctx` ends the child like the deadline;
  // a context already done when Run is called fails without starting anything
  // (the error carries kCanceled or kDeadlineExceeded). The whole process group
  // of the child is signalled, so programs it started end with it.
  virtual Result<ProcessResult> Run(const Context& ctx, const ProcessSpec& spec) = 0;
};

// The real runner.
class SpawnRunner : public ProcessRunner {
 public:
  Result<ProcessResult> Run(const Context& ctx, const ProcessSpec& spec) override;
};

// The fixed PATH given to every child.
inline constexpr const char* kChildPath =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

}  // namespace quorvane
