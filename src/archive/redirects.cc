/*
 * Turns the rules text of a site into checked source, target and status triples, and each triple
 * into one nginx location line. The two entry points differ only in how they cut lines: one walks
 * a string in memory, the other reads a file in chunks. Both feed one RulesParser in file order,
 * stop when Line returns false, then call Finish once, which gives either the rules or all
 * collected problems. NginxLocation takes a single rule and runs the source and target checks
 * again.
 */
#include "archive/redirects.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "archive/internal.h"
#include "base/format.h"

namespace quorvane::archive {

const ErrorTag kRedirectsInvalid{"_redirects has invalid lines"};

namespace {

// Splits at runs of white space.
std::vector<std::string_view> fields(std::string_view line) {
  // The pieces are views into the caller's line, so they hold only while that buffer is unchanged.
  // A piece starts at a byte that is not space, so none is ever empty.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    // A space may take several bytes: SpaceLengthAt gives its length, or 0 where there is none.
    size_t n = SpaceLengthAt(line, i);
    if (n > 0) {
      i += n;
      continue;
    }
    size_t start = i;
    while (i < line.size() && SpaceLengthAt(line, i) == 0) i++;
    out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Spelled-out ASCII ranges keep the result independent of the locale and refuse every byte of a
// non-ASCII letter.
bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool pathChar(char c) {
  return alnum(c) || c == '_' || c == '.' || c == '/' || c == '~' || c == '-';
}

bool targetChar(char c) {
  return pathChar(c) || c == '?' || c == '=' || c == '&' || c == '%' || c == '+' || c == '#';
}

bool hostChar(char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; }

// Collects the problems of a rules file line by line.
class RulesParser {
 public:
  // Takes one line (without its line feed). False once reading must stop.
  bool Line(std::string_view line) {
    // Counted before any early return, so skipped and refused lines still advance the number shown
    // in messages.
    number_++;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> f = fields(line);
    if (f.empty() || f[0].front() == '#') return true;
    if (f.size() != 2 && f.size() != 3) return problem("line %d: expected 'from to [301|302]'");
    int status = 301;
    if (f.size() == 3) {
      if (f[2] != "301" && f[2] != "302") return problem("line %d: status must be 301 or 302");
      status = f[2] == "301" ? 301 : 302;
    }
    if (!ValidRedirectSource(f[0])) {
      return problem("line %d: source must be an exact path like /old or /2019/ (no wildcards)");
    }
    if (f[0] == "/_redirects") return problem("line %d: /_redirects is reserved");
    if (!ValidRedirectTarget(f[1])) {
      return problem("line %d: target must be a path or an http(s) URL with plain characters");
    }
    if (f[0] == f[1]) return problem("line %d: source and target are the same");
    // Comes after all the other line checks, so a refused line does not reserve its source for
    // later ones.
    if (!sources_.emplace(f[0]).second) {
      problems_.push_back(Format("line %d: duplicate source %s", {number_, f[0]}));
      return true;
    }
    // The 201st distinct valid rule ends the parse. A duplicate found when 200 rules are stored is
    // reported above and reading goes on.
    if (rules_.size() == size_t(kMaxRedirects)) {
      problems_.push_back(Format("more than %d rules", {kMaxRedirects}));
      return false;
    }
    rules_.push_back(Redirect{std::string(f[0]), std::string(f[1]), status});
    return true;
  }

  // Moves the rules out, hence callable only on an rvalue. One problem is enough to withhold all
  // rules.
  Result<std::vector<Redirect>> Finish() && {
    if (problems_.empty()) return std::move(rules_);
    return Error::Sentinel(kRedirectsInvalid,
                           "_redirects has invalid lines:\n  " + Join(problems_, "\n  "));
  }

 private:
  // Returns true so that Line can report a problem and ask for the next line in one statement.
  bool problem(std::string_view fmt) {
    problems_.push_back(Format(fmt, {number_}));
    return true;
  }

  int64_t number_ = 0;
  std::vector<Redirect> rules_;
  std::set<std::string, std::less<>> sources_;
  std::vector<std::string> problems_;
};

}  // namespace

bool ValidRedirectSource(std::string_view from) {
  if (from.empty() || from.front() != '/') return false;
  for (char c : from) {
    if (!pathChar(c)) return false;
  }
  // Refuses two dots anywhere, so "/a..b" fails as well as "/a/../b".
  return from.find("..") == std::string_view::npos;
}

bool ValidRedirectTarget(std::string_view to) {
  // A leading "#" would start a comment in nginx and swallow the closing "; }"; further in, it is
  // a plain fragment mark.
  if (to.empty() || to.size() > kMaxRedirectTarget || to.front() == '#' ||
      to.find("..") != std::string_view::npos) {
    return false;
  }
  size_t i = 0;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (to.starts_with(scheme)) {
      i = scheme.size();
      size_t host = i;
      while (i < to.size() && hostChar(to[i])) i++;
      if (i == host) return false;
      if (i < to.size() && to[i] == ':') {
        size_t port = ++i;
        while (i < to.size() && to[i] >= '0' && to[i] <= '9') i++;
        if (i == port) return false;
      }
      break;
    }
  }
  for (; i < to.size(); i++) {
    if (!targetChar(to[i])) return false;
  }
  return true;
}

Result<std::vector<Redirect>> ParseRedirectsText(std::string_view text) {
  RulesParser parser;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (!parser.Line(text.substr(start, end - start))) break;
    // Steps over the line feed. A text ending in one leaves start at text.size(), so no extra
    // empty line is parsed.
    start = end + 1;
  }
  return std::move(parser).Finish();
}

