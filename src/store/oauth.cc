// The OAuth server's records: registered clients, authorization codes and
// refresh tokens (the operations on whole refresh-token families are in
// oauth_family.cc).
#include <tuple>
#include <utility>

#include "base/format.h"
#include "base/json_writer.h"
#include "store/query.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace quorvane::store {

using internal::AsStatus;
using internal::Column;
using internal::Conn;
using internal::Int;
using internal::ListColumn;
using internal::ListText;
using internal::ReadInt;
using internal::ReadOne;
using internal::Select;
using internal::Text;

namespace {

// How long PruneOAuth keeps a code after expires_at. A code that expired at 12:00 stays until
// 13:00, so a late replay still finds its row and is reported as already used instead of unknown.
constexpr std::chrono::hours kCodeGrace{1};

// Rows are read by position, so this one list drives both the SELECT and the decoding; a new
// column needs just one entry here. A client without a secret has NULL in client_secret_hash,
// which COALESCE turns into the empty string.
constexpr auto kClientColumns = std::tuple{
    Column("client_id", &OAuthClient::client_id),
    Column("COALESCE(client_secret_hash, '')", &OAuthClient::secret_hash),
    Column("client_name", &OAuthClient::name),
    ListColumn("redirect_uris", &OAuthClient::redirect_uris, ListText::kJson),
    Column("auth_method", &OAuthClient::auth_method),
    Column("created_at", &OAuthClient::created_at),
    Column("last_used_at", &OAuthClient::last_used_at),
};
// Callers append "WHERE ..." directly to this text, so what Select returns has to end in
// whitespace.
const std::string kSelectClients = Select(kClientColumns, "oauth_clients");

// A token_id that was never set and a stored 0 both read as 0 in the record. Code that must tell
// them apart has to test the column in SQL, as SettleOAuthCode does.
constexpr auto kCodeColumns = std::tuple{
    Column("code_hash", &OAuthCode::hash),
    Column("client_id", &OAuthCode::client_id),
    Column("user_id", &OAuthCode::user_id),
    Column("redirect_uri", &OAuthCode::redirect_uri),
    Column("code_challenge", &OAuthCode::challenge),
    Column("scope", &OAuthCode::scope),
    Column("created_at", &OAuthCode::created_at),
    Column("expires_at", &OAuthCode::expires_at),
    Column("used_at", &OAuthCode::used_at),
    Column("token_id", &OAuthCode::token_id),
    Column("resource", &OAuthCode::resource),
};
const std::string kSelectCodes = Select(kCodeColumns, "oauth_codes");

// A token without a successor may hold NULL in replaced_by; readers of the record see that as an
// empty string.
constexpr auto kRefreshColumns = std::tuple{
    Column("token_hash", &OAuthRefresh::hash),
    Column("client_id", &OAuthRefresh::client_id),
    Column("user_id", &OAuthRefresh::user_id),
    Column("scope", &OAuthRefresh::scope),
    Column("access_token_id", &OAuthRefresh::access_token_id),
    Column("created_at", &OAuthRefresh::created_at),
    Column("expires_at", &OAuthRefresh::expires_at),
    Column("revoked_at", &OAuthRefresh::revoked_at),
    Column("COALESCE(replaced_by, '')", &OAuthRefresh::replaced_by),
    Column("family", &OAuthRefresh::family),
};
const std::string kSelectRefresh = Select(kRefreshColumns, "oauth_refresh");

// The redirect list column: a compact JSON array of strings. Invalid UTF-8 is
// replaced rather than refused; the URIs are checked before they get here.
std::string encodeURIs(const std::vector<std::string>& uris) {
  JsonWriter w(0);
  w.BeginArray();
  for (const std::string& uri : uris) w.String(uri);
  w.EndArray();
  return w.Take();
}

}  // namespace

// ---- OAuth clients ----

