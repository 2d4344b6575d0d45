// Core: the business operations behind every route and tool. It holds the
// store, the lanes, the GitHub client and the settings for the life of the
// process; every operation receives the caller as a Principal and checks its
// rights before it changes anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/byte_source.h"
#include "api/error.h"
#include "api/records.h"
#include "archive/archive.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/log.h"
#include "gateway/oauth.h"
#include "gateway/principal.h"
#include "gateway/site_lock.h"
#include "lanes/laravel/apps.h"
#include "lanes/static_sites/lane.h"

namespace quorvane::store {
class Store;
struct NewToken;
struct User;
}  // namespace quorvane::store
namespace quorvane::github {
class Client;
struct User;
}  // namespace quorvane::github
namespace quorvane::laravel {
class Lane;
}  // namespace quorvane::laravel
namespace quorvane::wordpress {
class Lane;
}  // namespace quorvane::wordpress

namespace quorvane::gateway {

struct Config {
  std::string public_url;
  std::vector<std::string> zones;
  int64_t max_sites_per_user = 20;
  int64_t versions_retained = 20;
  std::chrono::nanoseconds token_ttl = std::chrono::hours(2160);
  std::string bootstrap_owner;
  std::string hestia_allowlist;
  std::string docs_url;
  std::string edge_ip;
  // Lifetime of the access tokens the OAuth server issues (tests shorten it).
  std::chrono::seconds oauth_access_ttl = std::chrono::hours(1);
};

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

// True for the slugs no site may take (service names of the zones).
bool IsReservedSlug(std::string_view slug);

// One Core serves every request: handler threads call its operations at
// once. Changes to one site serialise on that site's lock, approval decisions
// on the request's; the rest relies on the store and lanes, which are safe
// to share.
class Core {
 public:
  // `lane` is the static lane (required for the site operations); `gh` may be
  // null: GitHub login is then unavailable; `laravel` may be null: the Laravel
  // operations then answer artisan_unavailable; `wp` may be null: the WordPress operations then
  // answer wp_unavailable.
  Core(store::Store* store, static_sites::Lane* lane, github::Client* gh, Config cfg, Logger* log,
       laravel::Lane* laravel = nullptr, wordpress::Lane* wp = nullptr);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  const Config& cfg() const { return cfg_; }
  Logger& log() const { return *log_; }
  // The GitHub client, or null when GitHub login is unavailable.
  github::Client* github() const { return gh_; }

  // Turns a bearer secret into a Principal. Any failure is 401 unauthorized
  // "invalid or expired token" without saying which condition failed. Marks
  // the token used (at most once a minute); writes no audit row.
  Result<Principal> Authenticate(const Context& ctx, std::string_view secret, std::string ip);

  // The caller and the token that authenticated the request.
  Result<api::MeResponse> Me(const Context& ctx, const Principal& p);

  // ---- Device login ----

  // Starts a device login through GitHub and answers the gateway's own code.
  Result<api::DeviceStartResponse> DeviceStart(const Context& ctx, std::string_view ip,
                                               std::string_view client_name);
  // One poll of a device login: "pending" until GitHub confirms; then the
  // user is resolved and exactly one token minted.
  Result<api::DevicePollResponse> DevicePoll(const Context& ctx, std::string_view device_code);
  // The gateway user of a GitHub account: an existing user (same GitHub id
  // when one is stored), or a new one when invited or the bootstrap owner.
  // The profile that GitHub's access token opens; the token is wiped after.
  Result<github::User> readGitHubProfile(const Context& ctx, std::string& access);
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

  // ---- Accounts (owners administer; everyone sees their own) ----

  // Revokes the calling token (and refresh tokens issued with it).
  Status Logout(const Context& ctx, const Principal& p);
  // Invites a GitHub login ("@" and blanks dropped); role "" means staff.
  Result<api::Invite> Invite(const Context& ctx, const Principal& p, std::string_view login,
                             std::string_view role);
  Result<std::vector<api::Invite>> ListInvites(const Context& ctx, const Principal& p);
  // Succeeds also when the login has no invite.
  Status RevokeInvite(const Context& ctx, const Principal& p, std::string_view login);
  Result<std::vector<api::User>> ListUsers(const Context& ctx, const Principal& p);
  // Owners see every token; others their own. Revoked and expired included.
  Result<std::vector<api::Token>> ListTokens(const Context& ctx, const Principal& p);
  // Staff asking for someone else's token get the same 404 as for a missing one.
  Status RevokeToken(const Context& ctx, const Principal& p, int64_t id);
  // The newest n entries (n outside 1..1000 means 100); staff see their own.
  Result<std::vector<api::AuditEntry>> Audit(const Context& ctx, const Principal& p, int64_t n);

