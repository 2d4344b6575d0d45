// Output helpers shared by the client commands.
#pragma once

#include <string>
#include <string_view>

#include "base/timetext.h"
#include "cli/app.h"

namespace quorvane::cli {

// Writes `text` to the run's standard output, whole.
void WriteOut(const App& app, std::string_view text);
// Writes `text` to the run's standard error, whole.
void WriteErr(const App& app, std::string_view text);

// Times shown to people, in the local time zone.
std::string LocalDate(Time t);    // 2025-03-01
std::string LocalMinute(Time t);  // 2025-03-01 14:05
std::string LocalSecond(Time t);  // 2025-03-01 14:05:09

}  // namespace quorvane::cli
