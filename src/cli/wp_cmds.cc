// `quorvane wp`: WordPress sites on the multisite network, wp-cli pass-through,
// credentials; and the owners' `admin wp-account` and `admin wp-plugins`.
#include "api/error.h"
#include "base/format.h"
#include "cli/admin_cmd.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "client/client.h"

namespace quorvane::cli {
namespace {

using Args = std::vector<std::string>;

// The subcommand examples have to match what WPCommand registers (create, credentials, password);
// the lines that start with a site name are served by runWP instead.
constexpr char kWPLong[] =
    "wp manages WordPress hotsites on the gateway's multisite.\n\n"
    "  quorvane wp create meetup-sobral --blueprint event --title \"Meetup Sobral\"\n"
    "  quorvane wp meetup-sobral -- post list --post_type=page\n"
    "  quorvane wp meetup-sobral -- option update blogdescription \"Comunidade PHP\"\n"
    "  quorvane wp credentials meetup-sobral      # new REST API application password\n"
    "  quorvane wp password meetup-sobral         # new wp-admin password\n\n"
    "Everything after \"--\" goes to wp-cli, pinned to that site and to your own\n"
    "WordPress user. A server-side policy refuses commands that reach beyond your\n"
    "site (eval, db, core, plugin install, network, ...); the error says why.";

// Shared by create, credentials and password. The first four values are printed unconditionally,
// while a secret or note that the answer leaves empty drops its whole line, so one function fits
// all three answers.
std::string credentialsText(const api::WPCredentials& c) {
  std::string out = Format("site: https://%s\n  wp-admin: %s\n  REST: %s\n  WordPress login: %s\n",
                           {c.host, c.admin_url, c.rest_url, c.wp_login});
  if (!c.app_password.empty()) {
    out += "  application password (shown once): " + c.app_password + "\n";
  }
  if (!c.password.empty()) out += "  password (shown once): " + c.password + "\n";
  if (!c.note.empty()) out += "  note: " + c.note + "\n";
  return out;
}

// wp <site> <wp-cli arguments...>: the remote output unchanged, and the
// remote exit code as this run's.
Status runWP(App& app, const Context& ctx, Command& cmd, const Args& a) {
  // A bare `wp` counts as a request for help and succeeds without building a client.
  if (a.empty()) {
    WriteOut(app, cmd.HelpText());
    return {};
  }
  // A lone argument is a site with no command. It is refused before any client is built, and the
  // hint repeats the site so the user can complete the line.
  if (a.size() == 1) {
    return InvalidArg(
        "nothing to run",
        "quorvane wp <site> -- <wp-cli command>, e.g. quorvane wp " + a[0] + " -- post list");
  }
  TRY_ASSIGN(c, AuthedClient(app));
  // The first argument is the site and the rest stay separate strings in their order, so
  // {"meetup-sobral", "post", "list"} runs {"post", "list"} on meetup-sobral. The size checks
  // above guarantee at least one command word here.
  TRY_ASSIGN(run, c->WPRun(ctx, a[0], Args(a.begin() + 1, a.end())));
  // A remote command that fails is not an error Status: the OK below only means that the run was
  // carried out and its result fetched. The remote exit code travels through this call alone.
  PassOnRemoteRun(app, api::ToJson(run), run.stdout_text, run.stderr_text, run.exit_code);
  return {};
}

}  // namespace

// Builds the `wp` command with its subcommands and hands ownership to the caller. The handlers
// capture `app` by reference, so it must outlive the returned command.
std::unique_ptr<Command> WPCommand(App& app) {
  auto wp = std::make_unique<Command>(
      "wp", "WordPress sites on the gateway's multisite: create, run wp-cli, credentials", kWPLong);
  // The site and the wp-cli words arrive as arguments of `wp` itself, in any number, so runWP does
  // the counting.
  wp->SetArgs(ArgRule::Any());
  wp->SetRun(
      [&app](const Context& ctx, Command& cmd, const Args& a) { return runWP(app, ctx, cmd, a); });

  auto& create = wp->AddCommand("create <slug>", "Create a WordPress site from a blueprint");
  // The flags write into this record through raw pointers after this function has returned. The
  // run handler's copy of the shared_ptr is what keeps the record alive until then.
  auto req = std::make_shared<api::CreateWPSiteRequest>();
  create.StringFlag(&req->title, "title", "", "", "site title");
  create.StringFlag(&req->blueprint, "blueprint", "", "blank", "blank, event, meetup or course");
  create.StringFlag(&req->email, "email", "", "",
                    "your email for the WordPress account (needed the first time)");
  create.SetArgs(ArgRule::Exact(1));
  create.SetRun([&app, req](const Context& ctx, Command&, const Args& a) -> Status {
    // Works on a copy, taken at run time when the flags have been parsed, so that the slug from
    // the argument never ends up in the storage the flags share.
    api::CreateWPSiteRequest r = *req;
    r.slug = a[0];
    TRY_ASSIGN(c, AuthedClient(app));
    TRY_ASSIGN(receipt, c->CreateWPSite(ctx, r));
    Print(app, api::ToJson(receipt), [&] {
      // The text puts the site and its one-time secrets first, then one line for each warning and
      // next step; empty lists add nothing.
      std::string out = receipt.share_blurb + "\n" + credentialsText(receipt.credentials);
      for (const auto& w : receipt.warnings) out += "  warning: " + w + "\n";
      for (const auto& n : receipt.next_steps) out += "  next: " + n + "\n";
      return out;
    });
    return {};
  });

  auto& blueprints = wp->AddCommand("blueprints", "List available blueprints");
  blueprints.SetRun([&app](const Context& ctx, Command&, const Args&) -> Status {
    TRY_ASSIGN(c, AuthedClient(app));
    TRY_ASSIGN(all, c->Blueprints(ctx));
    Print(app, ListJson("blueprints", all), [&] {
      // The header is the first row, so Table gets one row even when the gateway lists no
      // blueprints.
      std::vector<std::vector<std::string>> rows = {{"NAME", "DESCRIPTION"}};
      for (const auto& b : all) rows.push_back({b.name, b.description});
      return Table(rows);
    });
    return {};
  });

  auto& credentials =
      wp->AddCommand("credentials <site>", "Mint a new REST API application password (shown once)");
  // Exactly one argument is required, which is what makes a[0] valid in the handler.
  credentials.SetArgs(ArgRule::Exact(1));
  credentials.SetRun([&app](const Context& ctx, Command&, const Args& a) -> Status {
    TRY_ASSIGN(c, AuthedClient(app));
    TRY_ASSIGN(creds, c->WPCredentials(ctx, a[0]));
    Print(app, api::ToJson(creds), [&] { return credentialsText(creds); });
    return {};
  });

  auto& password = wp->AddCommand(
      "password <site>", "Set a new wp-admin password for your WordPress user (shown once)");
  password.SetArgs(ArgRule::Exact(1));
  password.SetRun([&app](const Context& ctx, Command&, const Args& a) -> Status {
    TRY_ASSIGN(c, AuthedClient(app));
    TRY_ASSIGN(creds, c->WPResetPassword(ctx, a[0]));
    Print(app, api::ToJson(creds), [&] { return credentialsText(creds); });
    return {};
  });
  return wp;
}

// Adds the two owner commands to an existing `admin` command. As in WPCommand, `app` is held by
// reference and must outlive the handlers, and the flag values live in shared_ptrs that the
// handlers keep.
void AddWPAdmin(Command& admin, App& app) {
  auto& account =
      admin.AddCommand("wp-account <login>", "Create or update someone's WordPress account");
  auto email = std::make_shared<std::string>();
  account.StringFlag(email.get(), "email", "", "",
                     "email for the WordPress account (keeps the stored one if empty)");
  account.SetArgs(ArgRule::Exact(1));
  account.SetRun([&app, email](const Context& ctx, Command&, const Args& a) -> Status {
    TRY_ASSIGN(c, AuthedClient(app));
    // Without --email this passes an empty string on rather than refusing it, because an empty
    // email stands for keeping the stored one.
    TRY_ASSIGN(acct, c->ProvisionWPAccount(ctx, a[0], *email));
    Print(app, api::ToJson(acct), [&] {
      return Format(
          "WordPress account ready for %s: login %s, email %s. They can run quorvane wp create "
          "without --email.\n",
          {acct.login, acct.wp_login, acct.email});
    });
    return {};
  });

  auto& plugins = admin.AddCommand("wp-plugins <site>",
                                   "Show or set the plugins a WordPress site may activate");
  auto allow = std::make_shared<std::string>();
  auto clear = std::make_shared<bool>(false);
  plugins.StringFlag(allow.get(), "allow", "", "",
                     "comma-separated plugin slugs that may be activated on this site; replaces "
                     "the list");
  plugins.BoolFlag(clear.get(), "clear", "", false,
                   "remove the site's own list so the network list applies");
  plugins.SetArgs(ArgRule::Exact(1));
  plugins.SetRun([&app, allow, clear](const Context& ctx, Command& self, const Args& a) -> Status {
    // Both flags would ask for contradictory lists, so the pair is refused before any client is
    // built.
    if (!allow->empty() && *clear) return self.UsageError("pass --allow or --clear, not both");
    TRY_ASSIGN(c, AuthedClient(app));
    // Three cases share one result: --clear sends an empty list, --allow forms,seo sends {"forms",
    // "seo"}, and neither flag only reads the current list. An --allow with an empty value cannot
    // be told from an absent one, so it reads too; emptying the list takes --clear.
    Result<api::WPPlugins> got = *clear ? c->SetWPPlugins(ctx, a[0], std::vector<std::string>{})
                                 : !allow->empty() ? c->SetWPPlugins(ctx, a[0], Split(*allow, ','))
                                                   : c->WPPlugins(ctx, a[0]);
    if (!got.ok()) return std::move(got).error();
    Print(app, api::ToJson(*got), [&] {
      // An empty list means that the site has none of its own, not that nothing may be activated.
      // The same message therefore serves a plain read and the answer to --clear.
      if (got->plugins.empty()) {
        return Format("%s has no plugin list of its own; the network list applies.\n", {got->host});
      }
      return Format("%s may activate: %s\n", {got->host, Join(got->plugins, ", ")});
    });
    return {};
  });
}

}  // namespace quorvane::cli
