// link, unlink and open: a folder that remembers its site, and the way from
// the terminal to the site in a browser.
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "api/error.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/json_writer.h"
#include "base/process.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "client/client.h"
#include "config/credentials.h"
#include "config/link.h"

namespace quorvane::cli {
namespace {

using Args = std::vector<std::string>;

// Returns the absolute path of the current folder. getcwd can fail, for example when the folder
// has been deleted under the shell, and the commands then stop with that error before they touch
// any link.
Result<std::string> workingDir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return ErrnoError("getcwd", ".", errno);
  return std::string(buf);
}

// Opens `url` in the desktop's browser; false when there is none to use.
bool openInBrowser(const Context& ctx, const App& app, const std::string& url) {
  const char* display = app.getenv("DISPLAY");
  const char* wayland = app.getenv("WAYLAND_DISPLAY");
  // An empty variable counts as unset. One of the two, X11 or Wayland, is enough to go on.
  if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
    return false;
  }
  // The URL came from the gateway: only a plain web address reaches the child.
  if (!CheckHttpURL(url).empty()) return false;
  ProcessSpec spec;
  spec.path = "xdg-open";
  spec.args = {url};
  // The child's environment is listed by hand, starting from a fixed path. Only the desktop
  // variables below are added to it, so QUORVANE_TOKEN is not among them.
  spec.env = {kChildPath};
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "HOME", "XDG_RUNTIME_DIR",
                           "DBUS_SESSION_BUS_ADDRESS", "BROWSER", "XAUTHORITY"}) {
    // Unset variables are left out, while one that is set but empty is passed on as "NAME=".
    if (const char* v = app.getenv(name)) spec.env.push_back(std::string(name) + "=" + v);
  }
  // xdg-open hands the URL on and returns; the deadline is for one that hangs.
  spec.timeout = std::chrono::seconds(20);
  SpawnRunner runner;
  auto r = runner.Run(ctx, spec);
  // Failing to start, running out of time and a non-zero exit all count as not opened, and the
  // caller then prints the address instead.
  return r.ok() && r->exit_code == 0;
}

}  // namespace

// Finds the site for a command that was given none, using the link that covers the current folder.
// `placeholder` names the missing argument in the usage error. It may also set app.gateway, so
// call it before AuthedClient, which reads that field.
Result<std::string> LinkedSite(App& app, const Command& cmd, std::string_view placeholder) {
  TRY_ASSIGN(cwd, workingDir());
  TRY_ASSIGN(found, config::FindLink(cwd));
  if (!found) {
    return cmd.UsageError(
        Format("missing %s (or link this folder first: quorvane link <site>)", {placeholder}));
  }
  // The folder's gateway, unless this run names one.
  if (app.gateway.empty() && app.env.gateway.empty()) app.gateway = found->link.gateway;
  return found->link.host;
}

std::unique_ptr<Command> LinkCommand(App& app) {
  auto cmd = std::make_unique<Command>(
      "link <host|slug>", "Link this folder to a site, so commands run here need not name it",
      "Link this folder to a site: .quorvane/site.json remembers the gateway and the\n"
      "site's host, so publish, versions, rollback, logs and open work here (and in\n"
      "the folders below) without naming the site. The file holds no secret, and\n"
      ".quorvane/ is never published.");
  cmd->SetArgs(ArgRule::Exact(1));
  cmd->SetRun([&app](const Context& ctx, Command&, const Args& a) -> Status {
    TRY_ASSIGN(cwd, workingDir());
    // Everything that can fail at the gateway comes before WriteLink, so a wrong name or a missing
    // login leaves an existing link as it was.
    TRY_ASSIGN(c, AuthedClient(app));
    // The site must exist and be yours; its host is what is kept.
    TRY_ASSIGN(site, c->GetSite(ctx, a[0]));
    // Takes the address from the client and not from app.gateway, which is empty when the gateway
    // came from elsewhere.
    config::SiteLink link{c->base_url(), site.host};
    TRY(config::WriteLink(cwd, link));
    JsonWriter w(2);
    w.BeginObject();
    w.Field("host", link.host);
    w.Field("gateway", link.gateway);
    w.Field("dir", cwd);
    w.EndObject();
    Print(app, w.Take(), [&] {
      return Format("Linked %s to %s on %s.\n  next: quorvane publish . (no --site needed here)\n",
                    {cwd, link.host, link.gateway});
    });
    return {};
  });
  return cmd;
}

