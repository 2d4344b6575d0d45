// Output helpers shared by the client commands: every result goes to standard
// output through `Print` (JSON with --json, text otherwise); notes, warnings
// and errors go to standard error.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "base/timetext.h"
#include "cli/app.h"

namespace quorvane::cli {

// Writes `text` to the run's standard output or standard error, whole. When
// the stream is a terminal, control characters other than newline, tab and
// carriage return are replaced, so text from a gateway cannot drive the
// terminal; to a file or pipe the bytes go unchanged.
void WriteOut(const App& app, std::string_view text);
void WriteErr(const App& app, std::string_view text);
// Writes `text` to standard error as it is: for the program's own terminal
// controls (see StatusLine), never for text from elsewhere.
void WriteErrRaw(const App& app, std::string_view text);
// The terminal-safe form of `text`.
std::string TerminalSafe(std::string_view text);

// Colour marks errors, warnings and success lines on a terminal: only when
// `fd` is one, --no-color was not given, NO_COLOR is unset or empty and TERM
// is not "dumb".
enum class Tone { kError, kWarning, kSuccess };
bool ColorOn(const App& app, int fd);
// Writes `text` to `fd` as WriteOut does, in the colour of `tone` when
// ColorOn(app, fd).
void WriteTinted(const App& app, int fd, Tone tone, std::string_view text);
// Writes "warning: " (tinted) and `text` to standard error.
void WriteWarning(const App& app, std::string_view text);

// With --json writes `json` (a complete JSON document) and a newline;
// otherwise writes what `text` returns.
void Print(const App& app, const std::string& json, const std::function<std::string()>& text);
// A remote command's answer (wp-cli, artisan): its JSON with --json, else
// its output as it came; its exit code becomes the run's exit status.
void PassOnRemoteRun(App& app, const std::string& json, std::string_view out, std::string_view err,
                     int64_t exit_code);

// {"<key>": [records]}, the --json form of list results.
template <typename T>
std::string ListJson(std::string_view key, const std::vector<T>& items) {
  JsonWriter w(2);
  api::WriteJsonMember(w, key, items);
  return w.Take();
}

// Rows as aligned columns: the first row is the header; every column is as
// wide as its widest cell (counted in characters) plus two blanks; the last
// cell of a row is not padded.
std::string Table(const std::vector<std::vector<std::string>>& rows);

// Times shown to people, in the local time zone.
std::string LocalDate(Time t);    // 2025-03-01
std::string LocalMinute(Time t);  // 2025-03-01 14:05
std::string LocalSecond(Time t);  // 2025-03-01 14:05:09

// A size for people, by one rule: under 1024 bytes in B ("512 B"), else in
// the largest of KB, MB, GB (powers of 1024, as the limits are set) that
// keeps the number at 1 or more; one decimal under 10, whole numbers above
// ("1.5 KB", "12 MB", "500 MB").
std::string Size(int64_t bytes);

// "1 file", "2 files": `n` (grouped by thousands) and the word that fits.
std::string Count(int64_t n, std::string_view one, std::string_view many);

// The invalid_request error a command raises itself.
Error InvalidArg(std::string message, std::string hint = "");

}  // namespace quorvane::cli
