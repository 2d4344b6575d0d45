/*
 * Exposes the hosting service's operations as MCP tools. New wraps the service and options in a
 * shared Tools object, and newServer applies the limits from the options and registers the tools
 * group by group. When a tool is called, the function stored by add passes the shared Tools to a
 * plain handler, which reads its arguments, calls the service and turns the outcome into a result
 * through Ok or Err. The input records, descriptions and instructions are built from the same
 * options, so what an agent is told stays in step with what the server accepts.
 */
#include "mcpserver/tools.h"

#include <memory>
#include <optional>
#include <utility>

#include "api/error.h"
#include "base/format.h"
#include "base/timetext.h"
#include "mcpserver/output_schemas.h"
#include "mcpserver/tools_internal.h"

namespace quorvane::mcpserver {
namespace internal {

// Puts the receipt's own text first and then one next step per line, so an agent can pass the
// whole on to the person.
std::string Blurb(const std::string& share_blurb, const std::vector<std::string>& next_steps) {
  return share_blurb + "\n" + Join(next_steps, "\n");
}

// Leaves one blank line between the summary and the JSON. A list summary that already ends in a
// newline gets one more, while "Created x" gets two.
std::string WithJson(std::string_view summary, std::string json) {
  // Also guards the back() call below, which is undefined on an empty view.
  if (summary.empty()) return json;
  std::string text(summary);
  text += summary.back() == '\n' ? "\n" : "\n\n";
  return text + json;
}

namespace {

// The lane whose routes serve `tool`: its unavailable code and message.
struct LaneOff {
  // Both pointers refer to constants and are not owned, so a LaneOff can be copied freely.
  const char* code;
  const char* message;
};

// Gives nothing for tools that belong to no optional lane. The names must match those registered
// by addWPTools and addLaravelTools: a tool added there but not here would report a missing route
// as an internal error instead of a lane that is off.
std::optional<LaneOff> laneOf(std::string_view tool) {
  static constexpr std::string_view kWP[] = {"list_blueprints", "create_wp_site", "wp_cli",
                                             "wp_credentials", "wp_reset_password"};
  for (std::string_view t : kWP) {
    if (t == tool)
      return LaneOff{api::kWPUnavailable, "the WordPress lane is not enabled on this gateway"};
  }
  if (tool == "list_apps" || tool == "artisan") {
    return LaneOff{api::kArtisanUnavailable, "the Laravel lane is not enabled on this gateway"};
  }
  return std::nullopt;
}

// A gateway that predates a lane has no route for it and answers the
// router's bare 404, which the client reads as internal; to an agent that is
// the lane being off.
bool isMissingRoute(const Error& e) {
  // Both conditions are needed. A 404 with any other code is an answer from a real operation, such
  // as a site that does not exist, and an internal error with another status is a real failure.
  const Error* coded = e.FindCoded();
  return coded != nullptr && coded->code() == api::kInternal && coded->status() == 404;
}

}  // namespace

// Picks one of three answers: the lane's own unavailable error, the envelope of a coded error, or,
// for an error with no code, its text or a general internal error. The name given must be the
// registered tool name, since the lane is looked up by it.
ToolResult Tools::Err(std::string_view tool, const Error& e) const {
  // Has to come before the check for coded errors: a missing route is itself coded, as internal,
  // and would otherwise be sent out as that.
  if (auto lane = laneOf(tool); lane && isMissingRoute(e)) {
    Error off = api::NewError(lane->code, lane->message,
                              "this gateway does not offer the lane; ask its owner to upgrade it");
    return ToolResult{api::ErrorEnvelopeJson(off, 0), true, ""};
  }
  if (e.FindCoded() != nullptr) return ToolResult{api::ErrorEnvelopeJson(e, 0), true, ""};
  // An uncoded error was not written for callers, so its text is shown only where the options
  // allow it.
  if (!opts_.hide_internal_errors) return ToolResult{e.Text(), true, ""};
  // The full text goes to the log because the reply below no longer carries it. The logger may be
  // null, and then the detail is dropped.
  if (opts_.logger != nullptr) {
    opts_.logger->Error("mcp tool failed", {{"tool", tool}, {"err", e.Text()}});
  }
  return ToolResult{api::ErrorEnvelopeJson(api::InternalError(), 0), true, ""};
}

namespace {

// "2006-01-02 15:04" in the time's own zone (times are UTC).
std::string minuteText(Time t) {
  // The first ten characters are the date, index 10 is the T, and the five from index 11 are hours
  // and minutes, so the time in the example becomes "2026-12-16 05:55". The cut relies on that
  // fixed layout.
  const std::string full = FormatTime(t);  // 2026-12-16T05:55:09.12Z
  return full.substr(0, 10) + " " + full.substr(11, 5);
}

// wp_cli and artisan: stdout on success; otherwise the exit code and both
// streams, flagged as an error but still with the run's record.
template <typename T>
ToolResult commandResult(const T& run) {
  // On success the error stream is left out of the summary but is still part of the run passed as
  // the record.
  if (run.exit_code == 0) return Tools::Ok(run, run.stdout_text);
  // With exit code 1, stdout "a" and stderr "b" the text is "exit 1", a new line, then "ab":
  // nothing is put between the two streams.
  ToolResult r =
      Tools::Ok(run, Format("exit %d\n%s%s", {run.exit_code, run.stdout_text, run.stderr_text}));
  // Set after Ok has built the result, which is how a failed command keeps its structured record.
  // Err would have replaced it with an error envelope.
  r.is_error = true;
  return r;
}

// ---- The handlers ----

ToolResult whoami(const Tools& t, const Context& ctx, const Args&) {
  // The pattern of all the handlers here: call the service, hand a failure to Err under the tool's
  // registered name, otherwise pass the record and a short text to Ok.
  auto me = t.svc().Me(ctx);
  if (!me.ok()) return t.Err("whoami", me.error());
  return Tools::Ok(
      *me, Format("%s (%s), token %q scopes %s",
                  {me->user.login, me->user.role, me->token.name, Join(me->token.scopes, ",")}));
}

ToolResult listSites(const Tools& t, const Context& ctx, const Args&) {
  auto sites = t.svc().ListSites(ctx);
  if (!sites.ok()) return t.Err("list_sites", sites.error());
  std::string text;
  for (const api::Site& s : *sites) {
    // A site that was created but never published has no current version. It reads "no version",
    // where version 3 would read "v3".
    const std::string version =
        s.current_version ? "v" + std::to_string(*s.current_version) : "no version";
    text += Format("%s  %s  %s  %s  owner=%s\n", {s.host, s.kind, s.status, version, s.owner});
  }
  // Replaces a text that is still empty at this point, so an agent gets a hint on what to do next
  // instead of a blank answer.
  if (sites->empty()) text = "No sites yet. Use create_site or publish_site with create=true.";
  // The list goes out under the name "sites", because structured content in MCP is an object and
  // not a bare array. The other list tools do the same with their own names.
  return Tools::Ok(Member<api::Site>{"sites", *sites}, std::move(text));
}

ToolResult showSite(const Tools& t, const Context& ctx, const Args& a) {
  auto site = t.svc().GetSite(ctx, a.Str("host"));
  if (!site.ok()) return t.Err("show_site", site.error());
  // An empty summary means there is nothing to add to the record itself.
  return Tools::Ok(*site, "");
}

ToolResult listZones(const Tools& t, const Context& ctx, const Args&) {
  auto zones = t.svc().Zones(ctx);
  if (!zones.ok()) return t.Err("list_zones", zones.error());
  return Tools::Ok(*zones, "");
}

ToolResult createSite(const Tools& t, const Context& ctx, const Args& a) {
  // Filled by position, so the order must follow the struct. The kind is fixed to static here, as
  // WordPress sites go through create_wp_site; an absent zone or title is passed as an empty
  // string.
  api::CreateSiteRequest req{a.Str("slug"), a.Str("zone"), "static", a.Str("title")};
  auto site = t.svc().CreateSite(ctx, req);
  if (!site.ok()) return t.Err("create_site", site.error());
  return Tools::Ok(*site,
                   Format("Created %s (empty). Publish content with publish_site.", {site->host}));
}

ToolResult listVersions(const Tools& t, const Context& ctx, const Args& a) {
  auto versions = t.svc().ListVersions(ctx, a.Str("host"));
  if (!versions.ok()) return t.Err("list_versions", versions.error());
  return Tools::Ok(Member<api::Version>{"versions", *versions}, "");
}

ToolResult rollbackSite(const Tools& t, const Context& ctx, const Args& a) {
  // The version is a required integer, so a missing one has been refused before this handler runs.
  auto receipt = t.svc().Rollback(ctx, a.Str("host"), a.Int("version"));
  if (!receipt.ok()) return t.Err("rollback_site", receipt.error());
  return Tools::Ok(*receipt, receipt->share_blurb);
}

ToolResult deleteSite(const Tools& t, const Context& ctx, const Args& a) {
  auto site = t.svc().DeleteSite(ctx, a.Str("host"));
  if (!site.ok()) return t.Err("delete_site", site.error());
  // Names the tool that undoes the deletion, so the agent can offer it without looking it up.
  return Tools::Ok(*site,
                   Format("%s is offline. Its files are kept for a while; restore_site brings it "
                          "back.",
                          {site->host}));
}

ToolResult restoreSite(const Tools& t, const Context& ctx, const Args& a) {
  auto site = t.svc().RestoreSite(ctx, a.Str("host"));
  if (!site.ok()) return t.Err("restore_site", site.error());
  return Tools::Ok(*site, Format("%s is back online at %s (status %s).",
                                 {site->host, site->live_url, site->status}));
}

// Narrows the 64-bit `lines` to int by clamping. A request for 5000000000 becomes 2147483647,
// where a plain cast would typically wrap to 705032704 and look like a real count. An absent value
// is passed on as 0.
ToolResult siteLogs(const Tools& t, const Context& ctx, const Args& a) {
  // The operation applies its own default and maximum to `lines`.
  auto logs =
      t.svc().Logs(ctx, a.Str("host"),
                   static_cast<int>(std::clamp<int64_t>(a.Int("lines"), INT32_MIN, INT32_MAX)));
  if (!logs.ok()) return t.Err("site_logs", logs.error());
  return Tools::Ok(*logs, Join(logs->lines, "\n"));
}

ToolResult siteStats(const Tools& t, const Context& ctx, const Args& a) {
  auto stats = t.svc().SiteStats(ctx, a.Str("host"));
  if (!stats.ok()) return t.Err("site_stats", stats.error());
  return Tools::Ok(*stats, "");
}

ToolResult listBlueprints(const Tools& t, const Context& ctx, const Args&) {
  auto blueprints = t.svc().Blueprints(ctx);
  if (!blueprints.ok()) return t.Err("list_blueprints", blueprints.error());
  // Stays empty when there are no blueprints; unlike the site and app lists, this one has no hint
  // for that case.
  std::string text;
  for (const api::BlueprintInfo& b : *blueprints) {
    text += Format("%s: %s\n", {b.name, b.description});
  }
  return Tools::Ok(Member<api::BlueprintInfo>{"blueprints", *blueprints}, std::move(text));
}

ToolResult createWPSite(const Tools& t, const Context& ctx, const Args& a) {
  // Also filled by position, but the title comes second here and last in the static request, so
  // the two lines cannot be copied from one another.
  api::CreateWPSiteRequest req{a.Str("slug"), a.Str("title"), a.Str("blueprint"), a.Str("email")};
  auto receipt = t.svc().CreateWPSite(ctx, req);
  if (!receipt.ok()) return t.Err("create_wp_site", receipt.error());
  return Tools::Ok(*receipt, Blurb(receipt->share_blurb, receipt->next_steps));
}

ToolResult wpCli(const Tools& t, const Context& ctx, const Args& a) {
  auto run = t.svc().WPRun(ctx, a.Str("host"), a.Strings("args"));
  // Reached only when the run itself could not be carried out. A command that ran and exited with
  // a non-zero code is a successful call here, and commandResult marks it as an error.
  if (!run.ok()) return t.Err("wp_cli", run.error());
  return commandResult(*run);
}

ToolResult wpCredentials(const Tools& t, const Context& ctx, const Args& a) {
  auto creds = t.svc().WPCredentials(ctx, a.Str("host"));
  if (!creds.ok()) return t.Err("wp_credentials", creds.error());
  return Tools::Ok(*creds, "");
}

ToolResult wpResetPassword(const Tools& t, const Context& ctx, const Args& a) {
  // Answers with the same record type as wp_credentials, but changes the wp-admin password instead
  // of adding an application password.
  auto creds = t.svc().WPResetPassword(ctx, a.Str("host"));
  if (!creds.ok()) return t.Err("wp_reset_password", creds.error());
  return Tools::Ok(*creds, "");
}

ToolResult listApps(const Tools& t, const Context& ctx, const Args&) {
  auto apps = t.svc().ListLaravelApps(ctx);
  if (!apps.ok()) return t.Err("list_apps", apps.error());
  std::string text;
  for (const api::LaravelApp& app : *apps) {
    text += Format("%s  %s", {app.name, app.url});
    // The first host is skipped and the rest are listed, so hosts a, b and c give "(also b, c)".
    // The size check also keeps begin() + 1 inside the vector when there are no hosts.
    if (app.hosts.size() > 1) {
      std::vector<std::string> others(app.hosts.begin() + 1, app.hosts.end());
      text += Format("  (also %s)", {Join(others, ", ")});
    }
    text += "\n";
  }
  if (apps->empty()) text = "No Laravel apps you can use. The owner grants access per app.";
  return Tools::Ok(Member<api::LaravelApp>{"apps", *apps}, std::move(text));
}

ToolResult artisan(const Tools& t, const Context& ctx, const Args& a) {
  // The app may be given by name or by host; the handler passes the text on and leaves the lookup
  // to the service.
  auto run = t.svc().ArtisanRun(ctx, a.Str("app"), a.Strings("args"));
  if (!run.ok()) return t.Err("artisan", run.error());
  return commandResult(*run);
}

ToolResult requestDomain(const Tools& t, const Context& ctx, const Args& a) {
  // Three strings in a row, so swapping host and domain would still compile: the site comes first,
  // then the domain it should answer at.
  auto receipt = t.svc().RequestDomain(ctx, a.Str("host"), a.Str("domain"), a.Str("rationale"));
  if (!receipt.ok()) return t.Err("request_domain", receipt.error());
  return Tools::Ok(*receipt, Blurb(receipt->share_blurb, receipt->next_steps));
}

ToolResult listApprovals(const Tools& t, const Context& ctx, const Args&) {
  auto approvals = t.svc().ListApprovals(ctx);
  if (!approvals.ok()) return t.Err("list_approvals", approvals.error());
  std::string text;
  for (const api::Approval& ap : *approvals) {
    // Starts each line with the request's number and ends it with the creation time cut to the
    // minute, to keep the list readable. The record passed to Ok keeps the time in full.
    text += Format("#%d  %s  %s  %s  by %s  %s\n", {ap.id, ap.status, ap.action, ap.target,
                                                    ap.requested_by, minuteText(ap.created_at)});
  }
  if (approvals->empty()) text = "No approval requests.";
  return Tools::Ok(Member<api::Approval>{"approvals", *approvals}, std::move(text));
}

// ---- The tools ----

std::shared_ptr<const InputRecord> record(std::vector<InputField> fields) {
  // The record is shared and constant, so several tools can point to the same one, as those that
  // take only a host do.
  return std::make_shared<const InputRecord>(InputRecord{std::move(fields)});
}

// The false marks the field as not optional. The null is the record for array elements, so a field
// of type kRecordArray needs its `items` set afterwards.
InputField required(std::string key, FieldType type, std::string description) {
  return InputField{std::move(key), type, false, std::move(description), nullptr};
}

InputField optional(std::string key, FieldType type, std::string description) {
  return InputField{std::move(key), type, true, std::move(description), nullptr};
}

// The input records of the tools.
struct Inputs {
  // `empty` and `host` each serve several tools across the groups, so a change to one of them
  // changes the schema of every tool that uses it.
  std::shared_ptr<const InputRecord> empty, host, create, publish, rollback, logs, domain,
      create_wp, wp_cli, artisan;
};

// Built for each server and not as constants, because some descriptions, and whether `path` is
// listed, depend on the options.
Inputs inputs(const Options& o) {
  using FT = FieldType;
  Inputs in;
  // A record without fields still rejects arguments: anything sent is an unexpected property.
  in.empty = record({});
  in.host = record({required("host", FT::kString,
                             "site host like meetup." + o.main_domain + ", or just the slug")});
  in.create = record({
      required("slug", FT::kString,
               "lowercase letters, digits and single hyphens, e.g. meetup-sobral-2026"),
      optional("zone", FT::kString, "parent domain; defaults to the first zone from list_zones"),
      optional("title", FT::kString, "human title used in receipts"),
  });
  auto inline_file = record({
      required("path", FT::kString,
               "relative path inside the site, e.g. index.html or css/style.css"),
      required("content", FT::kString, "file content; UTF-8 text unless encoding is base64"),
      optional("encoding", FT::kString, "utf8 (default) or base64"),
  });
  InputField files = optional("files", FT::kRecordArray, "files to publish, inline");
  // Must be set before in.publish is built below, as the field is copied into the record there.
  files.items = inline_file;
  // Only the local lane offers `path`; elsewhere it is still read, so the
  // tool can say why it cannot be used.
  InputField path =
      optional("path", FT::kString, "local directory to upload (only on the local lane)");
  // An unlisted field is missing from the schema but still passes validation. Like `items`, this
  // has to be set before the field is copied.
  path.listed = o.allow_local_paths;
  // Both `path` and `files` are optional, so the schema does not insist on either; a call that
  // gives neither gets as far as the publish handler.
  in.publish = record({
      required("host", FT::kString, "site host or slug"),
      path,
      files,
      optional("message", FT::kString, "short note stored with the version"),
      optional("create", FT::kBoolean, "create the site first if it does not exist"),
      optional("zone", FT::kString, "zone to create the site under when create=true"),
      optional("title", FT::kString, "title to use when creating"),
      optional("force", FT::kBoolean,
               "make a new version even when the files are those of the live version"),
  });
  in.rollback = record({
      required("host", FT::kString, "site host or slug"),
      required("version", FT::kInteger, "version number to make live"),
  });
  // The default and the maximum appear only in the description. The schema carries no range, so a
  // larger number still reaches the handler.
  in.logs = record({
      required("host", FT::kString, "site host or slug"),
      optional("lines", FT::kInteger, "how many lines, default 200, max 2000"),
  });
  in.domain = record({
      required("host", FT::kString, "static site host or slug"),
      required(
          "domain", FT::kString,
          "the custom domain the site should answer at, bare hostname, e.g. " + o.example_domain),
      optional("rationale", FT::kString,
               "why, in one sentence; the owner sees it on the approvals page"),
  });
  in.create_wp = record({
      required("slug", FT::kString,
               "lowercase letters, digits and single hyphens; becomes slug." + o.main_domain),
      optional("title", FT::kString, "site title"),
      optional("blueprint", FT::kString, "blank (default), event, meetup or course"),
      optional("email", FT::kString,
               "the person's email, required the first time they use the WordPress lane"),
  });
  in.wp_cli = record({
      required("host", FT::kString, "site host or slug"),
      required("args", FT::kStringArray, "wp-cli arguments without the leading wp"),
  });
  in.artisan = record({
      required("app", FT::kString, "app name (e.g. suite) or one of its hosts"),
      required("args", FT::kStringArray, "artisan arguments without the leading artisan"),
  });
  return in;
}

// The hints are read-only, destructive and idempotent, in that order. An unset hint is left out of
// the listing, so the client applies its own default. The first one also decides which token scope
// add() asks for.
const ToolAnnotations kReadOnly{true, std::nullopt, true};
const ToolAnnotations kNotDestructive{std::nullopt, false, std::nullopt};
const ToolAnnotations kDestructive{std::nullopt, true, std::nullopt};

using Handler = ToolResult (*)(const Tools&, const Context&, const Args&);

// Joins everything a tool needs into one registration. The handler is a plain function with no
// state of its own, so whatever it uses must come from the Tools object, the context or the
// arguments.
void add(Server& s, const std::shared_ptr<Tools>& t, std::string name, std::string description,
         ToolAnnotations annotations, std::shared_ptr<const InputRecord> input,
         std::string output_schema, Handler h) {
  // Reading tools need a token's "read" scope, every other one "publish",
  // as their operations do.
  std::string scope = annotations.read_only.value_or(false) ? "read" : "publish";
  // The stored function holds its own copy of the shared pointer, which keeps the Tools object
  // alive for as long as the server has any tool. An unset read-only hint counted as false above,
  // so a tool without one needs the "publish" scope.
  s.AddTool(Tool{std::move(name), std::move(description), annotations, std::move(input),
                 [t, h](const Context& ctx, const Args& a) { return h(*t, ctx, a); },
                 std::move(output_schema), std::move(scope)});
}

// In each call the type given to OutputSchema must match the record the handler passes to Ok, or
// the declared schema and the structured content drift apart. The compiler does not check this
// pairing.
void addSiteTools(Server& s, const std::shared_ptr<Tools>& t, const Inputs& in) {
  add(s, t, "whoami", "Show the signed-in user, role and token scopes.", kReadOnly, in.empty,
      OutputSchema<api::MeResponse>(), &whoami);
  add(s, t, "list_sites",
      "List the hotsites you can manage (static and WordPress), with status and live URL.",
      kReadOnly, in.empty, OutputSchema<std::vector<api::Site>>(), &listSites);
  add(s, t, "show_site", "Show one hotsite: owner, current version, live URL.", kReadOnly, in.host,
      OutputSchema<api::Site>(), &showSite);
  add(s, t, "list_zones",
      "List the domains hotsites can be created under, reserved slugs, and size limits.", kReadOnly,
      in.empty, OutputSchema<api::ZonesResponse>(), &listZones);
  add(s, t, "create_site",
      "Reserve a hostname for a new static hotsite (slug + zone). Does not publish any content "
      "yet.",
      kNotDestructive, in.create, OutputSchema<api::Site>(), &createSite);
  // The description and the listing of `path` in inputs() depend on the same option, so the text
  // mentions a local directory exactly when the schema offers one.
  add(s, t, "publish_site", PublishDescription(t->options().allow_local_paths), kNotDestructive,
      in.publish, OutputSchema<api::PublishReceipt>(), &PublishSite);
  add(s, t, "list_versions", "List published versions of a hotsite, newest first.", kReadOnly,
      in.host, OutputSchema<std::vector<api::Version>>(), &listVersions);
  add(s, t, "rollback_site", "Make an earlier version the live one. Returns a receipt.",
      kNotDestructive, in.rollback, OutputSchema<api::PublishReceipt>(), &rollbackSite);
  // Marked destructive although restore_site can undo it, so that a client may ask the person
  // before running it.
  add(s, t, "delete_site",
      "Take a hotsite offline. Files are kept for a while so it can be restored with "
      "restore_site. Confirm with the person first.",
      kDestructive, in.host, OutputSchema<api::Site>(), &deleteSite);
  add(s, t, "restore_site",
      "Bring a deleted hotsite (static or WordPress) back online while its files are still kept. "
      "Reverses delete_site; fails with not_found if the files were already pruned.",
      kNotDestructive, in.host, OutputSchema<api::Site>(), &restoreSite);
  add(s, t, "site_logs", "Return the last N access-log lines (JSON per line) for a static hotsite.",
      kReadOnly, in.logs, OutputSchema<api::LogsResponse>(), &siteLogs);
  add(s, t, "site_stats", "Count a static hotsite's versions and the bytes of their files.",
      kReadOnly, in.host, OutputSchema<api::SiteStats>(), &siteStats);
}

// Always registered, whatever the lane's state: a disabled lane answers
// with wp_unavailable through the service.
void addWPTools(Server& s, const std::shared_ptr<Tools>& t, const Inputs& in) {
  const Options& o = t->options();
  add(s, t, "list_blueprints", "List the starter layouts available for new WordPress sites.",
      kReadOnly, in.empty, OutputSchema<std::vector<api::BlueprintInfo>>(), &listBlueprints);
  add(s, t, "create_wp_site",
      "Create a WordPress site on the " + o.main_domain +
          " multisite from a blueprint. Returns the live URL and, once, an application password "
          "for the REST API. Needs the person's email the first time.",
      kNotDestructive, in.create_wp, OutputSchema<api::WPSiteReceipt>(), &createWPSite);
  // Not marked read-only, so even a command that only lists posts needs the "publish" scope. The
  // tool cannot know beforehand what its arguments will do.
  add(s, t, "wp_cli",
      "Run a wp-cli command on one of your WordPress sites, pinned to that site and your user. "
      "Pass args as an array without the leading 'wp', e.g. "
      "[\"post\",\"list\",\"--post_type=page\",\"--format=json\"]. Server-side policy refuses "
      "eval, db, core, plugin install and similar; the error says why.",
      kNotDestructive, in.wp_cli, OutputSchema<api::WPRunResponse>(), &wpCli);
  // Each call makes a new credential, so this is a write and needs the "publish" scope, although
  // its name reads like a lookup.
  add(s, t, "wp_credentials",
      "Mint a new WordPress application password (REST API credential) for your user on a site. "
      "Shown once.",
      kNotDestructive, in.host, OutputSchema<api::WPCredentials>(), &wpCredentials);
  add(s, t, "wp_reset_password",
      "Set a new random wp-admin password for your WordPress user and return it once. Ask the "
      "person before calling.",
      kNotDestructive, in.host, OutputSchema<api::WPCredentials>(), &wpResetPassword);
}

// Always registered; a disabled lane answers with artisan_unavailable.
void addLaravelTools(Server& s, const std::shared_ptr<Tools>& t, const Inputs& in) {
  const Options& o = t->options();
  add(s, t, "list_apps",
      "List the Laravel apps you may run artisan on, such as suite (the " + o.community_domain +
          " community site), with their addresses. The owner grants access per app.",
      kReadOnly, in.empty, OutputSchema<std::vector<api::LaravelApp>>(), &listApps);
  // One set of hints has to cover all commands, so it follows the strongest of them: "down" takes
  // a site offline, and therefore even "about" is announced as destructive.
  add(s, t, "artisan",
      "Run an artisan command on a Laravel app, by app name or host. Pass args as an array "
      "without the leading 'artisan', e.g. [\"about\"], [\"route:list\",\"--json\"] or "
      "[\"config:cache\"]. Server-side policy allows inspecting the app (about, route:list, "
      "migrate:status, db:table...), rebuilding caches (optimize, config:cache, cache:clear on the "
      "default store...) and maintenance mode (down with "
      "--retry/--refresh/--secret/--redirect=/local-path, up); it refuses tinker, migrate, "
      "db:seed, db:wipe, make:*, key:generate, config:show and similar, and the error says why. "
      "down takes the site offline for everyone: ask the person first.",
      kDestructive, in.artisan, OutputSchema<api::ArtisanRunResponse>(), &artisan);
}

void addApprovalTools(Server& s, const std::shared_ptr<Tools>& t, const Inputs& in) {
  const Options& o = t->options();
  // The call only files a request, which is why it carries the non-destructive hint. No tool
  // registered here can approve one.
  add(s, t, "request_domain",
      "Ask the owner to map a custom domain (e.g. " + o.example_domain +
          ") to one of your static hotsites. Nothing changes until the owner approves. The "
          "receipt says which DNS record the person must create and how to follow the request "
          "(list_approvals). WordPress sites cannot take custom domains yet.",
      kNotDestructive, in.domain, OutputSchema<api::ApprovalReceipt>(), &requestDomain);
  // The handler passes no filter, so who sees which requests is decided by the service from the
  // context.
  add(s, t, "list_approvals",
      "List approval requests: things only the owner may allow, such as mapping a custom domain. "
      "The owner sees every pending request plus recent decisions; everyone else sees their own. "
      "The owner decides on the web page /approvals or with the CLI, not through this tool.",
      kReadOnly, in.empty, OutputSchema<std::vector<api::Approval>>(), &listApprovals);
}

}  // namespace
}  // namespace internal

// Only the middle part varies. It must follow the option that sets `path.listed`, or agents would
// be told to send a field that the schema does not show.
std::string PublishDescription(bool allow_local_paths) {
  std::string d =
      "Publish a new version of a static hotsite and make it live. Provide the site by host or "
      "slug. ";
  if (allow_local_paths) {
    d += "Pass `path` (a local directory containing index.html) to upload it, or pass `files` "
         "inline. ";
  } else {
    d += "Pass `files` inline: an array of {path, content} where content is UTF-8 text, or "
         "base64 with encoding=\"base64\". ";
  }
  d += "Set create=true to create the site if it does not exist. PHP and other server-side code "
       "is refused: the static lane never executes anything.";
  return d;
}

// The text a client receives in the initialize result. It mentions several tools, the blueprints
// and the suite app by name, so a rename elsewhere has to be repeated here.
std::string Instructions(const Options& o) {
  std::string text =
      "quorvane hosts hotsites for Velloria. Static lane: create_site then publish_site, or "
      "publish_site with create=true. WordPress lane: create_wp_site (blueprints: blank, event, "
      "meetup, course) gives a subsite on " +
      o.main_domain +
      " plus an application password; then wp_cli runs policy-filtered wp-cli commands pinned to "
      "that site, or use the REST API with the application password. Laravel lane: list_apps "
      "shows the Laravel apps you may operate (suite is the " +
      o.community_domain +
      " community site); artisan runs policy-filtered artisan commands on one. Every write "
      "returns a receipt read back from the server; report the live_url to the person. Deleting "
      "is soft and reversible with restore_site for a while, but still confirm with the person "
      "first.";
  // Added only when an address is configured, so the text does not end in an empty "Docs:".
  if (!o.docs_url.empty()) text += " Docs: " + o.docs_url;
  return text;
}

namespace {

// Applies the limits first and registers the tools after them, so the server is complete before
// the caller gets it. The options are read by reference from the Tools object, which the parameter
// keeps alive throughout.
std::unique_ptr<Server> newServer(std::shared_ptr<internal::Tools> tools) {
  const Options& opts = tools->options();
  auto server =
      std::make_unique<Server>(Implementation{"quorvane", opts.version}, Instructions(opts));
  server->SetReplyBudget(opts.reply_budget);
  // Without this hook the server is left without a check on the items of a batch.
  if (opts.admit_batch_item) server->SetItemAdmission(opts.admit_batch_item);
  // An optional and not just a list, so an empty set of scopes is still handed to the server,
  // while no set at all leaves the scopes unconfigured.
  if (opts.granted_scopes) server->SetGrantedScopes(*opts.granted_scopes, opts.scope_challenge);
  // The caller's identity is given together with the counter and is used here only when there is
  // one.
  if (opts.in_flight != nullptr) server->SetInFlight(opts.in_flight, opts.caller);
  // Needed only during registration: the tools take their own shared pointers to the records, so
  // this struct may go out of scope afterwards.
  const internal::Inputs in = internal::inputs(opts);
  internal::addSiteTools(*server, tools, in);
  internal::addWPTools(*server, tools, in);
  internal::addLaravelTools(*server, tools, in);
  internal::addApprovalTools(*server, tools, in);
  return server;
}

}  // namespace

// Takes a plain pointer, so the caller still owns the service and must keep it alive while the
// server can run tools.
std::unique_ptr<Server> New(service::Service* svc, Options opts) {
  return newServer(std::make_shared<internal::Tools>(svc, std::move(opts)));
}

// Hands the service over to the Tools object. The registered tools share that object, so the
// service lives until the server and its tools are gone.
std::unique_ptr<Server> New(std::unique_ptr<service::Service> svc, Options opts) {
  return newServer(std::make_shared<internal::Tools>(std::move(svc), std::move(opts)));
}

}  // namespace quorvane::mcpserver
