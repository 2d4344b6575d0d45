/*
 * Draws, rewrites and ends one status line on standard error, with err_line_open on the App as the
 * shared record of whether a line stands there unfinished.
 */
#include "cli/progress.h"

#include <unistd.h>

#include "cli/output.h"

namespace quorvane::cli {
namespace {

// Back to the line's start, then erase to its end.
constexpr std::string_view kRewind = "\r\x1b[K";

}  // namespace

bool ShowsProgress(const App& app) { return !app.json && ::isatty(app.err_fd) == 1; }

StatusLine::StatusLine(const App& app) : app_(app), enabled_(ShowsProgress(app)) {}

StatusLine::~StatusLine() { Clear(); }

void StatusLine::Show(std::string_view text, bool force) {
  if (!enabled_) return;
  auto now = std::chrono::steady_clock::now();
  // The limit applies only while a line is open, so the first text, or one after Finish or Clear,
  // appears at once.
  if (!force && app_.err_line_open && now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  WriteErrRaw(app_, std::string(kRewind) + TerminalSafe(text));
  app_.err_line_open = true;
}

void StatusLine::Finish(std::string_view text) {
  if (!enabled_) return;
  WriteErrRaw(app_, std::string(kRewind) + TerminalSafe(text) + "\n");
  app_.err_line_open = false;
}

void StatusLine::Clear() {
  if (!enabled_ || !app_.err_line_open) return;
  WriteErrRaw(app_, kRewind);
  app_.err_line_open = false;
}

std::string Grouped(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in when the digits still to come, this one included, are a multiple of three:
    // for 12345 at i = 2, 5 - 2 = 3 gives "12,345".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

}  // namespace quorvane::cli