Result<std::vector<Redirect>> ParseRedirects(const std::string& release_dir) {
  const std::string path = release_dir + "/" + kRedirectsFile;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::vector<Redirect>{};
    return ErrnoError("open", path, errno);
  }
  UniqueFd file(fd);

  // Line by line through a fixed buffer: memory stays bounded by the longest
  // accepted line whatever the file's size.
  RulesParser parser;
  std::string line;
  char buf[16384];
  bool reading = true;
  while (reading) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      return ErrnoError("read", path, errno);
    }
    if (n == 0) break;
    std::string_view chunk(buf, size_t(n));
    while (reading && !chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      // Tested before appending, so the buffer never outgrows the limit. The count includes a
      // carriage return but not the line feed, and comment lines are held to it too.
      if (line.size() + piece.size() > kMaxRedirectLine) {
        return Error::Plain(
            Format("read %s: a line is longer than %d bytes", {path, int64_t(kMaxRedirectLine)}));
      }
      line.append(piece);
      // The line goes on in the next chunk; what is in the buffer so far is kept for it.
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      reading = parser.Line(line);
      // Reuse is fine because the parser stores its own string copies, not views of this buffer.
      line.clear();
    }
  }
  // Handles a last line without a line feed, unless the parser has already asked to stop.
  if (reading && !line.empty()) parser.Line(line);
  return std::move(parser).Finish();
}

Result<std::string> NginxLocation(const Redirect& r) {
  if (!ValidRedirectSource(r.from) || r.from == "/_redirects") {
    return Error::Plain("redirect source " + Quote(r.from) + " is not a plain path");
  }
  if (!ValidRedirectTarget(r.to)) {
    return Error::Plain("redirect target " + Quote(r.to) + " is not a plain path or URL");
  }
  if (r.status != 301 && r.status != 302) {
    return Error::Plain(Format("redirect status %d is not 301 or 302", {r.status}));
  }
  // The values go in unquoted, which works only because the checks above exclude blanks, ";",
  // braces and "$".
  return "location = " + r.from + " { return " + std::to_string(r.status) + " " + r.to + "; }";
}

}  // namespace quorvane::archive
