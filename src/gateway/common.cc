/*
 * Builds the coded errors, the rights checks and the audit rows that the gateway's domain classes
 * inherit. A check returns an empty Status to let the caller pass and otherwise a forbidden error
 * from errf, so its result must be tested before anything changes. Both ways of auditing end in
 * auditRow, which fills the entry and hands it to the store.
 */
#include "gateway/common.h"

#include <algorithm>

#include "api/error.h"
#include "store/store.h"

namespace quorvane::gateway {

bool Principal::HasScope(std::string_view name) const {
  const auto& s = token.scopes;
  return std::find(s.begin(), s.end(), name) != s.end();
}

// A user with id 0 is never an owner, whatever its role says.
bool Principal::IsOwner() const { return user.id != 0 && user.role == kRoleOwner; }

Error Common::errf(std::string_view code, std::string_view fmt,
                 std::initializer_list<FormatArg> args) const {
  // The cast to api::Http selects the overload below, which does the work.
  return errf(code, static_cast<api::Http>(api::StatusFor(code)), fmt, args);
}

Error Common::errf(std::string_view code, api::Http status, std::string_view fmt,
                 std::initializer_list<FormatArg> args) const {
  Error e = Error::Coded(std::string(code), static_cast<int>(status), Format(fmt, args));
  // The code becomes the anchor: "forbidden" gives docs_url followed by "/errors.html#forbidden".
  if (!cfg_.docs_url.empty()) e.set_docs_url(cfg_.docs_url + "/errors.html#" + std::string(code));
  return e;
}

Status Common::requireOwner(const Principal& p) const {
  if (p.IsOwner()) return {};
  return errf(api::kForbidden, "owner role required");
}

Status Common::requireOwnerWrite(const Principal& p) const {
  // Runs first, so a non-owner with a read-only token is told about the role, not the token.
  TRY(requireOwner(p));
  return requireWrite(p);
}

Status Common::requireWrite(const Principal& p) const {
  // Only the token's scope counts: an owner's token without it is refused too.
  if (p.HasScope(kScopePublish)) return {};
  return errf(api::kForbidden, "this token is read-only");
}

void Common::audit(const Principal* p, std::string_view action, std::string_view target,
                 std::string_view result, std::string_view detail) const {
  if (p == nullptr) return auditRow(0, 0, "", action, target, result, detail);
  auditRow(p->user.id, p->token.id, p->ip, action, target, result, detail);
}

void Common::auditRow(int64_t user_id, int64_t token_id, std::string_view ip, std::string_view action,
                    std::string_view target, std::string_view result,
                    std::string_view detail) const {
  store::AuditEntry e;
  e.user_id = user_id;
  e.token_id = token_id;
  e.action = action;
  e.target = target;
  e.result = result;
  e.detail = detail;  // the store applies the one normalisation of details
  e.ip = ip;
  // Written even when the caller's request was cancelled: it records what
  // happened.
  store_->Audit(Context::Background(), e);
}

}  // namespace quorvane::gateway
