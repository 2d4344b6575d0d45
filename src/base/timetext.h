// Time values and their text form.
//
// Times are UTC instants with nanosecond precision. Their text is RFC 3339 in
// UTC with up to nine fraction digits, trailing zeros dropped (and the dot when
// nothing remains), zone "Z": 2026-12-16T05:55:09.12Z. Reading accepts any
// offset (Z, +hh:mm, -hh:mm) and any number of fraction digits up to nine.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// Nanoseconds since the Unix epoch; the zero value is "no time".
struct Time {
  int64_t unix_nanos = 0;
  bool IsZero() const { return unix_nanos == 0; }
  auto operator<=>(const Time&) const = default;
};

Time Now();
Time FromUnix(int64_t seconds, int64_t nanos = 0);
Time AddDuration(Time t, std::chrono::nanoseconds d);
std::chrono::nanoseconds Sub(Time a, Time b);  // a - b

// RFC 3339 text as described above.
std::string FormatTime(Time t);
// Parses RFC 3339 with any offset. Unparsable text yields nothing.
std::optional<Time> ParseTime(std::string_view text);
// The store's reading rule: unparsable text reads as the zero time.
Time ParseTimeOrZero(std::string_view text);

}  // namespace quorvane
