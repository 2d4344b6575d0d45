// domain (request, list and remove custom domains) and approvals (list and
// decide approval requests).
#include <cerrno>
#include <cstdlib>

#include "api/error.h"
#include "base/format.h"
#include "base/json_writer.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "client/client.h"
#include "config/credentials.h"

namespace quorvane::cli {
namespace {

using Args = std::vector<std::string>;

constexpr const char* kExampleDomain = "meetup.example.org";

// Gives the blurb on its own line, then one indented line per next step; with no steps only the
// blurb is printed.
std::string approvalReceiptText(const api::ApprovalReceipt& r) {
  std::string out = r.share_blurb + "\n";
  for (const auto& n : r.next_steps) out += "  next: " + n + "\n";
  return out;
}

// The first two lines are always present; rationale, decision and result appear only when filled
// in, so an undecided request prints no empty labels.
std::string approvalText(const api::Approval& a) {
  std::string out =
      Format("#%d %s: %s %s\n  requested by %s on %s\n",
             {a.id, a.status, a.action, a.target, a.requested_by, LocalMinute(a.created_at)});
  if (!a.rationale.empty()) out += "  rationale: " + a.rationale + "\n";
  // Both are required: `decided_at` is optional and is dereferenced on the next line.
  if (!a.decided_by.empty() && a.decided_at) {
    out += "  decided by " + a.decided_by + " on " + LocalMinute(*a.decided_at) + "\n";
  }
  if (!a.result.empty()) out += "  result: " + a.result + "\n";
  return out;
}

// "#12" or "12"; anything but a positive base-10 integer is refused before
// the gateway is asked.
Result<int64_t> parseApprovalID(const Command& cmd, std::string_view arg) {
  // A string_view need not end in a NUL, which strtoll relies on, so the text is copied. One
  // leading "#" is then dropped; "##12" keeps its second one and is refused.
  std::string text(arg);
  if (!text.empty() && text[0] == '#') text.erase(0, 1);
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a stale value would make a
  // good id look bad.
  errno = 0;
  // strtoll itself would skip a leading space and accept a sign, turning "+5" into 5. These forms,
  // and empty text such as a lone "#", become 0 without calling it, which leaves `end` null.
  long long id = text.empty() || text[0] == '+' || text[0] == '-' || text[0] == ' '
                     ? 0
                     : std::strtoll(text.c_str(), &end, 10);
  // The order matters: `id <= 0` catches the cases where `end` is still null, before it is
  // dereferenced. "12abc" stops at "a" and fails the last test, while 99999999999999999999 is
  // clamped to the largest value and fails on errno.
  if (id <= 0 || errno != 0 || *end != '\0') {
    return cmd.UsageError("the approval id must be a number, as shown by: quorvane approvals");
  }
  return static_cast<int64_t>(id);
}

// Adds one deciding sub-command to `group`. Both verdicts share this handler and differ only in
// `approve`, captured by value; `app` is captured by reference and must outlive the command.
void addDecision(App& app, Command& group, const char* use, const char* help, bool approve) {
  auto& cmd = group.AddCommand(use, help);
  cmd.SetArgs(ArgRule::Exact(1));
  cmd.SetRun([&app, approve](const Context& ctx, Command& self, const Args& a) -> Status {
    // Parsed before the client is made, so a mistyped id gives a usage error even when not signed
    // in.
    TRY_ASSIGN(id, parseApprovalID(self, a[0]));
    TRY_ASSIGN(c, AuthedClient(app));
    TRY_ASSIGN(decided, c->DecideApproval(ctx, id, approve));
    Print(app, api::ToJson(decided), [&] { return approvalText(decided); });
    return {};
  });
}

}  // namespace

// Each handler makes its client when it runs, not while the tree is built, so building the group
// needs no sign-in.
std::unique_ptr<Command> DomainCommand(App& app) {
  auto domain = std::make_unique<Command>(
      "domain", "Custom domains for static hotsites: request one (owner approves), list, remove",
      std::string("domain maps a domain you own, like ") + kExampleDomain +
          ", to one of your static\nhotsites. Adding one files a request the owner approves on "
          "the approvals page;\nthe receipt tells you which DNS record to create. Removing needs "
          "no approval.\nWordPress sites cannot take custom domains yet.");

  auto& add = domain->AddCommand("add <site> <domain>",
                                 "Ask the owner to map a custom domain to a static hotsite");
  // The flag writes through a raw pointer, so the handler's captured shared_ptr keeps the string
  // alive after this function returns. It is read only when the command runs, and stays empty if
  // --reason is not given.
  auto reason = std::make_shared<std::string>();
  add.StringFlag(reason.get(), "reason", "", "", "why, in one sentence; shown to the owner");
  add.SetArgs(ArgRule::Exact(2));
  add.SetRun([&app, reason](const Context& ctx, Command&, const Args& a) -> Status {
    TRY_ASSIGN(c, AuthedClient(app));
    TRY_ASSIGN(receipt, c->RequestDomain(ctx, a[0], a[1], *reason));
    Print(app, api::ToJson(receipt), [&] { return approvalReceiptText(receipt); });
    return {};
  });

  auto& list = domain->AddCommand("list <site>", "List the custom domains of a static hotsite");
  list.SetAliases({"ls"});
  list.SetArgs(ArgRule::Exact(1));
  list.SetRun([&app](const Context& ctx, Command&, const Args& a) -> Status {
    TRY_ASSIGN(c, AuthedClient(app));
    TRY_ASSIGN(all, c->ListDomains(ctx, a[0]));
    Print(app, ListJson("domains", all), [&] {
      // Only the text form swaps an empty list for a hint; the JSON form is built from the list as
      // it is. For site "meetup" the hint reads "quorvane domain add meetup <domain>".
      if (all.empty()) {
        return Format("No custom domains. Request one with: quorvane domain add %s <domain>\n",
                      {a[0]});
      }
      std::vector<std::vector<std::string>> rows = {{"DOMAIN", "SITE", "SINCE"}};
      for (const auto& d : all) rows.push_back({d.host, d.site, LocalDate(d.created_at)});
      return Table(rows);
    });
    return {};
  });

  auto& remove = domain->AddCommand("remove <site> <domain>",
                                    "Stop a static hotsite answering at a custom domain");
  remove.SetAliases({"rm"});
  remove.SetArgs(ArgRule::Exact(2));
  remove.SetRun([&app](const Context& ctx, Command&, const Args& a) -> Status {
    TRY_ASSIGN(c, AuthedClient(app));
    // A failure returns here, so the removed status below is reported only after the gateway call
    // succeeded.
    TRY(c->RemoveDomain(ctx, a[0], a[1]));
    // The call yields no record to print, so the JSON is built here and repeats the domain as it
    // was typed.
    JsonWriter w(2);
    w.BeginObject().Field("domain", a[1]).Field("status", "removed").EndObject();
    Print(app, w.Take(), [&] {
      return Format(
          "%s no longer points at %s. Remove or repoint its DNS record when convenient.\n",
          {a[1], a[0]});
    });
    return {};
  });
  return domain;
}

// The group is itself runnable: alone it lists the requests, and its two sub-commands decide one
// by id.
std::unique_ptr<Command> ApprovalsCommand(App& app) {
  auto approvals = std::make_unique<Command>(
      "approvals", "List approval requests (owner: everyone's; otherwise yours) and decide them",
      "Some operations pause until the owner approves them; today that is mapping a\ncustom "
      "domain to a static hotsite (quorvane domain add). Requests expire after\na week. The "
      "owner decides here or on the gateway's /approvals page.");
  approvals->SetArgs(ArgRule::None());
  approvals->SetRun([&app](const Context& ctx, Command&, const Args&) -> Status {
    TRY_ASSIGN(c, AuthedClient(app));
    TRY_ASSIGN(all, c->ListApprovals(ctx));
    Print(app, ListJson("approvals", all), [&] {
      if (all.empty()) return std::string("No approval requests.\n");
      std::vector<std::vector<std::string>> rows = {
          {"ID", "STATUS", "ACTION", "TARGET", "BY", "WHEN", "DECIDED BY", "RATIONALE"}};
      for (const auto& x : all) {
        // Ids are shown with the "#" that parseApprovalID also accepts. Most shells take an
        // unquoted #12 as the start of a comment, so typing plain 12 is easier. DECIDED BY stays
        // blank while nobody has decided.
        rows.push_back({"#" + std::to_string(x.id), x.status, x.action, x.target, x.requested_by,
                        LocalMinute(x.created_at), x.decided_by, x.rationale});
      }
      return Table(rows);
    });
    return {};
  });
  // The last argument is the verdict sent to the gateway; the name and help text do not influence
  // it, so they must be kept in step by hand.
  addDecision(app, *approvals, "approve <id>", "Approve a request and run it now (owner)", true);
  addDecision(app, *approvals, "deny <id>", "Deny a request (owner)", false);
  return approvals;
}

}  // namespace quorvane::cli
