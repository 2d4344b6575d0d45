// zones, sites, publish, versions, rollback and logs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "api/error.h"
#include "archive/archive.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/json_writer.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "client/client.h"
#include "service/publish_dir.h"

namespace quorvane::cli {
namespace {

using Args = std::vector<std::string>;

std::string versionText(const std::optional<int64_t>& v) {
  return v ? "v" + std::to_string(*v) : "-";
}

std::string receiptText(const api::PublishReceipt& r) {
  std::string out = Format(
      "%s\n  live: %s\n  version: %d (%d files, %s MB)\n",
      {r.share_blurb, r.live_url, r.version.num, r.changed.files, Megabytes(r.changed.bytes)});
  if (!r.version_url.empty()) out += "  version url: " + r.version_url + "\n";
  for (const auto& w : r.warnings) out += "  warning: " + w + "\n";
  for (const auto& n : r.next_steps) out += "  next: " + n + "\n";
  return out;
}

// A base-10 integer with nothing around it.
bool parseInt(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  std::string t(s);
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(t.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || t[0] == ' ' || t[0] == '+') return false;
  *out = v;
  return true;
}

std::string packingText(const archive::PackProgress& p) {
  return Format(
      "packing: %s of %s files, %s of %s MB",
      {Grouped(p.files), Grouped(p.total_files), Megabytes(p.bytes), Megabytes(p.total_bytes)});
}

// "node_modules/ (3,412 files), .git/ (57 files)"
std::string skippedText(const std::vector<archive::SkippedDir>& skipped) {
  std::vector<std::string> parts;
  for (const auto& d : skipped) {
    parts.push_back(
        Format("%s/ (%s %s)", {d.path, Grouped(d.files), d.files == 1 ? "file" : "files"}));
  }
  return Join(parts, ", ");
}

// Shows each phase of a publish on the terminal's status line: the packing
// count, the notes on what was packed and left out, the upload bar and, once
// the last byte went, that the gateway is verifying.
class PublishProgress final : public service::PublishWatcher {
 public:
  PublishProgress(const App& app, const std::string& dir, StatusLine& status)
      : app_(app), dir_(dir), status_(status) {}

  bool WantsSkippedCounts() const override { return status_.enabled(); }
  void PackStarted() override { status_.Show("packing: reading " + dir_ + "...", true); }
  void Packing(const archive::PackProgress& p) override {
    status_.Show(packingText(p), p.files == p.total_files);
  }
  void Packed(int64_t files, int64_t bytes,
              const std::vector<archive::SkippedDir>& skipped) override {
    status_.Clear();
    WriteErr(app_, Format("Packed %d files (%s MB), uploading...\n", {files, Megabytes(bytes)}));
    if (!skipped.empty()) WriteErr(app_, "Left out: " + skippedText(skipped) + "\n");
  }
  void Created(const api::Site& site) override { WriteErr(app_, "Created " + site.host + "\n"); }
  void Sending(int64_t sent, int64_t total, bool done) override {
    if (!status_.enabled() || finished_) return;
    int pct = total > 0 ? static_cast<int>(sent * 100 / total) : 100;
    if (pct == last_ && !done) return;
    last_ = pct;
    int filled = pct / 5;
    std::string bar = "[" + std::string(filled, '#') + std::string(20 - filled, ' ') + "] " +
                      std::to_string(pct) + "% " + Megabytes(sent) + " MB";
    if (!done) return status_.Show(bar, pct == 100);
    finished_ = true;
    status_.Finish(bar);
    status_.Show("verifying...", true);
  }

