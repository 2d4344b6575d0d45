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
#include "cli/access_log.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "client/client.h"
#include "config/credentials.h"
#include "service/publish_dir.h"

namespace quorvane::cli {
namespace {

using Args = std::vector<std::string>;

// A site that has no current version shows as "-", and version 3 shows as "v3", so table cells and
// detail lines are never blank.
std::string versionText(const std::optional<int64_t>& v) {
  return v ? "v" + std::to_string(*v) : "-";
}

// Builds the text for both publish and rollback. Its three forms are tested in order: identical
// files that made no new version, a chosen version that was already live, and a real change. Each
// form ends its opening sentence with a newline, because printReceipt cuts the text there to
// colour the news apart from the details.
std::string receiptText(const api::PublishReceipt& r) {
  if (r.unchanged) {
    std::string out = Format("nothing changed since version %d: %s is live at %s as it was.\n",
                             {r.version.num, r.site.host, r.live_url});
    for (const auto& n : r.next_steps) out += "  next: " + n + "\n";
    return out;
  }
  // Reached, for example, by rolling back to version 3 while version 3 is live: the request
  // succeeded, but there is nothing to announce, so the share blurb is left out.
  if (!r.live_changed) {
    std::string out = Format("Nothing changed: version %d of %s is already live at %s.\n",
                             {r.version.num, r.site.host, r.live_url});
    for (const auto& n : r.next_steps) out += "  next: " + n + "\n";
    return out;
  }
  std::string out = Format("%s\n  live: %s\n  version: %d (%s, %s)\n",
                           {r.share_blurb, r.live_url, r.version.num,
                            Count(r.changed.files, "file", "files"), Size(r.changed.bytes)});
  if (!r.version_url.empty()) out += "  version url: " + r.version_url + "\n";
  for (const auto& w : r.warnings) out += "  warning: " + w + "\n";
  for (const auto& n : r.next_steps) out += "  next: " + n + "\n";
  return out;
}

// The receipt: its first line, the news, in the success colour on a
// terminal (unless nothing changed), the details after it.
void printReceipt(const App& app, const api::PublishReceipt& r) {
  // With --json the receipt goes out as one uncoloured document, before any text is built.
  if (app.json) return WriteOut(app, api::ToJson(r) + "\n");
  std::string text = receiptText(r);
  // nl is the position just past the first newline, so the news line keeps its line break and the
  // rest starts cleanly. Were there no newline, npos + 1 would wrap to 0 and the final WriteOut
  // would print the whole text.
  const size_t nl = text.find('\n') + 1;
  if (r.live_changed) {
    WriteTinted(app, app.out_fd, Tone::kSuccess, text.substr(0, nl));
  } else {
    WriteOut(app, text.substr(0, nl));
  }
  WriteOut(app, text.substr(nl));
}

// A base-10 integer with nothing around it.
bool parseInt(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  std::string t(s);
  char* end = nullptr;
  // strtoll reports overflow only through errno and does not reset it on success, so a value left
  // by an earlier call would make a good number look bad.
  errno = 0;
  long long v = std::strtoll(t.c_str(), &end, 10);
  // strtoll is more lenient than this function: it skips leading blanks, takes a plus sign and
  // stops at the first character it cannot use. For "3x" end points at "x", and for "abc" at "a",
  // so both fail. A minus sign is accepted, and *out is left untouched on failure.
  if (errno != 0 || *end != '\0' || t[0] == ' ' || t[0] == '+') return false;
  *out = v;
  return true;
}

std::string packingText(const archive::PackProgress& p) {
  return Format("packing: %s of %s, %s of %s",
                {Grouped(p.files), Count(p.total_files, "file", "files"), Size(p.bytes),
                 Size(p.total_bytes)});
}

// "node_modules/ (3,412 files), .git/ (57 files)"
std::string skippedText(const std::vector<archive::SkippedDir>& skipped) {
  std::vector<std::string> parts;
  for (const auto& d : skipped) {
    parts.push_back(Format("%s/ (%s)", {d.path, Count(d.files, "file", "files")}));
  }
  return Join(parts, ", ");
}

// Shows each phase of a publish on the terminal's status line: the packing
// count, the notes on what was packed and left out, the upload bar and, once
// the last byte went, that the gateway is verifying.
class PublishProgress final : public service::PublishWatcher {
 public:
  // The directory name and the status line are held by reference, so both must outlive this
  // object. publishRun declares the status line before the watcher, which means the watcher is
  // destroyed first.
  PublishProgress(const App& app, const std::string& dir, StatusLine& status)
      : app_(app), dir_(dir), status_(status) {}

