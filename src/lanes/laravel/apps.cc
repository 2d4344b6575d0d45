/*
 * Turns the text of the apps file into a list of checked App values and answers simple questions
 * about one of them. ParseApps cuts the text into lines and hands those that are neither blank nor
 * comments to parseLine, which splits the fields and runs the checks in a fixed order. Two sets
 * live through one parse and carry the names and hosts already taken from line to line. The first
 * error ends the parse and discards what was gathered.
 */
#include "lanes/laravel/apps.h"

#include <set>

#include "base/format.h"
#include "base/fs.h"

namespace quorvane::laravel {
namespace {

// Counted without the line ending but with the surrounding blanks, as ParseApps measures before it
// trims.
constexpr size_t kMaxLineBytes = 65535;
constexpr size_t kMaxNameChars = 32;
// The longest label that DNS allows.
constexpr size_t kMaxLabelChars = 63;

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The views point into `line`, so its text must outlive them. Runs of white space act as one
// separator.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    // Trailing white space leaves `start` at the end of the line; without this test it would add
    // an empty field.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// 1 to 32 characters: a lower-case letter, then lower-case letters, digits or
// "-". "apps" and "help" would hide the CLI's own sub-commands.
bool validName(std::string_view s) {
  if (s.empty() || s.size() > kMaxNameChars || !isLower(s[0])) return false;
  for (char c : s) {
    if (!isLower(c) && !isDigit(c) && c != '-') return false;
  }
  return s != "apps" && s != "help";
}

bool validLabel(std::string_view l) {
  if (l.empty() || l.size() > kMaxLabelChars) return false;
  auto alnum = [](char c) { return isLower(c) || isDigit(c); };
  // A hyphen may stand only inside a label: "a-b" passes, "-b" and "b-" do not.
  if (!alnum(l.front()) || !alnum(l.back())) return false;
  for (char c : l) {
    if (!alnum(c) && c != '-') return false;
  }
  return true;
}

// Two or more lower-case labels separated by dots.
bool validHost(std::string_view h) {
  // Empty pieces survive the split, so "example.org." or "a..b" fails on its empty label.
  std::vector<std::string> labels = Split(h, '.');
  if (labels.size() < 2) return false;
  for (const std::string& l : labels) {
    if (!validLabel(l)) return false;
  }
  return true;
}

// A system account name artisan may run as; never root.
bool validUser(std::string_view s) {
  if (s.empty() || s.size() > kMaxNameChars || !(isLower(s[0]) || s[0] == '_')) return false;
  for (char c : s) {
    if (!isLower(c) && !isDigit(c) && c != '_' && c != '-') return false;
  }
  return s != "root";
}

// Absolute and already in its lexically cleaned form: no empty, "." or ".."
// element and no trailing "/" ("/" alone is clean).
bool cleanAbsolute(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  if (p == "/") return true;
  // The check works on the text alone and does not look at the disk. "/srv/b/" splits into "srv",
  // "b" and an empty element, which is how the trailing slash is caught.
  for (const std::string& el : Split(p.substr(1), '/')) {
    if (el.empty() || el == "." || el == "..") return false;
  }
  return true;
}

Error lineError(int64_t line, std::string_view fmt, std::initializer_list<FormatArg> args) {
  return Error::Plain(Format("line %d: ", {line}) + Format(fmt, args));
}

// The checks of one app line, in the order the format promises.
Result<App> parseLine(int64_t n, std::string_view line, const std::set<std::string>& names,
                      std::set<std::string>& hosts) {
  std::vector<std::string_view> f = fields(line);
  // Since "#" is no comment inside a line, a trailing remark shows up here as surplus fields.
  if (f.size() != 5) {
    return lineError(n, "want 5 fields (name hosts user dir php), got %d",
                     {static_cast<int64_t>(f.size())});
  }
  App app{std::string(f[0]), Split(f[1], ','), std::string(f[2]), std::string(f[3]),
          std::string(f[4])};
  if (!validName(app.name)) {
    return lineError(
        n, "%q is not a valid app name (lowercase letters, digits and hyphens, not apps or help)",
        {app.name});
  }
  if (names.count(app.name) != 0) return lineError(n, "app %q is declared twice", {app.name});
  for (const std::string& h : app.hosts) {
    if (!validHost(h)) return lineError(n, "%q is not a hostname", {h});
  }
  // insert both tests and records, so a host repeated within one line is caught as well as one
  // taken by an earlier app. Hosts recorded before a later check fails do no harm, because the
  // whole parse ends then.
  for (const std::string& h : app.hosts) {
    if (!hosts.insert(h).second) return lineError(n, "host %s belongs to two apps", {h});
  }
  if (!validUser(app.user)) return lineError(n, "%q is not a user artisan may run as", {app.user});
  for (const std::string* p : {&app.dir, &app.php}) {
    if (!cleanAbsolute(*p)) return lineError(n, "%q must be an absolute, clean path", {*p});
  }
  return app;
}

}  // namespace

std::string App::URL() const { return "https://" + (hosts.empty() ? std::string() : hosts[0]); }

bool App::Matches(std::string_view text) const {
  // Only the input is lower-cased; the comparison relies on name and hosts being lower-case
  // already, which parseLine enforces.
  const std::string t = ToLower(TrimSpace(text));
  if (t == name) return true;
  for (const std::string& h : hosts) {
    if (t == h) return true;
  }
  return false;
}

Result<std::vector<App>> ParseApps(std::string_view text) {
  std::vector<App> apps;
  std::set<std::string> names;
  std::set<std::string> hosts;
  int64_t n = 0;
  while (!text.empty()) {
    ++n;
    const size_t nl = text.find('\n');
    // Without a newline `nl` is npos and substr takes the rest, so the last line needs no line
    // ending.
    std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // Tested before comments are skipped, so an overlong comment fails the file too.
    if (raw.size() > kMaxLineBytes) {
      return lineError(n, "longer than %d bytes", {static_cast<int64_t>(kMaxLineBytes)});
    }
    const std::string_view line = TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    TRY_ASSIGN(app, parseLine(n, line, names, hosts));
    // The name has to be recorded before the move empties `app`.
    names.insert(app.name);
    apps.push_back(std::move(app));
  }
  return apps;
}

Result<std::vector<App>> LoadApps(const std::string& path) {
  TRY_ASSIGN(text, ReadFile(path));
  return ParseApps(text);
}

}  // namespace quorvane::laravel
