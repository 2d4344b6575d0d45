// Approvals, the OAuth server's records and Laravel app members.
#include <nlohmann/json.hpp>
#include <utility>

#include "base/format.h"
#include "store/query.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace quorvane::store {

using internal::AsStatus;
using internal::ChangedOne;
using internal::Conn;
using internal::Int;
using internal::IntOrNull;
using internal::ReadAll;
using internal::ReadOne;
using internal::Row;
using internal::Text;

namespace {

constexpr std::chrono::hours kCodeGrace{1};

constexpr const char* kApprovalCols =
    "SELECT a.id, a.action, a.target, a.payload, a.rationale, a.status, a.requested_by, "
    "COALESCE(r.login, ''), a.decided_by, COALESCE(d.login, ''), a.decided_at, a.result, "
    "a.created_at, a.expires_at FROM approvals a "
    "LEFT JOIN users r ON r.id = a.requested_by LEFT JOIN users d ON d.id = a.decided_by ";

Approval readApproval(const Row& r) {
  Approval a;
  a.id = r.Int(0);
  a.action = r.Text(1);
  a.target = r.Text(2);
  a.payload = r.Text(3);
  a.rationale = r.Text(4);
  a.status = r.Text(5);
  a.requested_by_id = r.Int(6);
  a.requested_by = r.Text(7);
  a.decided_by_id = r.Int(8);
  a.decided_by = r.Text(9);
  a.decided_at = r.OptTime(10);
  a.result = r.Text(11);
  a.created_at = r.TimeAt(12);
  a.expires_at = r.TimeAt(13);
  return a;
}

constexpr const char* kClientCols =
    "SELECT client_id, COALESCE(client_secret_hash, ''), client_name, redirect_uris, "
    "auth_method, created_at, last_used_at FROM oauth_clients ";

constexpr const char* kCodeCols =
    "SELECT code_hash, client_id, user_id, redirect_uri, code_challenge, scope, created_at, "
    "expires_at, used_at, token_id, resource FROM oauth_codes ";

OAuthCode readCode(const Row& r) {
  OAuthCode c;
  c.hash = r.Text(0);
  c.client_id = r.Text(1);
  c.user_id = r.Int(2);
  c.redirect_uri = r.Text(3);
  c.challenge = r.Text(4);
  c.scope = r.Text(5);
  c.created_at = r.TimeAt(6);
  c.expires_at = r.TimeAt(7);
  c.used_at = r.OptTime(8);
  c.token_id = r.Int(9);
  c.resource = r.Text(10);
  return c;
}

constexpr const char* kRefreshCols =
    "SELECT token_hash, client_id, user_id, scope, access_token_id, created_at, expires_at, "
    "revoked_at, COALESCE(replaced_by, ''), family FROM oauth_refresh ";

OAuthRefresh readRefresh(const Row& r) {
  OAuthRefresh f;
  f.hash = r.Text(0);
  f.client_id = r.Text(1);
  f.user_id = r.Int(2);
  f.scope = r.Text(3);
  f.access_token_id = r.Int(4);
  f.created_at = r.TimeAt(5);
  f.expires_at = r.TimeAt(6);
  f.revoked_at = r.OptTime(7);
  f.replaced_by = r.Text(8);
  f.family = r.Text(9);
  return f;
}

// The redirect list column: a JSON array of strings.
Result<std::vector<std::string>> decodeURIs(const std::string& text) {
  try {
    auto j = nlohmann::json::parse(text);
    return j.get<std::vector<std::string>>();
  } catch (const std::exception& e) {
    return Error::Plain(std::string("redirect_uris: ") + e.what());
  }
}

std::string encodeURIs(const std::vector<std::string>& uris) {
  // Invalid UTF-8 is replaced rather than thrown on; URIs are checked upstream.
  return nlohmann::json(uris).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// ---- Approvals ----

Result<Approval> Store::approvalByID(Conn& c, int64_t id) {
  return ReadOne<Approval>(c, std::string(kApprovalCols) + "WHERE a.id = ?", {Int(id)},
                           readApproval);
}

Result<Approval> Store::CreateApproval(const Context& ctx, int64_t requester_id,
                                       std::string_view action, std::string_view target,
                                       std::string_view payload, std::string_view rationale,
                                       Lifetime lifetime) {
  Time t = now();
  std::string created = FormatTime(t);
  std::string expires = FormatTime(AddDuration(t, lifetime));
  if (payload.empty()) payload = "{}";
  TRY_ASSIGN(lease, db_->Lock(ctx));
  Conn& c = lease->conn();
  TRY(
      c.Exec("INSERT INTO approvals (requested_by, action, target, payload, rationale, status, "
             "created_at, expires_at) VALUES (?, ?, ?, ?, ?, 'pending', ?, ?)",
             {Int(requester_id), Text(action), Text(target), Text(payload), Text(rationale),
              Text(created), Text(expires)}));
  return approvalByID(c, c.LastInsertId());
}

Result<Approval> Store::GetApproval(const Context& ctx, int64_t id) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return approvalByID(lease->conn(), id);
}

Result<Approval> Store::FindPendingApproval(const Context& ctx, std::string_view action,
                                            std::string_view target, std::string_view payload) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return ReadOne<Approval>(lease->conn(),
                           std::string(kApprovalCols) +
                               "WHERE a.status = 'pending' AND a.action = ? AND a.target = ? "
                               "AND a.payload = ? ORDER BY a.id LIMIT 1",
                           {Text(action), Text(target), Text(payload)}, readApproval);
}

