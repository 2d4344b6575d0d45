#include "base/crash_point.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace quorvane {
namespace {

// Read once: the environment does not change under a running process.
std::string envOnce(const char* name) {
  const char* v = ::getenv(name);
  return v != nullptr ? v : "";
}

// One write(2), so the line is out before anything else happens.
void say(std::string_view what, std::string_view name) {
  const std::string line = std::string(what) + " point reached: " + std::string(name) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

void CrashPoint(std::string_view name) {
  static const std::string crash_at = envOnce(kCrashAtEnv);
  static const std::string stall_at = envOnce(kStallAtEnv);
  if (!crash_at.empty() && crash_at == name) {
    say("crash", name);
    ::_exit(137);
  }
  if (!stall_at.empty() && stall_at == name) {
    say("stall", name);
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
}

}  // namespace quorvane
