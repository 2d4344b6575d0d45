#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/format.h"
#include "base/timetext.h"
#include "base/utf8_internal.h"

namespace quorvane {

namespace {

// A value is written bare unless a reader could misread where it ends: empty
// text, blanks, '=', '"', control characters, invalid UTF-8, other white space
// and non-printable characters all ask for quotes.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b <= ' ' || b == '=' || b == '"') return true;
      ++i;
      continue;
    }
    size_t width;
    const int32_t r = internal::DecodeRune(s, i, width);
    if (r < 0 || internal::IsSpaceRune(r) || !internal::IsPrintRune(r)) return true;
    i += width;
  }
  return false;
}

void appendText(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

std::string levelText(LogLevel level) {
  const int v = static_cast<int>(level);
  const char* name;
  int base;
  if (v < static_cast<int>(LogLevel::kInfo)) {
    name = "DEBUG";
    base = static_cast<int>(LogLevel::kDebug);
  } else if (v < static_cast<int>(LogLevel::kWarn)) {
    name = "INFO";
    base = static_cast<int>(LogLevel::kInfo);
  } else if (v < static_cast<int>(LogLevel::kError)) {
    name = "WARN";
    base = static_cast<int>(LogLevel::kWarn);
  } else {
    name = "ERROR";
    base = static_cast<int>(LogLevel::kError);
  }
  std::string out = name;
  if (v != base) out += (v > base ? "+" : "") + std::to_string(v - base);
  return out;
}

// The record time: UTC with exactly three fraction digits.
std::string recordTime() {
  const Time now = Now();
  std::string text = FormatTime(FromUnix(now.unix_nanos / 1'000'000'000));
  char millis[8];
  std::snprintf(millis, sizeof millis, ".%03d",
                static_cast<int>(now.unix_nanos / 1'000'000 % 1000));
  text.insert(text.size() - 1, millis);
  return text;
}

}  // namespace

LogField::LogField(std::string_view k, int64_t v) : key(k), value(std::to_string(v)) {}

LogField::LogField(std::string_view k, const std::vector<std::string>& v)
    : key(k), value("[" + Join(v, " ") + "]") {}

Logger::Logger(int fd, LogLevel min) : fd_(fd), min_(min) {}

std::string Logger::Format(std::string_view time_text, LogLevel level, std::string_view msg,
                           std::initializer_list<LogField> fields) {
  std::string out;
  out.reserve(64 + msg.size() + fields.size() * 24);
  if (!time_text.empty()) {
    out += "time=";
    out += time_text;
    out += ' ';
  }
  out += "level=";
  out += levelText(level);
  out += " msg=";
  appendText(out, msg);
  for (const LogField& f : fields) {
    out += ' ';
    appendText(out, f.key);
    out += '=';
    appendText(out, f.value);
  }
  return out;
}

void Logger::Log(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields) {
  if (fd_ < 0 || static_cast<int>(level) < static_cast<int>(min_)) return;
  std::string line = Format(recordTime(), level, msg, fields);
  line.push_back('\n');
  // One write per record so concurrent records never interleave; a short
  // write (a full pipe or a signal) continues where it stopped.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

Logger& NullLogger() {
  static Logger null_logger(-1);
  return null_logger;
}

}  // namespace quorvane