Result<std::vector<Approval>> Store::ListApprovals(const Context& ctx, int64_t requester_id,
                                                   int64_t limit) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return ReadAll<Approval>(lease->conn(),
                           std::string(kApprovalCols) +
                               "WHERE (?1 = 0 OR a.requested_by = ?1) "
                               "ORDER BY CASE WHEN a.status = 'pending' THEN 0 ELSE 1 END, "
                               "CASE WHEN a.status = 'pending' THEN a.id ELSE -a.id END LIMIT ?2",
                           {Int(requester_id), Int(limit)}, readApproval);
}

void Store::ExpireApprovals(const Context& ctx) {
  std::string at = nowText();
  auto lease = db_->Lock(ctx);
  if (!lease.ok()) return;
  (void)(*lease)->conn().Exec(
      "UPDATE approvals SET status = 'expired' WHERE status = 'pending' AND expires_at < ?",
      {Text(at)});
}

Status Store::TransitionApproval(const Context& ctx, int64_t id, std::string_view expected,
                                 std::string_view next, int64_t decider_id,
                                 std::string_view result) {
  std::string at = nowText();
  TRY_ASSIGN(lease, db_->Lock(ctx));
  Status st = ChangedOne(lease->conn().Exec(
      "UPDATE approvals SET status = ?1, result = ?2, "
      "decided_by = CASE WHEN ?3 <> 0 THEN ?3 ELSE decided_by END, "
      "decided_at = CASE WHEN ?3 <> 0 THEN ?4 ELSE decided_at END "
      "WHERE id = ?5 AND status = ?6",
      {Text(next), Text(result), Int(decider_id), Text(at), Int(id), Text(expected)}));
  if (!st.ok() && IsNotFound(st.error())) return Error::Sentinel(ErrConflict);
  return st;
}

// ---- OAuth clients ----

Result<OAuthClient> Store::oauthClientByID(Conn& c, std::string_view id) {
  if (id.empty()) return Error::Sentinel(ErrNotFound);
  OAuthClient out;
  std::string uris;
  TRY_ASSIGN(found, c.QueryRow(std::string(kClientCols) + "WHERE client_id = ?", {Text(id)},
                               [&](const Row& r) -> Status {
                                 out.client_id = r.Text(0);
                                 out.secret_hash = r.Text(1);
                                 out.name = r.Text(2);
                                 uris = r.Text(3);
                                 out.auth_method = r.Text(4);
                                 out.created_at = r.TimeAt(5);
                                 out.last_used_at = r.OptTime(6);
                                 return {};
                               }));
  if (!found) return Error::Sentinel(ErrNotFound);
  TRY_ASSIGN(list, decodeURIs(uris));
  out.redirect_uris = std::move(list);
  return out;
}

Result<NewOAuthClient> Store::CreateOAuthClient(const Context& ctx, std::string_view name,
                                                const std::vector<std::string>& redirect_uris,
                                                std::string_view auth_method, bool with_secret) {
  TRY_ASSIGN(client_id, RandomURLSafe(18));
  std::string secret;
  if (with_secret) {
    TRY_ASSIGN(s, RandomURLSafe(32));
    secret = std::move(s);
  }
  std::string secret_hash = with_secret ? HashSecret(secret) : "";
  std::string uris = encodeURIs(redirect_uris);
  std::string at = nowText();
  TRY_ASSIGN(lease, db_->Lock(ctx));
  Conn& c = lease->conn();
  TRY(
      c.Exec("INSERT INTO oauth_clients (client_id, client_secret_hash, client_name, "
             "redirect_uris, auth_method, created_at) VALUES (?, ?, ?, ?, ?, ?)",
             {Text(client_id), with_secret ? Text(secret_hash) : internal::Null(), Text(name),
              Text(uris), Text(auth_method), Text(at)}));
  TRY_ASSIGN(client, oauthClientByID(c, client_id));
  return NewOAuthClient{std::move(client), std::move(secret)};
}

