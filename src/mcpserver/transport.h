// The two transports of the MCP server: newline-delimited JSON-RPC over a pair
// of file descriptors (`quorvane mcp`), and streamable HTTP in stateless mode
// (the gateway's /mcp), where every POST stands alone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/http.h"
#include "mcpserver/server.h"

namespace quorvane::mcpserver {

// ---- stdio ----

// The longest message accepted over stdio by default; a longer line is
// answered with a parse error (id null) and skipped, and serving goes on.
inline constexpr size_t kMaxStdioMessage = 64u << 20;

// Serves `server` over `in_fd` (one JSON-RPC message per line) and `out_fd`
// (one reply per line, written by this thread alone; nothing else is ever
// written to it). Messages are handled in order, each to its end.
//
// Returns OK when the input ends (the client closed the stream), ctx.Err()
// when `ctx` is cancelled (checked between messages and while waiting for
// input), and the write failure when `out_fd` fails (a closed pipe included:
// SIGPIPE is blocked on the calling thread while serving). Does not close the
// descriptors.
Status ServeStdio(const Context& ctx, Server& server, int in_fd, int out_fd,
                  size_t max_message = kMaxStdioMessage);

// ---- streamable HTTP, stateless ----

// The largest request body accepted (4 MiB); larger bodies get 413.
inline constexpr int64_t kMaxHttpBody = 4 << 20;

// One HTTP answer, independent of any HTTP library.
struct HttpReply {
  int status = 200;
  std::string content_type;  // empty when there is no body
  std::string allow;         // the Allow header of a 405, else empty
  std::string body;
};

// Answers one exchange whose body (already read whole and within the limit)
// is `body`:
//  - methods other than POST: 405 with Allow "POST" (no sessions, no streams);
//  - an MCP-Protocol-Version header (`protocol_version`, empty when absent)
//    that we do not speak: 400;
//  - no server (`server` null): 400 "no server available";
//  - a request: 200 application/json with its response; a notification or a
//    response: 202 with an empty body; a malformed message: 400
//    application/json with the JSON-RPC error.
HttpReply HandleHttp(const Context& ctx, Server* server, std::string_view method,
                     std::string_view protocol_version, std::string_view body);

// Builds the server for one request (the gateway: from the request's
// authenticated caller); null refuses the request.
using ServerFactory = std::function<std::unique_ptr<Server>(http::Request& r)>;

// Serves one exchange on the gateway's HTTP types: reads the whole body
// (413 "request body too large" beyond kMaxHttpBody, 400 when it cannot be
// read) before anything else, then asks `factory` for a server (POST only)
// and answers as HandleHttp. Tool handlers run with the request's context.
void ServeHttp(http::ResponseWriter& w, http::Request& r, const ServerFactory& factory);

// ServeHttp as a handler; `factory` is copied into it.
http::Handler HttpHandler(ServerFactory factory);

}  // namespace quorvane::mcpserver
