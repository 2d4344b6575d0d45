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
// (one reply per line, and the progress notifications of a tool call that
// asked for them; nothing else is ever written to it). Messages are handled
// in order, each to its end, on a thread of its own that alone writes the
// output, while this thread goes on reading: a notifications/cancelled goes
// past the queue and ends the tool call it names at once. Messages read
// while a call runs wait, at most 64 of them.
//
// Returns OK when the input ends (the client closed the stream) and every
// message was answered, ctx.Err() when `ctx` is cancelled (a running tool
// sees it too), and the write failure when `out_fd` fails (a closed pipe
// included: SIGPIPE is blocked on the writing thread). Does not close the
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
  ReplyLease lease;              // holds `body` against the reply budget until written
  std::string www_authenticate;  // the challenge of a 403 for want of a scope, else empty
};

// What the transport rules look at in one exchange; header values are "" when
// the header is absent.
struct HttpExchange {
  std::string_view method;
  std::string_view protocol_version;  // MCP-Protocol-Version
  std::string_view accept;
  std::string_view content_type;
  std::string_view body;  // already read whole and within the limit
};

// Answers one exchange. Every refusal carries a JSON-RPC error (id null) as
// an application/json body:
//  - methods other than POST: 405 with Allow "POST" (no sessions, no streams);
//  - an Accept that does not admit both application/json and
//    text/event-stream: 406;
//  - a Content-Type other than application/json: 415;
//  - an MCP-Protocol-Version that we do not speak: 400;
//  - no server (`server` null): 400;
//  - a tools/call that the caller's token lacks the scope for (the server's
//    MissingScope): 403 with the server's challenge and the JSON-RPC error
//    under the request's id, the tool not run;
//  - a request: 200 application/json with its response; a notification or a
//    response: 202 with an empty body; a malformed message: 400 with the
//    JSON-RPC error.
// Without an MCP-Protocol-Version header the version is taken to be
// 2025-03-26, as the protocol asks of a server that cannot tell otherwise;
// that is the one version whose batches are answered.
HttpReply HandleHttp(const Context& ctx, Server* server, const HttpExchange& x);

// Builds the server for one request (the gateway: from the request's
// authenticated caller); null refuses the request.
using ServerFactory = std::function<std::unique_ptr<Server>(http::Request& r)>;

// Serves one exchange on the gateway's HTTP types: reads the whole body
// (413 beyond kMaxHttpBody, 400 when it cannot be read) before anything else,
// then asks `factory` for a server (only for a POST that passes the header
// rules) and answers as HandleHttp. Tool handlers run with the request's
// context. When the server notifies the caller while it works (a tool's
// progress), the answer becomes a text/event-stream: each notification an
// event, then the reply as the last one.
void ServeHttp(http::ResponseWriter& w, http::Request& r, const ServerFactory& factory);

// ServeHttp as a handler; `factory` is copied into it.
http::Handler HttpHandler(ServerFactory factory);

}  // namespace quorvane::mcpserver
