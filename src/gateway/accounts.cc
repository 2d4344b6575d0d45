// Account administration: logout, invites, users, tokens and the audit log.
#include <algorithm>

#include "api/error.h"
#include "gateway/accounts.h"
#include "store/store.h"

namespace quorvane::gateway {

// Turns a bearer secret into the Principal that the other operations take, then serves account
// administration on top of the store. Operations that change people or other tokens check the
// caller's rights first, then call the store and write an audit row through the shared helper.
// Staff and owners share the listings of tokens and audit entries, where the user id passed to the
// store decides how much is seen. Store failures are passed on, except that a token already gone
// counts as revoked.
Result<Principal> Accounts::Authenticate(const Context& ctx, std::string_view secret, std::string ip) {
  auto owner = store_->LookupToken(ctx, secret);
  if (!owner.ok()) {
    // Which condition failed is not told.
    return api::NewError(api::kUnauthorized, "invalid or expired token");
  }
  // Reads the id before the token is moved into the Principal below.
  store_->TouchToken(ctx, owner->token.id);
  Principal p;
  p.user = std::move(owner->user);
  p.token = std::move(owner->token);
  p.ip = std::move(ip);
  return p;
}

Result<api::MeResponse> Accounts::Me(const Context& ctx, const Principal& p) {
  api::MeResponse r;
  r.user = p.user;
  r.token = p.token;
  return r;
}


// Asks for no write scope, so a read-only token can end its own session.
Result<api::Done> Accounts::Logout(const Context& ctx, const Principal& p) {
  Status revoked = store_->RevokeToken(ctx, p.token.id);
  audit(&p, "logout", "", "ok", "");
  // A concurrent revocation of the same token leaves it revoked all the same.
  if (!revoked.ok() && !store::IsNotFound(revoked.error())) return std::move(revoked).error();
  return api::Done{"revoked"};
}

Result<api::Invite> Accounts::Invite(const Context& ctx, const Principal& p, std::string_view login,
                                 std::string_view role) {
  TRY(requireOwnerWrite(p));
  if (!login.empty() && login.front() == '@') login.remove_prefix(1);
  std::string clean(TrimSpace(login));
  // Checked after trimming, so a blank login counts as empty. GitHub logins have at most 39
  // characters; inner blanks, slashes and a further "@" are refused too.
  if (clean.empty() || clean.size() > 39 || clean.find_first_of(" /\\@") != std::string::npos) {
    return errf(api::kInvalidRequest, "%q is not a GitHub login", {clean});
  }
  std::string r = role.empty() ? std::string(kRoleStaff) : std::string(role);
  if (r != kRoleStaff && r != kRoleOwner) {
    return errf(api::kInvalidRequest, "role must be %q or %q", {kRoleStaff, kRoleOwner});
  }
  TRY_ASSIGN(inv, store_->UpsertInvite(ctx, clean, r, p.user.login));
  audit(&p, "invite.create", clean, "ok", r);
  return inv;
}

Result<std::vector<api::Invite>> Accounts::ListInvites(const Context& ctx, const Principal& p) {
  TRY(requireOwner(p));
  return store_->ListInvites(ctx);
}

Result<api::Done> Accounts::RevokeInvite(const Context& ctx, const Principal& p,
                                          std::string_view login) {
  TRY(requireOwnerWrite(p));
  audit(&p, "invite.revoke", login, "ok", "");
  TRY(store_->DeleteInvite(ctx, login));
  return api::Done{"revoked"};
}

Result<std::vector<api::User>> Accounts::ListUsers(const Context& ctx, const Principal& p) {
  TRY(requireOwner(p));
  TRY_ASSIGN(users, store_->ListUsers(ctx));
  std::vector<api::User> out(users.begin(), users.end());
  return out;
}

Result<std::vector<api::Token>> Accounts::ListTokens(const Context& ctx, const Principal& p) {
  // User id 0 lifts the user filter, so no separate role check is needed here.
  TRY_ASSIGN(tokens, store_->ListTokens(ctx, p.IsOwner() ? 0 : p.user.id));
  std::vector<api::Token> out(tokens.begin(), tokens.end());
  return out;
}

Result<api::Done> Accounts::RevokeToken(const Context& ctx, const Principal& p, int64_t id) {
  TRY(requireWrite(p));
  auto tok = store_->GetToken(ctx, id);
  if (!tok.ok()) {
    if (store::IsNotFound(tok.error())) return errf(api::kNotFound, "no token %d", {id});
    return std::move(tok).error();
  }
  // Someone else's token is indistinguishable from a missing one.
  if (!p.IsOwner() && tok->user_id != p.user.id) {
    return errf(api::kNotFound, "no token %d", {id});
  }
  const api::Done revoked{"revoked"};
  // Repeating a revocation succeeds without a second audit row. This comes after the ownership
  // test, so staff cannot learn that someone else's token exists and is revoked.
  if (tok->revoked_at) return revoked;
  Status s = store_->RevokeToken(ctx, id);
  // A lost race is success.
  if (!s.ok() && !store::IsNotFound(s.error())) return std::move(s).error();
  // The detail names the token's user, who may differ from the caller when an owner revokes.
  audit(&p, "token.revoke", std::to_string(id), "ok", tok->user);
  return revoked;
}

Result<std::vector<api::AuditEntry>> Accounts::Audit(const Context& ctx, const Principal& p,
                                                 int64_t n) {
  // An n out of range is replaced, not clamped: 5000 gives 100 entries, not 1000.
  if (n < 1 || n > 1000) n = 100;
  return store_->ListAudit(ctx, p.IsOwner() ? 0 : p.user.id, n);
}

}  // namespace quorvane::gateway
