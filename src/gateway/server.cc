/*
 * Builds the gateway's HTTP handler: the constructor registers the routes on one mux, and
 * Handler() wraps that mux in request logging and a catcher for exceptions. A call to /mcp passes
 * the Host and Origin guard, then the bearer check, which leaves the caller's principal on the
 * request for the tool set built from it. Rate limiters held by the server count by client address
 * or token id and answer 429 through TooMany. Failures leave as one JSON envelope, and errors
 * without an API code are logged in full but shown only as an internal error.
 */
#include "gateway/server.h"

#include <exception>
#include <memory>

#include "api/error.h"
#include "api/json_read.h"
#include "base/format.h"
#include "base/json_writer.h"
#include "gateway/bound.h"
#include "gateway/core.h"
#include "gateway/oauth_endpoints.h"
#include "gateway/web_pages.h"
#include "mcpserver/http_guard.h"
#include "mcpserver/tools.h"
#include "mcpserver/transport.h"

namespace quorvane::gateway {
namespace {

// bearer() stores a shared_ptr<const Principal> under this key and PrincipalFrom() casts back to
// exactly that type; changing one side alone makes the lookup return null.
constexpr const char* kPrincipalAttr = "quorvane.principal";

std::string hostOf(const std::string& remote) {
  // "[::1]:5000" → "::1"; "1.2.3.4:80" → "1.2.3.4"; no port → whole text.
  if (!remote.empty() && remote[0] == '[') {
    auto close = remote.find(']');
    if (close != std::string::npos) return remote.substr(1, close - 1);
    return remote;
  }
  // More than one colon without brackets is a bare IPv6 address, as in "::1", so nothing is cut
  // off; a single colon separates the port.
  auto colon = remote.rfind(':');
  if (colon == std::string::npos || remote.find(':') != colon) return remote;
  return remote.substr(0, colon);
}

// IPv4-mapped IPv6 peers ("::ffff:1.2.3.4") are written as IPv4.
std::string unmapV4(std::string ip) {
  static const std::string kPrefix = "::ffff:";
  if (ip.size() > kPrefix.size() && ToLower(ip.substr(0, kPrefix.size())) == kPrefix &&
      ip.find('.') != std::string::npos) {
    return ip.substr(kPrefix.size());
  }
  return ip;
}

// The scopes a token needs at /mcp, as its protected-resource metadata lists them.
constexpr std::string_view kMcpScopes = "read publish";

// `error` is "" or the error parameter's value; a route with resource
// metadata (/mcp) also names the scopes to ask for.
std::string challenge(std::string_view error, std::string_view scopes,
                      const std::string& resource_metadata) {
  std::string c = "Bearer realm=\"quorvane\"";
  if (!error.empty()) c += ", error=\"" + std::string(error) + "\"";
  // Without a metadata URL the scopes argument is ignored, so callers may pass it regardless.
  if (!resource_metadata.empty()) {
    c += ", scope=\"" + std::string(scopes) + "\"";
    c += ", resource_metadata=\"" + resource_metadata + "\"";
  }
  return c;
}

std::string envelopeText(const Error& e) {
  JsonWriter jw(2);
  api::WriteErrorEnvelope(jw, e);
  return jw.Take();
}

}  // namespace

// The limiters differ in what they count: rl_ requests per client address on routes wrapped by
// limited(), auth_fails_ rejected tokens per address, tokens_ accepted requests per token id. The
// handlers made here capture `this`, so the server must outlive them.
Server::Server(Core* core, ServerConfig cfg, Logger* log)
    : core_(core),
      cfg_(std::move(cfg)),
      log_(log),
      rl_(60, std::chrono::seconds(60)),
      auth_fails_(60, std::chrono::seconds(60)),
      tokens_(300, std::chrono::seconds(60)) {
  routes();
}

Server::~Server() = default;

void Server::routes() {
  // Must come before the OAuth endpoints, which are given a pointer to these pages.
  web_ = std::make_unique<WebPages>(core_, this, cfg_.version, log_);
  docsRoutes();
  oauth_ = std::make_unique<OAuthEndpoints>(core_, this, web_.get(), log_);
  // Answers without a token or a rate limit, so a probe needs no account.
  mux_.Handle("GET /healthz", [](http::ResponseWriter& w, http::Request&) {
    w.headers().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write("ok\n");
  });
  restRoutes("run: quorvane login");

  // The hosted MCP endpoint: one tool set per request, bound to its caller.
  H mcp = bearer(
      "sign in through OAuth from your MCP client, or run: quorvane login and "
      "send the token as a Bearer header",
      core_->oauth.ResourceMetadataURL(),
      mcpserver::HttpHandler([this](http::Request& r) -> std::unique_ptr<mcpserver::Server> {
        const Principal* p = PrincipalFrom(r);
        if (p == nullptr) return nullptr;
        mcpserver::Options opts;
        opts.version = cfg_.version;
        opts.allow_local_paths = false;
        opts.docs_url = core_->cfg().docs_url;
        // front() on an empty list is undefined, hence the test; with no zones the option keeps
        // its default.
        if (!core_->cfg().zones.empty()) opts.main_domain = core_->cfg().zones.front();
        opts.community_domain = core_->cfg().community_domain;
        opts.hide_internal_errors = true;
        opts.logger = log_;
        // One budget and one table of running calls, both members of the server, are shared by the
        // tool sets of all requests.
        opts.reply_budget = &mcp_replies_;
        // The bearer check counted the request once; a batch's further items
        // count too.
        opts.admit_batch_item = [this, key = std::to_string(p->token.id)] {
          // Same limiter and key as in bearer(), so a batch of five items costs the token five:
          // one there and four here.
          return tokens_.Allow(key).allowed;
        };
        // A tool beyond the token's scopes is answered 403 with the scopes to
        // ask for, so the client can step up.
        opts.granted_scopes = p->token.scopes;
        // A cancellation comes in a request of its own, with the same token.
        opts.in_flight = &mcp_calls_;
        // The table of running calls is common to all callers, so the token id tells whose call is
        // meant.
        opts.caller = std::to_string(p->token.id);
        opts.scope_challenge = [rm = core_->oauth.ResourceMetadataURL()](std::string_view scopes) {
          return challenge("insufficient_scope", scopes, rm);
        };
        return mcpserver::New(std::make_unique<Bound>(core_, *p), opts);
      }));
  // Host and Origin are checked, and preflights answered, before the token:
  // a browser's preflight carries none.
  mux_.Handle("/mcp",
              mcpserver::HttpGuard({core_->cfg().public_url, cfg_.loopback, cfg_.allowed_origins},
                                   std::move(mcp)));
}

http::Handler Server::Handler() { return Chain(mux_.AsHandler()); }

// Logging sits inside the catcher, so a handler that throws skips the "http" line and is logged as
// "panic" instead. Swapping the two would log such requests twice.
http::Handler Server::Chain(http::Handler inner) { return recoverer(logging(std::move(inner))); }

// --- wrappers ---------------------------------------------------------------

Server::H Server::recoverer(H inner) {
  return [this, inner = std::move(inner)](http::ResponseWriter& w, http::Request& r) {
    std::string what;
    try {
      inner(w, r);
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    log_->Error("panic", {{"err", what}, {"path", r.path()}});
    // A plain error has no API code, so WriteErr answers 500 "internal error" and the exception's
    // text stays in the log.
    WriteErr(w, r, Error::Plain(what));
  };
}

Server::H Server::logging(H inner) {
  return [this, inner = std::move(inner)](http::ResponseWriter& w, http::Request& r) {
    // The steady clock keeps the duration right when the system time is adjusted.
    auto start = std::chrono::steady_clock::now();
    inner(w, r);  // a crash propagates to the catcher, which logs it instead
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    // The path is logged without its query: a callback's query carries codes.
    log_->Info("http", {{"method", r.method()},
                        {"path", r.path()},
                        {"status", w.status()},
                        {"ms", static_cast<int64_t>(ms)},
                        {"ip", ClientIP(r)}});
  };
}

http::Handler Server::limited(http::Handler inner) {
  return [this, inner = std::move(inner)](http::ResponseWriter& w, http::Request& r) {
    // Counted before the inner handler runs, so a refused request costs no further work.
    auto d = rl_.Allow(ClientIP(r));
    if (!d.allowed) return TooMany(w, d.retry_after);
    inner(w, r);
  };
}

// The headers are set before the inner handler runs because they can't be added once it has
// written the status. This wrapper doesn't answer OPTIONS itself; the inner handler must. The
// preflight answer may be cached for 86400 seconds, one day.
http::Handler Server::cors(http::Handler inner) {
  return [inner = std::move(inner)](http::ResponseWriter& w, http::Request& r) {
    auto& h = w.headers();
    h.Set("Access-Control-Allow-Origin", "*");
    h.Set("Access-Control-Allow-Methods", "POST, OPTIONS");
    h.Set("Access-Control-Allow-Headers", "Authorization, Content-Type");
    h.Set("Access-Control-Max-Age", "86400");
    inner(w, r);
  };
}

// Order matters: the header's form, then the token, then the token's rate, and only then the inner
// handler. A request without a bearer header is refused before any limiter counts it.
Server::H Server::bearer(std::string hint, std::string resource_metadata, H inner) {
  return [this, hint = std::move(hint), rm = std::move(resource_metadata),
          inner = std::move(inner)](http::ResponseWriter& w, http::Request& r) {
    static const std::string kScheme = "Bearer ";
    std::string auth = r.Header("Authorization");
    // Comparing from position 0 is fine for an empty or short header too: it simply doesn't match.
    // The scheme is matched with its exact case and one space.
    if (auth.compare(0, kScheme.size(), kScheme) != 0) {
      w.headers().Set("WWW-Authenticate", challenge("", kMcpScopes, rm));
      return WriteErr(w, r, api::NewError(api::kUnauthorized, "missing bearer token", hint));
    }
    std::string secret = auth.substr(kScheme.size());
    std::string ip = ClientIP(r);
    auto p = core_->accounts.Authenticate(r.context(), secret, ip);
    if (!p.ok()) {
      // Only failed attempts are counted, and only after the check, so a valid token still works
      // from an address that has used up its failures.
      auto d = auth_fails_.Allow(ip);
      if (!d.allowed) return TooMany(w, d.retry_after);
      w.headers().Set("WWW-Authenticate", challenge("invalid_token", kMcpScopes, rm));
      return WriteErr(w, r, p.error());
    }
    // Keyed by token and not by address, so clients sharing a token share its allowance.
    auto d = tokens_.Allow(std::to_string(p->token.id));
    if (!d.allowed) return TooMany(w, d.retry_after);
    // Moves the principal out of p, so p must not be used below this line; the id was read above
    // for that reason.
    r.SetAttr(kPrincipalAttr, std::make_shared<const Principal>(std::move(*p)));
    inner(w, r);
  };
}

// The pointer belongs to the request's attribute, so it must not be kept beyond the request. Null
// means bearer() didn't run for this request.
const Principal* Server::PrincipalFrom(const http::Request& r) {
  const std::any* a = r.Attr(kPrincipalAttr);
  if (a == nullptr) return nullptr;
  auto* p = std::any_cast<std::shared_ptr<const Principal>>(a);
  return p ? p->get() : nullptr;
}

// --- helpers ----------------------------------------------------------------

std::string Server::ClientIP(const http::Request& r) const {
  std::string host = unmapV4(hostOf(r.remote_addr()));
  bool trusted = false;
  for (const auto& p : cfg_.trusted_proxies) {
    if (p == host) trusted = true;
  }
  if (!trusted) return host;
  std::string xff = Join(r.headers().Values("X-Forwarded-For"), ",");
  if (TrimSpace(xff).empty()) return host;
  auto pieces = Split(xff, ',');
  std::string last(TrimSpace(pieces.back()));
  return last.empty() ? host : last;
}

void Server::WriteJsonText(http::ResponseWriter& w, int status, std::string_view body) {
  w.headers().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string text(body);
  text += '\n';
  (void)w.Write(text);
}

void Server::WriteErr(http::ResponseWriter& w, const http::Request& r, const Error& e) {
  // A coded error goes to the client with its own message and status, a status of 0 counting as
  // 500.
  const Error* coded = e.FindCoded();
  if (coded == nullptr) {
    log_->Error("request failed", {{"path", r.path()}, {"err", e.Text()}});
    Error internal = api::NewError(api::kInternal, "internal error");
    return WriteJsonText(w, 500, envelopeText(internal));
  }
  int status = coded->status() == 0 ? 500 : coded->status();
  WriteJsonText(w, status, envelopeText(*coded));
}

void Server::TooMany(http::ResponseWriter& w, std::chrono::steady_clock::duration left) {
  // Rounded up so that a client isn't told to return too early: 1.2 seconds becomes 2, and nothing
  // left still becomes 1.
  auto secs = std::chrono::ceil<std::chrono::seconds>(left).count();
  if (secs < 1) secs = 1;
  w.headers().Set("Retry-After", std::to_string(secs));
  Error e = api::NewError(api::kRateLimited, "too many requests; slow down",
                          Format("retry in %d seconds", {static_cast<int64_t>(secs)}));
  WriteJsonText(w, 429, envelopeText(e));
}

// When this returns false the 400 answer has already been written and the caller must just return.
// A body over max_bytes, bad JSON and an error from parse all end that way; an error's own code or
// status is not kept, only its text. The view given to parse is valid only during that call.
bool Server::Decode(http::ResponseWriter& w, http::Request& r,
                    const std::function<Status(std::string_view)>& parse, int64_t max_bytes) {
  r.LimitBody(max_bytes);
  auto body = r.ReadAll();
  Status s = body.ok() ? Status() : Status(body.error());
  if (s.ok()) {
    // Only the first JSON value counts; whatever follows it is ignored.
    api::Json value;
    std::string_view text;
    s = api::ParseJson(*body, api::Trailing::kIgnore, &value, &text);
    if (s.ok()) s = parse(text);
  }
  if (s.ok()) return true;
  Error e = api::NewError(api::kInvalidRequest, "invalid JSON body: " + s.error().Text());
  WriteJsonText(w, 400, envelopeText(e));
  return false;
}

}  // namespace quorvane::gateway
