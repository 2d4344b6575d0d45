// Structured logging: one line of key=value text per record on standard
// error, level Info and above by default:
//   time=2026-12-16T05:55:09.123Z level=INFO msg=http method=GET path=/healthz status=200 ms=0
// Values containing blanks, quotes, '=' or control characters are written
// %q-quoted. Thread-safe: a record is written with one write(2).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

enum class LogLevel { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// One key and its value, already rendered as text.
struct LogField {
  LogField(std::string_view k, std::string_view v) : key(k), value(v) {}
  LogField(std::string_view k, const char* v) : key(k), value(v) {}
  LogField(std::string_view k, const std::string& v) : key(k), value(v) {}
  LogField(std::string_view k, int64_t v);
  LogField(std::string_view k, int v) : LogField(k, static_cast<int64_t>(v)) {}
  LogField(std::string_view k, uint64_t v) : LogField(k, static_cast<int64_t>(v)) {}
  LogField(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  // A list renders as [a b c], like the usual structured loggers.
  LogField(std::string_view k, const std::vector<std::string>& v);
  std::string key;
  std::string value;
};

class Logger {
 public:
  // Writes to file descriptor `fd` (2 = standard error) records at `min` and above.
  explicit Logger(int fd = 2, LogLevel min = LogLevel::kInfo);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields = {});
  void Info(std::string_view msg, std::initializer_list<LogField> fields = {}) {
    Log(LogLevel::kInfo, msg, fields);
  }
  void Warn(std::string_view msg, std::initializer_list<LogField> fields = {}) {
    Log(LogLevel::kWarn, msg, fields);
  }
  void Error(std::string_view msg, std::initializer_list<LogField> fields = {}) {
    Log(LogLevel::kError, msg, fields);
  }
  void Debug(std::string_view msg, std::initializer_list<LogField> fields = {}) {
    Log(LogLevel::kDebug, msg, fields);
  }

  // Renders one record without writing it (used by tests and by Log).
  static std::string Format(std::string_view time_text, LogLevel level, std::string_view msg,
                            std::initializer_list<LogField> fields);

 private:
  int fd_;
  LogLevel min_;
};

// A logger that writes nothing, for tests and tools.
Logger& NullLogger();

}  // namespace quorvane
