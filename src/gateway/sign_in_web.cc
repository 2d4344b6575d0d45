// Browser sign-in through GitHub's web flow and the sessions it opens.
#include "api/error.h"
#include "gateway/sign_in.h"
#include "github/github.h"
#include "store/store.h"

namespace quorvane::gateway {
namespace {

// Turns a GitHub web-flow code into a stored session, and later a session id back into a caller.
// WebLogin exchanges the code and then uses the same profile read and user mapping as the device
// login, so both admit the same accounts. WebPrincipal builds its token in memory from the
// session, and WebLogout deletes the session, after which its id no longer opens anything.
constexpr auto kWebSessionLifetime = std::chrono::hours(24 * 7);
const std::vector<std::string> kWebScopes = {kScopeRead, kScopePublish};

}  // namespace

bool SignIn::WebLoginEnabled() const { return gh_ != nullptr && gh_->WebEnabled(); }

Result<WebSignIn> SignIn::WebLogin(const Context& ctx, std::string_view code,
                                 std::string_view callback_url, std::string_view ip) {
  if (!WebLoginEnabled()) {
    return errf(api::kLoginUnavailable, "GitHub sign-in is not enabled on this gateway");
  }
  auto access = gh_->ExchangeCode(ctx, code, callback_url);
  if (!access.ok()) {
    log_->Error("github code exchange", {{"err", access.error().Text()}});
    return errf(api::kInternal, api::Http::kBadGateway,
                "GitHub did not accept the sign-in; try again");
  }
  TRY_ASSIGN(gu, readGitHubProfile(ctx, *access));

  // Invitations, the bootstrap owner and disabled accounts decide as for the CLI.
  auto user = resolveUser(ctx, gu);
  if (!user.ok()) {
    auditRow(0, 0, ip, "login", gu.login, "denied", "web: not invited");
    return std::move(user).error();
  }

  // Reached only with an accepted user, so a refused account leaves no session behind.
  TRY_ASSIGN(session, store_->CreateWebSession(ctx, user->id, kWebSessionLifetime));
  store_->PruneWebSessions(ctx);

  auditRow(user->id, 0, ip, "login", user->login, "ok", "web");
  return WebSignIn{std::move(session), std::move(*user)};
}

Result<WebCaller> SignIn::WebPrincipal(const Context& ctx, std::string_view id, std::string ip) {
  auto owner = store_->GetWebSession(ctx, id);
  if (!owner.ok()) return api::NewError(api::kUnauthorized, "not signed in");
  WebCaller c;
  c.session = owner->session;
  c.principal.user = std::move(owner->user);
  // No stored token stands behind this one: its times are copied from the session, so both end
  // together, and its id is left unset. Code that needs a token row must not expect one for web
  // callers.
  store::Token& t = c.principal.token;
  t.name = "web";
  t.scopes = kWebScopes;
  t.created_at = c.session.created_at;
  t.expires_at = c.session.expires_at;
  t.user = c.principal.user.login;
  t.user_id = c.principal.user.id;
  c.principal.ip = std::move(ip);
  return c;
}

void SignIn::WebLogout(const Principal* p, std::string_view id) {
  // Sign-out must finish even when the browser has gone away.
  (void)store_->DeleteWebSession(Context::Background(), id);
  if (p != nullptr) audit(p, "logout", p->user.login, "ok", "web");
}

}  // namespace quorvane::gateway