 private:
  const App& app_;
  const std::string& dir_;
  StatusLine& status_;
  int last_ = -1;
  bool finished_ = false;
};

struct PublishFlags {
  std::string site, message, zone, title;
  bool create = false;
  bool dry_run = false;
};

const char kPackHint[] = "publish a generated output directory that holds only the public files";

// --dry-run: what would travel and what stays out; nothing is sent.
Status dryRun(const Context& ctx, const App& app, const std::string& dir) {
  archive::PackOptions options;
  options.ctx = &ctx;
  options.count_skipped = true;
  auto m = archive::Survey(dir, archive::DefaultLimits(), options);
  if (!m.ok()) return ctx.Done() ? ctx.Err() : Status(service::PackRefusal(m.error(), kPackHint));
  int64_t bytes = 0;
  for (const auto& f : m->files) bytes += f.size;
  JsonWriter w(2);
  w.BeginObject();
  w.Key("files");
  w.BeginArray();
  for (const auto& f : m->files) {
    w.BeginObject();
    w.Field("path", f.path);
    w.Field("size", f.size);
    w.EndObject();
  }
  w.EndArray();
  w.Key("skipped");
  w.BeginArray();
  for (const auto& d : m->skipped) {
    w.BeginObject();
    w.Field("path", d.path);
    w.Field("files", d.files);
    w.EndObject();
  }
  w.EndArray();
  w.Field("file_count", static_cast<int64_t>(m->files.size()));
  w.Field("bytes", bytes);
  w.EndObject();
  Print(app, w.Take(), [&] {
    std::vector<std::vector<std::string>> rows = {{"SIZE", "PATH"}};
    for (const auto& f : m->files) rows.push_back({Grouped(f.size), f.path});
    std::string out = Table(rows);
    out += Format("Would publish %s files (%s MB).",
                  {Grouped(static_cast<int64_t>(m->files.size())), Megabytes(bytes)});
    if (!m->skipped.empty()) out += " Left out: " + skippedText(m->skipped) + ".";
    return out + " Nothing was sent.\n";
  });
  return {};
}

Status publishRun(const Context& ctx, const App& app, const std::string& dir,
                  const PublishFlags& f) {
  // Arguments first, then the sign-in.
  if (f.dry_run) return dryRun(ctx, app, dir);
  if (f.site.empty()) {
    return InvalidArg("--site is required", "quorvane publish ./dir --site <slug> [--create]");
  }
  TRY_ASSIGN(c, AuthedClient(app));
  // The directory.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return InvalidArg(dir + " is not a directory");
  }
  if (::stat((dir + "/index.html").c_str(), &st) != 0) {
    WriteErr(app, "warning: no index.html at the root of " + dir + "\n");
  }
  // One cheap question before the long work (does the site exist?), then
  // pack, create when asked, upload and wait for the gateway to go live.
  service::DirectoryPublish request;
  request.dir = dir;
  request.host = service::TargetHost(f.site, f.zone);
  request.message = f.message;
  request.create = f.create;
  request.title = f.title;
  request.look_up_first = true;
  request.missing_hint = "to create it, add --create: quorvane publish " + dir + " --site " +
                         f.site + (f.zone.empty() ? "" : " --zone " + f.zone) + " --create";
  request.pack_hint = kPackHint;
  StatusLine status(app);
  PublishProgress progress(app, dir, status);
  auto receipt = service::PublishDirectory(ctx, *c, request, &progress);
  status.Clear();
  if (!receipt.ok()) return std::move(receipt).error();
  Print(app, api::ToJson(*receipt), [&] { return receiptText(*receipt); });
  return {};
}

}  // namespace

std::unique_ptr<Command> ZonesCommand(App& app) {
  auto cmd = std::make_unique<Command>(
      "zones", "Show the domains hotsites can live under, reserved slugs and limits");
  cmd->SetRun([&app](const Context& ctx, Command&, const Args&) -> Status {
    TRY_ASSIGN(c, AuthedClient(app));
    TRY_ASSIGN(z, c->Zones(ctx));
    Print(app, api::ToJson(z), [&] {
      return Format(
          "zones: %s\nlimits: %d sites/user, %d MB per site, %d files, %d versions kept\n",
          {Join(z.zones, ", "), z.limits.max_sites_per_user, z.limits.max_archive_bytes / 1048576,
           z.limits.max_files, z.limits.versions_retained});
    });
    return {};
  });
  return cmd;
}

