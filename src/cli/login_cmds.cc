// login, logout and whoami.
#include <unistd.h>

#include "api/error.h"
#include "base/format.h"
#include "base/json_writer.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "client/session.h"
#include "gateway/serve.h"

namespace quorvane::cli {

// For commands that act as the signed-in user, such as whoami and open. The --gateway value, the
// version and the environment settings go in together, and client::AuthedClientFor does the
// choosing.
Result<std::unique_ptr<client::Client>> AuthedClient(const App& app) {
  return client::AuthedClientFor(app.gateway, gateway::kVersion, app.env);
}

// For login and logout, which must also work when there is no token. Check token() before relying
// on one, as logout does.
Result<std::unique_ptr<client::Client>> AnyClient(const App& app) {
  return client::ClientFor(app.gateway, gateway::kVersion, app.env);
}

// Reports a finished login. The JSON form also lists the scopes, which the text leaves out;
// neither form contains the token, only the path it was saved to.
void PrintLoggedIn(const App& app, const api::User& user, const std::vector<std::string>& scopes,
                   const std::string& path) {
  JsonWriter w(2);
  w.BeginObject();
  w.Key("user");
  api::WriteJson(w, user);
  w.Field("scopes", scopes);
  w.Field("credentials", path);
  w.EndObject();
  Print(app, w.Take(), [&] {
    return Format("Logged in as %s (%s). Token saved to %s\n", {user.login, user.role, path});
  });
}

namespace {

std::string defaultTokenName() {
  // Zero-filled, and gethostname is told one byte less, so the name is terminated even if it was
  // cut short. Without that a truncated name might have no end mark.
  char host[256] = {0};
  if (::gethostname(host, sizeof host - 1) != 0) return "cli@";
  return std::string("cli@") + host;
}

// The saved login goes with the token that was revoked. A token from
// QUORVANE_TOKEN is not the saved one: the file then stays, unless it holds
// that very token.
Status forgetSavedLogin(const App& app) {
  // With no token in the environment, the one just revoked came from the file, so the file is
  // cleared without comparing.
  if (app.env.token.empty()) return config::Clear(app.env);
  TRY_ASSIGN(saved, config::LoadFile(app.env));
  if (saved.token == app.env.token) return config::Clear(app.env);
  // Reached when the file holds a different token or none. The note is written only if a saved
  // login remains; with an empty file there is nothing to tell.
  if (!saved.token.empty()) {
    TRY_ASSIGN(path, config::Path(app.env));
    WriteErr(app, "note: the token came from QUORVANE_TOKEN, so the login saved in " + path +
                      " is kept; unset QUORVANE_TOKEN to use it\n");
  }
  return {};
}

}  // namespace

std::unique_ptr<Command> LoginCommand(App& app) {
  auto cmd = std::make_unique<Command>(
      "login", "Sign in with GitHub (device flow) and store a token for this machine",
      "Sign in with GitHub (device flow) and store a token for this machine.\n\n"
      "Without a browser (CI jobs, a token from 'quorvane admin bootstrap-token'), pipe\n"
      "the token into 'quorvane login --with-token': it is checked with the gateway and\n"
      "saved. Or pass it to every command through the environment:\n"
      "  QUORVANE_TOKEN      bearer token; goes before the saved one\n"
      "  QUORVANE_GATEWAY    gateway URL; goes before the saved one (--gateway before both)\n\n"
      "The token is saved in $QUORVANE_CONFIG_DIR/credentials.json, else in\n"
      "$XDG_CONFIG_HOME/quorvane/credentials.json, else in\n"
      "~/.config/quorvane/credentials.json, readable only by you.");
  // The flags are filled in after this function returns, so their storage is shared with the run
  // function.
  auto name = std::make_shared<std::string>();
  auto with_token = std::make_shared<bool>(false);
  cmd->StringFlag(name.get(), "name", "", "",
                  "token name shown in the token list (default cli@<hostname>)");
  cmd->BoolFlag(with_token.get(), "with-token", "", false,
                "read a token from standard input, check it with the gateway and save it");
  cmd->SetRun([&app, name, with_token](const Context& ctx, Command&,
                                       const std::vector<std::string>&) -> Status {
    // Takes over the whole command: no device flow starts, and --name plays no part.
    if (*with_token) return LoginWithToken(ctx, app);
    TRY_ASSIGN(c, AnyClient(app));
    // Loaded before the device flow, so credentials that cannot be read stop the command before
    // anyone is asked to approve a code. LoggedIn later builds the new credentials from these.
    TRY_ASSIGN(loaded, config::Load(app.env));
    std::string token_name = name->empty() ? defaultTokenName() : *name;
    // Calls back with the address and code for the person to enter. That text goes to standard
    // error, which keeps standard output to the result alone, as --json needs.
    TRY_ASSIGN(approved, client::DeviceLogin(
                             ctx, *c, token_name, client::SystemLoginClock(),
                             [&](const api::DeviceStartResponse& s) {
                               std::string msg = Format("Open %s and enter the code: %s\n",
                                                        {s.verification_uri, s.user_code});
                               // The device flow standard makes this address optional, so the
                               // second line appears only when the gateway sent one.
                               if (!s.verification_uri_complete.empty()) {
                                 msg += Format("(or open %s)\n", {s.verification_uri_complete});
                               }
                               msg += "Waiting for approval...\n";
                               WriteErr(app, msg);
                             }));
    config::Credentials creds = client::LoggedIn(loaded, *c, approved);
    // Saving comes before the report, so "Token saved" is never printed for a token that could not
    // be written.
    TRY(config::Save(creds, app.env));
    TRY_ASSIGN(path, config::Path(app.env));
    // The user is optional in the answer; an empty record stands in for a missing one, and the
    // login still succeeds.
    PrintLoggedIn(app, approved.user.value_or(api::User{}), approved.scopes, path);
    return {};
  });
  return cmd;
}

// Revokes first and forgets second, since the revoke call needs the token. With no token at all
// the remote step is skipped and the command still succeeds.
std::unique_ptr<Command> LogoutCommand(App& app) {
  auto cmd = std::make_unique<Command>("logout", "Revoke this machine's token and forget it");
  cmd->SetRun([&app](const Context& ctx, Command&, const std::vector<std::string>&) -> Status {
    TRY_ASSIGN(c, AnyClient(app));
    if (!c->token().empty()) {
      auto s = c->Logout(ctx);
      // An unauthorized answer means the gateway no longer accepts the token, so there is nothing
      // to warn about. Any other failure is only a warning, and the local login is still handled,
      // so logout works offline.
      if (!s.ok() && !api::IsCode(s.error(), api::kUnauthorized)) {
        WriteWarning(app, "could not revoke token remotely: " + s.error().Text() + "\n");
      }
    }
    TRY(forgetSavedLogin(app));
    Print(app, "{\n  \"status\": \"logged_out\"\n}", [] { return std::string("Logged out.\n"); });
    return {};
  });
  return cmd;
}

std::unique_ptr<Command> WhoamiCommand(App& app) {
  auto cmd = std::make_unique<Command>("whoami", "Show the signed-in user and token");
  cmd->SetRun([&app](const Context& ctx, Command&, const std::vector<std::string>&) -> Status {
    TRY_ASSIGN(c, AuthedClient(app));
    TRY_ASSIGN(me, c->Me(ctx));
    // --json gives the full record; the text form picks out fields and shows the expiry as a local
    // date.
    Print(app, api::ToJson(me), [&] {
      return Format("%s (%s)\ntoken: %s, scopes %s, expires %s\ngateway: %s\n",
                    {me.user.login, me.user.role, me.token.name, Join(me.token.scopes, ","),
                     LocalDate(me.token.expires_at), c->base_url()});
    });
    return {};
  });
  return cmd;
}

}  // namespace quorvane::cli
