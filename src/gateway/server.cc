#include "gateway/server.h"

#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "api/error.h"
#include "base/format.h"
#include "base/json_writer.h"
#include "gateway/bound.h"
#include "gateway/core.h"
#include "mcpserver/http_guard.h"
#include "mcpserver/tools.h"
#include "mcpserver/transport.h"

namespace quorvane::gateway {
namespace {

constexpr int64_t kMaxJsonBody = 1 << 20;
constexpr const char* kPrincipalAttr = "quorvane.principal";

std::string hostOf(const std::string& remote) {
  // "[::1]:5000" → "::1"; "1.2.3.4:80" → "1.2.3.4"; no port → whole text.
  if (!remote.empty() && remote[0] == '[') {
    auto close = remote.find(']');
    if (close != std::string::npos) return remote.substr(1, close - 1);
    return remote;
  }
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

std::string challenge(bool invalid_token, const std::string& resource_metadata) {
  std::string c = "Bearer realm=\"quorvane\"";
  if (invalid_token) c += ", error=\"invalid_token\"";
  if (!resource_metadata.empty()) c += ", resource_metadata=\"" + resource_metadata + "\"";
  return c;
}

std::string envelopeText(const Error& e) {
  JsonWriter jw(2);
  api::WriteErrorEnvelope(jw, e);
  return jw.Take();
}

}  // namespace

Server::Server(Core* core, ServerConfig cfg, Logger* log)
    : core_(core),
      cfg_(std::move(cfg)),
      log_(log),
      rl_(60, std::chrono::seconds(60)),
      auth_fails_(60, std::chrono::seconds(60)),
      tokens_(300, std::chrono::seconds(60)),
      oauth_registrations_(20, std::chrono::hours(1)),
      oauth_clients_(60, std::chrono::seconds(60)) {
  routes();
}

void Server::routes() {
  docsRoutes();
  webRoutes();
  oauthRoutes();
  mux_.Handle("GET /healthz", [](http::ResponseWriter& w, http::Request&) {
    w.headers().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write("ok\n");
  });
  const std::string v1_hint = "run: quorvane login";
  auto v1 = [&](std::string_view pattern,
                void (Server::*h)(http::ResponseWriter&, http::Request&)) {
    mux_.Handle(pattern, bearer(v1_hint, "", [this, h](http::ResponseWriter& w, http::Request& r) {
                  (this->*h)(w, r);
                }));
  };
  auto open = [&](std::string_view pattern,
                  void (Server::*h)(http::ResponseWriter&, http::Request&)) {
    mux_.Handle(pattern, limited([this, h](http::ResponseWriter& w, http::Request& r) {
                  (this->*h)(w, r);
                }));
  };
  open("POST /v1/auth/device", &Server::deviceStart);
  open("POST /v1/auth/device/poll", &Server::devicePoll);
  v1("GET /v1/me", &Server::me);
  v1("POST /v1/auth/logout", &Server::logout);
  v1("GET /v1/admin/invites", &Server::listInvites);
  v1("POST /v1/admin/invites", &Server::createInvite);
  v1("DELETE /v1/admin/invites/{login}", &Server::revokeInvite);
  v1("GET /v1/admin/users", &Server::listUsers);
  v1("GET /v1/admin/tokens", &Server::listTokens);
  v1("DELETE /v1/admin/tokens/{id}", &Server::revokeToken);
  v1("GET /v1/admin/audit", &Server::audit);
  v1("GET /v1/zones", &Server::zones);
  v1("GET /v1/sites", &Server::listSites);
  v1("POST /v1/sites", &Server::createSite);
  v1("GET /v1/sites/{host}", &Server::getSite);
  v1("DELETE /v1/sites/{host}", &Server::deleteSite);
  v1("POST /v1/sites/{host}/restore", &Server::restoreSite);
  v1("POST /v1/sites/{host}/versions", &Server::publish);
  v1("GET /v1/sites/{host}/versions", &Server::listVersions);
  v1("POST /v1/sites/{host}/rollback", &Server::rollback);
  v1("GET /v1/sites/{host}/logs", &Server::logs);
  v1("DELETE /v1/admin/sites/{host}", &Server::purgeSite);
  v1("GET /v1/sites/{host}/domains", &Server::listDomains);
  v1("POST /v1/sites/{host}/domains", &Server::requestDomain);
  v1("DELETE /v1/sites/{host}/domains/{domain}", &Server::removeDomain);
  v1("GET /v1/approvals", &Server::listApprovals);
  v1("POST /v1/approvals", &Server::requestApproval);
  v1("POST /v1/approvals/{id}/approve", &Server::approveApproval);
  v1("POST /v1/approvals/{id}/deny", &Server::denyApproval);
  v1("GET /v1/apps", &Server::listApps);
  v1("POST /v1/apps/{app}/artisan", &Server::artisanRun);
  v1("PUT /v1/admin/apps/{app}/members/{login}", &Server::grantApp);
  v1("DELETE /v1/admin/apps/{app}/members/{login}", &Server::revokeApp);
  v1("GET /v1/wp/blueprints", &Server::wpBlueprints);
  v1("POST /v1/wp/sites", &Server::wpCreate);
  v1("POST /v1/sites/{host}/wp/run", &Server::wpRun);
  v1("POST /v1/sites/{host}/wp/credentials", &Server::wpCredentials);
  v1("POST /v1/sites/{host}/wp/password", &Server::wpPassword);
  v1("POST /v1/admin/users/{login}/wp-account", &Server::wpAccount);
  v1("GET /v1/admin/sites/{host}/wp-plugins", &Server::wpPlugins);
  v1("PUT /v1/admin/sites/{host}/wp-plugins", &Server::setWPPlugins);

  // The hosted MCP endpoint: one tool set per request, bound to its caller.
  H mcp = bearer(
      "sign in through OAuth from your MCP client, or run: quorvane login and "
      "send the token as a Bearer header",
      core_->ResourceMetadataURL(),
      mcpserver::HttpHandler([this](http::Request& r) -> std::unique_ptr<mcpserver::Server> {
        const Principal* p = PrincipalFrom(r);
        if (p == nullptr) return nullptr;
        mcpserver::Options opts;
        opts.version = cfg_.version;
        opts.allow_local_paths = false;
        opts.docs_url = core_->cfg().docs_url;
        opts.hide_internal_errors = true;
        opts.logger = log_;
        return mcpserver::New(std::make_unique<Bound>(core_, *p), opts);
      }));
  // Host and Origin are checked, and preflights answered, before the token:
  // a browser's preflight carries none.
  mux_.Handle("/mcp",
              mcpserver::HttpGuard({core_->cfg().public_url, cfg_.loopback, cfg_.allowed_origins},
                                   std::move(mcp)));
}

http::Handler Server::Handler() { return Chain(mux_.AsHandler()); }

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
    WriteErr(w, r, Error::Plain(what));
  };
}