  // ---- Sites ----

  // The configured zones, the reserved slugs and the limits. No check.
  api::ZonesResponse Zones() const;
  // Trimmed and lower-cased; a bare slug (no point, not under a zone) gets
  // "." and the first zone appended when zones are configured.
  std::string ResolveHost(std::string_view name) const;
  // Owners: every site not deleted; staff: their own. By host.
  Result<std::vector<api::Site>> ListSites(const Context& ctx, const Principal& p);
  // Deleted sites are found too; a foreign site is 404 like a missing one.
  Result<api::Site> GetSite(const Context& ctx, const Principal& p, std::string_view host);
  // A new static site (status "empty", no block yet). Refusals, in order:
  // read-only token, kind, slug rule, reserved slug, zone, quota, host taken
  // (also when held for restore), host used elsewhere on the machine.
  Result<api::Site> CreateSite(const Context& ctx, const Principal& p,
                               const api::CreateSiteRequest& req);
  // Soft delete: the tombstone is served, files and versions are kept.
  // Deleting a deleted site answers it unchanged.
  Result<api::Site> DeleteSite(const Context& ctx, const Principal& p, std::string_view host);
  // Brings a deleted site back with its current (or newest live) version.
  Result<api::Site> RestoreSite(const Context& ctx, const Principal& p, std::string_view host);
  // Owners only, deleted sites only: removes the block, the files and every
  // row of the site; the host is free again. Logs stay.
  Status PurgeSite(const Context& ctx, const Principal& p, std::string_view host);

  // ---- Publishing ----

  // Streams `upload` to tmp/ (at most the archive limit + 1 bytes), records a
  // version, stages it and makes it live, verified. `declared` > 0 is the
  // size the client announced (refused before reading when over the limit).
  // Every failure after the version row exists marks it "failed".
  Result<api::PublishReceipt> Publish(const Context& ctx, const Principal& p, std::string_view host,
                                      api::ByteSource& upload, int64_t declared,
                                      std::string_view message);
  // Makes an earlier version live again; its files must still be retained.
  Result<api::PublishReceipt> Rollback(const Context& ctx, const Principal& p,
                                       std::string_view host, int64_t num);
  // Newest first; with previews on, versions with files get their preview URL.
  Result<std::vector<api::Version>> ListVersions(const Context& ctx, const Principal& p,
                                                 std::string_view host);
  // The last `lines` lines (1..2000, else 200) of the site's access log.
  Result<api::LogsResponse> Logs(const Context& ctx, const Principal& p, std::string_view host,
                                 int64_t lines);

  // ---- Approval requests (approvals.cc) ----

  // Files a request for `action` (only "domain.add" exists) after the
  // action's own validation; an identical pending request is answered instead
  // (`existing` true, nothing written). The rationale is collapsed to single
  // blanks and may hold 500 bytes.
  Result<api::ApprovalReceipt> RequestApproval(const Context& ctx, const Principal& p,
                                               std::string_view action, std::string_view payload,
                                               std::string_view rationale);
  // At most 100 requests, pending ones first (oldest first), then the rest
  // newest first; owners see everybody's, others their own. Overdue requests
  // are expired first.
  Result<std::vector<api::Approval>> ListApprovals(const Context& ctx, const Principal& p);
  // Owners only. Approving a pending request (or retrying an approved one
  // whose execution failed) runs it at once; a failed run leaves it
  // "approved" with the failure as its result and answers publish_failed.
  // Two owners deciding at once: exactly one wins, the other gets 409.
  Result<api::Approval> Decide(const Context& ctx, const Principal& p, int64_t id, bool approve);

  // ---- Custom domains (domains.cc) ----

