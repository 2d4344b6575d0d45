// Approvals: requests that only an owner may allow.
#include <tuple>

#include "store/query.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace quorvane::store {

using internal::ChangedOne;
using internal::Column;
using internal::Conn;
using internal::Int;
using internal::ReadAll;
using internal::ReadOne;
using internal::Select;
using internal::Text;

namespace {

// `requested_by` and `decided_by` are logins ("" while undecided).
constexpr auto kApprovalColumns = std::tuple{
    Column("a.id", &Approval::id),
    Column("a.action", &Approval::action),
    Column("a.target", &Approval::target),
    Column("a.payload", &Approval::payload),
    Column("a.rationale", &Approval::rationale),
    Column("a.status", &Approval::status),
    Column("a.requested_by", &Approval::requested_by_id),
    Column("COALESCE(r.login, '')", &Approval::requested_by),
    Column("a.decided_by", &Approval::decided_by_id),
    Column("COALESCE(d.login, '')", &Approval::decided_by),
    Column("a.decided_at", &Approval::decided_at),
    Column("a.result", &Approval::result),
    Column("a.created_at", &Approval::created_at),
    Column("a.expires_at", &Approval::expires_at),
};
// The left joins keep an approval whose requester or decider matches no user row; an inner join
// would drop the undecided ones. Select ends the text with a blank, so each query below appends
// its WHERE directly.
const std::string kSelectApprovals =
    Select(kApprovalColumns,
           "approvals a LEFT JOIN users r ON r.id = a.requested_by "
           "LEFT JOIN users d ON d.id = a.decided_by");

}  // namespace

// Works on a connection the caller has already leased, so CreateApproval can use it while still
// holding its own lease. Locking again here would wait for that same lease.
Result<Approval> Store::approvalByID(Conn& c, int64_t id) {
  return ReadOne<Approval>(c, kSelectApprovals + "WHERE a.id = ?", {Int(id)}, kApprovalColumns);
}

Result<Approval> Store::CreateApproval(const Context& ctx, int64_t requester_id,
                                       std::string_view action, std::string_view target,
                                       std::string_view payload, std::string_view rationale,
                                       Lifetime lifetime) {
  // One clock reading feeds both texts, so the expiry is the creation time plus exactly the
  // lifetime.
  Time t = now();
  std::string created = FormatTime(t);
  std::string expires = FormatTime(AddDuration(t, lifetime));
  // Only an empty payload is replaced; other text is stored as received, because
  // FindPendingApproval compares it exactly. A lookup for a request filed with "" therefore has to
  // pass "{}".
  if (payload.empty()) payload = "{}";
  TRY_ASSIGN(lease, db_->Lock(ctx));
  Conn& c = lease->conn();
  TRY(
      c.Exec("INSERT INTO approvals (requested_by, action, target, payload, rationale, status, "
             "created_at, expires_at) VALUES (?, ?, ?, ?, ?, 'pending', ?, ?)",
             {Int(requester_id), Text(action), Text(target), Text(payload), Text(rationale),
              Text(created), Text(expires)}));
  // Reads the row back under the same lease, so no other user of this connection can insert in
  // between and change the last insert id.
  return approvalByID(c, c.LastInsertId());
}

Result<Approval> Store::GetApproval(const Context& ctx, int64_t id) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return approvalByID(lease->conn(), id);
}

// Goes by the stored status and does not look at expires_at, so an overdue request is still found
// until ExpireApprovals has marked it.
Result<Approval> Store::FindPendingApproval(const Context& ctx, std::string_view action,
                                            std::string_view target, std::string_view payload) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return ReadOne<Approval>(lease->conn(),
                           kSelectApprovals +
                               "WHERE a.status = 'pending' AND a.action = ? AND a.target = ? "
                               "AND a.payload = ? ORDER BY a.id LIMIT 1",
                           {Text(action), Text(target), Text(payload)}, kApprovalColumns);
}

Result<std::vector<Approval>> Store::ListApprovals(const Context& ctx, int64_t requester_id,
                                                   int64_t limit) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  // A requester id of 0 lists everyone's requests. The second sort key turns around for decided
  // rows: with ids 1 and 3 pending and 2 and 4 denied, the keys are (0,1), (0,3), (1,-4), (1,-2),
  // giving 1, 3, 4, 2.
  return ReadAll<Approval>(lease->conn(),
                           kSelectApprovals +
                               "WHERE (?1 = 0 OR a.requested_by = ?1) "
                               "ORDER BY CASE WHEN a.status = 'pending' THEN 0 ELSE 1 END, "
                               "CASE WHEN a.status = 'pending' THEN a.id ELSE -a.id END LIMIT ?2",
                           {Int(requester_id), Int(limit)}, kApprovalColumns);
}

// Best effort: if the lock or the update fails, nothing is reported and the rows stay pending for
// a later call. The comparison is strict, so a request expiring exactly now is left alone.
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
  // The status test and the change are one statement, so of two callers expecting the same status
  // only the first changes the row. A decider of 0 keeps the recorded decider and time, but the
  // result is overwritten in either case.
  Status st = ChangedOne(lease->conn().Exec(
      "UPDATE approvals SET status = ?1, result = ?2, "
      "decided_by = CASE WHEN ?3 <> 0 THEN ?3 ELSE decided_by END, "
      "decided_at = CASE WHEN ?3 <> 0 THEN ?4 ELSE decided_at END "
      "WHERE id = ?5 AND status = ?6",
      {Text(next), Text(result), Int(decider_id), Text(at), Int(id), Text(expected)}));
  // An unknown id and a status other than the expected one both change no row, so callers see the
  // same conflict for either.
  if (!st.ok() && IsNotFound(st.error())) return Error::Sentinel(ErrConflict);
  return st;
}

}  // namespace quorvane::store