  bool WantsSkippedCounts() const override { return status_.enabled(); }
  // Forced, so the step is named at once even if something was drawn less than a tenth of a second
  // earlier.
  void PackStarted() override { status_.Show("packing: reading " + dir_ + "...", true); }
  void Packing(const archive::PackProgress& p) override {
    // Updates in between may be dropped by the rate limit of Show, but the last one is forced, so
    // the line ends on the full count, such as "packing: 120 of 120 files".
    status_.Show(packingText(p), p.files == p.total_files);
  }
  void Packed(int64_t files, int64_t bytes,
              const std::vector<archive::SkippedDir>& skipped) override {
    // The packing count is erased before the note is written. Without this, WriteErr would end the
    // open line and leave the stale count above the note. The note itself goes to standard error
    // whether or not a status line is drawn.
    status_.Clear();
    WriteErr(app_, Format("Packed %s (%s), uploading...\n",
                          {Count(files, "file", "files"), Size(bytes)}));
    if (!skipped.empty()) WriteErr(app_, "Left out: " + skippedText(skipped) + "\n");
  }
  void Created(const api::Site& site) override { WriteErr(app_, "Created " + site.host + "\n"); }
  // Reports the outcome of comparing digests: how many files differ, how many have to be sent, and
  // the bytes to send against the total. The two file counts can differ, since content the gateway
  // already holds is not sent again.
  void Planned(const service::PublishPlanned& p) override {
    status_.Clear();
    if (p.unchanged) return;  // the receipt says so
    WriteErr(app_, Format("%s changed, %d uploaded (%s of %s)\n",
                          {Count(p.files_changed, "file", "files"), p.uploads, Size(p.upload_bytes),
                           Size(p.total_bytes)}));
    if (!p.skipped.empty()) WriteErr(app_, "Left out: " + skippedText(p.skipped) + "\n");
  }
  void Sending(int64_t sent, int64_t total, bool done) override {
    // Once the upload is finished the line belongs to "verifying...", so a late or repeated call
    // must not draw the bar over it.
    if (!status_.enabled() || finished_) return;
    // Whole percent, rounded down. An upload of zero bytes counts as complete, which also avoids
    // dividing by zero.
    int pct = total > 0 ? static_cast<int>(sent * 100 / total) : 100;
    // A redraw is needed only when the percentage moves, however many chunks are sent. The final
    // call gets through even at an unchanged percentage, because it has to close the bar and start
    // the verifying line.
    if (pct == last_ && !done) return;
    last_ = pct;
    // The bar has 20 cells of 5 percent each: at 74 percent, 74 / 5 gives 14 marks followed by 6
    // blanks.
    int filled = pct / 5;
    std::string bar = "[" + std::string(filled, '#') + std::string(20 - filled, ' ') + "] " +
                      std::to_string(pct) + "% " + Size(sent);
    if (!done) return status_.Show(bar, pct == 100);
    finished_ = true;
    // Finish ends the bar's line so that it stays on screen, and the next Show opens a new line
    // below it. That line remains open until publishRun clears it.
    status_.Finish(bar);
    status_.Show("verifying...", true);
  }

