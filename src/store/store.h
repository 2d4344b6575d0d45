// The gateway's database: one SQLite file (`quorvane.db` in the data
// directory) reached through exactly one connection.
//
// Conventions of every operation:
// - The caller's Context comes first; cancelling it aborts that caller's
//   statement (and only that caller's) with the context's error.
// - A read of one row fails with ErrNotFound when there is no row; other
//   database errors come back unchanged (SQLite's message as a plain error).
// - List reads answer an empty list when nothing matches, and an error rather
//   than a partial list when reading fails.
// - Operations that create a record read the stored row back, so callers get
//   joined logins and parsed times.
// - Touch, prune, expire and audit operations return nothing: losing one of
//   those writes never fails the action around it.
// - Operations that take a presented secret refuse one without the right
//   marker as ErrNotFound before any query.
// - Multi-statement operations hold the connection for their whole length, so
//   other threads never see them half done.
// Times are stored as RFC 3339 text (base/timetext.h); comparisons in SQL
// compare that text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timetext.h"
#include "store/audit_text.h"
#include "store/records.h"
#include "store/secrets.h"

namespace quorvane::store {

namespace internal {
class Database;
class Conn;
}  // namespace internal

// Sentinels, found with Error::Is (a wrapped error still matches).
extern const ErrorTag ErrNotFound;  // "not found"
extern const ErrorTag ErrConflict;  // "conflict"
extern const ErrorTag ErrCodeUsed;  // "authorization code already used"

bool IsNotFound(const Error& e);
bool IsConflict(const Error& e);
bool IsCodeUsed(const Error& e);
// True for SQLite's unique or primary-key violation (for example CreateUser
// of a login that exists in any letter case).
bool IsUniqueViolation(const Error& e);
// True when another connection held the database past the busy timeout.
bool IsBusy(const Error& e);
// True when the database could not grow: its disk is full.
bool IsFull(const Error& e);

using Lifetime = std::chrono::nanoseconds;

struct StoreOptions {
  // The clock behind every "now"; Now() when empty. Tests set their own.
  std::function<Time()> clock;
};

// A new API token: the secret (shown once, never stored) and its record.
struct NewToken {
  std::string secret;
  Token token;
};

// The result of a successful bearer lookup.
struct TokenOwner {
  Token token;
  User user;
};

struct SessionOwner {
  WebSession session;
  User user;
};

struct NewOAuthClient {
  OAuthClient client;
  std::string secret;  // "" for a public client; shown once, never stored
};

// The outcome of presenting an authorization code. `already_used` is true when
// the code had been presented before; `Err()` then answers ErrCodeUsed.
struct ConsumedCode {
  OAuthCode code;
  bool already_used = false;
  Status Err() const;
};

struct NewRefresh {
  std::string secret;  // kRefreshMarker + 43 characters; shown once
  OAuthRefresh refresh;
};

// Safe to share between threads: each operation takes the one connection
// for its whole length, waiting for it within its context.
class Store {
 public:
  // Opens the database at `path` (creating it with mode 0600 when missing),
  // applies busy_timeout 5000, journal_mode WAL, foreign_keys ON and
  // synchronous NORMAL in that order, runs the schema and adds the columns
  // that older files lack. Fails with "migrate: <SQLite's message>" when the
  // file cannot be opened or the schema cannot run, and with
  // "migrate <table>.<column>: <message>" when an upgrade fails.
  static Result<std::unique_ptr<Store>> Open(const std::string& path, StoreOptions opts = {});

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Closes the connection and returns its error; later calls fail.
  Status Close();

  // ---- Users ----