std::unique_ptr<Command> UnlinkCommand(App& app) {
  auto cmd = std::make_unique<Command>("unlink", "Forget the site this folder is linked to");
  cmd->SetArgs(ArgRule::None());
  cmd->SetRun([&app](const Context&, Command&, const Args&) -> Status {
    TRY_ASSIGN(cwd, workingDir());
    TRY_ASSIGN(found, config::FindLink(cwd));
    // The link may sit in a folder above this one. Run in /srv/meetup/css with the link in
    // /srv/meetup, the command removes the link of /srv/meetup and reports that folder. With no
    // link found, the current folder is the one reported.
    const std::string dir = found ? found->dir : cwd;
    TRY_ASSIGN(removed, config::RemoveLink(dir));
    JsonWriter w(2);
    w.BeginObject();
    w.Field("dir", dir);
    w.Field("unlinked", removed);
    w.EndObject();
    Print(app, w.Take(), [&] {
      return removed ? Format("Unlinked %s from %s.\n", {dir, found->link.host})
                     : Format("%s is not linked to a site; nothing changed.\n", {dir});
    });
    return {};
  });
  return cmd;
}

std::unique_ptr<Command> OpenCommand(App& app) {
  auto cmd = std::make_unique<Command>(
      "open <host|slug>", "Open a site in the browser, or print its address",
      "Open the site in the desktop's browser. Without a browser (no display), with\n"
      "--json or when standard output is not a terminal, print its address instead.\n"
      "In a linked folder the site may be left out.");
  // The flag parser writes through a raw pointer after this function has returned. The copy of the
  // shared pointer held by the run function keeps that integer alive.
  auto preview = std::make_shared<int64_t>(0);
  cmd->IntFlag(preview.get(), "preview", "", 0, "open version N's own address instead");
  cmd->SetArgs(ArgRule::Range(0, 1));
  cmd->SetRun([&app, preview](const Context& ctx, Command& self, const Args& a) -> Status {
    std::string site;
    if (a.empty()) {
      // Comes before the client is made, because the link can decide which gateway the client
      // talks to.
      TRY_ASSIGN(linked, LinkedSite(app, self, "argument <host|slug>"));
      site = linked;
    } else {
      site = a[0];
    }
    TRY_ASSIGN(c, AuthedClient(app));
    TRY_ASSIGN(s, c->GetSite(ctx, site));
    std::string url = s.live_url;
    // Tests whether the flag was given, not its value, so "--preview 0" is looked up as a version
    // and does not quietly open the live site.
    if (self.Changed("preview")) {
      TRY_ASSIGN(versions, c->ListVersions(ctx, s.host));
      // Drops the live address, so a version that is not found ends in the error below. A version
      // whose own address is empty ends there too.
      url.clear();
      for (const auto& v : versions) {
        if (v.num == *preview) url = v.url;
      }
      if (url.empty()) {
        return api::NewError(
            api::kNotFound, Format("%s has no version %d with its own address", {s.host, *preview}),
            "quorvane versions " + s.host + " lists those that have one");
      }
    }
    // The order matters: the browser is started only after --json and a redirected standard output
    // have been ruled out.
    const bool opened = !app.json && ::isatty(app.out_fd) && openInBrowser(ctx, app, url);
    JsonWriter w(2);
    w.BeginObject();
    w.Field("host", s.host);
    w.Field("url", url);
    w.Field("opened", opened);
    w.EndObject();
    Print(app, w.Take(), [&] { return opened ? "Opened " + url + "\n" : url + "\n"; });
    return {};
  });
  return cmd;
}

}  // namespace quorvane::cli
