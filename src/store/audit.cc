// The audit log.
#include <tuple>

#include "store/query.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace quorvane::store {

using internal::Column;
using internal::Int;
using internal::IntOrNull;
using internal::ReadAll;
using internal::Select;
using internal::Text;

namespace {

// `user` is the login of the acting user, "" when there was none.
constexpr auto kAuditColumns = std::tuple{
    Column("a.id", &api::AuditEntry::id),
    Column("a.at", &api::AuditEntry::at),
    Column("COALESCE(u.login, '')", &api::AuditEntry::user),
    Column("a.action", &api::AuditEntry::action),
    Column("a.target", &api::AuditEntry::target),
    Column("a.result", &api::AuditEntry::result),
    Column("a.detail", &api::AuditEntry::detail),
    Column("a.ip", &api::AuditEntry::ip),
};
const std::string kSelectAudit =
    Select(kAuditColumns, "audit a LEFT JOIN users u ON u.id = a.user_id");

}  // namespace

void Store::Audit(const Context& /*ctx*/, const AuditEntry& e) {
  std::string at = nowText();
  std::string detail = NormalizeAuditText(e.detail);
  // The row records something that already happened; a caller whose client
  // went away in the meantime must not lose it, so the caller's cancellation
  // does not reach this insert. It is one short statement.
  auto lease = db_->Lock(Context::Background());
  if (!lease.ok()) return;
  (void)(*lease)->conn().Exec(
      "INSERT INTO audit (at, user_id, token_id, action, target, result, detail, ip) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {Text(at), IntOrNull(e.user_id), IntOrNull(e.token_id), Text(e.action), Text(e.target),
       Text(e.result), Text(detail), Text(e.ip)});
}

Result<std::vector<api::AuditEntry>> Store::ListAudit(const Context& ctx, int64_t user_id,
                                                      int64_t limit) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return ReadAll<api::AuditEntry>(
      lease->conn(), kSelectAudit + "WHERE (?1 = 0 OR a.user_id = ?1) ORDER BY a.id DESC LIMIT ?2",
      {Int(user_id), Int(limit)}, kAuditColumns);
}

}  // namespace quorvane::store
