#include "gateway/core.h"

#include <algorithm>

#include "api/error.h"
#include "store/store.h"

namespace quorvane::gateway {

bool Principal::HasScope(std::string_view name) const {
  const auto& s = token.scopes;
  return std::find(s.begin(), s.end(), name) != s.end();
}

bool Principal::IsOwner() const { return user.id != 0 && user.role == kRoleOwner; }

Core::Core(store::Store* store, static_sites::Lane* lane, github::Client* gh, Config cfg,
           Logger* log, laravel::Lane* laravel, wordpress::Lane* wp)
    : store_(store),
      lane_(lane),
      laravel_(laravel),
      gh_(gh),
      cfg_(std::move(cfg)),
      log_(log),
      wp_(wp) {}

Error Core::errf(std::string_view code, std::string_view fmt,
                 std::initializer_list<FormatArg> args) const {
  return errf(code, static_cast<api::Http>(api::StatusFor(code)), fmt, args);
}

Error Core::errf(std::string_view code, api::Http status, std::string_view fmt,
                 std::initializer_list<FormatArg> args) const {
  Error e = Error::Coded(std::string(code), static_cast<int>(status), Format(fmt, args));
  if (!cfg_.docs_url.empty()) e.set_docs_url(cfg_.docs_url + "/errors.html#" + std::string(code));
  return e;
}

Status Core::requireOwner(const Principal& p) const {
  if (p.IsOwner()) return {};
  return errf(api::kForbidden, "owner role required");
}

Status Core::requireOwnerWrite(const Principal& p) const {
  TRY(requireOwner(p));
  return requireWrite(p);
}

Status Core::requireWrite(const Principal& p) const {
  if (p.HasScope(kScopePublish)) return {};
  return errf(api::kForbidden, "this token is read-only");
}

void Core::audit(const Principal* p, std::string_view action, std::string_view target,
                 std::string_view result, std::string_view detail) const {
  if (p == nullptr) return auditRow(0, 0, "", action, target, result, detail);
  auditRow(p->user.id, p->token.id, p->ip, action, target, result, detail);
}

void Core::auditRow(int64_t user_id, int64_t token_id, std::string_view ip, std::string_view action,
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

Result<Principal> Core::Authenticate(const Context& ctx, std::string_view secret, std::string ip) {
  auto owner = store_->LookupToken(ctx, secret);
  if (!owner.ok()) {
    // Which condition failed is not told.
    return api::NewError(api::kUnauthorized, "invalid or expired token");
  }
  store_->TouchToken(ctx, owner->token.id);
  Principal p;
  p.user = std::move(owner->user);
  p.token = std::move(owner->token);
  p.ip = std::move(ip);
  return p;
}

Result<api::MeResponse> Core::Me(const Context& ctx, const Principal& p) {
  api::MeResponse r;
  r.user = p.user;
  r.token = p.token;
  return r;
}

}  // namespace quorvane::gateway
