/*
 * Answers requests with files from disk, either one fixed file or a tree under a URL prefix. For a
 * tree, the handler cleans the request path, strips the prefix and passes the rest to serveTree,
 * which maps it to a real path, checks that it lies inside the root and then picks a redirect, a
 * file, an index page or a listing. Files from both entry points go through serveContent, which
 * settles the conditional headers and the range before sendBytes copies the data. Nothing is kept
 * between requests except the options the handler captured.
 */
#include "http/fileserver.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/fs.h"
#include "http/path_clean.h"

namespace quorvane::http {
namespace {

// Every 404 in the code below uses this text, so a missing file and a link that leads out of the
// root look the same to the client.
constexpr const char* kNotFound = "404 page not found";

// The last extension decides, compared in lower case: "a.tar.GZ" gives ".gz" and so
// application/gzip. An unknown or absent one gives "", and serveContent then sets no Content-Type.
std::string contentTypeFor(std::string_view name) {
  struct Type {
    std::string_view ext, type;
  };
  static const Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".sh", "text/x-shellscript; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".pdf", "application/pdf"},
      {".xml", "text/xml; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".gz", "application/gzip"},
      {".tgz", "application/gzip"},
      {".zip", "application/zip"},
      {".deb", "application/vnd.debian.binary-package"},
  };
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a directory: "v1.2/README" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  std::string ext = ToLower(name.substr(dot));
  for (const Type& t : kTypes) {
    if (t.ext == ext) return std::string(t.type);
  }
  return "";
}

std::string httpDate(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Tries three date layouts in turn; the string must match one up to its last character. An empty
// string matches none, so callers can pass an absent header straight in and get nullopt.
std::optional<time_t> parseHttpDate(const std::string& s) {
  struct tm tm = {};
  for (const char* fmt :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
    // A failed attempt may already have filled some fields, so each layout starts from zeros.
    tm = {};
    const char* end = strptime(s.c_str(), fmt, &tm);
    if (end != nullptr && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

// When the range can be satisfied, length is at least 1 and start + length does not exceed the
// file size.
struct Range {
  int64_t start, length;
};

// The one range of a "bytes=" header against `size`: nullopt when the header
// does not apply (absent, several ranges, another unit, malformed), and a
// length of -1 when it cannot be satisfied.
std::optional<Range> parseRange(const std::string& h, int64_t size) {
  static constexpr std::string_view kUnit = "bytes=";
  if (!StartsWith(h, kUnit)) return std::nullopt;
  std::string_view spec = TrimSpace(std::string_view(h).substr(kUnit.size()));
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view s) -> std::optional<int64_t> {
    s = TrimSpace(s);
    // int64_t holds every 18-digit number, so the length limit keeps stoll from throwing; the
    // digit check also refuses signs.
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    return std::stoll(std::string(s));
  };
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  if (TrimSpace(a).empty()) {  // the last N bytes
    auto n = number(b);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) return Range{0, -1};
    // With size 10, "bytes=-3" gives start 7 and length 3, while "bytes=-50" is cut to the whole
    // file, start 0 and length 10.
    int64_t len = std::min(*n, size);
    return Range{size - len, len};
  }
  auto start = number(a);
  if (!start) return std::nullopt;
  // Offsets count from 0, so in 10 bytes a start of 10 is already past the end. An empty file can
  // satisfy no range.
  if (*start >= size) return Range{0, -1};
  int64_t end = size - 1;
  if (!TrimSpace(b).empty()) {
    auto e = number(b);
    if (!e || *e < *start) return std::nullopt;
    // An end past the file is cut to the last byte: "bytes=8-100" of 10 bytes gives end 9 and
    // length 2.
    end = std::min(*e, size - 1);
  }
  return Range{*start, end - *start + 1};
}

// Sends `len` bytes of `fd` from `offset`, in pieces.
void sendBytes(ResponseWriter& w, const Request& r, int fd, int64_t offset, int64_t len) {
  const bool head = r.method() == "HEAD";
  std::vector<char> buf(64 * 1024);
  while (len > 0) {
    // pread takes its own offset, so the descriptor's file position plays no part.
    ssize_t n =
        ::pread(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(len, buf.size())), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the file shrank: the short body ends the connection
    if (!w.Write(std::string_view(buf.data(), static_cast<size_t>(n))).ok()) return;
    // HEAD gets no body; the first piece still lets the server sniff the type.
    if (head) return;
    offset += n;
    len -= n;
  }
}

// Answers with the open regular file `fd` (stat `st`) named `name`.
void serveContent(ResponseWriter& w, const Request& r, int fd, const struct stat& st,
                  std::string_view name) {
  const time_t mtime = st.st_mtime;
  const int64_t size = st.st_size;
  // If-None-Match takes precedence: when it is present, this date is ignored. Times are compared
  // in whole seconds, the resolution of the header, so a client that sends back our Last-Modified
  // value counts as current.
  if (auto since = parseHttpDate(r.Header("If-Modified-Since"));
      since && r.Header("If-None-Match").empty() && mtime <= *since) {
    w.headers().Set("Last-Modified", httpDate(mtime));
    w.WriteHeader(304);
    return;
  }
  if (auto unmod = parseHttpDate(r.Header("If-Unmodified-Since")); unmod && mtime > *unmod) {
    w.WriteHeader(412);
    return;
  }
  std::string type = contentTypeFor(name);
  if (!type.empty()) w.headers().Set("Content-Type", type);
  w.headers().Set("Last-Modified", httpDate(mtime));
  w.headers().Set("Accept-Ranges", "bytes");

  std::optional<Range> range;
  std::string range_header = r.Header("Range");
  if (!range_header.empty()) {
    std::string if_range = r.Header("If-Range");
    auto if_range_date = parseHttpDate(if_range);
    // If-Range allows a partial answer only while the file is no newer than the client's copy. An
    // entity tag does not parse as a date, so it leads to the full file with 200.
    bool fresh = if_range.empty() || (if_range_date && mtime <= *if_range_date);
    if (fresh) range = parseRange(range_header, size);
  }
  if (range && range->length < 0) {
    w.headers().Set("Content-Range", "bytes */" + std::to_string(size));
    PlainError(w, "invalid range: failed to overlap", 416);
    return;
  }
  if (range) {
    // The last position is inclusive: start 2 and length 3 of 10 bytes give "bytes 2-4/10".
    w.headers().Set("Content-Range", "bytes " + std::to_string(range->start) + "-" +
                                         std::to_string(range->start + range->length - 1) + "/" +
                                         std::to_string(size));
    w.headers().Set("Content-Length", std::to_string(range->length));
    w.WriteHeader(206);
    sendBytes(w, r, fd, range->start, range->length);
    return;
  }
  w.headers().Set("Content-Length", std::to_string(size));
  w.WriteHeader(200);
  sendBytes(w, r, fd, 0, size);
}

// The real path of `p`, or "" when it does not resolve.
std::string realPath(const std::string& p) {
  // Given a null buffer, realpath allocates the result itself, and that memory must go back
  // through free.
  std::unique_ptr<char, decltype(&std::free)> rp(::realpath(p.c_str(), nullptr), &std::free);
  return rp ? std::string(rp.get()) : std::string();
}

// Both arguments must be resolved paths, as the test is purely textual. The slash check keeps
// "/srv/docs-old" out of "/srv/docs"; a root of "/" already ends in the slash and is exempt.
bool inside(const std::string& path, const std::string& root) {
  return path == root || (StartsWith(path, root) && (root == "/" || path[root.size()] == '/'));
}

// Builds the whole page in memory, so that its length can be declared before the status goes out.
void listDirectory(ResponseWriter& w, const Request& r, const std::string& dir) {
  struct Closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, Closer> d(::opendir(dir.c_str()));
  if (!d) {
    PlainError(w, errno == EACCES ? "403 Forbidden" : "500 Internal Server Error",
               errno == EACCES ? 403 : 500);
    return;
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // Flag 0 follows links, so a link to a directory gets the slash too; a dangling link fails the
    // call and is listed as a plain name.
    if (::fstatat(::dirfd(d.get()), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)) name += "/";
    names.push_back(std::move(name));
  }
  // The slash takes part in the order: "guide.html" sorts before "guide/" because '.' is below
  // '/'.
  std::sort(names.begin(), names.end());
  std::string body =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const std::string& n : names) {
    bool is_dir = n.back() == '/';
    // The name is escaped without its slash, which is then added back as a separator. HtmlEscape
    // runs last because it protects the attribute around the finished URL.
    std::string base = is_dir ? n.substr(0, n.size() - 1) : n;
    std::string href = PathEscape(base) + (is_dir ? "/" : "");
    // "./" keeps a name with a colon from reading as a URL scheme.
    body += "<a href=\"./" + HtmlEscape(href) + "\">" + HtmlEscape(n) + "</a>\n";
  }
  body += "</pre>\n";
  w.headers().Set("Content-Type", "text/html; charset=utf-8");
  w.headers().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  if (r.method() != "HEAD") (void)w.Write(body);
}

// Serves `rel` (a cleaned path beginning with "/") from `root` (a real path).
void serveTree(ResponseWriter& w, const Request& r, const std::string& root, std::string rel,
               bool clean_urls, const std::string& url_path) {
  // c_str() ends at the first NUL, so the file system would see a different, shorter name.
  if (rel.find('\0') != std::string::npos) return PlainError(w, kNotFound, 404);
  // ".../index.html" is the directory's page; send the reader to the directory.
  if (EndsWith(rel, "/index.html")) return Redirect(w, r, "./", 301);

  // A trailing slash is the URL's business (it decides the redirects below),
  // not the file system's.
  std::string path =
      root + (rel.size() > 1 && rel.back() == '/' ? rel.substr(0, rel.size() - 1) : rel);
  // "/en/cli" turns into en/cli.html only when nothing is called cli. With lstat a dangling link
  // still counts as an existing name and gets no fallback.
  if (clean_urls && rel.size() > 1 && rel.back() != '/') {
    std::string last = rel.substr(rel.rfind('/') + 1);
    struct stat st;
    if (last.find('.') == std::string::npos && ::lstat(path.c_str(), &st) != 0 &&
        ::stat((path + ".html").c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      path += ".html";
    }
  }

  // Links are followed only while they stay inside the served directory.
  std::string real = realPath(path);
  if (real.empty() || !inside(real, root)) return PlainError(w, kNotFound, 404);
  // O_NONBLOCK keeps open from waiting on a FIFO that has no writer; the type checks after fstat
  // then turn such a file away.
  UniqueFd fd(::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == EACCES) return PlainError(w, "403 Forbidden", 403);
    return PlainError(w, kNotFound, 404);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return PlainError(w, "500 Internal Server Error", 500);

  const bool slash = !url_path.empty() && url_path.back() == '/';
  if (S_ISDIR(st.st_mode)) {
    if (!slash) {
      // Relative links in a directory's page need a URL that ends in "/". From "/docs/en" the
      // target "en/" resolves to "/docs/en/".
      std::string name = url_path.substr(url_path.rfind('/') + 1);
      return Redirect(w, r, PathEscape(name) + "/", 301);
    }
    // The index may itself be a link, so it gets its own inside check. One that is missing, not a
    // regular file or outside the root falls back to the listing.
    std::string index = real + "/index.html";
    UniqueFd ifd(::open(index.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat ist;
    if (ifd.valid() && ::fstat(ifd.get(), &ist) == 0 && S_ISREG(ist.st_mode) &&
        inside(realPath(index), root)) {
      return serveContent(w, r, ifd.get(), ist, "index.html");
    }
    return listDirectory(w, r, real);
  }
  if (!S_ISREG(st.st_mode)) return PlainError(w, kNotFound, 404);
  if (slash) {
    std::string trimmed = url_path.substr(0, url_path.size() - 1);
    // The request "/docs/style.css/" counts as a directory when resolved, so "../style.css" leads
    // to "/docs/style.css".
    return Redirect(w, r, "../" + PathEscape(trimmed.substr(trimmed.rfind('/') + 1)), 301);
  }
  // The type comes from path, the name asked for plus any added ".html", not from the target of a
  // link.
  serveContent(w, r, fd.get(), st, path);
}

}  // namespace

// Unlike serveTree, nothing here confines the path to a directory and links are followed, so the
// choice of path rests with the caller.
void ServeFile(ResponseWriter& w, const Request& r, const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return PlainError(w, kNotFound, 404);
  }
  serveContent(w, r, fd.get(), st, path);
}

Handler FileServer(FileServerOptions opts) {
  return [opts = std::move(opts)](ResponseWriter& w, Request& r) {
    // path() is already percent-decoded, so "%2e%2e" and "%00" show up here as ".." and NUL.
    std::string p = r.path();
    if (p.find('\0') != std::string::npos || !StartsWith(p, opts.prefix)) {
      return PlainError(w, kNotFound, 404);
    }
    // Cleaning first means ".." can never climb above the prefix.
    std::string url_path = internal::CleanPath(p);
    // Checked again because cleaning can leave the prefix: "/docs/../secret.txt" becomes
    // "/secret.txt".
    if (!StartsWith(url_path + (EndsWith(opts.prefix, "/") ? "" : "/"), opts.prefix)) {
      return PlainError(w, kNotFound, 404);
    }
    // With the prefix "/docs/", "/docs/en/" becomes "/en/". The prefix "/docs" leaves "//en/"
    // instead, hence the second cleaning before serveTree.
    std::string rel = "/" + url_path.substr(std::min(url_path.size(), opts.prefix.size()));
    rel = internal::CleanPath(rel);
    // inside compares real paths, so the root must be resolved too. Doing it per request lets a
    // served directory that is a link be repointed while the server runs.
    std::string root = realPath(opts.dir);
    if (root.empty()) return PlainError(w, kNotFound, 404);
    serveTree(w, r, root, rel, opts.clean_urls, url_path);
  };
}

}  // namespace quorvane::http
