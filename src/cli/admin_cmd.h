// `quorvane admin`: the owners' commands.
#pragma once

#include <memory>

#include "cli/app.h"
#include "cli/command.h"

namespace quorvane::cli {

std::unique_ptr<Command> AdminCommand(App& app);
// Adds `bootstrap-token` to the admin group.
void AddBootstrapToken(Command& admin, App& app);
// Adds `artisan-access` to the admin group.
void AddArtisanAccess(Command& admin, App& app);
// Adds `wp-account` and `wp-plugins` to the admin group.
void AddWPAdmin(Command& admin, App& app);

}  // namespace quorvane::cli
