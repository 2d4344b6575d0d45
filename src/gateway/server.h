// The gateway's HTTP front: the route table, the wrappers every route passes
// (crash catcher, request log, rate limits, bearer authentication, CORS) and
// the JSON helpers that every handler uses.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/timetext.h"
#include "gateway/principal.h"
#include "gateway/rate_limiter.h"
#include "http/http.h"

namespace quorvane {
class JsonWriter;
}

namespace quorvane::gateway {

class Core;
struct ConsentData;
struct PageData;

struct ServerConfig {
  std::vector<std::string> trusted_proxies;
  std::string docs_dir;
  std::string downloads_dir;
  std::string version;
  // Browser origins, besides the public URL's own, that may call /mcp.
  std::vector<std::string> allowed_origins;
  // The gateway listens on loopback only: loopback Host names reach /mcp.
  bool loopback = false;
};

class Server {
 public:
  // Builds the router and the three limiters and registers every route.
  Server(Core* core, ServerConfig cfg, Logger* log);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The whole handler chain: crash catcher, request logger, router.
  http::Handler Handler();
  // The crash catcher and request logger around any handler.
  http::Handler Chain(http::Handler inner);

  // Client address: the peer's host; behind a trusted proxy, the last element
  // of X-Forwarded-For (every header line joined in order), trimmed.
  std::string ClientIP(const http::Request& r) const;

  // Writes `body` (a complete JSON text without trailing newline) with status.
  static void WriteJsonText(http::ResponseWriter& w, int status, std::string_view body);
  // Writes the error envelope of a coded error (status 500 when 0); anything
  // else is logged as "request failed" and answered 500 internal "internal error".
  void WriteErr(http::ResponseWriter& w, const http::Request& r, const Error& e);
  // Reads the JSON body (at most 1 MiB, first value only) into `target` via
  // `parse`. On failure writes 400 invalid_request "invalid JSON body: ..."
  // and returns false.
  bool Decode(http::ResponseWriter& w, http::Request& r,
              const std::function<Status(std::string_view)>& parse);
  // 429 rate_limited with Retry-After (whole seconds rounded up, at least 1).
  static void TooMany(http::ResponseWriter& w, std::chrono::steady_clock::duration left);

  // The Principal attached by the bearer wrapper, or null.
  static const Principal* PrincipalFrom(const http::Request& r);

  // ---- Browser pages (web.cc) ----

  // The signed-in browser behind a request.
  struct WebSession {
    Principal p;
    std::string id;
    std::string csrf;  // derived from the id, never stored
    Time expires_at;
  };
  // The session attached by the signed-in wrapper, or null.
  static const WebSession* WebFrom(const http::Request& r);
  // Where a sign-in may return to: `next` when it is a path on this gateway
  // (starts with one "/", no backslash, no control byte), "/me" otherwise.
  static std::string SafeNext(std::string_view next);
  // The form token of session `id`: 64 lower-case hex digits.
  static std::string CSRFToken(std::string_view session_id);
  // A Set-Cookie value: Path=/, HttpOnly, Secure, SameSite=Lax. A negative
  // `max_age` clears the cookie. A value with bytes a cookie cannot carry is
  // sent empty.
  static std::string Cookie(std::string_view name, std::string_view value, int64_t max_age);
  // The first value of cookie `name` across every Cookie header, or nothing.
  static std::optional<std::string> CookieValue(const http::Request& r, std::string_view name);

  RateLimiter& rl() { return rl_; }
  RateLimiter& auth_fails() { return auth_fails_; }
  RateLimiter& tokens() { return tokens_; }
  const http::Router& router() const { return mux_; }

 private:
  using H = http::Handler;
  void routes();
  // The landing, documentation and download routes (handlers_docs.cc).
  void docsRoutes();
  H recoverer(H inner);
  H logging(H inner);
  H limited(H inner);
  H cors(H inner);
  H bearer(std::string hint, std::string resource_metadata, H inner);

  // Browser sign-in and pages (web.cc).
  void webRoutes();
  H webAuthed(H inner);
  std::optional<WebSession> session(const http::Request& r);
  void webLogin(http::ResponseWriter& w, http::Request& r);
  void webCallback(http::ResponseWriter& w, http::Request& r);
  void webLogout(http::ResponseWriter& w, http::Request& r);
  void mePage(http::ResponseWriter& w, http::Request& r);
  // The documentation's stylesheet, fonts and icons, from the binary.
  void assetRoutes();
  // The owner's approvals page and its forms (web_approvals.cc).
  void approvalsPage(http::ResponseWriter& w, http::Request& r);
  void webDecide(http::ResponseWriter& w, http::Request& r, bool approve);

  // The consent page of the OAuth authorization endpoint: "Authorize <client>"
  // with status 200 for the signed-in session `s` (from `session` or
  // WebFrom). Its form posts to /oauth/authorize/decision the session's token
  // as `csrf`, every entry of `consent.fields` as a hidden field of that name,
  // and the pressed button as `decision`, "approve" or "deny". The decision
  // handler reads the form with readForm and checks it with csrfOK before
  // acting; a mismatch answers htmlError 403 "Form expired".
  void consentPage(http::ResponseWriter& w, const WebSession& s, const ConsentData& consent);
  // True when the posted form's `csrf` field is the session's token.
  static bool csrfOK(const WebSession& s,
                     const std::vector<std::pair<std::string, std::string>>& form);
  // The fields of a form body of at most 64 KiB; nothing when it is larger
  // or unreadable.
  static std::optional<std::vector<std::pair<std::string, std::string>>> readForm(http::Request& r);
  void flash(http::ResponseWriter& w, std::string_view kind, std::string_view text);
  // The flash message (kind, text), cleared once read.
  std::optional<std::pair<std::string, std::string>> takeFlash(http::ResponseWriter& w,
                                                               const http::Request& r);
  // Answers 403 "Owners only" and returns false unless the session's user is an owner.
  bool requireWebOwner(http::ResponseWriter& w, http::Request& r, const WebSession& s);
  void render(http::ResponseWriter& w, int status, std::string_view page, PageData& d);
  // `back`, when not empty, is an address the page links back to.
  void htmlError(http::ResponseWriter& w, http::Request& r, int status, std::string_view title,
                 std::string_view message, std::string_view hint, std::string_view back = {});
  void htmlErr(http::ResponseWriter& w, http::Request& r, const Error& e);