  // By login, ignoring ASCII case.
  Result<User> GetUserByLogin(const Context& ctx, std::string_view login);
  Result<User> GetUserByID(const Context& ctx, int64_t id);
  // Fails with a unique violation (IsUniqueViolation) when the login exists in
  // any letter case.
  Result<User> CreateUser(const Context& ctx, std::string_view login, int64_t github_id,
                          std::string_view name, std::string_view role);
  Status UpdateUserProfile(const Context& ctx, int64_t id, int64_t github_id,
                           std::string_view name);
  Status SetUserEmail(const Context& ctx, int64_t id, std::string_view email);
  Status SetUserWPLogin(const Context& ctx, int64_t id, std::string_view wp_login);
  // True when a user other than `exclude_id` has exactly this WordPress login.
  Result<bool> WPLoginTaken(const Context& ctx, std::string_view wp_login, int64_t exclude_id);
  // All users, disabled ones included, by id.
  Result<std::vector<User>> ListUsers(const Context& ctx);

  // ---- Invites ----

  Result<Invite> GetInvite(const Context& ctx, std::string_view login);
  // Inserts, or for an existing invite (any letter case) replaces only role and
  // inviter, keeping its login spelling and creation time.
  Result<Invite> UpsertInvite(const Context& ctx, std::string_view login, std::string_view role,
                              std::string_view invited_by);
  // A missing invite is no error.
  Status DeleteInvite(const Context& ctx, std::string_view login);
  // Oldest first.
  Result<std::vector<Invite>> ListInvites(const Context& ctx);

  // ---- Tokens ----

  // Mints a token valid for `lifetime`; the secret is returned only here.
  Result<NewToken> CreateToken(const Context& ctx, int64_t user_id, std::string_view name,
                               const std::vector<std::string>& scopes, Lifetime lifetime);
  // Whatever its state.
  Result<Token> GetToken(const Context& ctx, int64_t id);
  // The bearer lookup: ErrNotFound unless the secret has the token marker and
  // matches a token that is neither revoked nor past its expiry (the instant
  // of expiry still counts) and whose owner is not disabled.
  Result<TokenOwner> LookupToken(const Context& ctx, std::string_view secret);
  // Records use at most once a minute, in one conditional UPDATE.
  void TouchToken(const Context& ctx, int64_t id);
  // Like LookupToken without the revocation, expiry and owner checks.
  Result<Token> GetTokenBySecret(const Context& ctx, std::string_view secret);
  // Revokes an active token and every unrevoked refresh token issued with it;
  // ErrNotFound when there is no such token or it was already revoked.
  Status RevokeToken(const Context& ctx, int64_t id);
  // Every token of `user_id` (0 for everyone), revoked and expired included, by id.
  Result<std::vector<Token>> ListTokens(const Context& ctx, int64_t user_id);

  // ---- Device logins ----

  // Inserts a pending login from `d` (code, GitHub code, interval, client
  // name, expiry, ip); a duplicate code fails with SQLite's error.
  Status CreateDevice(const Context& ctx, const Device& d);
  Result<Device> GetDevice(const Context& ctx, std::string_view code);
  Status TouchDevice(const Context& ctx, std::string_view code);
  // Sets the final status and token and forgets GitHub's device code,
  // whatever the current status.
  Status FinishDevice(const Context& ctx, std::string_view code, std::string_view status,
                      std::optional<int64_t> token_id);
  // The same, only from "pending": true when this call made the change, false
  // when the login had already ended (so two polls of one approved login
  // cannot both hand out a token).
  Result<bool> FinishPendingDevice(const Context& ctx, std::string_view code,
                                   std::string_view status, std::optional<int64_t> token_id);
  // Deletes logins that expired more than an hour ago.
  void PruneDevices(const Context& ctx);

  // ---- Web sessions ----

  // A new session with a random 43-character id; not read back.
  Result<WebSession> CreateWebSession(const Context& ctx, int64_t user_id, Lifetime lifetime);
  // ErrNotFound for an empty, unknown or expired id (an expired row is
  // deleted) or a disabled user.
  Result<SessionOwner> GetWebSession(const Context& ctx, std::string_view id);
  Status DeleteWebSession(const Context& ctx, std::string_view id);
  void PruneWebSessions(const Context& ctx);

  // ---- Sites ----

