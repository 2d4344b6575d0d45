// Device login (the command-line client's sign-in through GitHub) and the
// identity step shared with browser sign-in.
#include "api/error.h"
#include "base/format.h"
#include "base/timetext.h"
#include "gateway/sign_in.h"
#include "github/github.h"
#include "store/store.h"

namespace quorvane::gateway {
namespace {

// Runs the GitHub device login as one start call and repeated polls that share a stored device
// row, whose status moves out of "pending" when the login ends and decides later answers.
// DeviceStart gets a code pair from GitHub but gives the client a device code of the gateway's
// own. DevicePoll finds the row by that code, asks GitHub, reads the profile, maps the account to
// a user and mints a token, stopping at the first step that fails. The profile read and the user
// mapping also serve the browser sign-in.
constexpr size_t kMaxClientName = 80;

// The client name comes from an unauthenticated request and ends up in token
// names and audit rows: control characters go, blanks are trimmed, at most 80
// characters stay, and nothing at all means "cli".
std::string cleanClientName(std::string_view raw) {
  std::string out = CleanLine(raw, kMaxClientName);
  return out.empty() ? "cli" : out;
}

const std::vector<std::string> kDeviceScopes = {"read", "publish"};

}  // namespace

Result<api::DeviceStartResponse> SignIn::DeviceStart(const Context& ctx, std::string_view ip,
                                                   std::string_view client_name) {
  if (gh_ == nullptr || !gh_->DeviceEnabled()) {
    Error e = errf(api::kLoginUnavailable, "GitHub login is not enabled on this gateway yet");
    e.set_hint("ask the owner for a token and set QUORVANE_TOKEN, or wait until login is enabled");
    return e;
  }
  auto dc = gh_->StartDevice(ctx);
  if (!dc.ok()) {
    log_->Error("github device start", {{"err", dc.error().Text()}});
    return errf(api::kInternal, api::Http::kBadGateway,
                "GitHub did not accept the device login request");
  }
  TRY_ASSIGN(code, store::RandomURLSafe(32));

  store::Device d;
  d.code = code;
  // GitHub's own device code stays in the row and is left out of the response, so the client can
  // only poll through the gateway.
  d.github_device_code = dc->device_code;
  // The throttle in askGitHubForDevice uses this stored value, with a floor of 5 seconds: an
  // interval of 0 from GitHub becomes 5, one of 10 stays 10.
  d.interval = std::max<int64_t>(dc->interval, 5);
  d.client_name = cleanClientName(client_name);
  d.created_at = Now();
  d.expires_at = AddDuration(d.created_at, std::chrono::seconds(dc->expires_in));
  d.status = "pending";
  d.ip = std::string(ip);
  // The row must exist before any code is answered, because the first poll looks it up; a failed
  // write ends the start here.
  TRY(store_->CreateDevice(ctx, d));
  store_->PruneDevices(ctx);

  api::DeviceStartResponse r;
  r.device_code = code;
  r.user_code = dc->user_code;
  r.verification_uri = dc->verification_uri;
  r.verification_uri_complete = dc->verification_uri_complete;
  r.expires_in = dc->expires_in;
  r.interval = dc->interval;
  return r;
}

Result<api::DevicePollResponse> SignIn::DevicePoll(const Context& ctx, std::string_view device_code) {
  TRY_ASSIGN(dev, pendingDevice(ctx, device_code));
  TRY_ASSIGN(access, askGitHubForDevice(ctx, dev));
  // An empty optional is no failure: the poll came too early or GitHub has no decision yet. The
  // row stays pending and the client polls again.
  if (!access) {
    api::DevicePollResponse pending;
    pending.status = "pending";
    return pending;
  }
  TRY_ASSIGN(gu, readGitHubProfile(ctx, *access));
  auto user = resolveUser(ctx, gu);
  if (!user.ok()) {
    (void)store_->FinishPendingDevice(ctx, dev.code, "denied", std::nullopt);
    // No user was accepted and no token minted, so both ids are 0 and the GitHub login identifies
    // the row.
    auditRow(0, 0, dev.ip, "login", gu.login, "denied", "not invited");
    return std::move(user).error();
  }
  TRY_ASSIGN(minted, mintDeviceToken(ctx, dev, *user));
  auditRow(user->id, minted.token.id, dev.ip, "login", user->login, "ok", dev.client_name);

  api::DevicePollResponse r;
  r.status = "approved";
  // The secret goes out in this answer alone: the row is approved by now, so a repeated poll
  // already stops in pendingDevice.
  r.token = minted.secret;
  r.user = static_cast<const api::User&>(*user);
  r.scopes = kDeviceScopes;
  return r;
}

Error SignIn::deviceExpired() const {
  return errf(api::kDeviceExpired, "the login request expired; run login again");
}

Result<store::Device> SignIn::pendingDevice(const Context& ctx, std::string_view device_code) {
  auto dev = store_->GetDevice(ctx, device_code);
  if (!dev.ok()) return errf(api::kNotFound, "unknown device code");
  // Finished logins keep answering their outcome.
  if (dev->status == "expired") return deviceExpired();
  // A completed login answers an error, not a second success, because the winning poll has already
  // received the token.
  if (dev->status == "approved") {
    return errf(api::kDeviceExpired, "this login was already completed");
  }
  if (dev->status == "denied") return errf(api::kDeviceDenied, "the login was denied");
  // Expiry is noticed by the first poll after the deadline. With a start at 12:00:00 and
  // expires_in 900, a poll at 12:15:00 still goes on and one a second later is refused.
  if (Now() > dev->expires_at) {
    (void)store_->FinishPendingDevice(ctx, dev->code, "expired", std::nullopt);
    return deviceExpired();
  }
  return dev;
}

Result<std::optional<std::string>> SignIn::askGitHubForDevice(const Context& ctx,
                                                            const store::Device& dev) {
  // Within the interval GitHub is not asked again.
  if (dev.last_poll_at && Sub(Now(), *dev.last_poll_at) < std::chrono::seconds(dev.interval)) {
    // With an interval of 5, a poll 3 seconds after the last one ends here as "pending"; a first
    // poll has no last_poll_at and goes through.
    return std::optional<std::string>();
  }
  (void)store_->TouchDevice(ctx, dev.code);
  // DeviceStart refuses to work without a client, but a stored row can still be polled on a
  // gateway built without one.
  if (gh_ == nullptr)
    return errf(api::kInternal, api::Http::kBadGateway, "GitHub login check failed; try again");
  auto access = gh_->PollDevice(ctx, dev.github_device_code);
  if (access.ok()) return std::optional<std::string>(std::move(*access));
  const Error& e = access.error();
  if (github::IsAuthorizationPending(e) || github::IsSlowDown(e)) {
    return std::optional<std::string>();
  }
  // The two final answers, expired and denied, are written to the row, so later polls get their
  // outcome from pendingDevice without asking GitHub.
  if (github::IsExpiredToken(e)) {
    (void)store_->FinishPendingDevice(ctx, dev.code, "expired", std::nullopt);
    return deviceExpired();
  }
  if (github::IsAccessDenied(e)) {
    (void)store_->FinishPendingDevice(ctx, dev.code, "denied", std::nullopt);
    return errf(api::kDeviceDenied, "the login was denied on GitHub");
  }
  // Any other error leaves the row pending, so the client may poll again; the detail goes to the
  // log only.
  log_->Error("github device poll", {{"err", e.Text()}});
  return errf(api::kInternal, api::Http::kBadGateway, "GitHub login check failed; try again");
}

// The token is created before the login is claimed, because the approved row records the token's
// id. Two polls that arrive together can therefore both create one; the poll whose
// FinishPendingDevice reports true keeps its token and the other revokes its own.
Result<store::NewToken> SignIn::mintDeviceToken(const Context& ctx, const store::Device& dev,
                                              const store::User& user) {
  TRY_ASSIGN(minted,
             store_->CreateToken(ctx, user.id, dev.client_name, kDeviceScopes, cfg_.token_ttl));
  // Only the poll that moves the login out of "pending" may hand out its token.
  auto won = store_->FinishPendingDevice(ctx, dev.code, "approved", minted.token.id);
  if (won.ok() && *won) return minted;
  // The token of a lost race must not outlive it, whoever went away.
  (void)store_->RevokeToken(Context::Background(), minted.token.id);
  if (!won.ok()) return std::move(won).error();
  return errf(api::kDeviceExpired, "this login was already completed");
}

Result<github::User> SignIn::readGitHubProfile(const Context& ctx, std::string& access) {
  // GitHub's access token serves this one profile read and is then dropped.
  auto gu = gh_->User(ctx, access);
  // Wiped before the result is checked, so a failed read clears it too. `access` is a reference,
  // so this overwrites the caller's string.
  access.assign(access.size(), '\0');
  if (!gu.ok()) {
    log_->Error("github user", {{"err", gu.error().Text()}});
    return errf(api::kInternal, api::Http::kBadGateway,
                "could not read the GitHub profile; try again");
  }
  return gu;
}

Result<store::User> SignIn::resolveUser(const Context& ctx, const github::User& gu) {
  auto found = store_->GetUserByLogin(ctx, gu.login);
  if (found.ok()) {
    if (found->Disabled()) return errf(api::kForbidden, "this account is disabled");
    // A login can be renamed on GitHub and taken by someone else: once a
    // GitHub id is stored, only that account is this user.
    if (found->github_id != 0 && found->github_id != gu.id) {
      // With 42 stored, an account with id 77 under the same login is refused. A stored 0 means no
      // id is known yet, and the update below is given the one from GitHub.
      return errf(api::kForbidden, "this GitHub account does not match the stored user");
    }
    (void)store_->UpdateUserProfile(ctx, found->id, gu.id, gu.name);
    // `found` was read before the profile update, so the returned user carries the earlier name
    // and GitHub id.
    return found;
  }
  // Only a definite "not found" may lead to a new user; any other store error ends the sign-in.
  if (!store::IsNotFound(found.error())) return std::move(found).error();

  std::string role;
  // The comparison ignores letter case, and an empty setting matches nobody. It comes before the
  // invite lookup, so an invite for the same login cannot change the owner's role.
  if (!cfg_.bootstrap_owner.empty() && ToLower(cfg_.bootstrap_owner) == ToLower(gu.login)) {
    role = kRoleOwner;
  } else if (auto inv = store_->GetInvite(ctx, gu.login); inv.ok()) {
    role = inv->role;
  }
  if (role.empty()) {
    Error e = errf(api::kNotInvited, "GitHub user %q has not been invited", {gu.login});
    e.set_hint("ask the owner to run: quorvane admin invite " + gu.login);
    return e;
  }
  // The invite is deleted only once the user exists, so a failed creation leaves it for another
  // attempt.
  TRY_ASSIGN(created, store_->CreateUser(ctx, gu.login, gu.id, gu.name, role));
  (void)store_->DeleteInvite(ctx, gu.login);
  return created;
}

}  // namespace quorvane::gateway