Result<OAuthClient> Store::oauthClientByID(Conn& c, std::string_view id) {
  if (id.empty()) return Error::Sentinel(ErrNotFound);
  return ReadOne<OAuthClient>(c, kSelectClients + "WHERE client_id = ?", {Text(id)},
                              kClientColumns);
}

// The secret leaves the store only in this result, because the table keeps nothing but its hash.
// Both random values are URL-safe text carrying 6 bits a character: 18 bytes give a 24-character
// id, and 32 bytes give a 43-character secret.
Result<NewOAuthClient> Store::CreateOAuthClient(const Context& ctx, std::string_view name,
                                                const std::vector<std::string>& redirect_uris,
                                                std::string_view auth_method, bool with_secret) {
  TRY_ASSIGN(client_id, RandomURLSafe(18));
  std::string secret;
  if (with_secret) {
    TRY_ASSIGN(s, RandomURLSafe(32));
    secret = std::move(s);
  }
  // The empty hash is never written: the insert binds NULL for a client without a secret.
  // SaveDocumentOAuthClient depends on that NULL to recognise the rows it may update.
  std::string secret_hash = with_secret ? HashSecret(secret) : "";
  std::string uris = encodeURIs(redirect_uris);
  std::string at = nowText();
  // Random values, hash and JSON are ready by now, so the lease covers just the insert and the
  // read-back.
  TRY_ASSIGN(lease, db_->Lock(ctx));
  Conn& c = lease->conn();
  TRY(
      c.Exec("INSERT INTO oauth_clients (client_id, client_secret_hash, client_name, "
             "redirect_uris, auth_method, created_at) VALUES (?, ?, ?, ?, ?, ?)",
             {Text(client_id), with_secret ? Text(secret_hash) : internal::Null(), Text(name),
              Text(uris), Text(auth_method), Text(at)}));
  // Reading the row back gives the caller exactly what later lookups will see. The helper takes
  // the connection already held instead of asking for a second lease.
  TRY_ASSIGN(client, oauthClientByID(c, client_id));
  return NewOAuthClient{std::move(client), std::move(secret)};
}

Result<OAuthClient> Store::GetOAuthClient(const Context& ctx, std::string_view client_id) {
  // Refused before the lock, so an empty id does not wait for the database.
  if (client_id.empty()) return Error::Sentinel(ErrNotFound);
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return oauthClientByID(lease->conn(), client_id);
}

// Best effort: a failed lock or update is dropped, and an unknown id changes nothing. The time
// written here restarts the retention period in PruneOAuth, and it takes the client out of reach
// of PruneUnusedOAuthClients and EvictUnusedOAuthClient, which look for a NULL last_used_at.
void Store::TouchOAuthClient(const Context& ctx, std::string_view client_id) {
  std::string at = nowText();
  auto lease = db_->Lock(ctx);
  if (!lease.ok()) return;
  (void)(*lease)->conn().Exec("UPDATE oauth_clients SET last_used_at = ? WHERE client_id = ?",
                              {Text(at), Text(client_id)});
}

// Creates the client on the first call and refreshes its name, redirect list and last use on later
// ones; created_at and auth_method keep their first values. As last_used_at is set from the start,
// such a client never counts as unused.
Status Store::SaveDocumentOAuthClient(const Context& ctx, std::string_view client_id,
                                      std::string_view name,
                                      const std::vector<std::string>& redirect_uris) {
  std::string at = nowText();
  TRY_ASSIGN(lease, db_->Lock(ctx));
  // The final WHERE belongs to the DO UPDATE branch. If the id is already held by a client with a
  // secret, that row stays as it is, and the call still answers success because the number of
  // changed rows is not examined.
  TRY(lease->conn().Exec(
      "INSERT INTO oauth_clients (client_id, client_secret_hash, client_name, redirect_uris, "
      "auth_method, created_at, last_used_at) VALUES (?, NULL, ?, ?, 'none', ?, ?) "
      "ON CONFLICT (client_id) DO UPDATE SET client_name = excluded.client_name, "
      "redirect_uris = excluded.redirect_uris, last_used_at = excluded.last_used_at "
      "WHERE oauth_clients.client_secret_hash IS NULL",
      {Text(client_id), Text(name), Text(encodeURIs(redirect_uris)), Text(at), Text(at)}));
  return {};
}

