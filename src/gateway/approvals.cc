// Approval requests: changes that only an owner may allow are filed by their
// requester, decided by an owner, and run on approval. The mechanism is
// generic over the action table; each action validates its payload when the
// request is filed and executes it when an owner approves.
#include "api/error.h"
#include "base/format.h"
#include "gateway/approvals.h"
#include "store/audit_text.h"
#include "store/store.h"

namespace quorvane::gateway {
namespace {

constexpr auto kApprovalLifetime = std::chrono::hours(24 * 7);
constexpr size_t kMaxRationaleBytes = 500;
constexpr int64_t kListLimit = 100;

// "#7 domain.add", the label of a request in audit details.
std::string label(const store::Approval& a) { return Format("#%d %s", {a.id, a.action}); }

}  // namespace

void Approvals::Register(std::string name, ApprovalAction action) {
  actions_.emplace(std::move(name), std::move(action));
}

const ApprovalAction* Approvals::action(std::string_view name) const {
  auto it = actions_.find(name);
  return it == actions_.end() ? nullptr : &it->second;
}

Result<api::ApprovalReceipt> Approvals::RequestApproval(const Context& ctx, const Principal& p,
                                                   std::string_view action,
                                                   std::string_view payload,
                                                   std::string_view rationale) {
  TRY(requireWrite(p));
  const ApprovalAction* act = this->action(action);
  if (act == nullptr) {
    return errf(api::kInvalidRequest, "unknown approval action %q", {action});
  }
  std::string why = store::CollapseSpace(rationale);
  if (why.size() > kMaxRationaleBytes) {
    return errf(api::kInvalidRequest, "the rationale is over 500 characters");
  }
  // An invalid payload files nothing.
  TRY_ASSIGN(draft, act->validate(ctx, p, payload));

  // The same request still waiting is answered as it stands; the new
  // rationale is dropped and nothing is written. A failed lookup files anew.
  auto pending = store_->FindPendingApproval(ctx, action, draft.target, draft.payload);
  if (pending.ok()) {
    api::ApprovalReceipt r = approvalReceipt(*pending, draft);
    r.existing = true;
    r.share_blurb =
        Format("Request #%d (%s %s) was already filed by %s and is still waiting for the owner.",
               {pending->id, pending->action, pending->target, pending->requested_by});
    return r;
  }

  TRY_ASSIGN(filed, store_->CreateApproval(ctx, p.user.id, action, draft.target, draft.payload, why,
                                           kApprovalLifetime));
  audit(&p, "approval.request", filed.target, "ok", label(filed));
  return approvalReceipt(filed, draft);
}

api::ApprovalReceipt Approvals::approvalReceipt(const store::Approval& a, const ApprovalDraft& d) const {
  api::ApprovalReceipt r;
  r.approval = a;
  r.share_blurb = Format("Request #%d (%s %s) is waiting for the owner's approval.",
                         {a.id, a.action, a.target});
  r.next_steps = d.next_steps;
  r.next_steps.push_back(
      Format("The owner decides at %s/approvals or with: quorvane approvals approve %d",
             {cfg_.public_url, a.id}));
  // The date part of the UTC time text.
  std::string expires = FormatTime(a.expires_at).substr(0, 10);
  r.next_steps.push_back(Format(
      "Undecided, the request expires on %s. Follow it with: quorvane approvals", {expires}));
  return r;
}

Result<std::vector<api::Approval>> Approvals::ListApprovals(const Context& ctx, const Principal& p) {
  // Overdue requests show as expired, not as waiting.
  store_->ExpireApprovals(ctx);
  TRY_ASSIGN(rows, store_->ListApprovals(ctx, p.IsOwner() ? 0 : p.user.id, kListLimit));
  return std::vector<api::Approval>(rows.begin(), rows.end());
}

Result<api::Approval> Approvals::Decide(const Context& ctx, const Principal& p, int64_t id,
                                   bool approve) {
  TRY(requireOwnerWrite(p));
  // Held until the execution has recorded its outcome, so the status read
  // below is final for every other decision of this request.
  SiteLocks::Guard deciding(&decisions_, Format("#%d", {id}));
  store_->ExpireApprovals(ctx);
  auto read = store_->GetApproval(ctx, id);
  if (!read.ok()) {
    if (store::IsNotFound(read.error())) {
      return errf(api::kNotFound, "no approval request #%d", {id});
    }
    return std::move(read).error();
  }
  const store::Approval& a = *read;
  const std::string detail = Format("#%d %s by %s", {a.id, a.action, a.requested_by});

  // The conditional transition separates owners deciding at once.
  auto move = [&](std::string_view from, std::string_view to, std::string_view result) -> Status {
    Status moved = store_->TransitionApproval(ctx, a.id, from, to, p.user.id, result);
    if (moved.ok() || !store::IsConflict(moved.error())) return moved;
    return errf(api::kInvalidRequest, api::Http::kConflict,
                "request #%d was decided by someone else just now", {a.id});
  };
  if (a.status == "pending") {
    TRY(move("pending", approve ? "approved" : "denied", ""));
    audit(&p, approve ? "approval.approve" : "approval.deny", a.target, "ok", detail);
  } else if (a.status == "approved") {
    // An earlier execution failed: approving again retries it, denying closes
    // it and keeps the failure text.
    if (!approve) {
      TRY(move("approved", "denied", a.result));
      audit(&p, "approval.deny", a.target, "ok", detail + " (after a failed execution)");
    }
  } else {
    return errf(api::kInvalidRequest, api::Http::kConflict, "request #%d is already %s",
                {a.id, a.status});
  }

  if (approve) TRY(executeApproval(p, a));
  TRY_ASSIGN(after, store_->GetApproval(ctx, a.id));
  return api::Approval(after);
}

Status Approvals::executeApproval(const Principal& p, const store::Approval& a) {
  // The outcome's transitions ignore their own errors: what the owner sees is
  // the execution's success or failure.
  // Approved is final: the execution and the writes that record its outcome
  // run to their end.
  const Context live = Context::Background();
  const ApprovalAction* act = this->action(a.action);
  if (act == nullptr) {
    (void)store_->TransitionApproval(live, a.id, "approved", "approved", 0,
                                     "no executor for this action");
    audit(&p, "approval.execute", a.target, "failed", label(a) + ": no executor");
    return errf(api::kInternal, "request #%d is approved but this gateway has no executor for %q",
                {a.id, a.action});
  }
  auto ran = act->execute(live, p, a);
  if (!ran.ok()) {
    std::string why = ran.error().Text();
    (void)store_->TransitionApproval(live, a.id, "approved", "approved", 0, why);
    audit(&p, "approval.execute", a.target, "failed", label(a) + ": " + why);
    Error e = errf(api::kPublishFailed, "request #%d is approved but executing it failed: %v",
                   {a.id, why});
    e.set_hint(Format(
        "fix the cause and run: quorvane approvals approve %d (retries), or deny it to close it",
        {a.id}));
    return e;
  }
  (void)store_->TransitionApproval(live, a.id, "approved", "executed", 0, *ran);
  audit(&p, "approval.execute", a.target, "ok", label(a) + ": " + *ran);
  return {};
}

}  // namespace quorvane::gateway
