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

std::string Blurb(const std::string& share_blurb, const std::vector<std::string>& next_steps) {
  return share_blurb + "\n" + Join(next_steps, "\n");
}

std::string WithJson(std::string_view summary, std::string json) {
  if (summary.empty()) return json;
  std::string text(summary);
  text += summary.back() == '\n' ? "\n" : "\n\n";
  return text + json;
}

namespace {

// The lane whose routes serve `tool`: its unavailable code and message.
struct LaneOff {
  const char* code;
  const char* message;
};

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
  const Error* coded = e.FindCoded();
  return coded != nullptr && coded->code() == api::kInternal && coded->status() == 404;
}

}  // namespace

ToolResult Tools::Err(std::string_view tool, const Error& e) const {
  if (auto lane = laneOf(tool); lane && isMissingRoute(e)) {
    Error off = api::NewError(lane->code, lane->message,
                              "this gateway does not offer the lane; ask its owner to upgrade it");
    return ToolResult{api::ErrorEnvelopeJson(off, 0), true, ""};
  }
  if (e.FindCoded() != nullptr) return ToolResult{api::ErrorEnvelopeJson(e, 0), true, ""};
  if (!opts_.hide_internal_errors) return ToolResult{e.Text(), true, ""};
  if (opts_.logger != nullptr) {
    opts_.logger->Error("mcp tool failed", {{"tool", tool}, {"err", e.Text()}});
  }
  return ToolResult{api::ErrorEnvelopeJson(api::InternalError(), 0), true, ""};
}

namespace {

// "2006-01-02 15:04" in the time's own zone (times are UTC).
std::string minuteText(Time t) {
  const std::string full = FormatTime(t);  // 2026-12-16T05:55:09.12Z
  return full.substr(0, 10) + " " + full.substr(11, 5);
}

// wp_cli and artisan: stdout on success; otherwise the exit code and both
// streams, flagged as an error but still with the run's record.
template <typename T>
ToolResult commandResult(const T& run) {
  if (run.exit_code == 0) return Tools::Ok(run, run.stdout_text);
  ToolResult r =
      Tools::Ok(run, Format("exit %d\n%s%s", {run.exit_code, run.stdout_text, run.stderr_text}));
  r.is_error = true;
  return r;
}

}  // namespace

ToolResult Tools::Whoami(const Context& ctx, const Args&) {
  auto me = svc_->Me(ctx);
  if (!me.ok()) return Err("whoami", me.error());
  return Ok(*me,
            Format("%s (%s), token %q scopes %s",
                   {me->user.login, me->user.role, me->token.name, Join(me->token.scopes, ",")}));
}

ToolResult Tools::ListSites(const Context& ctx, const Args&) {
  auto sites = svc_->ListSites(ctx);
  if (!sites.ok()) return Err("list_sites", sites.error());
  std::string text;
  for (const api::Site& s : *sites) {
    const std::string version =
        s.current_version ? "v" + std::to_string(*s.current_version) : "no version";
    text += Format("%s  %s  %s  %s  owner=%s\n", {s.host, s.kind, s.status, version, s.owner});
  }
  if (sites->empty()) text = "No sites yet. Use create_site or publish_site with create=true.";
  return Ok(Member<api::Site>{"sites", *sites}, std::move(text));
}

ToolResult Tools::ShowSite(const Context& ctx, const Args& a) {
  auto site = svc_->GetSite(ctx, a.Str("host"));
  if (!site.ok()) return Err("show_site", site.error());
  return Ok(*site, "");
}

ToolResult Tools::ListZones(const Context& ctx, const Args&) {
  auto zones = svc_->Zones(ctx);
  if (!zones.ok()) return Err("list_zones", zones.error());
  return Ok(*zones, "");
}

ToolResult Tools::CreateSite(const Context& ctx, const Args& a) {
  api::CreateSiteRequest req{a.Str("slug"), a.Str("zone"), "static", a.Str("title")};
  auto site = svc_->CreateSite(ctx, req);
  if (!site.ok()) return Err("create_site", site.error());
  return Ok(*site, Format("Created %s (empty). Publish content with publish_site.", {site->host}));
}

ToolResult Tools::ListVersions(const Context& ctx, const Args& a) {
  auto versions = svc_->ListVersions(ctx, a.Str("host"));
  if (!versions.ok()) return Err("list_versions", versions.error());
  return Ok(Member<api::Version>{"versions", *versions}, "");
}

ToolResult Tools::RollbackSite(const Context& ctx, const Args& a) {
  auto receipt = svc_->Rollback(ctx, a.Str("host"), a.Int("version"));
  if (!receipt.ok()) return Err("rollback_site", receipt.error());
  return Ok(*receipt, receipt->share_blurb);
}