Result<OAuthClient> Store::GetOAuthClient(const Context& ctx, std::string_view client_id) {
  if (client_id.empty()) return Error::Sentinel(ErrNotFound);
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return oauthClientByID(lease->conn(), client_id);
}

void Store::TouchOAuthClient(const Context& ctx, std::string_view client_id) {
  std::string at = nowText();
  auto lease = db_->Lock(ctx);
  if (!lease.ok()) return;
  (void)(*lease)->conn().Exec("UPDATE oauth_clients SET last_used_at = ? WHERE client_id = ?",
                              {Text(at), Text(client_id)});
}

Result<int64_t> Store::CountOAuthClients(const Context& ctx) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return ReadOne<int64_t>(lease->conn(), "SELECT COUNT(*) FROM oauth_clients", {},
                          [](const Row& r) { return r.Int(0); });
}

void Store::PruneOAuth(const Context& ctx, Lifetime retention) {
  Time t = now();
  std::string cutoff = FormatTime(AddDuration(t, -retention));
  std::string code_cutoff = FormatTime(AddDuration(t, -kCodeGrace));
  (void)db_->WithTx(ctx, [&](Conn& c) -> Status {
    TRY(c.Exec("DELETE FROM oauth_clients WHERE COALESCE(last_used_at, created_at) < ?",
               {Text(cutoff)}));
    TRY(
        c.Exec("DELETE FROM oauth_codes WHERE client_id NOT IN "
               "(SELECT client_id FROM oauth_clients) OR expires_at < ?",
               {Text(code_cutoff)}));
    TRY(
        c.Exec("DELETE FROM oauth_refresh WHERE client_id NOT IN "
               "(SELECT client_id FROM oauth_clients) OR expires_at < ?1 OR revoked_at < ?1",
               {Text(cutoff)}));
    return {};
  });
}

// ---- Authorization codes ----

Status Store::CreateOAuthCode(const Context& ctx, std::string_view code, const OAuthCode& rec) {
  std::string hash = HashSecret(code);
  std::string created = nowText();
  std::string expires = FormatTime(rec.expires_at);
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return AsStatus(lease->conn().Exec(
      "INSERT INTO oauth_codes (code_hash, client_id, user_id, redirect_uri, code_challenge, "
      "scope, created_at, expires_at, resource) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {Text(hash), Text(rec.client_id), Int(rec.user_id), Text(rec.redirect_uri),
       Text(rec.challenge), Text(rec.scope), Text(created), Text(expires), Text(rec.resource)}));
}

Result<ConsumedCode> Store::ConsumeOAuthCode(const Context& ctx, std::string_view code) {
  std::string hash = HashSecret(code);
  std::string at = nowText();
  TRY_ASSIGN(lease, db_->Lock(ctx));
  Conn& c = lease->conn();
  // Spend first: a code is used up by its first presentation, whatever the
  // caller decides about it afterwards.
  TRY_ASSIGN(spent, c.Exec("UPDATE oauth_codes SET used_at = ? "
                           "WHERE code_hash = ? AND used_at IS NULL",
                           {Text(at), Text(hash)}));
  TRY_ASSIGN(rec, ReadOne<OAuthCode>(c, std::string(kCodeCols) + "WHERE code_hash = ?",
                                     {Text(hash)}, readCode));
  return ConsumedCode{std::move(rec), spent == 0};
}

Status Store::SetOAuthCodeToken(const Context& ctx, std::string_view code_hash, int64_t token_id) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return AsStatus(lease->conn().Exec("UPDATE oauth_codes SET token_id = ? WHERE code_hash = ?",
                                     {Int(token_id), Text(code_hash)}));
}

// ---- Refresh tokens ----

Result<OAuthRefresh> Store::refreshByHash(Conn& c, std::string_view hash) {
  return ReadOne<OAuthRefresh>(c, std::string(kRefreshCols) + "WHERE token_hash = ?", {Text(hash)},
                               readRefresh);
}

