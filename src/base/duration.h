// Durations in the usual text form: "2160h0m0s", "1h30m0s", "850ms", "1.5s",
// "0s". Parsing accepts a sequence of decimal numbers (with optional fraction)
// each followed by a unit of ns, us (or µs), ms, s, m, h, with an optional
// leading sign; "0" alone is accepted.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

std::string FormatDuration(std::chrono::nanoseconds d);
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace quorvane
