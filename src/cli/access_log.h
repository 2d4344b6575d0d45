// The lines of a site's access log as `logs` shows them: parsed into fields,
// filtered by time and status, the gateway's own checks left out.
//
// The gateway's nginx writes each request as
//   $remote_addr - $remote_user [$time_local] "$host" "$request" $status
//   $body_bytes_sent "$http_referer" "$http_user_agent"
// and escapes a '"' inside a quoted field, so no field holds one.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "base/timetext.h"

namespace quorvane::cli {

struct AccessEntry {
  Time time;
  std::string address;
  std::string host;
  std::string method;
  std::string path;
  int status = 0;
  int64_t bytes = 0;
  std::string referer;
  std::string user_agent;
};

// The fields of `line`; nothing when it is not in the format above.
std::optional<AccessEntry> ParseAccessLine(std::string_view line);

struct LogFilter {
  bool all = false;           // also the gateway's own verification requests
  std::optional<Time> since;  // entries at or after
  int status_min = 0;         // 0: any status
  int status_max = 0;
  bool Narrows() const { return since.has_value() || status_min != 0; }
  // Whether `line` (parsed as `entry`) is shown. A line that cannot be
  // parsed is shown unless a time or status filter is set: it cannot be
  // placed.
  bool Keeps(const std::optional<AccessEntry>& entry) const;
};

// --since: a duration back from `now` ("10m", "2h") or an RFC 3339 time;
// the reason it is refused otherwise.
std::string ParseSince(std::string_view text, Time now, LogFilter* f);
// --status: "4xx", "5xx" (any class 1xx..5xx) or one status ("404"); the
// reason it is refused otherwise.
std::string ParseStatus(std::string_view text, LogFilter* f);

// {"time", "address", "method", "path", "status", "bytes", "host", "referer",
// "user_agent", "line"}; a line that cannot be parsed has only "line".
void WriteAccessJson(JsonWriter& w, std::string_view line, const std::optional<AccessEntry>& e);

}  // namespace quorvane::cli