std::unique_ptr<Command> SitesCommand(App& app) {
  auto sites =
      std::make_unique<Command>("sites", "List, create, inspect, delete and restore hotsites");

  auto& list = sites->AddCommand("list", "List your hotsites");
  list.SetAliases({"ls"});
  list.SetRun([&app](const Context& ctx, Command&, const Args&) -> Status {
    TRY_ASSIGN(c, AuthedClient(app));
    TRY_ASSIGN(all, c->ListSites(ctx));
    Print(app, ListJson("sites", all), [&] {
      if (all.empty()) {
        return std::string(
            "No sites yet. Create one with: quorvane publish ./dir --site <slug> --create\n");
      }
      std::vector<std::vector<std::string>> rows = {
          {"HOST", "KIND", "STATUS", "VERSION", "OWNER", "TITLE"}};
      for (const auto& s : all) {
        rows.push_back(
            {s.host, s.kind, s.status, versionText(s.current_version), s.owner, s.title});
      }
      return Table(rows);
    });
    return {};
  });

  auto& create = sites->AddCommand("create <slug>", "Reserve a hostname for a new static hotsite");
  auto zone = std::make_shared<std::string>();
  auto title = std::make_shared<std::string>();
  create.StringFlag(zone.get(), "zone", "", "",
                    "parent domain (default: the gateway's first zone)");
  create.StringFlag(title.get(), "title", "", "", "human title");
  create.SetArgs(ArgRule::Exact(1));
  create.SetRun([&app, zone, title](const Context& ctx, Command&, const Args& a) -> Status {
    TRY_ASSIGN(c, AuthedClient(app));
    api::CreateSiteRequest req;
    req.slug = a[0];
    req.zone = *zone;
    req.kind = "static";
    req.title = *title;
    TRY_ASSIGN(s, c->CreateSite(ctx, req));
    Print(app, api::ToJson(s), [&] {
      return Format("Created %s (empty). Publish with: quorvane publish ./dir --site %s\n",
                    {s.host, s.host});
    });
    return {};
  });

  auto& stats = sites->AddCommand("stats <host|slug>", "Count a hotsite's versions and their bytes");
  stats.SetArgs(ArgRule::Exact(1));
  stats.SetRun([&app](const Context& ctx, Command&, const Args& a) -> Status {
    TRY_ASSIGN(c, AuthedClient(app));
    TRY_ASSIGN(st, c->SiteStats(ctx, a[0]));
    Print(app, api::ToJson(st), [&] {
      return Format("%s: %d versions, %d bytes\n", {st.host, st.versions, st.bytes});
    });
    return {};
  });

  auto& show = sites->AddCommand("show <host|slug>", "Show one hotsite");
  show.SetArgs(ArgRule::Exact(1));
  show.SetRun([&app](const Context& ctx, Command&, const Args& a) -> Status {
    TRY_ASSIGN(c, AuthedClient(app));
    TRY_ASSIGN(s, c->GetSite(ctx, a[0]));
    Print(app, api::ToJson(s), [&] {
      std::string out =
          Format("%s\n  status: %s\n  version: %s\n  owner: %s\n  live: %s\n  created: %s\n",
                 {s.host, s.status, versionText(s.current_version), s.owner, s.live_url,
                  LocalMinute(s.created_at)});
      if (!s.title.empty()) out += "  title: " + s.title + "\n";
      if (s.kind == "wp") {
        out += "  plugins: " +
               (s.wp_plugins.empty() ? std::string("network list") : Join(s.wp_plugins, ", ")) +
               "\n";
      }
      return out;
    });
    return {};
  });

  auto& del =
      sites->AddCommand("delete <host|slug>", "Take a hotsite offline (files kept for restore)");
  auto yes = std::make_shared<bool>(false);
  del.BoolFlag(yes.get(), "yes", "", false, "confirm deletion");
  del.SetArgs(ArgRule::Exact(1));
  del.SetRun([&app, yes](const Context& ctx, Command&, const Args& a) -> Status {
    TRY_ASSIGN(c, AuthedClient(app));
    if (!*yes) {
      return InvalidArg("refusing to delete without --yes",
                        "quorvane sites delete " + a[0] + " --yes");
    }
    TRY_ASSIGN(s, c->DeleteSite(ctx, a[0]));
    Print(app, api::ToJson(s), [&] {
      return Format(
          "%s is offline. Files are kept for a while; bring it back with: quorvane sites restore "
          "%s\n",
          {s.host, s.host});
    });
    return {};
  });

  auto& restore = sites->AddCommand("restore <host|slug>", "Bring a deleted hotsite back online");
  restore.SetArgs(ArgRule::Exact(1));
  restore.SetRun([&app](const Context& ctx, Command&, const Args& a) -> Status {
    TRY_ASSIGN(c, AuthedClient(app));
    TRY_ASSIGN(s, c->RestoreSite(ctx, a[0]));
    Print(app, api::ToJson(s), [&] {
      return Format("%s is back online at %s (status %s, version %s).\n",
                    {s.host, s.live_url, s.status, versionText(s.current_version)});
    });
    return {};
  });
  return sites;
}

