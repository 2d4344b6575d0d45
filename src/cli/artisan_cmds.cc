// `quorvane artisan`: runs artisan on the server's Laravel apps and lists
// them; `quorvane admin artisan-access`: the owner's grants.
#include "api/error.h"
#include "base/format.h"
#include "cli/admin_cmd.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "client/client.h"
#include "gateway/serve.h"

namespace quorvane::cli {
namespace {

using Args = std::vector<std::string>;

// Serves as the long help, which runArtisan also prints when no words are given. The policy it
// describes is not applied here: runArtisan passes the artisan words on unfiltered.
std::string artisanLong() {
  return "artisan runs Laravel's artisan on the Laravel apps the server hosts, such as\n"
         "suite, the Velloria community site.\n\n"
         "  quorvane artisan apps                          # the apps you can use\n"
         "  quorvane artisan suite -- about\n"
         "  quorvane artisan suite -- route:list --path=cfp\n"
         "  quorvane artisan suite -- migrate:status\n"
         "  quorvane artisan suite -- config:cache         # after the administrator changes "
         ".env\n"
         "  quorvane artisan suite -- cache:clear\n"
         "  quorvane artisan suite -- down --retry=60      # maintenance mode; up brings it "
         "back\n\n"
         "The app can be named by its name or any of its hosts. Everything after \"--\"\n"
         "goes to artisan, run as the app's user in its live release. A server-side\n"
         "policy allows inspecting the app, rebuilding its caches and maintenance mode,\n"
         "and refuses anything that runs code or changes the database, the code or the\n"
         "secrets (tinker, migrate, db:seed, make:*, key:generate, config:show, ...);\n"
         "the error says why. The owner uses every app; anyone else needs the owner's\n"
         "grant (quorvane admin artisan-access).";
}

// Keeps a table cell from being blank when there is nothing to list.
std::string orDash(const std::vector<std::string>& items) {
  return items.empty() ? "-" : Join(items, ", ");
}

// Remote output is passed on as it came; the remote exit code becomes ours.
Status runArtisan(const Context& ctx, App& app, Command& cmd, const Args& a) {
  // ArgRule::Any lets an empty list through, so a bare `artisan` ends here with the help and a
  // success status.
  if (a.empty()) {
    WriteOut(app, cmd.HelpText());
    return {};
  }
  // An app without a command is refused before a client is made.
  if (a.size() == 1) {
    return InvalidArg("nothing to run",
                      "quorvane artisan <app> -- <artisan command>, e.g. "
                      "quorvane artisan " +
                          a[0] + " -- about");
  }
  TRY_ASSIGN(c, AuthedClient(app));
  // Command::Execute has already dropped the "--", so `artisan suite -- route:list --path=cfp`
  // arrives as suite, route:list, --path=cfp, and the last two are sent. Without the "--" the
  // parser would look up --path as a flag of this command and refuse it.
  TRY_ASSIGN(run, c->ArtisanRun(ctx, a[0], Args(a.begin() + 1, a.end())));
  // A nonzero remote exit code is not turned into a failed Status: that would make the program
  // print an error and exit with 1 instead of the remote code.
  PassOnRemoteRun(app, api::ToJson(run), run.stdout_text, run.stderr_text, run.exit_code);
  return {};
}

std::string appsText(const std::vector<api::LaravelApp>& apps) {
  if (apps.empty()) {
    return "No Laravel apps you can use. The owner grants access: quorvane admin artisan-access "
           "<app> --grant <login>.\n";
  }
  std::vector<std::vector<std::string>> rows = {{"APP", "URL", "ALSO", "MEMBERS"}};
  for (const api::LaravelApp& a : apps) {
    std::vector<std::string> also;
    // hosts[0] is left out of ALSO: hosts a, b, c give "b, c", and a single host gives "-". The
    // size test also keeps begin() + 1 off an empty vector.
    if (a.hosts.size() > 1) also.assign(a.hosts.begin() + 1, a.hosts.end());
    rows.push_back({a.name, a.url, orDash(also), orDash(a.members)});
  }
  return Table(rows);
}

// The app of the owner's listing that `arg` names; the last match wins.
Result<api::LaravelApp> pickApp(const std::vector<api::LaravelApp>& apps, const std::string& arg) {
  // Trimming and lowering the argument lets " Suite " find the app suite; hosts are lowered below
  // for the same comparison.
  const std::string want = ToLower(TrimSpace(arg));
  const api::LaravelApp* found = nullptr;
  for (const api::LaravelApp& a : apps) {
    bool host = false;
    for (const std::string& h : a.hosts) host = host || ToLower(h) == want;
    if (a.name == want || host) found = &a;
  }
  if (found == nullptr) {
    return api::NewError(api::kNotFound, Format("no Laravel app named %q", {arg}),
                         "quorvane artisan apps lists them");
  }
  // Returns a copy, since `found` points into the caller's list.
  return *found;
}

}  // namespace

// The command both runs by itself and has a child. Execute tries child names before positionals,
// so a first word of `apps` lists the apps and another word is taken as an app name.
std::unique_ptr<Command> ArtisanCommand(App& app) {
  const std::string community = gateway::kDefaultCommunityDomain;
  auto artisan = std::make_unique<Command>(
      "artisan", "Laravel apps on the server (the " + community + " site): run artisan",
      artisanLong());
  artisan->SetArgs(ArgRule::Any());
  artisan->SetRun([&app](const Context& ctx, Command& cmd, const Args& a) {
    return runArtisan(ctx, app, cmd, a);
  });

  auto& apps = artisan->AddCommand("apps", "List the Laravel apps you can run artisan on");
  apps.SetArgs(ArgRule::Any());
  apps.SetRun([&app](const Context& ctx, Command&, const Args&) -> Status {
    TRY_ASSIGN(c, AuthedClient(app));
    TRY_ASSIGN(all, c->ListLaravelApps(ctx));
    Print(app, ListJson("apps", all), [&] { return appsText(all); });
    return {};
  });
  return artisan;
}

void AddArtisanAccess(Command& admin, App& app) {
  auto& access = admin.AddCommand("artisan-access <app>",
                                  "Show, grant or revoke who may run artisan on a Laravel app");
  auto grant = std::make_shared<std::string>();
  auto revoke = std::make_shared<std::string>();
  access.StringFlag(grant.get(), "grant", "", "", "GitHub login to allow on this app");
  access.StringFlag(revoke.get(), "revoke", "", "", "GitHub login to take off this app");
  access.SetArgs(ArgRule::Exact(1));
  access.SetRun([&app, grant, revoke](const Context& ctx, Command& cmd, const Args& a) -> Status {
    // Changed asks whether a flag was given, so the pair is refused even when one value is empty.
    if (cmd.Changed("grant") && cmd.Changed("revoke")) {
      return cmd.UsageError("pass --grant or --revoke, not both");
    }
    TRY_ASSIGN(c, AuthedClient(app));
    // Declared outside the branches because both fill it and Print reads it afterwards.
    api::LaravelApp shown;
    // An empty value counts as not given; with neither login the command only shows the current
    // access.
    if (!grant->empty() || !revoke->empty()) {
      const bool granting = !grant->empty();
      TRY_ASSIGN(changed, c->SetLaravelAccess(ctx, a[0], granting ? *grant : *revoke, granting));
      shown = std::move(changed);
    } else {
      // Showing fetches the whole listing and lets pickApp search it, whereas a change sends a[0]
      // as typed.
      TRY_ASSIGN(all, c->ListLaravelApps(ctx));
      TRY_ASSIGN(picked, pickApp(all, a[0]));
      shown = std::move(picked);
    }
    Print(app, api::ToJson(shown), [&] {
      if (shown.members.empty())
        return Format("Only owners may run artisan on %s.\n", {shown.name});
      return Format("Besides the owners, these people may run artisan on %s: %s\n",
                    {shown.name, Join(shown.members, ", ")});
    });
    return {};
  });
}

}  // namespace quorvane::cli
