/*
 * Checks over plain HTTP that a web server answers for a given host with the expected
 * X-Quorvane-Version header. ConnectTargetFor first turns a listen setting into something to
 * connect to, either an address or a Unix socket path. VerifyServedVersion then polls through
 * awaitReload until the answers settle, and after that makes the attempts whose result counts.
 * Both phases send their requests through attempt, where libcurl's callbacks fill one Answer that
 * lives for that request only.
 */
#include "hotsite/verify.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include "base/format.h"

namespace quorvane::hotsite {
namespace {

constexpr size_t kMaxBody = 4096;
// Kept in lower case because onHeader lowers the received name before comparing.
constexpr std::string_view kVersionHeader = "x-quorvane-version";

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The length check runs before std::stoi, so the number is at most 99999 and cannot overflow:
// "70000" passes it and then fails the range.
bool validPort(std::string_view s) {
  if (!allDigits(s) || s.size() > 5) return false;
  int port = std::stoi(std::string(s));
  return port >= 1 && port <= 65535;
}

Error badListen(std::string_view listen) {
  return Error::Plain(Format("listen address %q cannot be reached for verification", {listen}));
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What one attempt saw.
struct Answer {
  long status = 0;
  std::optional<std::string> version;  // first X-Quorvane-Version of the final answer
  size_t body = 0;
};

// Called by libcurl once per header line. It must return the full size even for lines it ignores,
// since any other count aborts the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<Answer*>(user);
  std::string_view line(data, size * n);
  if (StartsWith(line, "HTTP/")) {
    a->version.reset();  // a new (final or interim) answer begins
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  if (ToLower(TrimSpace(line.substr(0, colon))) == kVersionHeader && !a->version) {
    a->version = std::string(TrimSpace(line.substr(colon + 1)));
  }
  return size * n;
}

// Reads at most kMaxBody bytes, then ends the transfer.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<Answer*>(user);
  a->body += size * n;
  // Returning 0 makes libcurl stop with CURLE_WRITE_ERROR, which attempt accepts. With pieces of
  // 3000 and 1500 bytes the total reaches 4500, over 4096, so the second piece ends the transfer.
  return a->body > kMaxBody ? 0 : size * n;
}

// A non-zero return aborts the transfer; this is how a cancelled Context interrupts a request that
// is still waiting.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(user)->Done() ? 1 : 0;
}

// Sends one GET and succeeds only if the version header matches. The status code does not matter:
// a 404 carrying the expected version passes.
Status attempt(const Context& ctx, const ConnectTarget& target, std::string_view host,
               std::string_view expected, std::chrono::milliseconds connect_timeout,
               std::chrono::milliseconds request_timeout) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Error::Plain("verification: cannot create an HTTP client");
  // For a Unix socket "localhost" only fills the URL; the connection goes to the socket path. In
  // both cases the Host header below selects the site.
  std::string url = "http://" + (target.unix_path.empty() ? target.address : "localhost") + "/";
  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, ("Host: " + std::string(host)).c_str()));
  Answer answer;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  if (!target.unix_path.empty())
    curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, target.unix_path.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // The header of the redirect itself is judged, not that of the place it points to.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty string also overrides proxy environment variables, so the request reaches the target
  // directly.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request_timeout.count()));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  // Without this libcurl never calls onProgress.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(c);
  // Stays 0 when no status line arrived, which tells a failed connection from an answer.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  // A body cut short after kMaxBody bytes still is an answer.
  bool answered = answer.status > 0 && (rc == CURLE_OK || rc == CURLE_WRITE_ERROR);
  if (!answered) {
    // An abort by onProgress looks like a libcurl error, so the Context's own error takes
    // precedence.
    if (ctx.Done()) return ctx.Err();
    std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return Error::Plain(Format("GET http://%s/: %s", {host, why}));
  }
  std::string served = answer.version.value_or("");
  // A missing header fails even if `expected` is empty, although the message prints it as "".
  if (answer.version && served == expected) return {};
  return Error::Plain(Format("served version header %q, expected %q (status %d)",
                             {served, expected, static_cast<int64_t>(answer.status)}));
}