  // The OAuth authorization server's routes (handlers_oauth.cc).
  void oauthRoutes();
  void oauthServerMetadata(http::ResponseWriter& w, http::Request& r);
  void oauthRegister(http::ResponseWriter& w, http::Request& r);
  void oauthToken(http::ResponseWriter& w, http::Request& r);
  void oauthRevoke(http::ResponseWriter& w, http::Request& r);
  void oauthAuthorize(http::ResponseWriter& w, http::Request& r);
  void oauthDecide(http::ResponseWriter& w, http::Request& r);
  // The CORS headers, then the per-address limit answered in the OAuth
  // error shape.
  H oauthLimited(H inner);
  // An OAuth error as JSON with no-store (and Basic realm on 401); anything
  // else is logged and answered 500 server_error.
  void writeOAuthErr(http::ResponseWriter& w, const http::Request& r, const Error& e);
  void oauthTooMany(http::ResponseWriter& w, std::chrono::steady_clock::duration left);

  // Handlers of the account routes.
  void deviceStart(http::ResponseWriter& w, http::Request& r);
  void devicePoll(http::ResponseWriter& w, http::Request& r);
  void me(http::ResponseWriter& w, http::Request& r);
  void logout(http::ResponseWriter& w, http::Request& r);
  void listInvites(http::ResponseWriter& w, http::Request& r);
  void createInvite(http::ResponseWriter& w, http::Request& r);
  void revokeInvite(http::ResponseWriter& w, http::Request& r);
  void listUsers(http::ResponseWriter& w, http::Request& r);
  void listTokens(http::ResponseWriter& w, http::Request& r);
  void revokeToken(http::ResponseWriter& w, http::Request& r);
  void audit(http::ResponseWriter& w, http::Request& r);

  // Handlers of the site routes.
  void zones(http::ResponseWriter& w, http::Request& r);
  void listSites(http::ResponseWriter& w, http::Request& r);
  void createSite(http::ResponseWriter& w, http::Request& r);
  void getSite(http::ResponseWriter& w, http::Request& r);
  void deleteSite(http::ResponseWriter& w, http::Request& r);
  void restoreSite(http::ResponseWriter& w, http::Request& r);
  void publish(http::ResponseWriter& w, http::Request& r);
  void listVersions(http::ResponseWriter& w, http::Request& r);
  void rollback(http::ResponseWriter& w, http::Request& r);
  void logs(http::ResponseWriter& w, http::Request& r);
  void purgeSite(http::ResponseWriter& w, http::Request& r);
  // Handlers of the custom domain and approval routes.
  void listDomains(http::ResponseWriter& w, http::Request& r);
  void requestDomain(http::ResponseWriter& w, http::Request& r);
  void removeDomain(http::ResponseWriter& w, http::Request& r);
  void listApprovals(http::ResponseWriter& w, http::Request& r);
  void requestApproval(http::ResponseWriter& w, http::Request& r);
  void approveApproval(http::ResponseWriter& w, http::Request& r);
  void denyApproval(http::ResponseWriter& w, http::Request& r);
  void decideApproval(http::ResponseWriter& w, http::Request& r, bool approve);
  // Handlers of the Laravel routes (handlers_apps.cc).
  void listApps(http::ResponseWriter& w, http::Request& r);
  void artisanRun(http::ResponseWriter& w, http::Request& r);
  void appAccess(http::ResponseWriter& w, http::Request& r, bool grant);
  void grantApp(http::ResponseWriter& w, http::Request& r);
  void revokeApp(http::ResponseWriter& w, http::Request& r);
  // Handlers of the WordPress routes (handlers_wp.cc).
  void wpBlueprints(http::ResponseWriter& w, http::Request& r);
  void wpCreate(http::ResponseWriter& w, http::Request& r);
  void wpRun(http::ResponseWriter& w, http::Request& r);
  void wpCredentials(http::ResponseWriter& w, http::Request& r);
  void wpPassword(http::ResponseWriter& w, http::Request& r);
  void wpAccount(http::ResponseWriter& w, http::Request& r);
  void wpPlugins(http::ResponseWriter& w, http::Request& r);
  void setWPPlugins(http::ResponseWriter& w, http::Request& r);
  // The {host} path value through Core's ResolveHost.
  std::string host(const http::Request& r) const;

  Core* core_;
  ServerConfig cfg_;
  Logger* log_;
  http::Router mux_;
  RateLimiter rl_;
  RateLimiter auth_fails_;
  RateLimiter tokens_;
  // Registrations per client address, and token requests per client id
  // (hosted MCP clients share addresses).
  RateLimiter oauth_registrations_;
  RateLimiter oauth_clients_;
};

}  // namespace quorvane::gateway
