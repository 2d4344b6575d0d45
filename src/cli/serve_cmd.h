// The `serve` command: the gateway's flags with their environment defaults.
#pragma once

#include <memory>

#include "cli/app.h"
#include "cli/command.h"
#include "gateway/serve.h"

namespace quorvane::cli {

// Builds `serve` writing its settings into `*s`. Every flag but --token-ttl
// takes its default from its QUORVANE_ variable when set (a set but empty
// string counts as unset; an unparsable integer leaves the built-in default;
// a boolean is true for "1", "true" or "yes" in any case).
std::unique_ptr<Command> ServeCommand(const EnvFn& env, gateway::ServeSettings* s);

}  // namespace quorvane::cli