Result<int64_t> Store::CountOAuthClients(const Context& ctx) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  // COUNT(*) answers a row even for an empty table, so ReadInt gives 0 there and not ErrNotFound.
  return ReadInt(lease->conn(), "SELECT COUNT(*) FROM oauth_clients", {});
}

// The result of the transaction is dropped, so a failed prune is not reported. Both cut-offs are
// compared as text in SQL, which works only while FormatTime yields strings that sort in time
// order.
void Store::PruneOAuth(const Context& ctx, Lifetime retention) {
  Time t = now();
  std::string cutoff = FormatTime(AddDuration(t, -retention));
  std::string code_cutoff = FormatTime(AddDuration(t, -kCodeGrace));
  (void)db_->WithTx(ctx, [&](Conn& c) -> Status {
    // Clients must go first, since the next two statements find orphans by looking for client ids
    // that are no longer in the table. A client that was never used is aged from created_at.
    TRY(c.Exec("DELETE FROM oauth_clients WHERE COALESCE(last_used_at, created_at) < ?",
               {Text(cutoff)}));
    // A code goes with its client even when it has not expired. Otherwise it is the one-hour grace
    // that counts here, not the retention.
    TRY(
        c.Exec("DELETE FROM oauth_codes WHERE client_id NOT IN "
               "(SELECT client_id FROM oauth_clients) OR expires_at < ?",
               {Text(code_cutoff)}));
    // ?1 binds the single cut-off to both comparisons. For a token that is not revoked, revoked_at
    // is NULL and its comparison is never true, so only its expiry counts. A revoked token stays
    // readable for the whole retention period.
    TRY(
        c.Exec("DELETE FROM oauth_refresh WHERE client_id NOT IN "
               "(SELECT client_id FROM oauth_clients) OR expires_at < ?1 OR revoked_at < ?1",
               {Text(cutoff)}));
    return {};
  });
}

// ---- Authorization codes ----

Status Store::CreateOAuthCode(const Context& ctx, std::string_view code, const OAuthCode& rec) {
  // The hash comes from the code and the creation time from the clock; those fields of rec are
  // ignored. used_at and token_id are left out of the insert, because ConsumeOAuthCode and
  // SettleOAuthCode recognise a new code by NULL in them.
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

// Expiry is not checked here: an expired code is spent and returned like any other, and the caller
// has expires_at in the record to decide with.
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
  // An unknown code also updates no row, but this read then answers ErrNotFound, so a count of 0
  // below can only mean a replay. Because the read follows the update, a first presentation
  // already carries its own used_at, and a replay shows the original one.
  TRY_ASSIGN(
      rec, ReadOne<OAuthCode>(c, kSelectCodes + "WHERE code_hash = ?", {Text(hash)}, kCodeColumns));
  return ConsumedCode{std::move(rec), spent == 0};
}

// Overwrites whatever token was recorded before, unlike SettleOAuthCode. A hash that matches no
// row is still a success.
Status Store::SetOAuthCodeToken(const Context& ctx, std::string_view code_hash, int64_t token_id) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return AsStatus(lease->conn().Exec("UPDATE oauth_codes SET token_id = ? WHERE code_hash = ?",
                                     {Int(token_id), Text(code_hash)}));
}

// ---- Refresh tokens ----

Result<OAuthRefresh> Store::refreshByHash(Conn& c, std::string_view hash) {
  return ReadOne<OAuthRefresh>(c, kSelectRefresh + "WHERE token_hash = ?", {Text(hash)},
                               kRefreshColumns);
}