  // ErrConflict when the host exists in any letter case (also soft-deleted).
  Result<Site> CreateSite(const Context& ctx, std::string_view slug, std::string_view zone,
                          std::string_view host, std::string_view kind, std::string_view title,
                          int64_t owner_id);
  Result<Site> GetSiteByID(const Context& ctx, int64_t id);
  // Host compared ignoring case; deleted sites included.
  Result<Site> GetSiteByHost(const Context& ctx, std::string_view host);
  // Sites of `owner_id` (0 for all) by host; soft-deleted ones only when asked.
  Result<std::vector<Site>> ListSites(const Context& ctx, int64_t owner_id, bool include_deleted);
  // Every host needing a certificate: live sites, soft-deleted static sites
  // (their tombstone answers) and the aliases of sites not soft-deleted;
  // sorted, without duplicates.
  Result<std::vector<std::string>> ListAllHosts(const Context& ctx);
  // Sites of the owner that are not soft-deleted.
  Result<int64_t> CountSitesByOwner(const Context& ctx, int64_t owner_id);
  // Keeps the first deletion time of a site deleted twice.
  Status SoftDeleteSite(const Context& ctx, int64_t id);
  Status RestoreSite(const Context& ctx, int64_t id);
  Status SetCurrentVersion(const Context& ctx, int64_t id, std::optional<int64_t> num);
  Status SetWPBlogID(const Context& ctx, int64_t id, int64_t blog_id);
  Status SetSitePlugins(const Context& ctx, int64_t id, const std::vector<std::string>& plugins);
  // Deletes the row only while nothing ever went live; no error when nothing matched.
  Status DeleteSiteRow(const Context& ctx, int64_t id);
  // Deletes the site's versions, aliases and row in one transaction; an
  // unknown id is no error. Audit rows stay.
  Status PurgeSite(const Context& ctx, int64_t id);

  // ---- Versions ----

  // Numbers the next version of the site (highest so far + 1) and inserts it
  // as "uploading", in one transaction.
  Result<Version> CreateVersion(const Context& ctx, int64_t site_id, int64_t creator_id,
                                std::string_view message);
  Result<Version> GetVersionByID(const Context& ctx, int64_t id);
  Result<Version> GetVersion(const Context& ctx, int64_t site_id, int64_t num);
  Status UpdateVersion(const Context& ctx, int64_t id, std::string_view status, int64_t size_bytes,
                       int64_t file_count, std::string_view sha256);
  Status SetVersionStatus(const Context& ctx, int64_t id, std::string_view status);
  // Highest number first.
  Result<std::vector<Version>> ListVersions(const Context& ctx, int64_t site_id);
  // Every version in `status`, of every site, oldest first.
  Result<std::vector<Version>> ListVersionsInStatus(const Context& ctx, std::string_view status);

  // A version going live, in one transaction: version `version_id` (number
  // `num` of site `site_id`) becomes "live" (with its files' totals when
  // `files` is given), every other live version of the site "archived", and
  // the site's current_version `num`. All of it or, on any failure, none.
  Status RecordGoLive(const Context& ctx, int64_t site_id, int64_t version_id, int64_t num,
                      const std::optional<VersionFiles>& files);

  // ---- Aliases ----

  // ErrConflict when the host is an alias already (any site, any letter case).
  Result<Alias> AddAlias(const Context& ctx, int64_t site_id, std::string_view host);
  // Found also when its site is soft-deleted.
  Result<Alias> GetAlias(const Context& ctx, std::string_view host);
  // ErrNotFound when that site has no such alias.
  Status RemoveAlias(const Context& ctx, int64_t site_id, std::string_view host);
  // By alias host.
  Result<std::vector<Alias>> ListAliases(const Context& ctx, int64_t site_id);

  // ---- Audit ----

