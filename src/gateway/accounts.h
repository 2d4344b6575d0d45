// The caller's account and the owners' administration of people: bearer
// authentication, the caller's token, invitations, users, tokens and the
// audit trail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "gateway/common.h"

namespace quorvane::gateway {

class Accounts : public Common {
 public:
  explicit Accounts(Common common) : Common(std::move(common)) {}
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  // Turns a bearer secret into a Principal. Any failure is 401 unauthorized
  // "invalid or expired token" without saying which condition failed. Marks
  // the token used (at most once a minute); writes no audit row.
  Result<Principal> Authenticate(const Context& ctx, std::string_view secret, std::string ip);

  // 403 forbidden "this token is read-only" unless the token may publish: the
  // gate of every operation whose scope is publish, before its own checks.
  Status RequirePublish(const Principal& p) const { return requireWrite(p); }

  // The caller and the token that authenticated the request.
  Result<api::MeResponse> Me(const Context& ctx, const Principal& p);
  // Revokes the calling token (and refresh tokens issued with it).
  Result<api::Done> Logout(const Context& ctx, const Principal& p);
  // Invites a GitHub login ("@" and blanks dropped); role "" means staff.
  Result<api::Invite> Invite(const Context& ctx, const Principal& p, std::string_view login,
                             std::string_view role);
  Result<std::vector<api::Invite>> ListInvites(const Context& ctx, const Principal& p);
  // Succeeds also when the login has no invite.
  Result<api::Done> RevokeInvite(const Context& ctx, const Principal& p, std::string_view login);
  Result<std::vector<api::User>> ListUsers(const Context& ctx, const Principal& p);
  // Owners see every token; others their own. Revoked and expired included.
  Result<std::vector<api::Token>> ListTokens(const Context& ctx, const Principal& p);
  // Staff asking for someone else's token get the same 404 as for a missing one.
  Result<api::Done> RevokeToken(const Context& ctx, const Principal& p, int64_t id);
  // The newest n entries (n outside 1..1000 means 100); staff see their own.
  Result<std::vector<api::AuditEntry>> Audit(const Context& ctx, const Principal& p, int64_t n);
};

}  // namespace quorvane::gateway
