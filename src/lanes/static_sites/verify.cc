#include "lanes/static_sites/verify.h"

#include <algorithm>
#include <optional>

#include "api/records.h"
#include "base/format.h"
#include "base/http_call.h"

namespace quorvane::static_sites {
namespace {

constexpr size_t kMaxBody = 4096;
constexpr std::string_view kVersionHeader = "x-quorvane-version";

bool validPort(std::string_view s) {
  if (!AllDigits(s) || s.size() > 5) return false;
  int port = std::stoi(std::string(s));
  return port >= 1 && port <= 65535;
}

Error badListen(std::string_view listen) {
  return Error::Plain(Format("listen address %q cannot be reached for verification", {listen}));
}

Status attempt(const Context& ctx, const ConnectTarget& target, std::string_view host,
               std::string_view expected, std::chrono::milliseconds connect_timeout,
               std::chrono::milliseconds request_timeout) {
  HttpCall call;
  call.url = "http://" + (target.unix_path.empty() ? target.address : "localhost") + "/";
  call.unix_socket = target.unix_path;
  call.headers = {"Host: " + std::string(host)};
  call.user_agent = api::kVerifierUserAgent;  // `logs` leaves these requests out
  call.use_proxy = false;
  call.connect_timeout = connect_timeout;
  call.timeout = request_timeout;
  call.max_answer_bytes = kMaxBody;  // a body cut short still is an answer
  call.wanted_headers = {std::string(kVersionHeader)};
  Result<HttpAnswer> answer = PerformHttp(ctx, call);
  if (!answer.ok()) {
    if (ctx.Done()) return ctx.Err();
    if (!answer.error().Is(kHttpNoAnswer)) return std::move(answer).error();
    return Error::Plain(Format("GET http://%s/: %s", {host, answer.error().message()}));
  }
  auto served = answer->headers.find(std::string(kVersionHeader));
  if (served != answer->headers.end() && served->second == expected) return {};
  return Error::Plain(Format("served version header %q, expected %q (status %d)",
                             {served == answer->headers.end() ? std::string() : served->second,
                              expected, static_cast<int64_t>(answer->status)}));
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
    if (streak && now - *streak >= opts.settle_streak) return;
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
  if (AllDigits(listen)) {
    host = "127.0.0.1";
    port = std::string(listen);
  } else if (StartsWith(listen, "[")) {
    size_t close = listen.find(']');
    if (close == std::string_view::npos || close == 1) return badListen(listen);
    host = std::string(listen.substr(0, close + 1));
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
  Status last = Error::Plain("verification made no attempt");
  for (int i = 0; i < opts.attempts; ++i) {
    last = attempt(ctx, target, host, expected, opts.connect_timeout, opts.request_timeout);
    if (last.ok()) return last;
    if (ctx.WaitFor(opts.backoff * (i + 1))) return ctx.Err().ok() ? last : ctx.Err();
  }
  return last;
}

}  // namespace quorvane::static_sites
