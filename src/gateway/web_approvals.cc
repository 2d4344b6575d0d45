// The owner's approvals page and its approve and deny forms.
#include "base/format.h"
#include "gateway/core.h"
#include "gateway/handler_util.h"
#include "gateway/pages.h"
#include "gateway/server.h"
#include "gateway/web_pages.h"

namespace quorvane::gateway {
namespace {

// The decided requests shown below the pending ones.
constexpr size_t kRecentShown = 20;

// The notice of a failed decision: the message, then the hint when there is one.
std::string problemText(const Error& e) {
  const Error* coded = e.FindCoded();
  if (coded == nullptr) return e.Text();
  std::string text = coded->message();
  if (!coded->hint().empty()) text += " " + coded->hint() + ".";
  return text;
}

}  // namespace

void WebPages::approvalsPage(http::ResponseWriter& w, http::Request& r) {
  const WebSession* s = WebFrom(r);
  if (!requireWebOwner(w, r, *s)) return;
  auto list = core_->approvals.ListApprovals(r.context(), s->p);
  if (!list.ok()) return htmlErr(w, r, list.error());

  PageData d;
  d.title = "Approvals";
  d.user = s->p.user;
  d.owner = true;
  d.csrf = s->csrf;
  d.expires_at = s->expires_at;
  // The list comes pending first; each part keeps its order.
  for (auto& a : *list) {
    if (a.status == "pending") {
      d.pending.push_back(std::move(a));
    } else if (d.recent.size() < kRecentShown) {
      d.recent.push_back(std::move(a));
    }
  }
  if (auto f = takeFlash(w, r)) {
    if (f->first == "ok") d.notice = f->second;
    if (f->first == "problem") d.problem = f->second;
  }
  render(w, 200, "approvals", d);
}

void WebPages::webDecide(http::ResponseWriter& w, http::Request& r, bool approve) {
  const WebSession* s = WebFrom(r);
  if (!requireWebOwner(w, r, *s)) return;
  // A form that cannot be read cannot prove it came from this session either.
  auto form = readForm(r);
  if (!form || !csrfOK(*s, *form)) {
    return htmlError(w, r, 403, "Form expired", "The form did not belong to this session.",
                     "Go back to /approvals, reload, and decide again.");
  }
  int64_t id = 0;
  if (!parseInt64(r.PathValue("id"), &id)) {
    return htmlError(w, r, 400, "Bad request", "The approval id must be a number.", "");
  }

  // The outcome, good or bad, is shown once on the page the browser returns to.
  auto decided = core_->approvals.Decide(r.context(), s->p, id, approve);
  if (!decided.ok()) {
    flash(w, "problem", problemText(decided.error()));
  } else if (approve) {
    flash(w, "ok", Format("Request #%d approved and executed: %s.", {id, decided->result}));
  } else {
    flash(w, "ok", Format("Request #%d denied.", {id}));
  }
  http::Redirect(w, r, "/approvals", 303);
}

}  // namespace quorvane::gateway
