// Builders of the client commands. Each returns its command (or group) ready
// to be added to the root; the commands read `app` when they run.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/records.h"
#include "cli/app.h"
#include "cli/command.h"

namespace quorvane::client {
class Client;
}

namespace quorvane::cli {

std::unique_ptr<Command> LoginCommand(App& app);
std::unique_ptr<Command> LogoutCommand(App& app);
std::unique_ptr<Command> WhoamiCommand(App& app);
std::unique_ptr<Command> ZonesCommand(App& app);
std::unique_ptr<Command> SitesCommand(App& app);
std::unique_ptr<Command> PublishCommand(App& app);
std::unique_ptr<Command> VersionsCommand(App& app);
std::unique_ptr<Command> RollbackCommand(App& app);
std::unique_ptr<Command> LogsCommand(App& app);
std::unique_ptr<Command> LinkCommand(App& app);
std::unique_ptr<Command> UnlinkCommand(App& app);
std::unique_ptr<Command> OpenCommand(App& app);
// The site of the linked folder this run is in (config/link.h), for a
// command whose site argument `placeholder` was left out; its gateway
// becomes the run's when neither --gateway nor QUORVANE_GATEWAY names one.
// Without a link, the usage error of the missing argument.
Result<std::string> LinkedSite(App& app, const Command& cmd, std::string_view placeholder);
std::unique_ptr<Command> CompletionCommand(App& app);
std::unique_ptr<Command> McpCommand(App& app);
std::unique_ptr<Command> DomainCommand(App& app);
std::unique_ptr<Command> ApprovalsCommand(App& app);
std::unique_ptr<Command> WPCommand(App& app);
// The hidden `docs` group; `fresh_root` builds a new command tree to document.
std::unique_ptr<Command> DocsCommand(App& app,
                                     std::function<std::unique_ptr<Command>()> fresh_root);
// Writes one Markdown page per available command of `root`'s tree into `dir`.
Status WriteCliReference(const Command& root, const std::string& dir);
// `artisan <app> -- <command...>` and `artisan apps`.
std::unique_ptr<Command> ArtisanCommand(App& app);
// Values that only the gateway knows, for completion.
struct CompletionLookup {
  enum Kind { kNone, kSite, kVersion };
  // The sites the user may name, or the version numbers of `site`; empty when
  // they cannot be had. Unset: nothing is looked up.
  std::function<std::vector<std::string>(Kind kind, const std::string& site)> values;
};
// What the shell scripts ask for: the sub-commands, flags or values that can
// follow `words` (the last word being the one typed so far), one per line.
// A positional argument whose placeholder in the usage line names a site or
// a host ("<site>", "<host|slug>"), and the value of --site, are completed
// with sites; a "<version>" after a site with that site's version numbers.
std::string CompletionCandidates(const Command& root, const std::vector<std::string>& words,
                                 const CompletionLookup& lookup = {});
// Looks values up on the run's gateway with the run's sign-in, within 1.5 s.
CompletionLookup GatewayLookup(const App& app, const Context& ctx);

// `login --with-token`: reads a token from standard input (without echo on a
// terminal), checks it with `Me` and saves it with the chosen gateway.
Status LoginWithToken(const Context& ctx, const App& app);
// The result of a login: with --json {user, scopes, credentials}, else
// "Logged in as <login> (<role>). Token saved to <path>".
void PrintLoggedIn(const App& app, const api::User& user, const std::vector<std::string>& scopes,
                   const std::string& path);

// Gives `cmd` and every command below it that has no examples of its own the
// examples of the shared table, by command path.
void AddExamples(Command& cmd);

// The signed-in client of this run (fails "not logged in").
Result<std::unique_ptr<client::Client>> AuthedClient(const App& app);
// The client of this run without requiring a token.
Result<std::unique_ptr<client::Client>> AnyClient(const App& app);

}  // namespace quorvane::cli
