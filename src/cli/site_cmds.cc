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
#include "client/client.h"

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

// Reads an open file from its start, reporting progress on a terminal.
class FileSource : public api::ByteSource {
 public:
  FileSource(int fd, int64_t size, const App& app, bool progress)
      : fd_(fd), size_(size), app_(app), progress_(progress) {}
  Result<size_t> Read(char* buf, size_t n) override {
    while (true) {
      ssize_t got = ::read(fd_, buf, n);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return ErrnoError("read", "archive", errno);
      sent_ += got;
      if (progress_) report(got == 0);
      return static_cast<size_t>(got);
    }
  }

 private:
  void report(bool done) {
    int pct = size_ > 0 ? static_cast<int>(sent_ * 100 / size_) : 100;
    if (pct == last_ && !done) return;
    last_ = pct;
    int filled = pct / 5;
    std::string bar = "\r[" + std::string(filled, '#') + std::string(20 - filled, ' ') + "] " +
                      std::to_string(pct) + "% " + Megabytes(sent_) + " MB";
    if (done) bar += "\n";
    WriteErr(app_, bar);
  }
  int fd_;
  int64_t size_;
  int64_t sent_ = 0;
  int last_ = -1;
  const App& app_;
  bool progress_;
};

Status publishRun(const Context& ctx, const App& app, const std::string& dir,
                  const std::string& site, const std::string& message, bool create,
                  const std::string& zone, const std::string& title) {
  // 1-2. Arguments first, then the sign-in.
  if (site.empty()) {
    return InvalidArg("--site is required", "quorvane publish ./dir --site <slug> [--create]");
  }
  TRY_ASSIGN(c, AuthedClient(app));
  // 3-4. The directory.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return InvalidArg(dir + " is not a directory");
  }
  if (::stat((dir + "/index.html").c_str(), &st) != 0) {
    WriteErr(app, "warning: no index.html at the root of " + dir + "\n");
  }
  // 5-6. Pack into a temporary file that goes away on every path.
  const char* tmpdir = std::getenv("TMPDIR");
  TRY_ASSIGN(zip, TempFile::Create(tmpdir && *tmpdir ? tmpdir : "/tmp", "quorvane-"));
  archive::FdSink sink(zip.fd());
  auto packed = archive::Pack(dir, sink, archive::DefaultLimits());
  if (!packed.ok()) {
    std::string text =
        packed.error().FindCoded() ? packed.error().FindCoded()->message() : packed.error().Text();
    return Error::Coded(api::kArchiveForbiddenFile, 400, text,
                        "publish a generated output directory that holds only the public files");
  }
  // 7. Size and rewind.
  off_t size = ::lseek(zip.fd(), 0, SEEK_END);
  if (size < 0 || ::lseek(zip.fd(), 0, SEEK_SET) < 0) return ErrnoError("seek", zip.path(), errno);
  WriteErr(app, Format("Packed %d files (%s MB), uploading...\n",
                       {packed->files, Megabytes(static_cast<int64_t>(size))}));
  // 8. The target host.
  std::string target = site;
  if (!zone.empty() && site.find('.') == std::string::npos) target = site + "." + zone;
  // 9. Create the site when asked and missing.
  if (create) {
    auto existing = c->GetSite(ctx, target);
    if (!existing.ok()) {
      if (!api::IsCode(existing.error(), api::kNotFound)) return std::move(existing).error();
      api::CreateSiteRequest req;
      auto dot = target.find('.', 1);
      if (dot != std::string::npos) {
        req.slug = target.substr(0, dot);
        req.zone = target.substr(dot + 1);
      } else {
        req.slug = target;
        req.zone = zone;
      }
      req.kind = "static";
      req.title = title;
      TRY_ASSIGN(created, c->CreateSite(ctx, req));
      target = created.host;
      WriteErr(app, "Created " + target + "\n");
    }
  }
  // 10-11. Upload and print the receipt.
  bool progress = !app.json && ::isatty(app.err_fd);
  FileSource source(zip.fd(), size, app, progress);
  TRY_ASSIGN(receipt, c->Publish(ctx, target, source, size, message));
  Print(app, api::ToJson(receipt), [&] { return receiptText(receipt); });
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
  struct Flags {
    std::string site, message, zone, title;
    bool create = false;
  };
  auto f = std::make_shared<Flags>();
  cmd->StringFlag(&f->site, "site", "", "", "site host or slug (required)");
  cmd->StringFlag(&f->message, "message", "m", "", "note stored with this version");
  cmd->BoolFlag(&f->create, "create", "", false, "create the site if it does not exist");
  cmd->StringFlag(&f->zone, "zone", "", "", "zone when creating (default: gateway's first zone)");
  cmd->StringFlag(&f->title, "title", "", "", "title when creating");
  cmd->SetArgs(ArgRule::Exact(1));
  cmd->SetRun([&app, f](const Context& ctx, Command&, const Args& a) {
    return publishRun(ctx, app, a[0], f->site, f->message, f->create, f->zone, f->title);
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
  auto cmd = std::make_unique<Command>("rollback <host|slug> <version>",
                                       "Make an earlier version live again");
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

std::unique_ptr<Command> LogsCommand(App& app) {
  auto cmd =
      std::make_unique<Command>("logs <host|slug>", "Show recent access-log lines for a hotsite");
  auto lines = std::make_shared<int64_t>(200);
  cmd->IntFlag(lines.get(), "lines", "n", 200, "number of lines");
  cmd->SetArgs(ArgRule::Exact(1));
  cmd->SetRun([&app, lines](const Context& ctx, Command&, const Args& a) -> Status {
    TRY_ASSIGN(c, AuthedClient(app));
    TRY_ASSIGN(r, c->Logs(ctx, a[0], static_cast<int>(*lines)));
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