Server::H Server::logging(H inner) {
  return [this, inner = std::move(inner)](http::ResponseWriter& w, http::Request& r) {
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

Server::H Server::limited(H inner) {
  return [this, inner = std::move(inner)](http::ResponseWriter& w, http::Request& r) {
    auto d = rl_.Allow(ClientIP(r));
    if (!d.allowed) return TooMany(w, d.retry_after);
    inner(w, r);
  };
}

Server::H Server::cors(H inner) {
  return [inner = std::move(inner)](http::ResponseWriter& w, http::Request& r) {
    auto& h = w.headers();
    h.Set("Access-Control-Allow-Origin", "*");
    h.Set("Access-Control-Allow-Methods", "POST, OPTIONS");
    h.Set("Access-Control-Allow-Headers", "Authorization, Content-Type");
    h.Set("Access-Control-Max-Age", "86400");
    inner(w, r);
  };
}

Server::H Server::bearer(std::string hint, std::string resource_metadata, H inner) {
  return [this, hint = std::move(hint), rm = std::move(resource_metadata),
          inner = std::move(inner)](http::ResponseWriter& w, http::Request& r) {
    static const std::string kScheme = "Bearer ";
    std::string auth = r.Header("Authorization");
    if (auth.compare(0, kScheme.size(), kScheme) != 0) {
      w.headers().Set("WWW-Authenticate", challenge(false, rm));
      return WriteErr(w, r, api::NewError(api::kUnauthorized, "missing bearer token", hint));
    }
    std::string secret = auth.substr(kScheme.size());
    std::string ip = ClientIP(r);
    auto p = core_->Authenticate(r.context(), secret, ip);
    if (!p.ok()) {
      auto d = auth_fails_.Allow(ip);
      if (!d.allowed) return TooMany(w, d.retry_after);
      w.headers().Set("WWW-Authenticate", challenge(true, rm));
      return WriteErr(w, r, p.error());
    }
    auto d = tokens_.Allow(std::to_string(p->token.id));
    if (!d.allowed) return TooMany(w, d.retry_after);
    r.SetAttr(kPrincipalAttr, std::make_shared<const Principal>(std::move(*p)));
    inner(w, r);
  };
}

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
  auto secs = std::chrono::ceil<std::chrono::seconds>(left).count();
  if (secs < 1) secs = 1;
  w.headers().Set("Retry-After", std::to_string(secs));
  Error e = api::NewError(api::kRateLimited, "too many requests; slow down",
                          Format("retry in %d seconds", {static_cast<int64_t>(secs)}));
  WriteJsonText(w, 429, envelopeText(e));
}

bool Server::Decode(http::ResponseWriter& w, http::Request& r,
                    const std::function<Status(std::string_view)>& parse) {
  auto fail = [&](const std::string& why) {
    Error e = api::NewError(api::kInvalidRequest, "invalid JSON body: " + why);
    WriteJsonText(w, 400, envelopeText(e));
    return false;
  };
  r.LimitBody(kMaxJsonBody);
  auto body = r.ReadAll();
  if (!body.ok()) return fail(body.error().Text());
  // Only the first JSON value counts; whatever follows it is ignored.
  std::istringstream in(*body);
  nlohmann::json value;
  try {
    in >> value;
  } catch (const nlohmann::json::parse_error& e) {
    if (TrimSpace(*body).empty()) return fail("EOF");
    return fail(e.what());
  }
  std::streamoff end = in.tellg();
  std::string_view text(*body);
  if (end > 0 && static_cast<size_t>(end) <= text.size()) text = text.substr(0, end);
  if (Status s = parse(text); !s.ok()) return fail(s.error().Text());
  return true;
}

}  // namespace quorvane::gateway
