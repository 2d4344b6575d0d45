// Builders of the client commands. Each returns its command (or group) ready
// to be added to the root; the commands read `app` when they run.
#pragma once

#include <functional>
#include <memory>
#include <string>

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
std::unique_ptr<Command> CompletionCommand(App& app);
std::unique_ptr<Command> McpCommand(App& app);
std::unique_ptr<Command> DomainCommand(App& app);
std::unique_ptr<Command> ApprovalsCommand(App& app);
// The hidden `docs` group; `fresh_root` builds a new command tree to document.
std::unique_ptr<Command> DocsCommand(App& app,
                                     std::function<std::unique_ptr<Command>()> fresh_root);
// Writes one Markdown page per available command of `root`'s tree into `dir`.
Status WriteCliReference(const Command& root, const std::string& dir);
// `artisan <app> -- <command...>` and `artisan apps`.
std::unique_ptr<Command> ArtisanCommand(App& app);
// What the shell scripts ask for: the sub-commands or flags that can follow
// `words` (the last word being the one typed so far), one per line.
std::string CompletionCandidates(const Command& root, const std::vector<std::string>& words);

// The signed-in client of this run (fails "not logged in").
Result<std::unique_ptr<client::Client>> AuthedClient(const App& app);
// The client of this run without requiring a token.
Result<std::unique_ptr<client::Client>> AnyClient(const App& app);

}  // namespace quorvane::cli