  // Appends a row stamped now, with the detail passed through
  // NormalizeAuditText; failures are dropped. The row is written even when
  // `ctx` is already cancelled: it records an action that has happened.
  void Audit(const Context& ctx, const AuditEntry& e);
  // Newest first, at most `limit`, only `user_id`'s entries unless 0.
  Result<std::vector<api::AuditEntry>> ListAudit(const Context& ctx, int64_t user_id,
                                                 int64_t limit);

  // ---- Approvals ----

  // A pending request valid for `lifetime`; an empty payload is stored as {}.
  Result<Approval> CreateApproval(const Context& ctx, int64_t requester_id, std::string_view action,
                                  std::string_view target, std::string_view payload,
                                  std::string_view rationale, Lifetime lifetime);
  Result<Approval> GetApproval(const Context& ctx, int64_t id);
  // The oldest pending request with exactly this action, target and payload
  // text (byte for byte).
  Result<Approval> FindPendingApproval(const Context& ctx, std::string_view action,
                                       std::string_view target, std::string_view payload);
  // All (or `requester_id`'s) requests: pending ones oldest first, then the
  // rest newest first; at most `limit`.
  Result<std::vector<Approval>> ListApprovals(const Context& ctx, int64_t requester_id,
                                              int64_t limit);
  // Pending requests past their expiry become "expired".
  void ExpireApprovals(const Context& ctx);
  // Moves the request from `expected` to `next` and sets its result; with a
  // decider (non-zero) also records who decided and when. ErrConflict when the
  // request does not exist or is no longer in `expected`.
  Status TransitionApproval(const Context& ctx, int64_t id, std::string_view expected,
                            std::string_view next, int64_t decider_id, std::string_view result);

  // ---- OAuth clients ----

  Result<NewOAuthClient> CreateOAuthClient(const Context& ctx, std::string_view name,
                                           const std::vector<std::string>& redirect_uris,
                                           std::string_view auth_method, bool with_secret);
  // ErrNotFound for an empty or unknown id; a stored redirect list that is not
  // a JSON array of strings fails with the decoder's message.
  Result<OAuthClient> GetOAuthClient(const Context& ctx, std::string_view client_id);
  void TouchOAuthClient(const Context& ctx, std::string_view client_id);
  // Stores (or refreshes) a public client known by its metadata document,
  // whose id is the document's address, and marks it used. A stored client
  // with a secret under that id is left alone.
  Status SaveDocumentOAuthClient(const Context& ctx, std::string_view client_id,
                                 std::string_view name,
                                 const std::vector<std::string>& redirect_uris);
  Result<int64_t> CountOAuthClients(const Context& ctx);
  // With cut-off = now - retention: deletes clients unused since the cut-off,
  // codes of vanished clients or expired over an hour ago, and refresh tokens
  // of vanished clients or expired or revoked before the cut-off.
  void PruneOAuth(const Context& ctx, Lifetime retention);

  // ---- Authorization codes ----

  // Stores HashSecret(code) with the record's client, user, redirect URI,
  // challenge, scope and expiry.
  Status CreateOAuthCode(const Context& ctx, std::string_view code, const OAuthCode& rec);
  // Spends the code (first presentation wins, before any other check) and
  // returns its record; ErrNotFound when no such code exists.
  Result<ConsumedCode> ConsumeOAuthCode(const Context& ctx, std::string_view code);
  Status SetOAuthCodeToken(const Context& ctx, std::string_view code_hash, int64_t token_id);
  // Records the code's outcome only when none is recorded yet: the token
  // issued for it, or 0 for "replayed, nothing may be issued". False when
  // another outcome came first (nothing changed then).
  Result<bool> SettleOAuthCode(const Context& ctx, std::string_view code_hash, int64_t token_id);

  // ---- Refresh tokens ----

