// The refresh-token operations that keep a family of tokens consistent under
// concurrent refreshes and replays: conditional rotation, the hand-over to a
// racing refresh, family revocation, and the clean-up of unused clients.
#include "store/query.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace quorvane::store {

using internal::Conn;
using internal::Int;
using internal::Text;

// The three conditions and the write are one statement, so a token gets at most one successor this
// way. If a is rotated to b and then to c, the first call answers true, the second false, and a
// still points to b. A revoked or unknown token also answers false.
Result<bool> Store::RotateOAuthRefreshOnce(const Context& ctx, std::string_view hash,
                                           std::string_view replacement_hash) {
  std::string at = nowText();
  TRY_ASSIGN(lease, db_->Lock(ctx));
  TRY_ASSIGN(changed, lease->conn().Exec("UPDATE oauth_refresh SET replaced_by = ?, revoked_at = ? "
                                         "WHERE token_hash = ? AND revoked_at IS NULL "
                                         "AND COALESCE(replaced_by, '') = ''",
                                         {Text(replacement_hash), Text(at), Text(hash)}));
  return changed > 0;
}

// Moves the chain from old -> successor to old -> replacement, and ends the successor together
// with its access token. True means the hand-over took place.
Result<bool> Store::SupersedeOAuthRefresh(const Context& ctx, std::string_view hash,
                                          std::string_view successor,
                                          std::string_view replacement) {
  std::string at = nowText();
  bool done = false;
  TRY(db_->WithTx(ctx, [&](Conn& c) -> Status {
    TRY_ASSIGN(revoked, c.Exec("UPDATE oauth_refresh SET revoked_at = ? "
                               "WHERE token_hash = ? AND revoked_at IS NULL "
                               "AND COALESCE(replaced_by, '') = ''",
                               {Text(at), Text(successor)}));
    // No row changed means the successor is unknown, revoked or already rotated. Leaving here
    // keeps done false, and nothing has been written.
    if (revoked == 0) return {};
    TRY(
        c.Exec("UPDATE tokens SET revoked_at = ? WHERE revoked_at IS NULL AND id = "
               "(SELECT access_token_id FROM oauth_refresh WHERE token_hash = ?)",
               {Text(at), Text(successor)}));
    // Matching on the successor as well leaves the old token's link alone if it names some other
    // token by now.
    TRY(
        c.Exec("UPDATE oauth_refresh SET replaced_by = ? "
               "WHERE token_hash = ? AND replaced_by = ?",
               {Text(replacement), Text(hash), Text(successor)}));
    done = true;
    return {};
  }));
  return done;
}

Result<bool> Store::SettleOAuthCode(const Context& ctx, std::string_view code_hash,
                                    int64_t token_id) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  // NULL is the unsettled state, so even a token_id of 0 settles the code and shuts out every
  // later call. An unknown hash answers false as well.
  TRY_ASSIGN(changed,
             lease->conn().Exec(
                 "UPDATE oauth_codes SET token_id = ? WHERE code_hash = ? AND token_id IS NULL",
                 {Int(token_id), Text(code_hash)}));
  return changed > 0;
}

Status Store::RevokeOAuthFamily(const Context& ctx, std::string_view family) {
  // Tokens stored with an empty family are not related to each other; without this return, one
  // call would revoke them all.
  if (family.empty()) return {};
  std::string at = nowText();
  return db_->WithTx(ctx, [&](Conn& c) -> Status {
    // The access tokens are found through all refresh rows of the family, revoked ones included.
    // Tokens revoked earlier keep their time.
    TRY(
        c.Exec("UPDATE tokens SET revoked_at = ?1 WHERE revoked_at IS NULL AND id IN "
               "(SELECT access_token_id FROM oauth_refresh WHERE family = ?2)",
               {Text(at), Text(family)}));
    TRY(c.Exec("UPDATE oauth_refresh SET revoked_at = ?1 WHERE family = ?2 AND revoked_at IS NULL",
               {Text(at), Text(family)}));
    return {};
  });
}

void Store::PruneUnusedOAuthClients(const Context& ctx, Lifetime age) {
  std::string cutoff = FormatTime(AddDuration(now(), -age));
  (void)db_->WithTx(ctx, [&](Conn& c) -> Status {
    // Age counts from creation, and one recorded use exempts a client for good. With an age of 24
    // hours, an unused client survives at 23 hours and is gone at 25.
    TRY(c.Exec("DELETE FROM oauth_clients WHERE last_used_at IS NULL AND created_at < ?",
               {Text(cutoff)}));
    TRY(
        c.Exec("DELETE FROM oauth_codes WHERE client_id NOT IN "
               "(SELECT client_id FROM oauth_clients)"));
    return {};
  });
}

Result<bool> Store::EvictUnusedOAuthClient(const Context& ctx) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  // Removes the oldest client that was never used, with the rowid settling equal creation times.
  // False means that there was none to remove.
  TRY_ASSIGN(changed,
             lease->conn().Exec("DELETE FROM oauth_clients WHERE client_id = "
                                "(SELECT client_id FROM oauth_clients WHERE last_used_at IS NULL "
                                "ORDER BY created_at, rowid LIMIT 1)"));
  return changed > 0;
}

}  // namespace quorvane::store
