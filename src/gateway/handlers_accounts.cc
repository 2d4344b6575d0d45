// REST handlers of the caller's account and the owners' administration.
#include "api/error.h"
#include "api/records.h"
#include "base/json_writer.h"
#include "gateway/core.h"
#include "gateway/handler_util.h"
#include "gateway/server.h"

namespace quorvane::gateway {
// The `lines` query value: missing or unparsable gives 0; Core applies the range.
int64_t LinesParam(const http::Request& r) {
  int64_t n = 0;
  // parseInt64 writes `n` on success alone, and it takes the whole value or nothing: "50" gives
  // 50, "50x" and " 50" give 0. A negative number is a valid parse, so "-5" goes on to Core as -5.
  if (!parseInt64(r.Query("lines"), &n)) return 0;
  return n;
}

// Takes no principal from the request, as the caller is still on the way to getting a token. Core
// gets the client's address along with the name the client gave.
void Server::deviceStart(http::ResponseWriter& w, http::Request& r) {
  api::DeviceStartRequest req;
  if (!decodeRecord(*this, w, r, &req)) return;
  auto res = core_->DeviceStart(r.context(), ClientIP(r), req.client_name);
  writeResult(*this, w, r, res, 200);
}

void Server::devicePoll(http::ResponseWriter& w, http::Request& r) {
  api::DevicePollRequest req;
  if (!decodeRecord(*this, w, r, &req)) return;
  auto res = core_->DevicePoll(r.context(), req.device_code);
  // writeResult takes one fixed status, but here the status depends on the record, so the error
  // has to be dealt with before `res` is read.
  if (!res.ok()) return WriteErr(w, r, res.error());
  // A login still waiting answers 202 with its record, and any other status answers 200, so a
  // client can tell them apart without reading the body.
  WriteJsonText(w, res->status == "pending" ? 202 : 200, api::ToJson(*res));
}

void Server::me(http::ResponseWriter& w, http::Request& r) {
  // The principal is dereferenced here and in the handlers below, so it must be attached to the
  // request before they run.
  auto res = core_->Me(r.context(), *PrincipalFrom(r));
  writeResult(*this, w, r, res, 200);
}

void Server::logout(http::ResponseWriter& w, http::Request& r) {
  Status s = core_->Logout(r.context(), *PrincipalFrom(r));
  if (!s.ok()) return WriteErr(w, r, s.error());
  writeStatus(w, "revoked");
}

void Server::listInvites(http::ResponseWriter& w, http::Request& r) {
  auto res = core_->ListInvites(r.context(), *PrincipalFrom(r));
  if (!res.ok()) return WriteErr(w, r, res.error());
  writeList(w, "invites", *res);
}

void Server::createInvite(http::ResponseWriter& w, http::Request& r) {
  api::InviteRequest req;
  if (!decodeRecord(*this, w, r, &req)) return;
  auto res = core_->Invite(r.context(), *PrincipalFrom(r), req.login, req.role);
  writeResult(*this, w, r, res, 201);
}

void Server::revokeInvite(http::ResponseWriter& w, http::Request& r) {
  Status s = core_->RevokeInvite(r.context(), *PrincipalFrom(r), r.PathValue("login"));
  if (!s.ok()) return WriteErr(w, r, s.error());
  writeStatus(w, "revoked");
}

void Server::listUsers(http::ResponseWriter& w, http::Request& r) {
  auto res = core_->ListUsers(r.context(), *PrincipalFrom(r));
  if (!res.ok()) return WriteErr(w, r, res.error());
  writeList(w, "users", *res);
}

void Server::listTokens(http::ResponseWriter& w, http::Request& r) {
  auto res = core_->ListTokens(r.context(), *PrincipalFrom(r));
  if (!res.ok()) return WriteErr(w, r, res.error());
  writeList(w, "tokens", *res);
}

void Server::revokeToken(http::ResponseWriter& w, http::Request& r) {
  int64_t id = 0;
  // The id is checked before Core is called: "12" reaches RevokeToken as 12, while "12a" or an
  // empty value ends here as an invalid request.
  if (!parseInt64(r.PathValue("id"), &id)) {
    return WriteErr(w, r, api::NewError(api::kInvalidRequest, "token id must be a number"));
  }
  Status s = core_->RevokeToken(r.context(), *PrincipalFrom(r), id);
  if (!s.ok()) return WriteErr(w, r, s.error());
  writeStatus(w, "revoked");
}

void Server::audit(http::ResponseWriter& w, http::Request& r) {
  // Unlike a bad token id, a bad `lines` value is no error: it reaches Core as 0.
  auto res = core_->Audit(r.context(), *PrincipalFrom(r), LinesParam(r));
  if (!res.ok()) return WriteErr(w, r, res.error());
  writeList(w, "entries", *res);
}

}  // namespace quorvane::gateway