Result<NewRefresh> Store::CreateOAuthRefresh(const Context& ctx, std::string_view client_id,
                                             int64_t user_id, std::string_view scope,
                                             int64_t access_token_id, Lifetime lifetime,
                                             std::string_view family) {
  TRY_ASSIGN(secret, NewRefreshSecret());
  std::string hash = HashSecret(secret);
  Time t = now();
  std::string created = FormatTime(t);
  std::string expires = FormatTime(AddDuration(t, lifetime));
  TRY_ASSIGN(lease, db_->Lock(ctx));
  Conn& c = lease->conn();
  TRY(
      c.Exec("INSERT INTO oauth_refresh (token_hash, client_id, user_id, scope, "
             "access_token_id, created_at, expires_at, family) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
             {Text(hash), Text(client_id), Int(user_id), Text(scope), Int(access_token_id),
              Text(created), Text(expires), Text(std::string(family))}));
  TRY_ASSIGN(rec, refreshByHash(c, hash));
  return NewRefresh{std::move(secret), std::move(rec)};
}

Result<OAuthRefresh> Store::GetOAuthRefresh(const Context& ctx, std::string_view secret) {
  if (secret.size() <= kRefreshMarker.size() || !StartsWith(secret, kRefreshMarker)) {
    return Error::Sentinel(ErrNotFound);
  }
  std::string hash = HashSecret(secret);
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return refreshByHash(lease->conn(), hash);
}

Result<OAuthRefresh> Store::GetOAuthRefreshByHash(const Context& ctx, std::string_view hash) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return refreshByHash(lease->conn(), hash);
}

Result<OAuthRefresh> Store::GetOAuthRefreshByAccessToken(const Context& ctx,
                                                         int64_t access_token_id) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return ReadOne<OAuthRefresh>(lease->conn(),
                               std::string(kRefreshCols) +
                                   "WHERE access_token_id = ? "
                                   "ORDER BY created_at DESC, rowid DESC LIMIT 1",
                               {Int(access_token_id)}, readRefresh);
}

Result<bool> Store::ClaimOAuthRefresh(const Context& ctx, std::string_view hash) {
  std::string at = nowText();
  TRY_ASSIGN(lease, db_->Lock(ctx));
  TRY_ASSIGN(changed, lease->conn().Exec("UPDATE oauth_refresh SET revoked_at = ? "
                                         "WHERE token_hash = ? AND revoked_at IS NULL",
                                         {Text(at), Text(hash)}));
  return changed > 0;
}

Status Store::RotateOAuthRefresh(const Context& ctx, std::string_view hash,
                                 std::string_view replacement_hash) {
  std::string at = nowText();
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return AsStatus(lease->conn().Exec(
      "UPDATE oauth_refresh SET replaced_by = ?, revoked_at = COALESCE(revoked_at, ?) "
      "WHERE token_hash = ?",
      {Text(replacement_hash), Text(at), Text(hash)}));
}

Status Store::RevokeOAuthRefresh(const Context& ctx, std::string_view hash) {
  std::string at = nowText();
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return AsStatus(lease->conn().Exec(
      "UPDATE oauth_refresh SET revoked_at = ? WHERE token_hash = ? AND revoked_at IS NULL",
      {Text(at), Text(hash)}));
}

void Store::revokeOAuthRefreshForToken(Conn& c, int64_t access_token_id) {
  (void)c.Exec(
      "UPDATE oauth_refresh SET revoked_at = ? WHERE access_token_id = ? AND revoked_at IS NULL",
      {Text(nowText()), Int(access_token_id)});
}

// ---- App members ----

Status Store::GrantApp(const Context& ctx, std::string_view app, int64_t user_id,
                       int64_t granted_by) {
  std::string at = nowText();
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return AsStatus(lease->conn().Exec(
      "INSERT INTO app_members (app, user_id, granted_by, created_at) VALUES (?, ?, ?, ?) "
      "ON CONFLICT (app, user_id) DO NOTHING",
      {Text(app), Int(user_id), Int(granted_by), Text(at)}));
}

Status Store::RevokeApp(const Context& ctx, std::string_view app, int64_t user_id) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return ChangedOne(lease->conn().Exec("DELETE FROM app_members WHERE app = ? AND user_id = ?",
                                       {Text(app), Int(user_id)}));
}

Result<bool> Store::AppMember(const Context& ctx, std::string_view app, int64_t user_id) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return lease->conn().QueryRow("SELECT 1 FROM app_members WHERE app = ? AND user_id = ?",
                                {Text(app), Int(user_id)}, [](const Row&) -> Status { return {}; });
}

Result<std::vector<std::string>> Store::AppMembers(const Context& ctx, std::string_view app) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return ReadAll<std::string>(lease->conn(),
                              "SELECT u.login FROM app_members m JOIN users u ON u.id = m.user_id "
                              "WHERE m.app = ? ORDER BY u.login COLLATE NOCASE",
                              {Text(app)}, [](const Row& r) { return r.Text(0); });
}

}  // namespace quorvane::store
