// `quorvane mcp`: the MCP tools over standard input and output, backed by the
// signed-in client of a gateway.
#include "base/context.h"
#include "cli/commands.h"
#include "client/client.h"
#include "config/credentials.h"
#include "gateway/serve.h"
#include "mcpserver/tools.h"
#include "mcpserver/transport.h"

namespace quorvane::cli {

std::unique_ptr<Command> McpCommand(App& app) {
  auto cmd = std::make_unique<Command>(
      "mcp", "Run an MCP server over stdio for local agents (Claude Code, Cursor, Codex)",
      "mcp speaks the Model Context Protocol on stdin/stdout. Register it with your\n"
      "agent, for example:\n\n"
      "  claude mcp add quorvane -- quorvane mcp\n\n"
      "It uses the token saved by 'quorvane login' and can upload local directories.");
  cmd->SetRun([&app](const Context& ctx, Command&, const std::vector<std::string>&) -> Status {
    TRY_ASSIGN(c, AuthedClient(app));
    mcpserver::Options opts;
    opts.version = gateway::kVersion;
    opts.allow_local_paths = true;
    if (auto zones = gateway::SplitZones(gateway::kDefaultZones); !zones.empty()) {
      opts.main_domain = zones.front();
    }
    opts.community_domain = gateway::kDefaultCommunityDomain;
    opts.cache_dir = config::CacheDir(app.env);
    // The documentation of the gateway the tools talk to: another gateway
    // may run another version, with other lanes and limits.
    opts.docs_url = c->base_url() + "/docs/";
    auto server = mcpserver::New(c.get(), opts);
    Status s = mcpserver::ServeStdio(ctx, *server, app.in_fd, app.out_fd);
    // An interrupt is how a person stops a stdio server; it is no failure.
    if (!s.ok() && s.error().Is(kCanceled)) return {};
    return s;
  });
  return cmd;
}

}  // namespace quorvane::cli
