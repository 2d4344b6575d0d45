#include "cli/output.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace quorvane::cli {
namespace {

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

std::string local(Time t, const char* fmt) {
  time_t secs = static_cast<time_t>(t.unix_nanos / 1000000000);
  if (t.unix_nanos < 0 && t.unix_nanos % 1000000000 != 0) --secs;
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

}  // namespace

void WriteOut(const App& app, std::string_view text) { writeAll(app.out_fd, text); }
void WriteErr(const App& app, std::string_view text) { writeAll(app.err_fd, text); }

std::string LocalDate(Time t) { return local(t, "%Y-%m-%d"); }
std::string LocalMinute(Time t) { return local(t, "%Y-%m-%d %H:%M"); }
std::string LocalSecond(Time t) { return local(t, "%Y-%m-%d %H:%M:%S"); }

}  // namespace quorvane::cli