std::unique_ptr<Command> PublishCommand(App& app) {
  auto cmd = std::make_unique<Command>(
      "publish <dir>", "Publish a directory as a new live version of a hotsite",
      "Publish zips the directory (skipping .git, node_modules and similar), refuses\n"
      "to upload credentials or server-side code, uploads it, and prints a receipt\n"
      "with the live URL. The directory should contain index.html at its root.");
  auto f = std::make_shared<PublishFlags>();
  cmd->StringFlag(&f->site, "site", "", "", "site host or slug (required)");
  cmd->StringFlag(&f->message, "message", "m", "", "note stored with this version");
  cmd->BoolFlag(&f->create, "create", "", false, "create the site if it does not exist");
  cmd->StringFlag(&f->zone, "zone", "", "", "zone when creating (default: gateway's first zone)");
  cmd->StringFlag(&f->title, "title", "", "", "title when creating");
  cmd->BoolFlag(&f->dry_run, "dry-run", "", false,
                "list what would be published and what is left out; send nothing");
  cmd->SetArgs(ArgRule::Exact(1));
  cmd->SetRun([&app, f](const Context& ctx, Command&, const Args& a) {
    return publishRun(ctx, app, a[0], *f);
  });
  return cmd;
}

std::unique_ptr<Command> VersionsCommand(App& app) {
  auto cmd =
      std::make_unique<Command>("versions <host|slug>", "List published versions of a hotsite");
  cmd->SetArgs(ArgRule::Exact(1));
  cmd->SetRun([&app](const Context& ctx, Command&, const Args& a) -> Status {
    TRY_ASSIGN(c, AuthedClient(app));
    TRY_ASSIGN(vs, c->ListVersions(ctx, a[0]));
    Print(app, ListJson("versions", vs), [&] {
      bool urls = false;
      for (const auto& v : vs) urls = urls || !v.url.empty();
      std::vector<std::string> head = {"VERSION", "STATUS", "FILES", "SIZE", "BY", "WHEN"};
      if (urls) head.push_back("URL");
      head.push_back("MESSAGE");
      std::vector<std::vector<std::string>> rows = {head};
      for (const auto& v : vs) {
        std::vector<std::string> row = {
            "v" + std::to_string(v.num),    v.status,     std::to_string(v.file_count),
            Megabytes(v.size_bytes) + "MB", v.created_by, LocalMinute(v.created_at)};
        if (urls) row.push_back(v.url);
        row.push_back(v.message);
        rows.push_back(row);
      }
      return Table(rows);
    });
    return {};
  });
  return cmd;
}

