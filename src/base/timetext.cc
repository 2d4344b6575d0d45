/*
 * Converts between nanosecond instants and RFC 3339 text. FormatTime splits an instant into days,
 * second of the day and fraction, and civilFromDays turns the days into a date; ParseTime walks
 * the text with one cursor, checks the ranges and goes back through daysFromCivil. Divisions that
 * may see negative values go through floorDiv, so instants before 1970 follow the same path as
 * later ones. The zero Time is special in both directions: it stands for the first instant of year
 * 1, which the nanosecond count itself cannot reach.
 */
#include "base/timetext.h"

#include <cstdio>

namespace quorvane {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
// The zero time's text: the first instant of year 1, as the store reads
// unparsable text.
constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";

// Rounds toward negative infinity where plain division rounds toward zero: -1 / 86400 is 0, but
// floorDiv gives -1, the day before the epoch.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int m, int d) {
  // January and February count as the end of the previous year, which puts the leap day last,
  // where it cannot shift any other month.
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // Day of the year counted from 1 March: 1 March gives 0, and 29 February gives (153 * 11 + 2) /
  // 5 + 28 = 365.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01, so
  // the epoch comes out as 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month;
  int day;
};

// The inverse of daysFromCivil, with the same March-based years.
Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. On the last day of an era, 146096 - 100 + 4 -
  // 1 = 145999 gives year 399; without the final term it would be 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // The internal year began in March, so January and February belong to the next calendar year.
  return {yoe + era * 400 + (month <= 2), month, day};
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, since it indexes the table; callers check the month first.
int daysIn(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` digits at `pos`, advancing it.
bool digits(std::string_view s, size_t& pos, size_t n, int64_t& value) {
  // On failure `pos` stays where it was, though `value` may already have been overwritten.
  if (pos + n > s.size()) return false;
  value = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

Time Now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return Time{std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()};
}

Time FromUnix(int64_t seconds, int64_t nanos) { return Time{seconds * kNanosPerSecond + nanos}; }

Time AddDuration(Time t, std::chrono::nanoseconds d) { return Time{t.unix_nanos + d.count()}; }

std::chrono::nanoseconds Sub(Time a, Time b) {
  return std::chrono::nanoseconds(a.unix_nanos - b.unix_nanos);
}

std::string FormatTime(Time t) {
  if (t.IsZero()) return std::string(kZeroText);
  // Flooring keeps the fraction between 0 and 999999999 before the epoch too: -500000000 becomes
  // second -1 plus 500000000, printed as 23:59:59.5.
  const int64_t secs = floorDiv(t.unix_nanos, kNanosPerSecond);
  int64_t frac = t.unix_nanos - secs * kNanosPerSecond;
  const int64_t days = floorDiv(secs, kSecondsPerDay);
  const int64_t sod = secs - days * kSecondsPerDay;
  const Civil c = civilFromDays(days);

  char buf[64];
  int n =
      std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d",
                    static_cast<long long>(c.year), c.month, c.day, static_cast<int>(sod / 3600),
                    static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (frac != 0) {
    // Each dropped zero narrows the field by one digit, so leading zeros survive: 123400000
    // becomes 1234 with width 4, while 1 keeps width 9 and prints as .000000001. The loop ends
    // because frac is not 0.
    int width = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    n = std::snprintf(buf, sizeof buf, ".%0*lld", width, static_cast<long long>(frac));
    out.append(buf, static_cast<size_t>(n));
  }
  out.push_back('Z');
  return out;
}

std::optional<Time> ParseTime(std::string_view s) {
  size_t pos = 0;
  int64_t year, month, day, hour, minute, second;
  if (!digits(s, pos, 4, year) || !expect(s, pos, '-') || !digits(s, pos, 2, month) ||
      !expect(s, pos, '-') || !digits(s, pos, 2, day) || !expect(s, pos, 'T') ||
      !digits(s, pos, 2, hour) || !expect(s, pos, ':') || !digits(s, pos, 2, minute) ||
      !expect(s, pos, ':') || !digits(s, pos, 2, second)) {
    return std::nullopt;
  }
  // The month is tested before daysIn uses it as an index. Second 60 is refused, so leap seconds
  // do not parse.
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, static_cast<int>(month)) ||
      hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }

  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t count = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // A tenth digit is refused, not rounded away.
      if (++count > 9) return std::nullopt;
      nanos = nanos * 10 + (s[pos++] - '0');
    }
    if (count == 0) return std::nullopt;
    // Scales to nanoseconds: ".5" is read as 5 and multiplied by ten eight times.
    for (size_t i = count; i < 9; ++i) nanos *= 10;
  }

  int64_t offset = 0;  // seconds east of UTC
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool east = s[pos++] == '+';
    int64_t oh, om;
    if (!digits(s, pos, 2, oh) || !expect(s, pos, ':') || !digits(s, pos, 2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (east ? 1 : -1);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  // Local time minus the offset is UTC: 11:05:09-03:00 has offset -10800 and gives 14:05:09.
  const int64_t secs =
      daysFromCivil(year, static_cast<int>(month), static_cast<int>(day)) * kSecondsPerDay +
      hour * 3600 + minute * 60 + second - offset;
  // This has to come before the overflow check, which would refuse year 1. The offset is already
  // applied, so 0001-01-01T01:00:00+01:00 matches as well.
  if (secs == daysFromCivil(1, 1, 1) * kSecondsPerDay && nanos == 0) return Time{};
  int64_t unix_nanos;
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &unix_nanos) ||
      __builtin_add_overflow(unix_nanos, nanos, &unix_nanos)) {
    return std::nullopt;  // outside what the nanosecond clock can hold
  }
  return Time{unix_nanos};
}

Time ParseTimeOrZero(std::string_view text) { return ParseTime(text).value_or(Time{}); }

}  // namespace quorvane