  // Files a "domain.add" request for `domain` on the static site `host`.
  Result<api::ApprovalReceipt> RequestDomain(const Context& ctx, const Principal& p,
                                             std::string_view host, std::string_view domain,
                                             std::string_view rationale);
  // The site's custom domains by host; deleted sites are listed too.
  Result<std::vector<api::SiteAlias>> ListDomains(const Context& ctx, const Principal& p,
                                                  std::string_view host);
  // Removes a custom domain and renders the live block without it; when nginx
  // refuses, the domain is put back and keeps answering.
  Status RemoveDomain(const Context& ctx, const Principal& p, std::string_view host,
                      std::string_view domain);
  // ---- Laravel apps (laravel_ops.cc) ----

  // The apps of the apps file the caller may use, in file order; owners get
  // every app with its members, others their granted apps without members.
  Result<std::vector<api::LaravelApp>> ListLaravelApps(const Context& ctx, const Principal& p);
  // Runs artisan `args` on the app named by `app` (its name or a host) once
  // the command policy allows them. A refusal is 403 artisan_refused, audited;
  // a non-zero exit is a successful answer carrying the exit code.
  Result<api::ArtisanRunResponse> ArtisanRun(const Context& ctx, const Principal& p,
                                             std::string_view app,
                                             const std::vector<std::string>& args);
  // Owners only: grants (or revokes) the user of `login` ("@" allowed) access
  // to the app. Granting twice succeeds; owners cannot be named.
  Result<api::LaravelApp> SetLaravelAccess(const Context& ctx, const Principal& p,
                                           std::string_view app, std::string_view login,
                                           bool grant);

  // ---- OAuth authorization server (oauth.cc) ----
  // Errors a client may see are OAuth errors (see gateway/oauth.h); store
  // failures come back as they are and are answered as server_error.

  gateway::OAuthServerMetadata OAuthServerMetadata() const;
  gateway::ProtectedResourceMetadata ProtectedResourceMetadata() const;
  // Where the protected resource metadata of /mcp is served.
  std::string ResourceMetadataURL() const;
  // Registers a client (RFC 7591). Unsupported grant and response types are
  // dropped, not refused; clients never used are pruned after a day and are
  // evicted first when the 500 slots are full.
  Result<OAuthClientInfo> RegisterOAuthClient(const Context& ctx, std::string_view ip,
                                              const OAuthRegistration& reg);
  // The stored client and the effective redirect URI of an authorization
  // request. Its errors must never be redirected to the URI.
  Result<std::pair<store::OAuthClient, std::string>> OAuthClientRedirect(
      const Context& ctx, std::string_view client_id, std::string_view redirect_uri);
  // Checks an authorization request. The request is always filled (so its
  // state can be echoed); the status says whether it may go on.
  Status OAuthValidateAuthorize(const OAuthParams& params, const store::OAuthClient& client,
                                std::string_view redirect_uri, OAuthAuthz* out) const;
  // The user's consent: a single-use code bound to the PKCE challenge.
  Result<std::string> OAuthApprove(const Context& ctx, const Principal& p, const OAuthAuthz& a);
  void OAuthDeny(const Principal& p, const OAuthAuthz& a);
  // The token endpoint: code exchange and refresh with rotation.
  Result<OAuthTokenResponse> OAuthToken(const Context& ctx, std::string_view ip,
                                        const OAuthParams& form, const OAuthClientCreds& creds);
  // The revocation endpoint (RFC 7009): succeeds whatever it finds.
  Status OAuthRevoke(const Context& ctx, std::string_view ip, const OAuthParams& form,
                     const OAuthClientCreds& creds);

  // ---- WordPress (wordpress.cc) ----

  // The blueprint table, sorted by name. No check; works with the lane off.
  std::vector<api::BlueprintInfo> Blueprints() const;
  // A sub-site of the network furnished from a blueprint, with the caller as
  // its administrator, and (once) an application password.
  Result<api::WPSiteReceipt> CreateWPSite(const Context& ctx, const Principal& p,
                                          const api::CreateWPSiteRequest& req);
  // Runs wp-cli arguments the command policy allows, as the caller's
  // WordPress user. A non-zero exit is an answer, not an error.
  Result<api::WPRunResponse> WPRun(const Context& ctx, const Principal& p, std::string_view host,
                                   const std::vector<std::string>& args);
  // A new application password of the caller on the site (shown once).
  Result<api::WPCredentials> WPCredentials(const Context& ctx, const Principal& p,
                                           std::string_view host);
  // A new random wp-admin password of the caller (shown once).
  Result<api::WPCredentials> WPResetPassword(const Context& ctx, const Principal& p,
                                             std::string_view host);
  // Owners: gives gateway user `login` a WordPress account (or syncs its e-mail).
  Result<api::WPAccount> ProvisionWPAccount(const Context& ctx, const Principal& p,
                                            std::string_view login, std::string_view email);
  // Owners: the site's own plugin activation list (empty: the network's applies).
  Result<api::WPPlugins> WPPlugins(const Context& ctx, const Principal& p, std::string_view host);
  Result<api::WPPlugins> SetWPPlugins(const Context& ctx, const Principal& p, std::string_view host,
                                      const std::vector<std::string>& slugs);