std::unique_ptr<Command> RollbackCommand(App& app) {
  auto cmd = std::make_unique<Command>(
      "rollback <host|slug> <version>", "Make an earlier version live again",
      "Make an earlier version live again. The version is a number as 'quorvane versions'\n"
      "lists it, with or without its v: 3 and v3 name the same version.");
  cmd->SetArgs(ArgRule::Exact(2));
  cmd->SetRun([&app](const Context& ctx, Command&, const Args& a) -> Status {
    TRY_ASSIGN(c, AuthedClient(app));
    std::string_view v = a[1];
    if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
    int64_t num = 0;
    if (!parseInt(v, &num)) return InvalidArg("version must be a number");
    TRY_ASSIGN(r, c->Rollback(ctx, a[0], num));
    Print(app, api::ToJson(r), [&] { return receiptText(r); });
    return {};
  });
  return cmd;
}

namespace {

// The lines of `next` that follow what `prev` ended with. Both are windows on
// the end of the same log, so `next` starts with a tail of `prev`: the longest
// such tail is what was already printed.
std::vector<std::string> newLines(const std::vector<std::string>& prev,
                                  const std::vector<std::string>& next) {
  for (size_t d = 0; d < prev.size(); ++d) {
    size_t k = prev.size() - d;
    if (k > next.size()) continue;
    if (std::equal(prev.begin() + static_cast<ptrdiff_t>(d), prev.end(), next.begin())) {
      return {next.begin() + static_cast<ptrdiff_t>(k), next.end()};
    }
  }
  return next;
}

void printLogLines(const App& app, const std::string& host, const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  if (app.json) {
    JsonWriter w(0);
    api::WriteJson(w, api::LogsResponse{host, lines});
    return WriteOut(app, w.Take() + "\n");
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  WriteOut(app, out);
}

// --follow: the last `lines` lines, then every new line as it comes, until
// interrupted. Each poll asks for the widest window, so a burst between two
// polls is not lost; with --json each poll's new lines are one compact
// LogsResponse on a line of its own.
Status followLogs(const Context& ctx, const App& app, client::Client& c, const std::string& site,
                  int64_t lines, std::chrono::nanoseconds every) {
  constexpr int kWindow = 2000;
  TRY_ASSIGN(first, c.Logs(ctx, site, kWindow));
  std::vector<std::string> shown = first.lines;
  int64_t want = lines >= 1 && lines <= kWindow ? lines : 200;
  size_t skip = shown.size() > static_cast<size_t>(want) ? shown.size() - want : 0;
  printLogLines(app, first.host, {shown.begin() + static_cast<ptrdiff_t>(skip), shown.end()});
  while (!ctx.WaitFor(every)) {
    auto next = c.Logs(ctx, site, kWindow);
    if (!next.ok()) return ctx.Done() ? Status() : Status(std::move(next).error());
    printLogLines(app, next->host, newLines(shown, next->lines));
    shown = std::move(next->lines);
  }
  return {};  // interrupted: the way a follow ends
}

}  // namespace

std::unique_ptr<Command> LogsCommand(App& app) {
  auto cmd =
      std::make_unique<Command>("logs <host|slug>", "Show recent access-log lines for a hotsite");
  struct Flags {
    int64_t lines = 200;
    bool follow = false;
    std::chrono::nanoseconds every{};
  };
  auto f = std::make_shared<Flags>();
  cmd->IntFlag(&f->lines, "lines", "n", 200, "number of lines");
  cmd->BoolFlag(&f->follow, "follow", "f", false, "keep printing new lines until interrupted");
  cmd->DurationFlag(&f->every, "poll-interval", "", std::chrono::seconds(2),
                    "how often --follow asks for new lines")
      .hidden = true;
  cmd->SetArgs(ArgRule::Exact(1));
  cmd->SetRun([&app, f](const Context& ctx, Command&, const Args& a) -> Status {
    TRY_ASSIGN(c, AuthedClient(app));
    if (f->follow) return followLogs(ctx, app, *c, a[0], f->lines, f->every);
    TRY_ASSIGN(r, c->Logs(ctx, a[0], static_cast<int>(f->lines)));
    Print(app, api::ToJson(r), [&] {
      std::string out;
      for (const auto& l : r.lines) out += l + "\n";
      return out;
    });
    return {};
  });
  return cmd;
}

}  // namespace quorvane::cli
