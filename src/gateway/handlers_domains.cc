// REST handlers of custom domains and approval requests.
#include "api/error.h"
#include "api/records.h"
#include "gateway/core.h"
#include "gateway/handler_util.h"
#include "gateway/server.h"

namespace quorvane::gateway {
namespace {

// A filing answers 201 when it filed something and 200 when it found the
// same request still waiting.
void writeReceipt(http::ResponseWriter& w, const api::ApprovalReceipt& r) {
  // Both cases send the same receipt, so a client that repeats a filing can read it the same way:
  // `existing` true gives 200, false gives 201.
  Server::WriteJsonText(w, r.existing ? 200 : 201, api::ToJson(r));
}

}  // namespace

void Server::listDomains(http::ResponseWriter& w, http::Request& r) {
  // host(r) passes the path's host through Core's ResolveHost first, so ListDomains gets the
  // resolved name and not the raw path text.
  auto res = core_->ListDomains(r.context(), *PrincipalFrom(r), host(r));
  if (!res.ok()) return WriteErr(w, r, res.error());
  writeList(w, "domains", *res);
}

void Server::requestDomain(http::ResponseWriter& w, http::Request& r) {
  api::DomainRequest req;
  if (!decodeRecord(*this, w, r, &req)) return;
  auto res =
      core_->RequestDomain(r.context(), *PrincipalFrom(r), host(r), req.domain, req.rationale);
  // The receipt's own `existing` flag picks the success status, so this cannot go through
  // writeResult, which wants the status up front.
  if (!res.ok()) return WriteErr(w, r, res.error());
  writeReceipt(w, *res);
}

void Server::removeDomain(http::ResponseWriter& w, http::Request& r) {
  Status s = core_->RemoveDomain(r.context(), *PrincipalFrom(r), host(r), r.PathValue("domain"));
  if (!s.ok()) return WriteErr(w, r, s.error());
  writeStatus(w, "removed");
}

void Server::listApprovals(http::ResponseWriter& w, http::Request& r) {
  auto res = core_->ListApprovals(r.context(), *PrincipalFrom(r));
  if (!res.ok()) return WriteErr(w, r, res.error());
  writeList(w, "approvals", *res);
}

void Server::requestApproval(http::ResponseWriter& w, http::Request& r) {
  api::ApprovalRequest req;
  if (!decodeRecord(*this, w, r, &req)) return;
  // The action and its payload go to Core as decoded; this handler does not look into either.
  auto res = core_->RequestApproval(r.context(), *PrincipalFrom(r), req.action, req.payload,
                                    req.rationale);
  if (!res.ok()) return WriteErr(w, r, res.error());
  writeReceipt(w, *res);
}

// Shared by approveApproval and denyApproval, which differ in the `approve` flag alone, so both
// check the id and answer in the same way.
void Server::decideApproval(http::ResponseWriter& w, http::Request& r, bool approve) {
  int64_t id = 0;
  // "7" reaches Decide as 7; "7a" is answered here and no decision is made.
  if (!parseInt64(r.PathValue("id"), &id)) {
    return WriteErr(w, r, api::NewError(api::kInvalidRequest, "approval id must be a number"));
  }
  auto res = core_->Decide(r.context(), *PrincipalFrom(r), id, approve);
  writeResult(*this, w, r, res, 200);
}

void Server::approveApproval(http::ResponseWriter& w, http::Request& r) {
  decideApproval(w, r, true);
}

void Server::denyApproval(http::ResponseWriter& w, http::Request& r) {
  decideApproval(w, r, false);
}

}  // namespace quorvane::gateway
