/*
 * Turns access log lines into entries, decides which are shown and writes them as JSON.
 * ParseAccessLine cuts a line from left to right with take and expect, which shorten one shared
 * view, and yields nothing at the first mismatch. ParseSince and ParseStatus fill a LogFilter from
 * option text and return an empty string on success, otherwise the reason for refusing. Keeps then
 * applies that filter to an entry or to the lack of one.
 */
#include "cli/access_log.h"

#include "api/records.h"
#include "base/duration.h"
#include "base/format.h"

namespace quorvane::cli {
namespace {

// Reads up to the next `stop` (not included) and moves past it.
bool take(std::string_view& s, char stop, std::string_view* out) {
  // Without a `stop` both `s` and `out` are left alone. A field may be empty, as when `stop` is
  // the first character.
  size_t at = s.find(stop);
  if (at == std::string_view::npos) return false;
  *out = s.substr(0, at);
  s.remove_prefix(at + 1);
  return true;
}

bool expect(std::string_view& s, std::string_view what) {
  if (!StartsWith(s, what)) return false;
  s.remove_prefix(what.size());
  return true;
}

bool number(std::string_view s, int64_t* out) {
  // Eighteen digits stay below the int64_t limit, so the loop cannot overflow. A sign is not a
  // digit, so "-1" is refused.
  if (!AllDigits(s) || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  *out = v;
  return true;
}

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  // Subtracting 399 first makes the division round down for negative years: -1 belongs to era -1,
  // not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Years start in March here, so 1 March is day 0 and a leap day falls at the very end.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// "01/Mar/2026:14:05:09 +0000"
std::optional<Time> parseLocalTime(std::string_view s) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The length is tested first, because the fixed positions below are valid only for exactly 26
  // characters.
  if (s.size() != 26 || s[2] != '/' || s[6] != '/' || s[11] != ':' || s[14] != ':' ||
      s[17] != ':' || s[20] != ' ' || (s[21] != '+' && s[21] != '-')) {
    return std::nullopt;
  }
  int64_t day, year, hh, mm, ss, zh, zm;
  if (!number(s.substr(0, 2), &day) || !number(s.substr(7, 4), &year) ||
      !number(s.substr(12, 2), &hh) || !number(s.substr(15, 2), &mm) ||
      !number(s.substr(18, 2), &ss) || !number(s.substr(22, 2), &zh) ||
      !number(s.substr(24, 2), &zm)) {
    return std::nullopt;
  }
  int64_t month = 0;
  for (int i = 0; i < 12; ++i) {
    if (s.substr(3, 3) == kMonths[i]) month = i + 1;
  }
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  // Month 0 means that no name matched; the comparison is case-sensitive.
  if (month == 0 || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  // "-0230" gives -(2 * 60 + 30) * 60 = -9000, and subtracting that moves the local time forward
  // to UTC.
  int64_t offset = (zh * 60 + zm) * 60 * (s[21] == '-' ? -1 : 1);
  int64_t secs = daysFromCivil(year, month, day) * 86400 + hh * 3600 + mm * 60 + ss - offset;
  return FromUnix(secs);
}

}  // namespace

std::optional<AccessEntry> ParseAccessLine(std::string_view s) {
  AccessEntry e;
  std::string_view addr, user, when, host, request, status, bytes, referer, agent;
  // The order of the calls is the log format itself. take also consumes the closing delimiter, so
  // each expect starts right behind it, and anything left after the last quote refuses the line.
  // The user is read only to get past it.
  if (!take(s, ' ', &addr) || !expect(s, "- ") || !take(s, ' ', &user) || !expect(s, "[") ||
      !take(s, ']', &when) || !expect(s, " \"") || !take(s, '"', &host) || !expect(s, " \"") ||
      !take(s, '"', &request) || !expect(s, " ") || !take(s, ' ', &status) ||
      !take(s, ' ', &bytes) || !expect(s, "\"") || !take(s, '"', &referer) || !expect(s, " \"") ||
      !take(s, '"', &agent) || !s.empty()) {
    return std::nullopt;
  }
  auto t = parseLocalTime(when);
  int64_t code = 0, size = 0;
  if (!t || !number(status, &code) || code < 100 || code > 999 || !number(bytes, &size)) {
    return std::nullopt;
  }
  e.time = *t;
  e.address = std::string(addr);
  e.host = std::string(host);
  // "GET /path HTTP/1.1"; a malformed request line ("-", junk) keeps what it has.
  std::string_view method;
  // take has moved `request` past the method, so the last space separates path and protocol:
  // "/about.html HTTP/1.1" gives "/about.html". A path with spaces stays whole, and "-" has no
  // space, which leaves both fields empty.
  if (take(request, ' ', &method)) {
    e.method = std::string(method);
    size_t sp = request.rfind(' ');
    e.path = std::string(sp == std::string_view::npos ? request : request.substr(0, sp));
  }
  e.status = static_cast<int>(code);
  e.bytes = size;
  // nginx writes "-" for a missing value; the entry holds an empty string instead.
  if (referer != "-") e.referer = std::string(referer);
  if (agent != "-") e.user_agent = std::string(agent);
  return e;
}

bool LogFilter::Keeps(const std::optional<AccessEntry>& e) const {
  if (!e) return !Narrows();
  // Needs the parsed user agent, so a line that cannot be parsed is never hidden as a verifier
  // request.
  if (!all && e->user_agent == api::kVerifierUserAgent) return false;
  if (since && e->time < *since) return false;
  if (status_min != 0 && (e->status < status_min || e->status > status_max)) return false;
  return true;
}

std::string ParseSince(std::string_view text, Time now, LogFilter* f) {
  if (auto d = ParseDuration(text)) {
    // A zero or negative duration would put the limit at or after `now`. It is refused here and
    // not tried as a time.
    if (d->count() <= 0) return "want a positive duration such as 10m or 2h";
    f->since = AddDuration(now, -*d);
    return "";
  }
  if (auto t = ParseTime(text)) {
    f->since = *t;
    return "";
  }
  return "want a duration such as 10m or 2h, or an RFC 3339 time such as 2026-03-01T14:00:00Z";
}

std::string ParseStatus(std::string_view text, LogFilter* f) {
  const std::string t = ToLower(text);
  if (t.size() == 3 && t[0] >= '1' && t[0] <= '5' && t.substr(1) == "xx") {
    // "4xx" gives 400 to 499. Both bounds are set together, since Keeps reads status_max whenever
    // status_min is not 0.
    f->status_min = (t[0] - '0') * 100;
    f->status_max = f->status_min + 99;
    return "";
  }
  int64_t code = 0;
  // The length check keeps out "0404", and the lower bound keeps out "099".
  if (t.size() == 3 && number(t, &code) && code >= 100 && code <= 599) {
    f->status_min = f->status_max = static_cast<int>(code);
    return "";
  }
  return "want a class such as 4xx or 5xx, or a status such as 404";
}

void WriteAccessJson(JsonWriter& w, std::string_view line, const std::optional<AccessEntry>& e) {
  w.BeginObject();
  if (e) {
    w.Field("time", FormatTime(e->time));
    w.Field("address", e->address);
    w.Field("method", e->method);
    w.Field("path", e->path);
    w.Field("status", static_cast<int64_t>(e->status));
    w.Field("bytes", e->bytes);
    w.Field("host", e->host);
    w.Field("referer", e->referer);
    w.Field("user_agent", e->user_agent);
  }
  // Written for unparsed lines too, so the original text is in the output either way.
  w.Field("line", std::string(line));
  w.EndObject();
}

}  // namespace quorvane::cli