// nginx's reload returns once the master has been signalled. The master then
// reads the configuration, starts new workers and, about 100 ms later, tells
// the old ones to stop; until they do, a new connection may reach either. So
// the reload has taken effect once every answer for a while
// (`settle_streak`) carried the new header. Waiting for that lets the first
// real attempt pass instead of paying the first backoff. Whatever this sees,
// the attempts that follow decide the outcome.
void awaitReload(const Context& ctx, const ConnectTarget& target, std::string_view host,
                 std::string_view expected, const VerifyOptions& opts) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + opts.settle_for;
  std::optional<Clock::time_point> streak;  // since when every answer was the new one
  for (;;) {
    const Clock::time_point now = Clock::now();
    // If settle_streak were 200 ms, successes asked at 0 and 100 ms would end the wait at the
    // first pass from 200 ms on; a failure between them starts the count afresh.
    if (streak && now - *streak >= opts.settle_streak) return;
    // Rounds down to whole milliseconds, so less than 1 ms left ends the wait. The time left also
    // caps both limits of the next request, so a hanging server cannot stretch this phase.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
    if (left.count() <= 0) return;
    auto bound = std::max(std::chrono::milliseconds(1), left);
    const Clock::time_point asked = Clock::now();
    if (attempt(ctx, target, host, expected, std::min(bound, opts.connect_timeout),
                std::min(bound, opts.request_timeout))
            .ok()) {
      if (!streak) streak = asked;
    } else {
      streak.reset();
    }
    if (ctx.WaitFor(opts.settle_every)) return;
  }
}

}  // namespace

// On success exactly one of `unix_path` and `address` is set. Wildcard listen addresses become
// loopback, since they name no single host to connect to.
Result<ConnectTarget> ConnectTargetFor(std::string_view listen) {
  ConnectTarget t;
  if (listen.empty()) return Error::Plain("no listen address to verify against");
  if (StartsWith(listen, "unix:")) {
    t.unix_path = std::string(listen.substr(5));
    if (t.unix_path.empty()) return badListen(listen);
    return t;
  }
  std::string host;
  std::string port = "80";
  // Must come before the host forms, or "8080" would be taken for a host name on port 80.
  if (allDigits(listen)) {
    host = "127.0.0.1";
    port = std::string(listen);
  } else if (StartsWith(listen, "[")) {
    size_t close = listen.find(']');
    if (close == std::string_view::npos || close == 1) return badListen(listen);
    host = std::string(listen.substr(0, close + 1));
    // Only nothing or ":port" may follow the bracket, so "[::1]8080" is refused.
    std::string_view rest = listen.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return badListen(listen);
      port = std::string(rest.substr(1));
    }
    if (host == "[::]" || host == "[::0]") host = "[::1]";
  } else {
    size_t colon = listen.rfind(':');
    if (colon != std::string_view::npos) {
      if (listen.find(':') != colon) return badListen(listen);  // an IPv6 address needs brackets
      host = std::string(listen.substr(0, colon));
      port = std::string(listen.substr(colon + 1));
    } else {
      host = std::string(listen);
    }
    if (host.empty() || host == "*" || host == "0.0.0.0") host = "127.0.0.1";
  }
  if (!validPort(port)) return badListen(listen);
  t.address = host + ":" + port;
  return t;
}

Status VerifyServedVersion(const Context& ctx, const ConnectTarget& target, std::string_view host,
                           std::string_view expected, const VerifyOptions& opts) {
  awaitReload(ctx, target, host, expected, opts);
  // Returned as it stands when `opts.attempts` is zero or less.
  Status last = Error::Plain("verification made no attempt");
  for (int i = 0; i < opts.attempts; ++i) {
    last = attempt(ctx, target, host, expected, opts.connect_timeout, opts.request_timeout);
    if (last.ok()) return last;
    // The pause grows linearly: with a backoff of 100 ms it is 100, then 200, then 300 ms.
    if (ctx.WaitFor(opts.backoff * (i + 1))) return ctx.Err().ok() ? last : ctx.Err();
  }
  return last;
}

}  // namespace quorvane::hotsite
