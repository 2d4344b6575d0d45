// The owners' commands: invites, users, tokens, the audit log and purging.
#include "cli/admin_cmd.h"

#include <cerrno>
#include <cstdlib>

#include "api/error.h"
#include "base/format.h"
#include "base/json_writer.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "client/client.h"

namespace quorvane::cli {
namespace {

using Args = std::vector<std::string>;

// Reply for the calls that hand back no record to print. statusJson("purged") gives an object
// whose one field, "status", is "purged".
std::string statusJson(std::string_view status) {
  JsonWriter w(2);
  w.BeginObject().Field("status", status).EndObject();
  return w.Take();
}

// Revocation is tested before expiry, so a token that is both shows as revoked. The comparison is
// strict: a token whose expiry equals the current instant still counts as active.
std::string tokenState(const api::Token& t) {
  if (t.revoked_at) return "revoked";
  if (t.expires_at < Now()) return "expired";
  return "active";
}

}  // namespace

// Flag values sit in shared_ptrs that the run functions also hold: a flag keeps a bare pointer,
// and this function has returned by the time the words are parsed. `app` is captured by reference
// and must outlive the tree.
std::unique_ptr<Command> AdminCommand(App& app) {
  auto admin =
      std::make_unique<Command>("admin", "Owner operations: invites, users, tokens, audit");

  auto& invite = admin->AddCommand("invite <github-login>", "Allow a GitHub user to log in");
  auto role = std::make_shared<std::string>();
  invite.StringFlag(role.get(), "role", "", "staff", "staff or owner");
  invite.SetArgs(ArgRule::Exact(1));
  invite.SetRun([&app, role](const Context& ctx, Command&, const Args& a) -> Status {
    TRY_ASSIGN(c, AuthedClient(app));
    // The argument rule is checked before the run function starts, so a[0] exists. *role is read
    // after parsing and holds "staff" when --role was not given.
    TRY_ASSIGN(inv, c->Invite(ctx, a[0], *role));
    Print(app, api::ToJson(inv), [&] {
      return Format("Invited %s as %s. They can now run: quorvane login\n", {inv.login, inv.role});
    });
    return {};
  });

  auto& invites = admin->AddCommand("invites", "List pending invites");
  invites.SetRun([&app](const Context& ctx, Command&, const Args&) -> Status {
    TRY_ASSIGN(c, AuthedClient(app));
    TRY_ASSIGN(all, c->ListInvites(ctx));
    Print(app, ListJson("invites", all), [&] {
      std::vector<std::vector<std::string>> rows = {{"LOGIN", "ROLE", "BY", "WHEN"}};
      for (const auto& i : all)
        rows.push_back({i.login, i.role, i.invited_by, LocalDate(i.created_at)});
      return Table(rows);
    });
    return {};
  });

  auto& revoke_invite =
      admin->AddCommand("revoke-invite <github-login>", "Withdraw a pending invite");
  revoke_invite.SetArgs(ArgRule::Exact(1));
  revoke_invite.SetRun([&app](const Context& ctx, Command&, const Args& a) -> Status {
    TRY_ASSIGN(c, AuthedClient(app));
    TRY(c->RevokeInvite(ctx, a[0]));
    Print(app, statusJson("revoked"), [] { return std::string("Invite revoked.\n"); });
    return {};
  });

  auto& users = admin->AddCommand("users", "List users");
  users.SetRun([&app](const Context& ctx, Command&, const Args&) -> Status {
    TRY_ASSIGN(c, AuthedClient(app));
    TRY_ASSIGN(all, c->ListUsers(ctx));
    Print(app, ListJson("users", all), [&] {
      std::vector<std::vector<std::string>> rows = {{"ID", "LOGIN", "ROLE", "NAME", "SINCE"}};
      for (const auto& u : all) {
        rows.push_back({std::to_string(u.id), u.login, u.role, u.name, LocalDate(u.created_at)});
      }
      return Table(rows);
    });
    return {};
  });

  auto& tokens =
      admin->AddCommand("tokens", "List tokens (all users for the owner, your own otherwise)");
  tokens.SetRun([&app](const Context& ctx, Command&, const Args&) -> Status {
    TRY_ASSIGN(c, AuthedClient(app));
    TRY_ASSIGN(all, c->ListTokens(ctx));
    Print(app, ListJson("tokens", all), [&] {
      std::vector<std::vector<std::string>> rows = {
          {"ID", "USER", "NAME", "SCOPES", "LAST USED", "EXPIRES", "STATE"}};
      for (const auto& t : all) {
        // The cells follow the seven headings in order. last_used_at may be unset and is
        // dereferenced only after that test; otherwise the cell is "-".
        rows.push_back({std::to_string(t.id), t.user, t.name, Join(t.scopes, ","),
                        t.last_used_at ? LocalMinute(*t.last_used_at) : "-",
                        LocalDate(t.expires_at), tokenState(t)});
      }
      return Table(rows);
    });
    return {};
  });

  auto& revoke_token = admin->AddCommand("revoke-token <id>", "Revoke a token immediately");
  revoke_token.SetArgs(ArgRule::Exact(1));
  revoke_token.SetRun([&app](const Context& ctx, Command& self, const Args& a) -> Status {
    char* end = nullptr;
    // strtoll reports overflow through errno and does not clear an older value, so it is reset
    // first.
    errno = 0;
    long long id = std::strtoll(a[0].c_str(), &end, 10);
    // Each test catches a different input: "" would otherwise parse as 0, a number too large for
    // long long sets errno, and "12x" leaves `end` on the x. The check comes before the client is
    // made, so a mistyped id costs no call.
    if (a[0].empty() || errno != 0 || *end != '\0') {
      return self.UsageError("token id must be a number");
    }
    TRY_ASSIGN(c, AuthedClient(app));
    TRY(c->RevokeToken(ctx, id));
    Print(app, statusJson("revoked"), [] { return std::string("Token revoked.\n"); });
    return {};
  });

  auto& audit = admin->AddCommand("audit", "Show the audit log (all users for the owner)");
  auto lines = std::make_shared<int64_t>(100);
  // IntFlag stores 100 in *lines at once, so a run without the flag asks for 100 entries; `-n 20`
  // or `--lines=20` replaces that.
  audit.IntFlag(lines.get(), "lines", "n", 100, "number of entries");
  audit.SetRun([&app, lines](const Context& ctx, Command&, const Args&) -> Status {
    TRY_ASSIGN(c, AuthedClient(app));
    TRY_ASSIGN(all, c->Audit(ctx, static_cast<int>(*lines)));
    Print(app, ListJson("entries", all), [&] {
      std::vector<std::vector<std::string>> rows = {
          {"WHEN", "USER", "ACTION", "TARGET", "RESULT", "DETAIL"}};
      for (const auto& e : all) {
        rows.push_back({LocalSecond(e.at), e.user, e.action, e.target, e.result, e.detail});
      }
      return Table(rows);
    });
    return {};
  });

  // bootstrap-token opens the gateway's database itself instead of going through AuthedClient.
  AddBootstrapToken(*admin, app);
  AddWPAdmin(*admin, app);

  auto& purge = admin->AddCommand(
      "purge-site <host>",
      "Permanently remove a deleted site: files, nginx block or WordPress subsite, and history");
  auto yes = std::make_shared<bool>(false);
  purge.BoolFlag(yes.get(), "yes", "", false, "confirm permanent removal");
  purge.SetArgs(ArgRule::Exact(1));
  purge.SetRun([&app, yes](const Context& ctx, Command&, const Args& a) -> Status {
    // Tested before a client is made, so without --yes no purge is requested. The value counts,
    // not the mere presence of the flag: `--yes=false` is refused too.
    if (!*yes) {
      return InvalidArg("refusing to purge without --yes",
                        "this cannot be undone: quorvane admin purge-site " + a[0] + " --yes");
    }
    TRY_ASSIGN(c, AuthedClient(app));
    TRY(c->PurgeSite(ctx, a[0]));
    Print(app, statusJson("purged"),
          [&] { return Format("%s purged. The name is free again.\n", {a[0]}); });
    return {};
  });

  AddArtisanAccess(*admin, app);
  return admin;
}

}  // namespace quorvane::cli