ToolResult Tools::DeleteSite(const Context& ctx, const Args& a) {
  auto site = svc_->DeleteSite(ctx, a.Str("host"));
  if (!site.ok()) return Err("delete_site", site.error());
  return Ok(*site, Format("%s is offline. Its files are kept for a while; restore_site brings it "
                          "back.",
                          {site->host}));
}

ToolResult Tools::RestoreSite(const Context& ctx, const Args& a) {
  auto site = svc_->RestoreSite(ctx, a.Str("host"));
  if (!site.ok()) return Err("restore_site", site.error());
  return Ok(*site, Format("%s is back online at %s (status %s).",
                          {site->host, site->live_url, site->status}));
}

ToolResult Tools::SiteLogs(const Context& ctx, const Args& a) {
  // The operation applies its own default and maximum to `lines`.
  auto logs =
      svc_->Logs(ctx, a.Str("host"),
                 static_cast<int>(std::clamp<int64_t>(a.Int("lines"), INT32_MIN, INT32_MAX)));
  if (!logs.ok()) return Err("site_logs", logs.error());
  return Ok(*logs, Join(logs->lines, "\n"));
}

ToolResult Tools::ListBlueprints(const Context& ctx, const Args&) {
  auto blueprints = svc_->Blueprints(ctx);
  if (!blueprints.ok()) return Err("list_blueprints", blueprints.error());
  std::string text;
  for (const api::BlueprintInfo& b : *blueprints) {
    text += Format("%s: %s\n", {b.name, b.description});
  }
  return Ok(Member<api::BlueprintInfo>{"blueprints", *blueprints}, std::move(text));
}

ToolResult Tools::CreateWPSite(const Context& ctx, const Args& a) {
  api::CreateWPSiteRequest req{a.Str("slug"), a.Str("title"), a.Str("blueprint"), a.Str("email")};
  auto receipt = svc_->CreateWPSite(ctx, req);
  if (!receipt.ok()) return Err("create_wp_site", receipt.error());
  return Ok(*receipt, Blurb(receipt->share_blurb, receipt->next_steps));
}

ToolResult Tools::WPCLI(const Context& ctx, const Args& a) {
  auto run = svc_->WPRun(ctx, a.Str("host"), a.Strings("args"));
  if (!run.ok()) return Err("wp_cli", run.error());
  return commandResult(*run);
}

ToolResult Tools::WPCredentials(const Context& ctx, const Args& a) {
  auto creds = svc_->WPCredentials(ctx, a.Str("host"));
  if (!creds.ok()) return Err("wp_credentials", creds.error());
  return Ok(*creds, "");
}

ToolResult Tools::WPResetPassword(const Context& ctx, const Args& a) {
  auto creds = svc_->WPResetPassword(ctx, a.Str("host"));
  if (!creds.ok()) return Err("wp_reset_password", creds.error());
  return Ok(*creds, "");
}

ToolResult Tools::ListApps(const Context& ctx, const Args&) {
  auto apps = svc_->ListLaravelApps(ctx);
  if (!apps.ok()) return Err("list_apps", apps.error());
  std::string text;
  for (const api::LaravelApp& app : *apps) {
    text += Format("%s  %s", {app.name, app.url});
    if (app.hosts.size() > 1) {
      std::vector<std::string> others(app.hosts.begin() + 1, app.hosts.end());
      text += Format("  (also %s)", {Join(others, ", ")});
    }
    text += "\n";
  }
  if (apps->empty()) text = "No Laravel apps you can use. The owner grants access per app.";
  return Ok(Member<api::LaravelApp>{"apps", *apps}, std::move(text));
}

ToolResult Tools::Artisan(const Context& ctx, const Args& a) {
  auto run = svc_->ArtisanRun(ctx, a.Str("app"), a.Strings("args"));
  if (!run.ok()) return Err("artisan", run.error());
  return commandResult(*run);
}

ToolResult Tools::RequestDomain(const Context& ctx, const Args& a) {
  auto receipt = svc_->RequestDomain(ctx, a.Str("host"), a.Str("domain"), a.Str("rationale"));
  if (!receipt.ok()) return Err("request_domain", receipt.error());
  return Ok(*receipt, Blurb(receipt->share_blurb, receipt->next_steps));
}

ToolResult Tools::ListApprovals(const Context& ctx, const Args&) {
  auto approvals = svc_->ListApprovals(ctx);
  if (!approvals.ok()) return Err("list_approvals", approvals.error());
  std::string text;
  for (const api::Approval& ap : *approvals) {
    text += Format("#%d  %s  %s  %s  by %s  %s\n", {ap.id, ap.status, ap.action, ap.target,
                                                    ap.requested_by, minuteText(ap.created_at)});
  }
  if (approvals->empty()) text = "No approval requests.";
  return Ok(Member<api::Approval>{"approvals", *approvals}, std::move(text));
}

}  // namespace internal

