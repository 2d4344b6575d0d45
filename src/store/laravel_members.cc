// Laravel app members: who may run artisan on which app.
#include "store/query.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace quorvane::store {

using internal::AsStatus;
using internal::ChangedOne;
using internal::Int;
using internal::ReadTexts;
using internal::RowExists;
using internal::Text;

// Granting an app twice is a success that changes nothing: the first granted_by and created_at
// stay.
Status Store::GrantApp(const Context& ctx, std::string_view app, int64_t user_id,
                       int64_t granted_by) {
  std::string at = nowText();
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return AsStatus(lease->conn().Exec(
      "INSERT INTO app_members (app, user_id, granted_by, created_at) VALUES (?, ?, ?, ?) "
      "ON CONFLICT (app, user_id) DO NOTHING",
      {Text(app), Int(user_id), Int(granted_by), Text(at)}));
}

// Unlike a repeated grant, revoking a membership that does not exist is reported, since ChangedOne
// turns zero deleted rows into not found.
Status Store::RevokeApp(const Context& ctx, std::string_view app, int64_t user_id) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return ChangedOne(lease->conn().Exec("DELETE FROM app_members WHERE app = ? AND user_id = ?",
                                       {Text(app), Int(user_id)}));
}

// Says only whether the membership row exists; whether the user is disabled is not looked at here.
Result<bool> Store::AppMember(const Context& ctx, std::string_view app, int64_t user_id) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return RowExists(lease->conn(), "SELECT 1 FROM app_members WHERE app = ? AND user_id = ?",
                   {Text(app), Int(user_id)});
}

Result<std::vector<std::string>> Store::AppMembers(const Context& ctx, std::string_view app) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  // The inner JOIN leaves out members without a user row, while disabled users are still listed.
  // NOCASE sorts "alice" before "Bob", which plain byte order would not.
  return ReadTexts(lease->conn(),
                   "SELECT u.login FROM app_members m JOIN users u ON u.id = m.user_id "
                   "WHERE m.app = ? ORDER BY u.login COLLATE NOCASE",
                   {Text(app)});
}

}  // namespace quorvane::store
