// Signing in: the device login of the CLI and the browser sign-in of the
// pages, both through GitHub. A GitHub account becomes a gateway user when
// it is known, invited, or the bootstrap owner.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "gateway/common.h"
#include "store/records.h"

namespace quorvane::store {
struct NewToken;
}  // namespace quorvane::store
namespace quorvane::github {
class Client;
struct User;
}  // namespace quorvane::github

namespace quorvane::gateway {

// A browser sign-in: the new session and its user.
struct WebSignIn {
  store::WebSession session;
  store::User user;
};

// The caller behind a web session, and the session.
struct WebCaller {
  Principal principal;
  store::WebSession session;
};

class SignIn : public Common {
 public:
  // `gh` may be null: GitHub sign-in is then unavailable.
  SignIn(Common common, github::Client* gh) : Common(std::move(common)), gh_(gh) {}
  SignIn(const SignIn&) = delete;
  SignIn& operator=(const SignIn&) = delete;

  // The GitHub client, or null when GitHub login is unavailable.
  github::Client* github() const { return gh_; }

  // ---- Device login (device.cc) ----

  // Starts a device login through GitHub and answers the gateway's own code.
  Result<api::DeviceStartResponse> DeviceStart(const Context& ctx, std::string_view ip,
                                               std::string_view client_name);
  // One poll of a device login: "pending" until GitHub confirms; then the
  // user is resolved and exactly one token minted.
  Result<api::DevicePollResponse> DevicePoll(const Context& ctx, std::string_view device_code);

  // ---- Browser sign-in (web_login.cc) ----

  // True when the GitHub client has both a client id and a client secret.
  bool WebLoginEnabled() const;
  // Exchanges a GitHub web-flow `code` (sent with `callback_url`), maps the
  // account to a user as the device login does and opens a 7-day session.
  // GitHub failures are 502 internal (the detail is logged, never shown); a
  // refused account is audited as a denied login and its error returned.
  Result<WebSignIn> WebLogin(const Context& ctx, std::string_view code,
                             std::string_view callback_url, std::string_view ip);
  // The caller of session `id`: its user with an in-memory token "web"
  // (scopes read and publish, no id, so audit rows carry no token). Any
  // failure is 401 unauthorized "not signed in".
  Result<WebCaller> WebPrincipal(const Context& ctx, std::string_view id, std::string ip);
  // Deletes session `id`; audits the sign-out when `p` is not null.
  void WebLogout(const Principal* p, std::string_view id);

 private:
  // The profile that GitHub's access token opens; the token is wiped after.
  Result<github::User> readGitHubProfile(const Context& ctx, std::string& access);
  // The gateway user of a GitHub account: an existing user (same GitHub id
  // when one is stored), or a new one when invited or the bootstrap owner.
  Result<store::User> resolveUser(const Context& ctx, const github::User& gu);
  // The steps of a device poll: the login still pending (a finished one
  // answers its outcome), GitHub's answer (nothing while the user has not
  // confirmed yet), and the one token minted for it.
  Result<store::Device> pendingDevice(const Context& ctx, std::string_view device_code);
  Result<std::optional<std::string>> askGitHubForDevice(const Context& ctx,
                                                        const store::Device& dev);
  Result<store::NewToken> mintDeviceToken(const Context& ctx, const store::Device& dev,
                                          const store::User& user);
  Error deviceExpired() const;

  github::Client* gh_;
};

}  // namespace quorvane::gateway