  // Runs once after start-up: repairs nginx blocks and the allowlist against
  // the database. Failures are logged, never fatal.
  void Reconcile(const Context& ctx);

  // A business error with the usual status and the documentation link of its code.
  Error errf(std::string_view code, std::string_view fmt,
             std::initializer_list<FormatArg> args = {}) const;
  // The same with a status other than the code's usual one.
  Error errf(std::string_view code, api::Http status, std::string_view fmt,
             std::initializer_list<FormatArg> args = {}) const;
  // 403 forbidden "owner role required" unless the caller is an owner.
  Status requireOwner(const Principal& p) const;
  // requireOwner, then the write check.
  Status requireOwnerWrite(const Principal& p) const;
  // 403 forbidden "this token is read-only" unless the token has "publish".
  Status requireWrite(const Principal& p) const;
  // Writes one audit row; a failure to write it is ignored. `p` may be null.
  void audit(const Principal* p, std::string_view action, std::string_view target,
             std::string_view result, std::string_view detail) const;
  // The one writer of audit rows; `user_id` and `token_id` are 0 when there
  // is none. The row is written even when the caller's request was
  // cancelled: it records what happened.
  void auditRow(int64_t user_id, int64_t token_id, std::string_view ip, std::string_view action,
                std::string_view target, std::string_view result, std::string_view detail) const;

 private:
  // ---- Site helpers (sites.cc) ----

  // The site of `host` as the caller may see it: 404 "no site named %q" for a
  // missing or foreign site; other store errors unchanged.
  Result<store::Site> site(const Context& ctx, const Principal& p, std::string_view host);
  // The same, refusing a WordPress site (it has no versions).
  Result<store::Site> staticSite(const Context& ctx, const Principal& p, std::string_view host);
  // 429 quota_exceeded when a staff caller has reached the site limit.
  Status checkQuota(const Context& ctx, const Principal& p);
  // The lane's view of a site without its custom domains (a tombstone never
  // lists them).
  static_sites::Site laneBase(const store::Site& s) const;
  // The lane's view with the custom domains. Fails when they cannot be
  // listed: a block without them would silently stop serving them.
  Result<static_sites::Site> laneSite(const Context& ctx, const store::Site& s);
  // Numbers of the versions with files, newest first (failed ones left out);
  // empty on a store error.
  std::vector<int64_t> previewNums(const Context& ctx, const store::Site& s);
  bool releaseExists(std::string_view host, int64_t num) const;
  // Writes every host the gateway answers for into the lane's allowlist.
  Status refreshAllowlist(const Context& ctx);
  // True when the machine-wide host list names `host` (any letter case).
  bool hostUsedElsewhere(std::string_view host) const;
  // A new site may take `host`: no site has it (a deleted one is held for
  // restore) and no other site on the server uses it; 409 slug_taken if not.
  Status checkHostFree(const Context& ctx, const std::string& host);

  // ---- WordPress helpers (wordpress.cc) ----

