// Approval requests: changes that only an owner may allow are filed by their
// requester, decided by an owner, and run on approval. The mechanism knows
// no action of its own: each action registers how it validates a payload when
// a request is filed and how it executes it when an owner approves.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "gateway/common.h"
#include "gateway/site_lock.h"
#include "store/records.h"

namespace quorvane::gateway {

// What an action's validation makes of a request before it is filed.
struct ApprovalDraft {
  std::string target;                   // shown to people
  std::string payload;                  // canonical JSON text, stored
  std::vector<std::string> next_steps;  // the receipt's first lines
};

// One approvable action: `validate` runs when the request is filed,
// `execute` (as the deciding owner) when it is approved; an execution's
// error text becomes the request's result.
struct ApprovalAction {
  std::function<Result<ApprovalDraft>(const Context& ctx, const Principal& p,
                                      std::string_view payload)>
      validate;
  std::function<Result<std::string>(const Context& ctx, const Principal& p,
                                    const store::Approval& a)>
      execute;
};

class Approvals : public Common {
 public:
  explicit Approvals(Common common) : Common(std::move(common)) {}
  Approvals(const Approvals&) = delete;
  Approvals& operator=(const Approvals&) = delete;

  // Adds action `name`; called while the gateway is assembled, before any
  // request is served.
  void Register(std::string name, ApprovalAction action);

  // Files a request for `action` after the action's own validation; an
  // identical pending request is answered instead (`existing` true, nothing
  // written). The rationale is collapsed to single blanks and may hold 500
  // bytes.
  Result<api::ApprovalReceipt> RequestApproval(const Context& ctx, const Principal& p,
                                               std::string_view action, std::string_view payload,
                                               std::string_view rationale);
  // At most 100 requests, pending ones first (oldest first), then the rest
  // newest first; owners see everybody's, others their own. Overdue requests
  // are expired first.
  Result<std::vector<api::Approval>> ListApprovals(const Context& ctx, const Principal& p);
  // Owners only. Approving a pending request (or retrying an approved one
  // whose execution failed) runs it at once; a failed run leaves it
  // "approved" with the failure as its result and answers publish_failed.
  // Two owners deciding at once: exactly one wins, the other gets 409.
  Result<api::Approval> Decide(const Context& ctx, const Principal& p, int64_t id, bool approve);
  Result<api::Approval> ApproveApproval(const Context& ctx, const Principal& p, int64_t id) {
    return Decide(ctx, p, id, true);
  }
  Result<api::Approval> DenyApproval(const Context& ctx, const Principal& p, int64_t id) {
    return Decide(ctx, p, id, false);
  }

 private:
  // The registered action `name`, or null.
  const ApprovalAction* action(std::string_view name) const;
  api::ApprovalReceipt approvalReceipt(const store::Approval& a, const ApprovalDraft& d) const;
  // Runs an approved request and records its outcome (executed, or approved
  // with the failure) with its audit row.
  Status executeApproval(const Principal& p, const store::Approval& a);

  std::map<std::string, ApprovalAction, std::less<>> actions_;
  // One decision per approval request at a time (keyed "#<id>"): a denial
  // must not overtake an approval whose execution is still running.
  SiteLocks decisions_;
};

}  // namespace quorvane::gateway
