// Progress on a terminal: one line on standard error that is rewritten in
// place while a long step runs (packing, uploading, waiting for the gateway).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "cli/app.h"

namespace quorvane::cli {

// True when progress may be drawn: standard error is a terminal and the run
// does not produce --json.
bool ShowsProgress(const App& app);

// The status line of one step. Shows nothing unless ShowsProgress(app). While
// the line is open, the next WriteErr ends it first, so a note or an error is
// never glued to a half-drawn bar. Not thread-safe; one per step.
class StatusLine {
 public:
  explicit StatusLine(const App& app);
  ~StatusLine();
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  bool enabled() const { return enabled_; }
  // Replaces the line with `text`, at most ten times a second unless `force`.
  void Show(std::string_view text, bool force = false);
  // Replaces the line with `text` and ends it.
  void Finish(std::string_view text);
  // Erases the line and leaves the cursor at its start.
  void Clear();

 private:
  const App& app_;
  bool enabled_;
  std::chrono::steady_clock::time_point last_{};
};

// "12,345": digits grouped by thousands, for counts shown to people.
std::string Grouped(int64_t n);

}  // namespace quorvane::cli
