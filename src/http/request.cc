// Headers, requests, in-memory bodies and writers, and URL escaping.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/format.h"
#include "http/http.h"
#include "http/path_clean.h"

namespace quorvane::http {

// Request::Read returns this one as a sentinel error, so callers can recognise it with Is() and
// need not compare texts.
const ErrorTag kBodyTooLarge{"http: request body too large"};
const ErrorTag kBodyTooSlow{"http: request body too slow"};

namespace {

// Equal sizes are checked first because string views need not end in a zero byte; strncasecmp then
// stays inside both.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Unreserved characters are never escaped; `keep` lists the reserved ones a
// context may leave as they are.
std::string escape(std::string_view s, std::string_view keep, bool space_as_plus) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The unsigned type matters: std::isalnum needs a non-negative value, and a signed byte above
  // 0x7f would give a negative index into kHex.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// ---- Headers ----

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_) {
    if (equalFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(),
                     [&](const auto& kv) { return equalFold(kv.first, name); });
}

// Replaces every field of that name, whatever its case; the new field goes to the end of the list.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  items_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(items_, [&](const auto& kv) { return equalFold(kv.first, name); });
}

// ---- Request ----

Request::Request(std::string method, std::string target, Headers headers, std::string remote_addr,
                 std::unique_ptr<BodyReader> body, Context ctx)
    : method_(std::move(method)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      remote_addr_(std::move(remote_addr)),
      body_(std::move(body)),
      ctx_(std::move(ctx)) {
  // A request without a body counts as fully read, so Read returns 0 before it would touch the
  // null pointer.
  if (!body_) body_done_ = true;
}

std::string_view Request::raw_path() const {
  std::string_view t = target_;
  return t.substr(0, t.find('?'));
}

// A path with a broken escape is returned undecoded: "/a%zz" stays "/a%zz". In a decoded path
// "%2F" has become "/", so segment borders can only be told from raw_path.
std::string Request::path() const {
  auto decoded = PercentDecode(raw_path());
  return decoded ? *decoded : std::string(raw_path());
}

std::string_view Request::raw_query() const {
  std::string_view t = target_;
  size_t q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

std::vector<std::pair<std::string, std::string>> Request::QueryAll() const {
  return ParseQuery(raw_query());
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view rest) {
  // Pairs holding ';' or a broken escape are skipped, as the usual query
  // parser does, so one bad pair never hides the others.
  std::vector<std::pair<std::string, std::string>> out;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    // Without "=" the whole pair is the key and the value is empty, so "flag" gives {"flag", ""}.
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Decoding comes after the split, so an escaped "&" or "=" (%26, %3D) stays part of its key or
    // value.
    auto k = PercentDecode(key, true);
    auto v = PercentDecode(value, true);
    if (!k || !v) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

// The first pair with the name wins. A missing name and an empty value both give ""; QueryAll
// tells them apart.
std::string Request::Query(std::string_view name) const {
  for (auto& [k, v] : QueryAll()) {
    if (k == name) return v;
  }
  return "";
}

std::optional<int64_t> Request::content_length() const {
  std::string v = headers_.Get("Content-Length");
  // Eighteen digits at most keep n below 10^18, which fits in int64_t, so the loop cannot
  // overflow. A longer number is reported as no length at all.
  if (v.empty() || v.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

Result<size_t> Request::Read(char* buf, size_t n) {
  // Asking for zero bytes returns 0 without marking the body as done; otherwise 0 means the end.
  if (body_done_ || n == 0) return size_t{0};
  if (limit_ >= 0 && read_ >= limit_) {
    // At the cap: one more byte tells a body that ends exactly here from
    // one that is too large.
    char probe;
    TRY_ASSIGN(got, body_->Read(&probe, 1));
    if (got == 0) {
      body_done_ = true;
      return size_t{0};
    }
    // body_done_ stays false here, which shows that the body was not read to its end.
    return Error::Sentinel(kBodyTooLarge);
  }
  // The check above guarantees limit_ > read_, so the difference is positive. With a limit of 10
  // and 8 bytes read, a request for 16384 bytes is cut to 2, and the next call does the probe.
  if (limit_ >= 0) n = std::min<size_t>(n, static_cast<size_t>(limit_ - read_));
  TRY_ASSIGN(got, body_->Read(buf, n));
  if (got == 0) body_done_ = true;
  read_ += static_cast<int64_t>(got);
  return got;
}

void Request::LimitBody(int64_t max_bytes) {
  // A limit counts from the bytes already read, as a wrapper around the
  // remaining body would.
  limit_ = read_ + std::max<int64_t>(max_bytes, 0);
}

// Collects what is left from the current position. Memory use is bounded only if LimitBody was
// called before; on an error the bytes gathered so far are dropped.
Result<std::string> Request::ReadAll() {
  std::string out;
  char buf[16384];
  while (true) {
    TRY_ASSIGN(got, Read(buf, sizeof buf));
    if (got == 0) return out;
    out.append(buf, got);
  }
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return "";
}

void Request::SetPathValue(std::string name, std::string value) {
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::move(name), std::move(value));
}

// The pointer refers to the value stored in the request, so it must not outlive the request. It is
// null for an unknown key.
const std::any* Request::Attr(const std::string& key) const {
  auto it = attrs_.find(key);
  return it == attrs_.end() ? nullptr : &it->second;
}

// ---- In-memory body and writer ----

Result<size_t> StringBody::Read(char* buf, size_t n) {
  // pos_ never passes the size, so the subtraction cannot wrap. At the end got is 0, which
  // Request::Read takes as the end of the body.
  size_t got = std::min(n, s_.size() - pos_);
  std::copy_n(s_.data() + pos_, got, buf);
  pos_ += got;
  return got;
}

void ResponseRecorder::WriteHeader(int status) {
  // The first status stays; later calls change nothing.
  if (written_) return;
  written_ = true;
  status_ = status;
}

Status ResponseRecorder::Write(std::string_view data) {
  // A body written without a status commits 200, so a WriteHeader after it has no effect.
  if (!written_) WriteHeader(200);
  body_.append(data);
  return {};
}

void PlainError(ResponseWriter& w, std::string_view text, int status) {
  Headers& h = w.headers();
  // A length set earlier for another body would not match this text. Header changes come before
  // WriteHeader, since a writer may send them at that point.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  (void)w.Write(body);  // a peer that left cannot be told anything
}

namespace {

std::string_view redirectText(int status) {
  switch (status) {
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    default:
      return "";
  }
}

}  // namespace

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status) {
  std::string target(url);
  size_t scheme_end = target.find(':');
  bool absolute = (scheme_end != std::string::npos && scheme_end < target.find('/')) ||
                  target.starts_with("//");
  if (!absolute) {
    // Relative to the directory of the current path.
    if (target.empty() || target[0] != '/') {
      std::string old = r.path();
      if (old.empty()) old = "/";
      // Keeps everything up to the last slash: "/a/b" with "c" gives "/a/c", and "/a/b/" with
      // "../x" gives "/a/b/../x", which CleanPath turns into "/a/x".
      target = old.substr(0, old.rfind('/') + 1) + target;
    }
    // The query is set aside so that CleanPath does not alter slashes or dots inside it.
    size_t q = target.find('?');
    std::string query = q == std::string::npos ? "" : target.substr(q);
    target = internal::CleanPath(std::string_view(target).substr(0, q)) + query;
  }
  // Beside non-ASCII bytes, a backslash and control bytes are escaped: many
  // clients read "/\\host" as "//host", another host.
  std::string location;
  // "%" itself passes through, so escapes already in the target are not escaped twice.
  for (unsigned char c : target) {
    if (c >= 0x80 || c < 0x20 || c == 0x7f || c == '\\') {
      static const char kHex[] = "0123456789abcdef";
      location += '%';
      location += kHex[c >> 4];
      location += kHex[c & 15];
    } else {
      location += static_cast<char>(c);
    }
  }
  Headers& h = w.headers();
  // Must be read before the code below sets a type of its own; a type set by the caller means that
  // the caller supplies the body.
  bool had_type = h.Has("Content-Type");
  bool get = r.method() == "GET";
  h.Set("Location", location);
  if (!had_type && (get || r.method() == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  // HEAD gets the same Content-Type as GET but no body.
  if (!had_type && get) {
    (void)w.Write("<a href=\"" + HtmlEscape(location) + "\">" + std::string(redirectText(status)) +
                  "</a>.\n\n");
  }
}

// ---- Escaping ----

std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be present: "%4" has size 2, so 0 + 2 >= 2 rejects it, while "%41" passes
      // and gives "A".
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// "/" is not kept, so an escaped value stays within one path segment.
std::string PathEscape(std::string_view s) { return escape(s, "$&+:=@", false); }

// A literal "+" becomes %2B and only a space becomes "+", so PercentDecode with plus_as_space
// restores the input.
std::string QueryEscape(std::string_view s) { return escape(s, "", true); }

namespace internal {

std::string CleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // With <= the part after the last slash is also visited, even when empty; j + 1 then passes the
  // size and ends the loop.
  while (i <= p.size()) {
    size_t j = std::min(p.find('/', i), p.size());
    std::string_view part = p.substr(i, j - i);
    if (part == "..") {
      // At the root ".." is dropped, so "/../a" becomes "/a" and no result climbs above "/".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  // "/docs/./x/../" leaves only "docs" in parts, and the final slash of the input is put back to
  // give "/docs/".
  if (out.empty() || (!p.empty() && p.back() == '/')) out += '/';
  return out;
}

}  // namespace internal

}  // namespace quorvane::http