namespace {

using internal::Output;
using internal::OutputSchema;
using internal::Tools;

std::shared_ptr<const InputRecord> record(std::vector<InputField> fields) {
  return std::make_shared<const InputRecord>(InputRecord{std::move(fields)});
}

InputField required(std::string key, FieldType type, std::string description) {
  return InputField{std::move(key), type, false, std::move(description), nullptr};
}

InputField optional(std::string key, FieldType type, std::string description) {
  return InputField{std::move(key), type, true, std::move(description), nullptr};
}

// The input records of the tools.
struct Inputs {
  std::shared_ptr<const InputRecord> empty, host, create, publish, rollback, logs, domain,
      create_wp, wp_cli, artisan;
};

Inputs inputs(const Options& o) {
  using FT = FieldType;
  Inputs in;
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
  files.items = inline_file;
  // Only the local lane offers `path`; elsewhere it is still read, so the
  // tool can say why it cannot be used.
  InputField path =
      optional("path", FT::kString, "local directory to upload (only on the local lane)");
  path.listed = o.allow_local_paths;
  in.publish = record({
      required("host", FT::kString, "site host or slug"),
      path,
      files,
      optional("message", FT::kString, "short note stored with the version"),
      optional("create", FT::kBoolean, "create the site first if it does not exist"),
      optional("zone", FT::kString, "zone to create the site under when create=true"),
      optional("title", FT::kString, "title to use when creating"),
  });
  in.rollback = record({
      required("host", FT::kString, "site host or slug"),
      required("version", FT::kInteger, "version number to make live"),
  });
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

const ToolAnnotations kReadOnly{true, std::nullopt, true};
const ToolAnnotations kNotDestructive{std::nullopt, false, std::nullopt};
const ToolAnnotations kDestructive{std::nullopt, true, std::nullopt};

using Method = ToolResult (Tools::*)(const Context&, const Args&);

void add(Server& s, const std::shared_ptr<Tools>& t, std::string name, std::string description,
         ToolAnnotations annotations, std::shared_ptr<const InputRecord> input, Output output,
         Method m) {
  s.AddTool(Tool{std::move(name), std::move(description), annotations, std::move(input),
                 [t, m](const Context& ctx, const Args& a) { return ((*t).*m)(ctx, a); },
                 OutputSchema(output)});
}

void addSiteTools(Server& s, const std::shared_ptr<Tools>& t, const Inputs& in) {
  add(s, t, "whoami", "Show the signed-in user, role and token scopes.", kReadOnly, in.empty,
      Output::kMe, &Tools::Whoami);
  add(s, t, "list_sites",
      "List the hotsites you can manage (static and WordPress), with status and live URL.",
      kReadOnly, in.empty, Output::kSites, &Tools::ListSites);
  add(s, t, "show_site", "Show one hotsite: owner, current version, live URL.", kReadOnly, in.host,
      Output::kSite, &Tools::ShowSite);
  add(s, t, "list_zones",
      "List the domains hotsites can be created under, reserved slugs, and size limits.", kReadOnly,
      in.empty, Output::kZones, &Tools::ListZones);
  add(s, t, "create_site",
      "Reserve a hostname for a new static hotsite (slug + zone). Does not publish any content "
      "yet.",
      kNotDestructive, in.create, Output::kSite, &Tools::CreateSite);
  add(s, t, "publish_site", PublishDescription(t->options().allow_local_paths), kNotDestructive,
      in.publish, Output::kPublishReceipt, &Tools::PublishSite);
  add(s, t, "list_versions", "List published versions of a hotsite, newest first.", kReadOnly,
      in.host, Output::kVersions, &Tools::ListVersions);
  add(s, t, "rollback_site", "Make an earlier version the live one. Returns a receipt.",
      kNotDestructive, in.rollback, Output::kPublishReceipt, &Tools::RollbackSite);
  add(s, t, "delete_site",
      "Take a hotsite offline. Files are kept for a while so it can be restored with "
      "restore_site. Confirm with the person first.",
      kDestructive, in.host, Output::kSite, &Tools::DeleteSite);
  add(s, t, "restore_site",
      "Bring a deleted hotsite (static or WordPress) back online while its files are still kept. "
      "Reverses delete_site; fails with not_found if the files were already pruned.",
      kNotDestructive, in.host, Output::kSite, &Tools::RestoreSite);
  add(s, t, "site_logs", "Return the last N access-log lines (JSON per line) for a static hotsite.",
      kReadOnly, in.logs, Output::kLogs, &Tools::SiteLogs);
}

// Always registered, whatever the lane's state: a disabled lane answers
// with wp_unavailable through the service.
void addWPTools(Server& s, const std::shared_ptr<Tools>& t, const Inputs& in) {
  const Options& o = t->options();
  add(s, t, "list_blueprints", "List the starter layouts available for new WordPress sites.",
      kReadOnly, in.empty, Output::kBlueprints, &Tools::ListBlueprints);
  add(s, t, "create_wp_site",
      "Create a WordPress site on the " + o.main_domain +
          " multisite from a blueprint. Returns the live URL and, once, an application password "
          "for the REST API. Needs the person's email the first time.",
      kNotDestructive, in.create_wp, Output::kWPSiteReceipt, &Tools::CreateWPSite);
  add(s, t, "wp_cli",
      "Run a wp-cli command on one of your WordPress sites, pinned to that site and your user. "
      "Pass args as an array without the leading 'wp', e.g. "
      "[\"post\",\"list\",\"--post_type=page\",\"--format=json\"]. Server-side policy refuses "
      "eval, db, core, plugin install and similar; the error says why.",
      kNotDestructive, in.wp_cli, Output::kWPRun, &Tools::WPCLI);
  add(s, t, "wp_credentials",
      "Mint a new WordPress application password (REST API credential) for your user on a site. "
      "Shown once.",
      kNotDestructive, in.host, Output::kWPCredentials, &Tools::WPCredentials);
  add(s, t, "wp_reset_password",
      "Set a new random wp-admin password for your WordPress user and return it once. Ask the "
      "person before calling.",
      kNotDestructive, in.host, Output::kWPCredentials, &Tools::WPResetPassword);
}

// Always registered; a disabled lane answers with artisan_unavailable.
void addLaravelTools(Server& s, const std::shared_ptr<Tools>& t, const Inputs& in) {
  const Options& o = t->options();
  add(s, t, "list_apps",
      "List the Laravel apps you may run artisan on, such as suite (the " + o.community_domain +
          " community site), with their addresses. The owner grants access per app.",
      kReadOnly, in.empty, Output::kApps, &Tools::ListApps);
  add(s, t, "artisan",
      "Run an artisan command on a Laravel app, by app name or host. Pass args as an array "
      "without the leading 'artisan', e.g. [\"about\"], [\"route:list\",\"--json\"] or "
      "[\"config:cache\"]. Server-side policy allows inspecting the app (about, route:list, "
      "migrate:status, db:table...), rebuilding caches (optimize, config:cache, cache:clear on the "
      "default store...) and maintenance mode (down with "
      "--retry/--refresh/--secret/--redirect=/local-path, up); it refuses tinker, migrate, "
      "db:seed, db:wipe, make:*, key:generate, config:show and similar, and the error says why. "
      "down takes the site offline for everyone: ask the person first.",
      kDestructive, in.artisan, Output::kArtisanRun, &Tools::Artisan);
}

void addApprovalTools(Server& s, const std::shared_ptr<Tools>& t, const Inputs& in) {
  const Options& o = t->options();
  add(s, t, "request_domain",
      "Ask the owner to map a custom domain (e.g. " + o.example_domain +
          ") to one of your static hotsites. Nothing changes until the owner approves. The "
          "receipt says which DNS record the person must create and how to follow the request "
          "(list_approvals). WordPress sites cannot take custom domains yet.",
      kNotDestructive, in.domain, Output::kApprovalReceipt, &Tools::RequestDomain);
  add(s, t, "list_approvals",
      "List approval requests: things only the owner may allow, such as mapping a custom domain. "
      "The owner sees every pending request plus recent decisions; everyone else sees their own. "
      "The owner decides on the web page /approvals or with the CLI, not through this tool.",
      kReadOnly, in.empty, Output::kApprovals, &Tools::ListApprovals);
}

}  // namespace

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
  if (!o.docs_url.empty()) text += " Docs: " + o.docs_url;
  return text;
}

namespace {

std::unique_ptr<Server> newServer(std::shared_ptr<Tools> tools) {
  const Options& opts = tools->options();
  auto server =
      std::make_unique<Server>(Implementation{"quorvane", opts.version}, Instructions(opts));
  server->SetReplyBudget(opts.reply_budget);
  if (opts.admit_batch_item) server->SetItemAdmission(opts.admit_batch_item);
  const Inputs in = inputs(opts);
  addSiteTools(*server, tools, in);
  addWPTools(*server, tools, in);
  addLaravelTools(*server, tools, in);
  addApprovalTools(*server, tools, in);
  return server;
}

}  // namespace

std::unique_ptr<Server> New(service::Service* svc, Options opts) {
  return newServer(std::make_shared<Tools>(svc, std::move(opts)));
}

std::unique_ptr<Server> New(std::unique_ptr<service::Service> svc, Options opts) {
  return newServer(std::make_shared<Tools>(std::move(svc), std::move(opts)));
}

}  // namespace quorvane::mcpserver
