/*
 * Turns nanosecond counts into text such as "1h30m0s" and back. FormatDuration builds its text
 * from right to left, setting down a unit and then putting digits in front of it. ParseDuration
 * reads from left to right, scaling each number by its unit and adding it to a total. Both work on
 * an unsigned magnitude and deal with the sign last, because the magnitude of the smallest
 * int64_t, 2^63, does not fit in an int64_t.
 */
#include "base/duration.h"

#include <cstdint>

namespace quorvane {

namespace {

// Writes the fraction of v / 10^prec (trailing zeros and a bare dot left out)
// in front of `out`, returning v / 10^prec.
uint64_t prependFraction(std::string& out, uint64_t v, int prec) {
  std::string frac;
  // Digits come off from the right, and nothing is kept until the first non-zero one. With v =
  // 1500000000 and prec = 9, out gains ".5" and 1 is returned.
  bool printing = false;
  for (int i = 0; i < prec; ++i) {
    const int digit = static_cast<int>(v % 10);
    printing = printing || digit != 0;
    if (printing) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (printing) out.insert(0, "." + frac);
  return v;
}

void prependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
constexpr uint64_t kLimit = uint64_t{1} << 63;

// Returns 0 for an unknown unit. Microseconds may be spelled with the micro sign U+00B5 or the
// Greek mu U+03BC.
uint64_t unitOf(std::string_view u) {
  if (u == "ns") return kNanosecond;
  if (u == "us" || u == "\u00B5s" || u == "\u03BCs") return kMicrosecond;
  if (u == "ms") return kMillisecond;
  if (u == "s") return kSecond;
  if (u == "m") return kMinute;
  if (u == "h") return kHour;
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Negating in unsigned arithmetic is defined even for INT64_MIN, where negating n itself would
  // overflow.
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < kSecond) {
    // Below a second the largest fitting small unit is used: 1.2ms, 850µs.
    if (u == 0) return "0s";
    int prec;
    if (u < kMicrosecond) {
      prec = 0;
      out = "ns";
    } else if (u < kMillisecond) {
      prec = 3;
      out = "\u00B5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = prependFraction(out, u, prec);
    prependInt(out, u);
  } else {
    out = "s";
    u = prependFraction(out, u, 9);
    // From here u counts whole seconds. 5400 gives "0s", then "30m", then "1h". Lower units are
    // written even when zero, and hours are not split into days.
    prependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      prependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        prependInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so "+0" and "-0" pass as well.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return std::nullopt;
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Tested before multiplying, so v * 10 plus a digit cannot wrap; the test after it catches
      // the last few values above 2^63.
      if (v > (kLimit - 1) / 10) return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return std::nullopt;
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction part: digits past what fits are read but ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // Surplus digits are still stepped over, so that the unit is found after them, but they
        // change neither f nor scale.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return std::nullopt;
    // Unit.
    size_t k = 0;
    while (k < s.size() && !(s[k] == '.' || isDigit(s[k]))) ++k;
    if (k == 0) return std::nullopt;
    // The unit runs up to the next digit or dot, so "1h-1m" yields the unit "h-" and is refused.
    const uint64_t unit = unitOf(s.substr(0, k));
    if (unit == 0) return std::nullopt;
    s.remove_prefix(k);
    // Dividing the limit avoids a wrap in the product. For hours the largest v is 2562047.
    if (v > kLimit / unit) return std::nullopt;
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return std::nullopt;
    }
    total += v;
    if (total > kLimit) return std::nullopt;
  }
  // A negative value may have the magnitude 2^63, which becomes INT64_MIN here; a positive one
  // must stay below it.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(uint64_t{0} - total));
  if (total > kLimit - 1) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace quorvane