  // 503 wp_unavailable unless the lane has a runner and a network.
  Status wpEnabled() const;
  // A WordPress site the caller may see that is not deleted.
  Result<store::Site> wpSite(const Context& ctx, const Principal& p, std::string_view host);
  // The WordPress login of `user`, creating the account on first use and
  // keeping its e-mail in step; `user` carries the new e-mail and login.
  Result<std::string> ensureWPIdentity(const Context& ctx, store::User& user,
                                       std::string_view email);
  // The host side of deleting, restoring and purging a WordPress site: only
  // a recorded sub-site (blog id above 1) is touched.
  Status deleteWP(const Context& ctx, const store::Site& s);
  // Archives (or unarchives) the recorded sub-site; a site without one is left alone.
  Status setWPArchived(const Context& ctx, const Principal& p, const store::Site& s, bool archived);
  // The per-site lock of `host` (trimmed, lower-cased), held until the guard
  // goes. Every change of a site's block, link, releases or rows takes it and
  // re-reads the site under it.
  SiteLocks::Guard lockSite(std::string_view host);
  // A site held under its lock, as read after the lock was taken.
  struct LockedSite {
    SiteLocks::Guard guard;
    store::Site site;
  };
  // Takes the lock of `looked` (found before) and reads the site again under
  // it, so whatever happened while waiting (a delete, a purge, a restore,
  // another go-live) is seen; 404 "no site named" when it is gone. Every
  // operation that takes a site's lock starts with this step.
  Result<LockedSite> lockAndReread(const Context& ctx, const store::Site& looked);
  // The context of a go-live section: activating a version or a removal in
  // nginx, and the store writes that record it. Such a section runs to its
  // end even when the caller goes away, because a change nginx already serves
  // must be recorded, or the store and the served sites disagree. Reads and
  // checks before it honour the caller's context.
  static Context goLiveContext() { return Context::Background(); }

  // ---- Approval helpers (approvals.cc) ----

  // What an action's validation makes of a request before it is filed.
  struct ApprovalDraft {
    std::string target;                   // shown to people
    std::string payload;                  // canonical JSON text, stored
    std::vector<std::string> next_steps;  // the receipt's first lines
  };
  // One approvable action: `validate` runs when the request is filed,
  // `execute` (as the deciding owner) when it is approved; an execution's
  // error text becomes the request's result.
  struct ApprovalAction {
    Result<ApprovalDraft> (Core::*validate)(const Context& ctx, const Principal& p,
                                            std::string_view payload);
    Result<std::string> (Core::*execute)(const Context& ctx, const Principal& p,
                                         const store::Approval& a);
  };
  // The action table entry of `name`, or null.
  static const ApprovalAction* approvalAction(std::string_view name);
  api::ApprovalReceipt approvalReceipt(const store::Approval& a, const ApprovalDraft& d) const;
  // Runs an approved request and records its outcome (executed, or approved
  // with the failure) with its audit row.
  Status executeApproval(const Principal& p, const store::Approval& a);

  // ---- Custom domain helpers (domains.cc) ----

  // staticSite, refusing a soft-deleted site with 404 "%s was deleted".
  Result<store::Site> domainSite(const Context& ctx, const Principal& p, std::string_view host);
  // 404 "%s was deleted" for a soft-deleted site.
  Status notDeleted(const store::Site& s) const;
  // Trimmed, lower-cased, one trailing point dropped; refused when it is not
  // a valid domain, lies under a served zone, or names a host the gateway or
  // the machine already answers for.
  Result<std::string> normalizeDomain(const Context& ctx, std::string_view domain);
  Result<ApprovalDraft> validateDomainAdd(const Context& ctx, const Principal& p,
                                          std::string_view payload);
  Result<std::string> executeDomainAdd(const Context& ctx, const Principal& p,
                                       const store::Approval& a);
  // Renders the live version of `s` again with its current alias list.
  // Requires the site lock; a site without a live version is left alone.
  Result<static_sites::Warnings> reactivate(const store::Site& s);

  // ---- Publishing helpers (publish.cc) ----