Result<NewRefresh> Store::CreateOAuthRefresh(const Context& ctx, std::string_view client_id,
                                             int64_t user_id, std::string_view scope,
                                             int64_t access_token_id, Lifetime lifetime,
                                             std::string_view family) {
  TRY_ASSIGN(secret, NewRefreshSecret());
  std::string hash = HashSecret(secret);
  // One clock reading serves both times, so expires_at lies exactly one lifetime after created_at.
  Time t = now();
  std::string created = FormatTime(t);
  std::string expires = FormatTime(AddDuration(t, lifetime));
  TRY_ASSIGN(lease, db_->Lock(ctx));
  Conn& c = lease->conn();
  // revoked_at and replaced_by are not set, and that is what marks the token as live for the claim
  // and rotation updates.
  TRY(
      c.Exec("INSERT INTO oauth_refresh (token_hash, client_id, user_id, scope, "
             "access_token_id, created_at, expires_at, family) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
             {Text(hash), Text(client_id), Int(user_id), Text(scope), Int(access_token_id),
              Text(created), Text(expires), Text(std::string(family))}));
  TRY_ASSIGN(rec, refreshByHash(c, hash));
  return NewRefresh{std::move(secret), std::move(rec)};
}

Result<OAuthRefresh> Store::GetOAuthRefresh(const Context& ctx, std::string_view secret) {
  // Text without the marker, or the marker with nothing after it, is answered as not found without
  // hashing or taking the lock.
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
  // Several refresh tokens may name the same access token; the newest wins. The rowid decides
  // between tokens whose stored creation times are equal.
  return ReadOne<OAuthRefresh>(lease->conn(),
                               kSelectRefresh +
                                   "WHERE access_token_id = ? "
                                   "ORDER BY created_at DESC, rowid DESC LIMIT 1",
                               {Int(access_token_id)}, kRefreshColumns);
}

Result<bool> Store::ClaimOAuthRefresh(const Context& ctx, std::string_view hash) {
  std::string at = nowText();
  TRY_ASSIGN(lease, db_->Lock(ctx));
  // Test and write are one statement, so of two callers with the same hash one changes a row and
  // gets true, and the other gets false. An unknown hash gives false too.
  TRY_ASSIGN(changed, lease->conn().Exec("UPDATE oauth_refresh SET revoked_at = ? "
                                         "WHERE token_hash = ? AND revoked_at IS NULL",
                                         {Text(at), Text(hash)}));
  return changed > 0;
}

Status Store::RotateOAuthRefresh(const Context& ctx, std::string_view hash,
                                 std::string_view replacement_hash) {
  std::string at = nowText();
  TRY_ASSIGN(lease, db_->Lock(ctx));
  // COALESCE keeps the time of an earlier claim: claimed at 12:00:00 and rotated at 12:00:01, the
  // token still says 12:00:00. There is no condition on the old state, so a second call replaces
  // the recorded successor.
  return AsStatus(lease->conn().Exec(
      "UPDATE oauth_refresh SET replaced_by = ?, revoked_at = COALESCE(revoked_at, ?) "
      "WHERE token_hash = ?",
      {Text(replacement_hash), Text(at), Text(hash)}));
}

Status Store::RevokeOAuthRefresh(const Context& ctx, std::string_view hash) {
  std::string at = nowText();
  TRY_ASSIGN(lease, db_->Lock(ctx));
  // The NULL test preserves the first revocation time. Tokens that are unknown or already revoked
  // change no row, and AsStatus reports that as success.
  return AsStatus(lease->conn().Exec(
      "UPDATE oauth_refresh SET revoked_at = ? WHERE token_hash = ? AND revoked_at IS NULL",
      {Text(at), Text(hash)}));
}

// Works on the caller's connection, so it takes no lease of its own. A failed update is dropped.
void Store::revokeOAuthRefreshForToken(Conn& c, int64_t access_token_id) {
  (void)c.Exec(
      "UPDATE oauth_refresh SET revoked_at = ? WHERE access_token_id = ? AND revoked_at IS NULL",
      {Text(nowText()), Int(access_token_id)});
}

}  // namespace quorvane::store
