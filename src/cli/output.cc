/*
 * Turns results, notes and errors into bytes on the run's two output streams, and formats tables,
 * times and sizes for people. Text passes through a filter that replaces control characters when
 * the stream is a terminal, and is written unchanged otherwise. Standard error shares the flag
 * err_line_open with the status line: WriteErr and WriteTinted end an open line before they write,
 * while WriteErrRaw leaves the flag alone.
 */
#include "cli/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iterator>

#include "api/error.h"
#include "cli/progress.h"

namespace quorvane::cli {
namespace {

// Repeats until everything is written, as write may take only part of the text. An interrupted
// call is retried; any other failure ends the loop silently, so callers never learn of lost
// output.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void writeMaybeTerminal(int fd, std::string_view s) {
  if (::isatty(fd)) return writeAll(fd, TerminalSafe(s));
  writeAll(fd, s);
}

std::string local(Time t, const char* fmt) {
  time_t secs = static_cast<time_t>(t.unix_nanos / 1000000000);
  // Division rounds towards zero, but a time before 1970 belongs to the earlier second: -1.5 s
  // gives -1, corrected here to -2.
  if (t.unix_nanos < 0 && t.unix_nanos % 1000000000 != 0) --secs;
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

size_t charCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // Skips UTF-8 continuation bytes, so "é" (C3 A9) counts as one.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

std::string TerminalSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n' && c != '\t' && c != '\r') || c == 0x7f) {
      out += '?';
      continue;
    }
    // C1 controls (U+0080..U+009F, encoded C2 80..C2 9F) include CSI.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0 &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      out += '?';
      // Skips the second byte too; left alone, it would pass the first test and be copied out.
      ++i;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

void WriteOut(const App& app, std::string_view text) { writeMaybeTerminal(app.out_fd, text); }
void WriteErr(const App& app, std::string_view text) {
  // A note or an error starts below an open status line, never on it.
  if (app.err_line_open) {
    writeAll(app.err_fd, "\n");
    app.err_line_open = false;
  }
  writeMaybeTerminal(app.err_fd, text);
}
void WriteErrRaw(const App& app, std::string_view text) { writeAll(app.err_fd, text); }

bool ColorOn(const App& app, int fd) {
  if (app.no_color || !::isatty(fd)) return false;
  const char* no_color = app.getenv ? app.getenv("NO_COLOR") : nullptr;
  if (no_color != nullptr && *no_color != '\0') return false;
  const char* term = app.getenv ? app.getenv("TERM") : nullptr;
  return term == nullptr || std::string_view(term) != "dumb";
}

void WriteTinted(const App& app, int fd, Tone tone, std::string_view text) {
  if (fd == app.err_fd && app.err_line_open) {
    writeAll(app.err_fd, "\n");
    app.err_line_open = false;
  }
  if (!ColorOn(app, fd)) return writeMaybeTerminal(fd, text);
  const char* start = tone == Tone::kError     ? "\x1b[1;31m"
                      : tone == Tone::kWarning ? "\x1b[33m"
                                               : "\x1b[32m";
  // The colour ends before a final newline, so nothing after it is painted.
  std::string_view body = text;
  const bool newline = !body.empty() && body.back() == '\n';
  if (newline) body.remove_suffix(1);
  // The text is filtered before the colour codes are added, because the filter would turn their
  // escape characters into "?".
  writeAll(fd, start + TerminalSafe(body) + "\x1b[0m" + (newline ? "\n" : ""));
}

void WriteWarning(const App& app, std::string_view text) {
  WriteTinted(app, app.err_fd, Tone::kWarning, "warning:");
  WriteErr(app, " " + std::string(text));
}

void Print(const App& app, const std::string& json, const std::function<std::string()>& text) {
  // `text` is not called with --json, so its work is skipped.
  if (app.json) return WriteOut(app, json + "\n");
  WriteOut(app, text());
}

void PassOnRemoteRun(App& app, const std::string& json, std::string_view out, std::string_view err,
                     int64_t exit_code) {
  if (app.json) {
    WriteOut(app, json + "\n");
  } else {
    WriteOut(app, out);
    if (!err.empty()) WriteErr(app, err);
  }
  app.exit_status = static_cast<int>(exit_code);
}

std::string Table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> width;
  for (const auto& row : rows) {
    // The last cell is left out, as it is never padded. Writing i + 1 on the left also keeps an
    // empty row from wrapping below zero.
    for (size_t i = 0; i + 1 < row.size(); ++i) {
      if (width.size() <= i) width.resize(i + 1, 0);
      width[i] = std::max(width[i], charCount(row[i]));
    }
  }
  std::string out;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      // Cannot go below zero, since the first pass measured this cell. In a column 4 wide, "a"
      // gets 5 blanks.
      if (i + 1 < row.size()) out.append(width[i] + 2 - charCount(row[i]), ' ');
    }
    out += '\n';
  }
  return out;
}

std::string LocalDate(Time t) { return local(t, "%Y-%m-%d"); }
std::string LocalMinute(Time t) { return local(t, "%Y-%m-%d %H:%M"); }
std::string LocalSecond(Time t) { return local(t, "%Y-%m-%d %H:%M:%S"); }

std::string Size(int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* kUnits[] = {"KB", "MB", "GB"};
  double v = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // A value that would print as 1024 is the next unit's 1.0.
  while (v >= 1023.5 && unit + 1 < std::size(kUnits)) {
    // 1048064 bytes are 1023.5 KB, which becomes "1.0 MB". GB is the last unit, so larger values
    // stay there, as in "2048 GB".
    v /= 1024;
    ++unit;
  }
  char buf[64];
  // From 9.95 on, one decimal would print "10.0", so whole numbers start there: 10188 bytes give
  // "9.9 KB", 10189 give "10 KB".
  std::snprintf(buf, sizeof buf, v < 9.95 ? "%.1f %s" : "%.0f %s", v, kUnits[unit]);
  return buf;
}

std::string Count(int64_t n, std::string_view one, std::string_view many) {
  // Only exactly 1 takes `one`; zero reads "0 files".
  return Grouped(n) + " " + std::string(n == 1 ? one : many);
}

Error InvalidArg(std::string message, std::string hint) {
  return api::NewError(api::kInvalidRequest, std::move(message), std::move(hint));
}

}  // namespace quorvane::cli