 private:
  const App& app_;
  const std::string& dir_;
  StatusLine& status_;
  // Starts at -1, a value no percentage takes, so that 0 percent is drawn too.
  int last_ = -1;
  bool finished_ = false;
};

// Storage the flag parser writes into through the pointers given in PublishCommand. publishRun
// receives a copy, so filling in a linked site there does not alter the parsed flags.
struct PublishFlags {
  std::string site, message, zone, title;
  bool create = false;
  bool dry_run = false;
  bool force = false;
  std::vector<std::string> exclude;
};

const char kPackHint[] =
    "publish a generated output directory that holds only the public files, or leave files out "
    "with .quorvaneignore or --exclude PATTERN";

// --dry-run: what would travel, what stays out and every refusal; nothing is
// sent. A directory that could not be published fails after the listing.
Status dryRun(const Context& ctx, const App& app, const std::string& dir,
              const std::vector<std::string>& exclude) {
  archive::PackOptions options;
  options.ctx = &ctx;
  options.count_skipped = true;
  options.exclude = exclude;
  // Refusals are gathered in m->refused and m->problems, so a survey that succeeds may still
  // describe a directory that cannot be published. Both lists have to be looked at after the
  // listing is printed.
  options.list_refusals = true;
  options.require_index = true;
  auto m = archive::Survey(dir, archive::DefaultLimits(), options);
  // An interrupt also makes the survey fail. Testing the context first reports the cancellation
  // itself instead of presenting it as a refusal of the directory.
  if (!m.ok()) return ctx.Done() ? ctx.Err() : Status(service::PackRefusal(m.error(), kPackHint));
  // Counts just the files that would be published; skipped, excluded and refused entries are
  // listed separately and add nothing here.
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
  w.Field("excluded", m->excluded);
  w.Key("refused");
  w.BeginArray();
  for (const auto& [path, reason] : m->refused) {
    w.BeginObject();
    w.Field("path", path);
    w.Field("reason", reason);
    w.EndObject();
  }
  w.EndArray();
  w.Field("problems", m->problems);
  w.Field("file_count", static_cast<int64_t>(m->files.size()));
  w.Field("bytes", bytes);
  w.EndObject();
  // Either list alone blocks publishing. The value is computed before Print because the text says
  // "once the refusals above are resolved" when it is true, and it decides the result afterwards.
  const bool refused = !m->refused.empty() || !m->problems.empty();
  Print(app, w.Take(), [&] {
    std::vector<std::vector<std::string>> rows = {{"SIZE", "PATH"}};
    for (const auto& f : m->files) rows.push_back({Grouped(f.size), f.path});
    std::string out = Table(rows);
    if (!m->excluded.empty()) out += "Excluded: " + Join(m->excluded, ", ") + "\n";
    if (!m->refused.empty()) {
      out += "Refused:\n";
      for (const auto& [path, reason] : m->refused) out += "  " + path + " (" + reason + ")\n";
    }
    for (const auto& p : m->problems) out += "Problem: " + p + "\n";
    out += Format("Would publish %s (%s)%s.",
                  {Count(static_cast<int64_t>(m->files.size()), "file", "files"), Size(bytes),
                   refused ? " once the refusals above are resolved" : ""});
    if (!m->skipped.empty()) out += " Left out: " + skippedText(m->skipped) + ".";
    return out + " Nothing was sent.\n";
  });
  if (!refused) return {};
  // Forbidden files take precedence over other problems when both exist. The listing has already
  // named everything, so the returned error needs to carry just one cause.
  if (!m->refused.empty())
    return service::PackRefusal(archive::ForbiddenError(m->refused), kPackHint);
  // Safe to take the front: refused is true and m->refused is empty here, so m->problems holds at
  // least one entry.
  const std::string& first = m->problems.front();
  // Problems are plain strings, so the missing index is recognised by comparing its message. A
  // match returns the proper NoIndexError in place of a plain error with the same words; this
  // depends on Survey using that exact message.
  if (first == archive::NoIndexError().message()) {
    return service::PackRefusal(archive::NoIndexError(), kPackHint);
  }
  return service::PackRefusal(Error::Plain(first), kPackHint);
}

Status publishRun(const Context& ctx, App& app, const Command& cmd, const std::string& dir,
                  PublishFlags f) {
  // Arguments first, then the sign-in.
  if (f.dry_run) return dryRun(ctx, app, dir, f.exclude);
  // An explicit --site wins; the link of the folder is consulted only when the flag is absent or
  // empty.
  if (f.site.empty()) {
    TRY_ASSIGN(linked, LinkedSite(app, cmd, "flag --site <slug>"));
    f.site = linked;
  }
  TRY_ASSIGN(c, AuthedClient(app));
  // The directory.
  struct stat st {};
  // stat follows symbolic links, so a link to a directory is accepted. A path that does not exist
  // and a path that is a plain file give the same message.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return InvalidArg(dir + " is not a directory");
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
  // Spells out the command to repeat. For directory ./dist and site blog without a zone it reads
  // "quorvane publish ./dist --site blog --create"; a zone, when given, is inserted before
  // --create.
  request.missing_hint = "to create it, add --create: quorvane publish " + dir + " --site " +
                         f.site + (f.zone.empty() ? "" : " --zone " + f.zone) + " --create";
  request.pack_hint = kPackHint;
  request.exclude = f.exclude;
  request.force = f.force;
  request.cache_dir = config::CacheDir(app.env);
  StatusLine status(app);
  PublishProgress progress(app, dir, status);
  auto receipt = service::PublishDirectory(ctx, *c, request, &progress);
  // On success "verifying..." is usually still open, and on failure any phase may be. Erasing it
  // here keeps both the receipt and the error off a half-drawn line.
  status.Clear();
  if (!receipt.ok()) return std::move(receipt).error();
  printReceipt(app, *receipt);
  return {};
}

}  // namespace

std::unique_ptr<Command> ZonesCommand(App& app) {
  auto cmd = std::make_unique<Command>(
      "zones", "Show the domains hotsites can live under, reserved slugs and limits");
  // The handler keeps a reference to app, as do the other commands here, so app must outlive the
  // command tree. The text callback given to Print may borrow locals because it runs, if at all,
  // before Print returns.
  cmd->SetRun([&app](const Context& ctx, Command&, const Args&) -> Status {
    TRY_ASSIGN(c, AuthedClient(app));
    TRY_ASSIGN(z, c->Zones(ctx));
    Print(app, api::ToJson(z), [&] {
      return Format(
          "zones: %s\nlimits: %d sites/user, %s per site, %d files, %d versions kept\n",
          {Join(z.zones, ", "), z.limits.max_sites_per_user, Size(z.limits.max_archive_bytes),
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
      // The hint for an empty list appears in text form only; with --json a script still receives
      // a JSON document.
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
  // The flag parser writes through raw pointers after this function has returned. The handler's
  // copies of the shared pointers keep those strings alive as long as the handler itself; the
  // other flags in this file use the same arrangement.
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
    // Left empty when --zone was not given, which leaves the choice of zone to the gateway.
    req.zone = *zone;
    req.kind = "static";
    req.title = *title;
    TRY_ASSIGN(s, c->CreateSite(ctx, req));
    Print(app, api::ToJson(s), [&] {
      // The full host is suggested for --site rather than the slug, so the printed command names
      // the same site whichever zone it landed in.
      return Format("Created %s (empty). Publish with: quorvane publish ./dir --site %s\n",
                    {s.host, s.host});
    });
    return {};
  });

  auto& stats =
      sites->AddCommand("stats <host|slug>", "Count a hotsite's versions and their bytes");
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
      // The plugin line applies to sites of kind "wp" alone. An empty list is shown as "network
      // list", not as a site without plugins.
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
    // There is no prompt: without --yes the command stops before the delete request is sent, and
    // the hint repeats the command with the site as it was typed. The sign-in comes first, so a
    // person who is not signed in sees that error instead.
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
      // The version reads "-" if the site comes back with no current version, as for one deleted
      // before its first publish.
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
      "with the live URL. The directory should contain index.html at its root.\n\n"
      "Files matched by a .quorvaneignore file at the root of the directory (the\n"
      ".gitignore syntax) or by --exclude stay on your machine; a refused file can\n"
      "only be published once it is left out that way.\n\n"
      "Only what changed travels: the gateway is sent the list of files with their\n"
      "SHA-256 digests and sizes, and then only the files whose content it does not\n"
      "already hold for this site (a gateway too old for that gets the whole\n"
      "archive). Publishing the same files as the live version makes no new version\n"
      "unless --force is given. The digests are remembered in\n"
      "$XDG_CACHE_HOME/quorvane, else ~/.cache/quorvane, so a file is read again only\n"
      "when its size, times or inode changed.");
  auto f = std::make_shared<PublishFlags>();
  cmd->StringFlag(&f->site, "site", "", "",
                  "site host or slug (required unless the folder is linked)");
  cmd->StringFlag(&f->message, "message", "m", "", "note stored with this version");
  cmd->BoolFlag(&f->create, "create", "", false, "create the site if it does not exist");
  cmd->StringFlag(&f->zone, "zone", "", "", "zone when creating (default: gateway's first zone)");
  cmd->StringFlag(&f->title, "title", "", "", "title when creating");
  cmd->BoolFlag(&f->dry_run, "dry-run", "", false,
                "list what would be published, what is left out and every refusal; send nothing");
  cmd->BoolFlag(&f->force, "force", "", false,
                "make a new version even when nothing changed since the live one");
  cmd->StringListFlag(&f->exclude, "exclude", "",
                      "leave out files matching this .gitignore-style "
                      "pattern (repeatable), besides those of .quorvaneignore");
  // Exactly one argument is enforced before the handler runs, which is why it can read a[0]
  // unchecked.
  cmd->SetArgs(ArgRule::Exact(1));
  cmd->SetRun([&app, f](const Context& ctx, Command& self, const Args& a) {
    return publishRun(ctx, app, self, a[0], *f);
  });
  return cmd;
}

std::unique_ptr<Command> VersionsCommand(App& app) {
  auto cmd =
      std::make_unique<Command>("versions <host|slug>", "List published versions of a hotsite");
  cmd->SetArgs(ArgRule::Range(0, 1));
  cmd->SetRun([&app](const Context& ctx, Command& self, const Args& a) -> Status {
    std::string site = a.empty() ? "" : a[0];
    // An argument given as an empty string is treated like a missing one. The link is resolved
    // before the sign-in, so a missing site is reported without needing an account.
    if (site.empty()) {
      TRY_ASSIGN(linked, LinkedSite(app, self, "argument <host|slug>"));
      site = linked;
    }
    TRY_ASSIGN(c, AuthedClient(app));
    TRY_ASSIGN(vs, c->ListVersions(ctx, site));
    Print(app, ListJson("versions", vs), [&] {
      // The URL column is shown as soon as one version has a URL, and left out when none has. The
      // header and every row test the same flag at the same position, or the cells would slip
      // under the wrong headings.
      bool urls = false;
      for (const auto& v : vs) urls = urls || !v.url.empty();
      std::vector<std::string> head = {"VERSION", "STATUS", "FILES", "SIZE", "BY", "WHEN"};
      if (urls) head.push_back("URL");
      // MESSAGE stays last because Table does not pad the last cell, so one long note does not
      // stretch the other rows with blanks.
      head.push_back("MESSAGE");
      std::vector<std::vector<std::string>> rows = {head};
      for (const auto& v : vs) {
        std::vector<std::string> row = {
            "v" + std::to_string(v.num), v.status,     Grouped(v.file_count),
            Size(v.size_bytes),          v.created_by, LocalMinute(v.created_at)};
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
  // In a linked folder the site may be left out: "rollback 3".
  cmd->SetArgs(ArgRule::Range(1, 2));
  cmd->SetRun([&app](const Context& ctx, Command& self, const Args& a) -> Status {
    // Drops a single leading v, so "v3" and "3" both give 3, while "v" alone leaves an empty
    // string and "vv3" leaves "v3", which parseInt rejects.
    auto version = [](std::string_view v, int64_t* num) {
      if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
      return parseInt(v, num);
    };
    int64_t num = 0;
    std::string site;
    // With one word, "rollback 3" takes the site from the linked folder, while "rollback blog" is
    // answered with the missing version. A lone number is therefore read as a version, even if a
    // site has that name.
    if (a.size() == 1) {
      // One word that is no version is the site, and the version is missing.
      if (!version(a[0], &num)) return self.UsageError("missing argument <version>");
      TRY_ASSIGN(linked, LinkedSite(app, self, "argument <host|slug>"));
      site = linked;
    } else {
      if (!version(a[1], &num)) return self.UsageError("version must be a number, such as 3 or v3");
      site = a[0];
    }
    TRY_ASSIGN(c, AuthedClient(app));
    TRY_ASSIGN(r, c->Rollback(ctx, site, num));
    // Choosing the version that is already live is no error: the receipt then has live_changed
    // unset and says that nothing changed.
    printReceipt(app, r);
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
  // Tails of prev are tried from longest to shortest. With prev a, b, c and next b, c, d, the
  // whole of prev does not match, then b, c does, and d is returned. Trying short tails first
  // would reprint repeated lines: for prev x, x and next x, x, y it would return x, y.
  for (size_t d = 0; d < prev.size(); ++d) {
    size_t k = prev.size() - d;
    // A tail longer than next cannot be its beginning, and std::equal with three iterators would
    // read past the end of next.
    if (k > next.size()) continue;
    if (std::equal(prev.begin() + static_cast<ptrdiff_t>(d), prev.end(), next.begin())) {
      return {next.begin() + static_cast<ptrdiff_t>(k), next.end()};
    }
  }
  // No overlap, because prev was empty, the log was replaced or more lines arrived than the window
  // holds. The whole window then counts as new.
  return next;
}

// The last `max` of `lines` that `filter` keeps (all when `max` < 1), with
// --json as {"host", "entries"}, else one line each. --follow prints each
// poll as one compact object, and nothing for a poll with nothing kept.
std::string logText(const App& app, const std::string& host, const std::vector<std::string>& lines,
                    const LogFilter& filter, int64_t max, bool follow) {
  // The views point into lines, so the caller's vector must live until the text is built. A
  // temporary passed directly in the call, as followLogs does, lasts long enough.
  std::vector<std::pair<std::string_view, std::optional<AccessEntry>>> kept;
  for (const std::string& l : lines) {
    auto e = ParseAccessLine(l);
    // Keeps has to see the parsed entry before it is moved into the list. A line that could not be
    // parsed reaches the filter as an empty optional, and the filter decides about it.
    if (filter.Keeps(e)) kept.emplace_back(l, std::move(e));
  }
  // Trimming comes after filtering, so max counts matching lines. With 8 kept and max 5, the 3
  // oldest are erased.
  if (max >= 1 && kept.size() > static_cast<size_t>(max)) {
    kept.erase(kept.begin(), kept.end() - max);
  }
  if (follow && kept.empty()) return "";
  if (app.json) {
    // A follow writes compact JSON so that each poll stays on one line and a reader can split the
    // stream at newlines; a single answer is indented.
    JsonWriter w(follow ? 0 : 2);
    w.BeginObject();
    w.Field("host", host);
    w.Key("entries");
    w.BeginArray();
    for (const auto& [line, e] : kept) WriteAccessJson(w, line, e);
    w.EndArray();
    w.EndObject();
    return w.Take() + "\n";
  }
  std::string out;
  for (const auto& [line, e] : kept) out += std::string(line) + "\n";
  return out;
}

// --follow: the last `lines` lines, then every new line as it comes, until
// interrupted. Each poll asks for the widest window, so a burst between two
// polls is not lost; with --json each poll's new lines are one compact
// LogsResponse on a line of its own.
constexpr int kLogWindow = 2000;

Status followLogs(const Context& ctx, const App& app, client::Client& c, const std::string& site,
                  int64_t lines, std::chrono::nanoseconds every, const LogFilter& filter) {
  TRY_ASSIGN(first, c.Logs(ctx, site, kLogWindow));
  // Holds the raw window, before filtering. The overlap between two polls can be found only on
  // unfiltered lines, since newLines compares them one by one.
  std::vector<std::string> shown = first.lines;
  // A count outside 1 to 2000 falls back to 200. It limits the first output alone; later polls
  // print all their new lines that pass the filter.
  int64_t want = lines >= 1 && lines <= kLogWindow ? lines : 200;
  WriteOut(app, logText(app, first.host, shown, filter, want, true));
  // WaitFor returns true once the context is done, so an interrupt ends the pause early instead of
  // waiting out the interval.
  while (!ctx.WaitFor(every)) {
    auto next = c.Logs(ctx, site, kLogWindow);
    // A request cut short by the interrupt counts as the interrupt, not as a failed request. Any
    // other error ends the follow; it is not retried.
    if (!next.ok()) return ctx.Done() ? ctx.Err() : Status(std::move(next).error());
    WriteOut(app, logText(app, next->host, newLines(shown, next->lines), filter, 0, true));
    // Replaced after every poll, even if the filter kept nothing, and only after newLines has used
    // the old window. Otherwise the next comparison would start from a stale position and print
    // lines twice.
    shown = std::move(next->lines);
  }
  // Interrupted, the way a follow ends: the run reports the signal (130 for
  // Ctrl-C), as every interrupted command does.
  return ctx.Err();
}

}  // namespace

std::unique_ptr<Command> LogsCommand(App& app) {
  auto cmd =
      std::make_unique<Command>("logs <host|slug>", "Show recent access-log lines for a hotsite");
  struct Flags {
    int64_t lines = 200;
    bool follow = false;
    bool all = false;
    std::string since, status;
    std::chrono::nanoseconds every{};
  };
  auto f = std::make_shared<Flags>();
  cmd->IntFlag(&f->lines, "lines", "n", 200, "number of lines");
  cmd->BoolFlag(&f->follow, "follow", "f", false, "keep printing new lines until interrupted");
  cmd->BoolFlag(&f->all, "all", "", false,
                "also show the gateway's own requests that check a new version is served");
  cmd->StringFlag(&f->since, "since", "", "", "only requests since a time: 10m, 2h or RFC 3339")
      .check = [](const std::string& v) {
    // The check runs the parser just for its verdict, so a bad value is rejected while flags are
    // read; the probe is thrown away and the handler parses the value again.
    LogFilter probe;
    return ParseSince(v, Now(), &probe);
  };
  cmd->StringFlag(&f->status, "status", "", "", "only requests with this status: 4xx, 5xx or 404")
      .check = [](const std::string& v) {
    LogFilter probe;
    return ParseStatus(v, &probe);
  };
  cmd->DurationFlag(&f->every, "poll-interval", "", std::chrono::seconds(2),
                    "how often --follow asks for new lines")
      .hidden = true;
  cmd->SetArgs(ArgRule::Range(0, 1));
  cmd->SetRun([&app, f](const Context& ctx, Command& self, const Args& a) -> Status {
    std::string site = a.empty() ? "" : a[0];
    if (site.empty()) {
      TRY_ASSIGN(linked, LinkedSite(app, self, "argument <host|slug>"));
      site = linked;
    }
    // Built once per run, so with --follow "--since 10m" keeps the cutoff worked out at the start
    // and does not slide forward with each poll.
    LogFilter filter;
    filter.all = f->all;
    // Both were checked when parsed.
    if (!f->since.empty()) ParseSince(f->since, Now(), &filter);
    if (!f->status.empty()) ParseStatus(f->status, &filter);
    TRY_ASSIGN(c, AuthedClient(app));
    if (f->follow) return followLogs(ctx, app, *c, site, f->lines, f->every, filter);
    // The widest window, so that the lines filtered out leave room for as
    // many as were asked for.
    TRY_ASSIGN(r, c->Logs(ctx, site, kLogWindow));
    // The same rule as in followLogs: for -n 50, up to 2000 lines are fetched, filtered and then
    // cut to the last 50, and a count outside 1 to 2000 becomes 200.
    int64_t want = f->lines >= 1 && f->lines <= kLogWindow ? f->lines : 200;
    // Written with WriteOut rather than Print because logText already chooses between JSON and
    // text and adds the closing newline itself.
    WriteOut(app, logText(app, r.host, r.lines, filter, want, false));
    return {};
  });
  return cmd;
}

}  // namespace quorvane::cli