  // The steps of a publish, in order: spool the upload to tmp/ (the limit
  // checked on the way), stage the reserved version's files, then go live.
  Result<TempFile> spoolUpload(api::ByteSource& upload, int64_t declared);
  // Unpacks into the version's release; a failure fails the publish.
  Result<archive::Stats> stageVersion(const Principal& p, const store::Site& s,
                                      const store::Version& v, const std::string& zip);
  // Version `num` of `s` as a rollback may bring it back: it exists, did not
  // fail, and its files are still retained.
  Result<store::Version> restorableVersion(const Context& ctx, const store::Site& s, int64_t num);
  // The versions that keep their files when `num` goes live, newest first.
  Result<std::vector<int64_t>> retainedVersions(const Context& ctx, const store::Site& s,
                                                int64_t num);
  // The go-live section: activation, the store writes that record it,
  // pruning, the allowlist, audit and receipt, run detached from the caller.
  // Requires the site held by lockAndReread. `stats` is null for a rollback.
  Result<api::PublishReceipt> goLive(const Principal& p, const store::Site& s,
                                     const store::Version& v, const archive::Stats* stats,
                                     std::string_view action);
  // Makes `v` the served version of `s`; when nginx refuses, a publish's
  // version is marked failed and its release removed.
  Result<static_sites::Warnings> activateVersion(const Context& live, const Principal& p,
                                                 const store::Site& s, const store::Version& v,
                                                 const Result<std::vector<int64_t>>& retained,
                                                 std::string_view action);
  // Records `v` as live (and the previous version as archived).
  void recordLive(const Context& live, const store::Site& s, const store::Version& v,
                  const archive::Stats* stats);
  // Removes the releases outside `retained`, never one still uploading.
  void pruneReleases(const Context& live, const store::Site& s,
                     const std::vector<int64_t>& retained);
  // Marks the version failed, removes its release, audits, and answers `e`.
  Error failPublish(const Principal& p, const store::Site& s, const store::Version& v, Error e);
  Result<api::PublishReceipt> receipt(const Context& ctx, int64_t site_id, int64_t version_id,
                                      std::vector<std::string> warnings);
  // One site of the reconciliation pass, under its lock.
  void reconcileSite(const Context& ctx, int64_t site_id);

  // ---- OAuth helpers (oauth.cc) ----

  // The issuer: the public URL in origin form.
  std::string oauthIssuer() const;
  // The MCP endpoint as the protected resource.
  std::string mcpResource() const;
  // "" when `resource` names the MCP endpoint (compared as a URL), else the
  // invalid_target error.
  Status checkResource(std::string_view resource) const;
  Result<store::OAuthClient> oauthClientAuth(const Context& ctx, const OAuthParams& form,
                                             const OAuthClientCreds& creds);
  Result<OAuthTokenResponse> oauthExchangeCode(const Context& ctx, std::string_view ip,
                                               const store::OAuthClient& client,
                                               const OAuthParams& form);
  Result<OAuthTokenResponse> oauthRefresh(const Context& ctx, std::string_view ip,
                                          const store::OAuthClient& client,
                                          const OAuthParams& form);
  // A new access token and refresh token of `family` for the user.
  struct OAuthIssued {
    OAuthTokenResponse response;
    int64_t access_token_id = 0;
    std::string refresh_hash;
  };
  Result<OAuthIssued> oauthIssue(const Context& ctx, std::string_view ip,
                                 const store::OAuthClient& client, const store::User& user,
                                 std::string_view scope, std::string_view family,
                                 std::string_view grant);
  // Revokes every token grown from the code of `family` (or, for records
  // older than families, the chain from `hash`).
  void oauthRevokeFamily(const Context& ctx, const store::OAuthRefresh& r);
  // Ends a pair that lost a race (its refresh token and access token).
  void oauthDiscard(const Context& ctx, const OAuthIssued& pair);
  // The user of a grant, when still able to sign in.
  Result<store::User> oauthUser(const Context& ctx, int64_t user_id);

  // ---- Laravel helpers (laravel_ops.cc) ----

  // 503 artisan_unavailable unless the lane has a runner and an apps file.
  Status laravelEnabled() const;
  // The apps file, read now; an unreadable or invalid file is logged and
  // answered with 503 artisan_unavailable, its own text withheld.
  Result<std::vector<laravel::App>> laravelApps() const;
  // Owners use every app; anyone else needs a grant.
  Result<bool> mayUseApp(const Context& ctx, const Principal& p, std::string_view app);
  // The first app that `name` matches, when the caller may use it; else 404
  // "no Laravel app named %q", the same whether it exists or not.
  Result<laravel::App> laravelApp(const Context& ctx, const Principal& p, std::string_view name);
  // The wire record; members only for owners.
  Result<api::LaravelApp> laravelAppOut(const Context& ctx, const Principal& p,
                                        const laravel::App& app);

  store::Store* store_;
  static_sites::Lane* lane_;
  laravel::Lane* laravel_;
  SiteLocks site_locks_;
  // One decision per approval request at a time (keyed "#<id>"): a denial
  // must not overtake an approval whose execution is still running.
  SiteLocks decisions_;
  github::Client* gh_;
  Config cfg_;
  Logger* log_;
  wordpress::Lane* wp_;
};

}  // namespace quorvane::gateway
