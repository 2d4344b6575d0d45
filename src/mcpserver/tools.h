// The quorvane tool set: the user operations of `service::Service` offered as
// MCP tools, the same over stdio in the command-line client (`quorvane mcp`,
// over the API client) and at the gateway's /mcp (over the caller's bound
// core).
//
// Every tool answers one text item; a success also carries the record as
// structured content (lists as {"<key>": [...]}). A failure of the service is
// an error result whose text is the wire error envelope in compact JSON
// ({"error":{"code":...,"message":...}}), so agents can branch on the code; a
// failure that is not a coded error gives its own text, or, with
// `hide_internal_errors`, the envelope of internal "internal error" while the
// text goes to the logger.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "mcpserver/server.h"
#include "service/service.h"

namespace quorvane::mcpserver {

struct Options {
  // The version text announced as the server's implementation version.
  std::string version;
  // True when publish_site may read a directory of the machine it runs on
  // (the command-line client); false inside the gateway.
  bool allow_local_paths = false;
  // Documentation base address appended to the instructions; may be empty.
  std::string docs_url;

  // Deployment values named in the instructions and descriptions; the
  // gateway and the CLI fill them from their settings.
  std::string main_domain = "example.net";
  std::string community_domain = "example.org";
  std::string example_domain = "meetup.example.org";

  // Inside the gateway: failures that are not coded errors reach the caller
  // as internal "internal error", never with their own text.
  bool hide_internal_errors = false;
  // Where hidden failures are logged (msg "mcp tool failed", keys tool, err);
  // may be null.
  Logger* logger = nullptr;
  // Where publish_site creates its temporary directory and archive; empty
  // means $TMPDIR or /tmp.
  std::string temp_dir;
  // Where publish_site remembers the digests of a local folder's files
  // between publishes (DirectoryPublish::cache_dir); "" remembers nothing.
  std::string cache_dir;
  // Inside the gateway: the budget its replies share, and the caller's rate
  // limit asked for each batch item after the first (Server's setters).
  ReplyBudget* reply_budget = nullptr;
  std::function<bool()> admit_batch_item;
  // Inside the gateway: the caller's token scopes, and the challenge that
  // refuses a tool they do not cover (Server::SetGrantedScopes).
  std::optional<std::vector<std::string>> granted_scopes;
  // Inside the gateway: the calls in flight of every request, and whose
  // calls this server's are (Server::SetInFlight), so a cancellation sent in
  // a later request reaches its call.
  InFlight* in_flight = nullptr;
  std::string caller;
  std::function<std::string(std::string_view scopes)> scope_challenge;
};

// A server named "quorvane" with `opts.version`, the instructions text and the
// twenty tools registered in order. `svc` must outlive the server. Never fails.
std::unique_ptr<Server> New(service::Service* svc, Options opts);

// The same over a service that the server owns and destroys with itself: the
// gateway's per-request service bound to the caller.
std::unique_ptr<Server> New(std::unique_ptr<service::Service> svc, Options opts);

// The instructions text (with " Docs: <docs_url>" when docs_url is set).
std::string Instructions(const Options& opts);

// The description of publish_site, which depends on allow_local_paths.
std::string PublishDescription(bool allow_local_paths);

}  // namespace quorvane::mcpserver
