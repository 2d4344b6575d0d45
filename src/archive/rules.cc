// The naming rules shared by Pack and Unpack, and the two archive errors.

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "archive/archive.h"
#include "archive/internal.h"
#include "base/format.h"

namespace quorvane::archive {
namespace {

using internal::Lower;

// Compared with a name's own bytes, unlike the tables Forbidden uses, so "Thumbs.db" must keep its
// capital here.
constexpr std::array<std::string_view, 4> kJunkFiles = {".DS_Store", "Thumbs.db", ".gitignore",
                                                        ".gitattributes"};

constexpr std::array<std::string_view, 12> kSkippedDirs = {
    ".git",        "node_modules", ".svn",     ".hg",   ".idea", ".vscode",
    "__pycache__", ".cache",       ".stattic", ".next", ".nuxt", "vendor"};

constexpr std::array<std::string_view, 5> kCredentialDirs = {".ssh", ".aws", ".kube", ".docker",
                                                             ".gnupg"};

// Forbidden matches these against a lower-cased base name, so an entry written with a capital
// letter could never match.
constexpr std::array<std::string_view, 14> kCredentialPatterns = {
    ".env",  ".env.*", ".npmrc", ".netrc",   "credentials.json", "*.pem",     "*.key",
    "*.p12", "*.pfx",  "*.crt",  "*id_rsa*", "*id_ed25519*",     ".htpasswd", "wp-config.php"};

constexpr std::array<std::string_view, 3> kServerControlFiles = {".htaccess", ".user.ini",
                                                                 "web.config"};

constexpr std::array<std::string_view, 17> kServerSideExtensions = {
    ".php", ".phtml", ".phar", ".phps", ".php3", ".php4", ".php5", ".php7", ".cgi",
    ".pl",  ".py",    ".sh",   ".bash", ".rb",   ".asp",  ".aspx", ".jsp"};

constexpr size_t kForbiddenListed = 12;

template <size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

// Shell-style match of a whole name: "*" any run, "?" one character. The
// patterns above use no classes; a name never holds "/".
bool globMatch(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0;
  // `star` is the position of the latest "*" met, and `resume` the place in the name where the run
  // it covers currently ends.
  size_t star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      p++;
      n++;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest "*" takes one more character and matching restarts right after
      // it. With "*.key" and "a.k.key", ".k" matches from index 1 but fails at index 3; a later
      // retry from 3 reaches the end.
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') p++;
  // The name is used up here, so only stars may be left in the pattern: "*id_rsa*" accepts
  // "id_rsa", while ".env.*" does not accept ".env".
  return p == pattern.size();
}

// The last element after trailing slashes are removed; "/" for a path of
// slashes only, "." for an empty one.
std::string_view baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The values are positional and must follow the field order of Limits. Unpack skips a limit that
// is zero or negative.
Limits DefaultLimits() {
  return Limits{kDefaultMaxArchiveBytes, kDefaultMaxFileBytes, kDefaultMaxFiles};
}

// Expects a base name, not a path. Unpack asks this before Forbidden, so a junk file is left out
// without failing the archive.
bool IsJunkFile(std::string_view base_name) { return contains(kJunkFiles, base_name); }

namespace internal {
bool IsSkippedDir(std::string_view name) { return contains(kSkippedDirs, name); }
bool IsCredentialDir(std::string_view name) { return contains(kCredentialDirs, name); }
}  // namespace internal

namespace {

// The lower case the rules compare: ASCII letters, plus the one non-ASCII
// letter whose lower case is ASCII (KELVIN SIGN, lower-cased to "k").
std::string lowerForRules(std::string_view path) {
  std::string out = Lower(path);
  static constexpr std::string_view kKelvin = "\xE2\x84\xAA";
  // Three bytes shrink to one, so the next search starts just behind the new "k". Without this
  // step a "*.key" name spelled with that letter would not match.
  for (size_t at = out.find(kKelvin); at != std::string::npos; at = out.find(kKelvin, at + 1)) {
    out.replace(at, kKelvin.size(), "k");
  }
  return out;
}

}  // namespace

// Returns the reason for refusing `path`, or an empty string when no rule matches. The order of
// the checks decides which reason is reported when several apply.
std::string Forbidden(std::string_view path) {
  const std::string lower = lowerForRules(path);
  // A view into `lower`, which therefore has to stay alive and unchanged until the function
  // returns.
  const std::string_view base = baseName(lower);

  size_t start = 0;
  // For "a/.ssh" (size 6) the elements start at 0 and 2, and start = 7 ends the loop. An empty
  // path or a trailing slash yields an empty element, which matches nothing.
  while (start <= lower.size()) {
    size_t end = lower.find('/', start);
    if (end == std::string::npos) end = lower.size();
    std::string_view elem(lower.data() + start, end - start);
    // The reason quotes the lower-cased element, so "x/.KUBE/config" reports ".kube".
    if (contains(kCredentialDirs, elem)) return "credential directory " + std::string(elem);
    start = end + 1;
  }
  for (std::string_view pattern : kCredentialPatterns) {
    if (globMatch(pattern, base)) return "credential-like file";
  }
  if (contains(kServerControlFiles, base)) return "server control file";
  // Only the part from the last dot counts: "a.tar.phtml" gives ".phtml" and is refused,
  // "a.php.html" gives ".html" and passes.
  size_t dot = base.rfind('.');
  if (dot != std::string_view::npos && contains(kServerSideExtensions, base.substr(dot))) {
    return "server-side code is never executed on the static lane";
  }
  return "";
}

Error InvalidError(std::string_view reason) {
  return Error::Coded(kCodeInvalid, 400, "invalid archive: " + std::string(reason));
}

Error NoIndexError() {
  return Error::Coded(kCodeInvalid, 400,
                      "no index.html at the root of the folder: the site's address would have "
                      "no page to show");
}

Error ForbiddenError(const std::map<std::string, std::string>& paths) {
  // std::map orders its keys by byte value, which is the listing order.
  std::string text = Format("%d file(s) cannot be published:", {int64_t(paths.size())});
  size_t listed = 0;
  for (const auto& [path, reason] : paths) {
    if (listed == kForbiddenListed) break;
    text += "\n  " + path + " (" + reason + ")";
    listed++;
  }
  // The heading counts all paths even when the list is cut. With 13 paths, 12 are listed and " ...
  // and 1 more" follows on the last line.
  if (paths.size() > kForbiddenListed) {
    text += Format(" ... and %d more", {int64_t(paths.size() - kForbiddenListed)});
  }
  return Error::Coded(kCodeForbidden, 400, std::move(text));
}

// Looks at the error itself and then down its chain of causes, so a wrapped error still counts.
// NoIndexError shares this code and is recognised too.
bool IsInvalid(const Error& e) {
  for (const Error* p = &e; p != nullptr; p = p->cause()) {
    if (p->code() == kCodeInvalid) return true;
  }
  return false;
}

bool IsForbidden(const Error& e) {
  for (const Error* p = &e; p != nullptr; p = p->cause()) {
    if (p->code() == kCodeForbidden) return true;
  }
  return false;
}

}  // namespace quorvane::archive