  // `family` groups the tokens grown from one authorization code.
  Result<NewRefresh> CreateOAuthRefresh(const Context& ctx, std::string_view client_id,
                                        int64_t user_id, std::string_view scope,
                                        int64_t access_token_id, Lifetime lifetime,
                                        std::string_view family = {});
  // By presented secret (refresh marker required); revoked and expired rows
  // are returned as they are.
  Result<OAuthRefresh> GetOAuthRefresh(const Context& ctx, std::string_view secret);
  Result<OAuthRefresh> GetOAuthRefreshByHash(const Context& ctx, std::string_view hash);
  // The latest issued with that access token.
  Result<OAuthRefresh> GetOAuthRefreshByAccessToken(const Context& ctx, int64_t access_token_id);
  // The first step of a rotation: revokes the token only if it is not revoked
  // yet, in one UPDATE. True when this call claimed it; a second concurrent
  // rotation of the same token gets false and must not mint.
  Result<bool> ClaimOAuthRefresh(const Context& ctx, std::string_view hash);
  // Records the successor and sets revoked_at unless already set.
  Status RotateOAuthRefresh(const Context& ctx, std::string_view hash,
                            std::string_view replacement_hash);
  // Revokes when not yet revoked; an unknown or revoked hash is no error.
  Status RevokeOAuthRefresh(const Context& ctx, std::string_view hash);
  // Rotation as one conditional UPDATE: records the successor and revokes the
  // token only while it is neither revoked nor replaced. False when another
  // rotation or a revocation came first (nothing changed then).
  Result<bool> RotateOAuthRefreshOnce(const Context& ctx, std::string_view hash,
                                      std::string_view replacement_hash);
  // For a second refresh racing the first: revokes `successor` (with its
  // access token) only while it is unrevoked and unreplaced, and makes
  // `replacement` the successor of `hash` instead, in one transaction. False
  // when the successor was used or revoked meanwhile (nothing changed then).
  Result<bool> SupersedeOAuthRefresh(const Context& ctx, std::string_view hash,
                                     std::string_view successor, std::string_view replacement);
  // Revokes every refresh token of `family` and every access token they were
  // issued with, in one transaction. An empty family revokes nothing.
  Status RevokeOAuthFamily(const Context& ctx, std::string_view family);
  // Deletes clients created before now - `age` that were never used (no
  // consent, no token), with their codes.
  void PruneUnusedOAuthClients(const Context& ctx, Lifetime age);
  // Deletes the oldest never-used client; false when every client was used.
  Result<bool> EvictUnusedOAuthClient(const Context& ctx);

  // ---- App members ----

  // A second grant of the same pair changes nothing.
  Status GrantApp(const Context& ctx, std::string_view app, int64_t user_id, int64_t granted_by);
  // ErrNotFound when the pair did not exist.
  Status RevokeApp(const Context& ctx, std::string_view app, int64_t user_id);
  Result<bool> AppMember(const Context& ctx, std::string_view app, int64_t user_id);
  // Member logins ordered ignoring case.
  Result<std::vector<std::string>> AppMembers(const Context& ctx, std::string_view app);

 private:
  Store(std::unique_ptr<internal::Database> db, StoreOptions opts);
  Time now() const;
  std::string nowText() const;

  Result<User> userByID(internal::Conn& c, int64_t id);
  Result<Token> tokenByHash(internal::Conn& c, std::string_view hash);
  Result<Token> tokenByID(internal::Conn& c, int64_t id);
  Result<Invite> inviteByLogin(internal::Conn& c, std::string_view login);
  Result<Site> siteByID(internal::Conn& c, int64_t id);
  Result<Version> versionByID(internal::Conn& c, int64_t id);
  Result<Alias> aliasByHost(internal::Conn& c, std::string_view host);
  Result<Approval> approvalByID(internal::Conn& c, int64_t id);
  Result<OAuthClient> oauthClientByID(internal::Conn& c, std::string_view id);
  Result<OAuthRefresh> refreshByHash(internal::Conn& c, std::string_view hash);
  void revokeOAuthRefreshForToken(internal::Conn& c, int64_t access_token_id);

  std::unique_ptr<internal::Database> db_;
  StoreOptions opts_;
};

}  // namespace quorvane::store
