/*
 * Turns one HTTP POST carrying a JSON-RPC message into one answer. ServeHttp reads the body, asks
 * the factory for a server, and passes views of the request to HandleHttp, which picks the status
 * and body without touching the connection. The header rules run in both functions: first to
 * decide whether a server is built at all, then to produce the refusal itself. A notification sent
 * while the server works commits the answer to a 200 event stream, so the reply's own status is
 * used only when none was sent.
 */
#include <optional>
#include <string>

#include "base/format.h"
#include "http/media_type.h"
#include "mcpserver/transport.h"

namespace quorvane::mcpserver {
namespace {

// Before any initialize has said otherwise, and for clients that predate
// the version header.
constexpr std::string_view kVersionWithoutHeader = "2025-03-26";

// The initializers stop at an empty lease, so `allow` and `www_authenticate` stay empty unless the
// caller fills them in afterwards.
HttpReply refuse(int status, int code, std::string_view message) {
  return HttpReply{status, "application/json", "", ErrorResponse("null", code, message), {}};
}

// Headers have to be set before WriteHeader sends them. An empty field leaves its header out, so a
// 202 goes out with neither a Content-Type nor a body.
void write(http::ResponseWriter& w, const HttpReply& reply) {
  if (!reply.content_type.empty()) w.headers().Set("Content-Type", reply.content_type);
  if (!reply.allow.empty()) w.headers().Set("Allow", reply.allow);
  if (!reply.www_authenticate.empty()) {
    w.headers().Set("WWW-Authenticate", reply.www_authenticate);
  }
  w.WriteHeader(reply.status);
  if (!reply.body.empty()) (void)w.Write(reply.body);
}

// One message as a server-sent event.
std::string sseEvent(std::string_view json) {
  // The blank line ends the event. `json` must hold no raw line break, since that would end the
  // data field early.
  return "event: message\ndata: " + std::string(json) + "\n\n";
}

// The refusals that need no body: the method and the headers.
std::optional<HttpReply> refuseHeaders(const HttpExchange& x) {
  // Stateless: no session to delete and no stream to open with GET.
  if (x.method != "POST") {
    HttpReply r = refuse(405, kInvalidRequest, "Method Not Allowed: only POST is served here");
    r.allow = "POST";
    return r;
  }
  if (!http::AcceptAdmits(x.accept, "application/json") ||
      !http::AcceptAdmits(x.accept, "text/event-stream")) {
    return refuse(406, kInvalidRequest,
                  "Not Acceptable: Accept must admit both application/json and text/event-stream");
  }
  if (http::ParseMediaType(x.content_type).type != "application/json") {
    return refuse(415, kInvalidRequest,
                  "Unsupported Media Type: Content-Type must be application/json");
  }
  // An absent header passes here; HandleHttp puts the default version in its place.
  if (!x.protocol_version.empty() && !SupportsProtocolVersion(x.protocol_version)) {
    std::string supported;
    for (const char* v : kProtocolVersions)
      supported += (supported.empty() ? "" : ", ") + std::string(v);
    return refuse(400, kInvalidRequest,
                  Format("Bad Request: unsupported protocol version %q (supported versions: %s)",
                         {x.protocol_version, supported}));
  }
  return std::nullopt;
}

}  // namespace

HttpReply HandleHttp(const Context& ctx, Server* server, const HttpExchange& x) {
  if (auto refused = refuseHeaders(x)) return std::move(*refused);
  if (server == nullptr) return refuse(400, kInvalidRequest, "Bad Request: no server available");

  // Checked ahead of Handle because a notification sent from there would already have fixed the
  // status at 200.
  if (auto missing = server->MissingScope(x.body)) {
    HttpReply r{
        403,
        "application/json",
        "",
        ErrorResponse(missing->id, kInvalidRequest,
                      "Forbidden: this tool needs a token with the scopes " + missing->scopes),
        {}};
    r.www_authenticate = server->ScopeChallenge(missing->scopes);
    return r;
  }
  const std::string_view version =
      x.protocol_version.empty() ? kVersionWithoutHeader : x.protocol_version;
  Reply reply = server->Handle(ctx, x.body, version);
  switch (reply.kind) {
    case Reply::Kind::kNone:
      return HttpReply{202, "", "", "", {}};
    case Reply::Kind::kResponse:
    case Reply::Kind::kMalformed: {
      // The lease moves along with the text it accounts for, so it lasts as long as the HttpReply
      // does.
      return HttpReply{reply.kind == Reply::Kind::kResponse ? 200 : 400, "application/json", "",
                       std::move(reply.text), std::move(reply.lease)};
    }
  }
  return refuse(500, kInternalError, "Internal error");
}

void ServeHttp(http::ResponseWriter& w, http::Request& r, const ServerFactory& factory) {
  // The whole body is read before any answer, so the connection stays usable.
  r.LimitBody(kMaxHttpBody);
  auto body = r.ReadAll();
  if (!body.ok()) {
    if (body.error().Is(http::kBodyTooLarge)) {
      return write(w, refuse(413, kInvalidRequest, "Payload Too Large: request body too large"));
    }
    return write(w, refuse(400, kParseError, "Bad Request: failed to read body"));
  }
  // HttpExchange holds only views, so these strings and `body` must stay alive until HandleHttp
  // returns.
  const std::string method = r.method();
  const std::string version = r.Header("MCP-Protocol-Version");
  const std::string accept = r.Header("Accept");
  const std::string content_type = r.Header("Content-Type");
  HttpExchange x{method, version, accept, content_type, *body};
  std::unique_ptr<Server> server;
  // A refused header leaves `server` null, and HandleHttp then repeats the check and reports that
  // refusal before it looks at the server. An empty factory is not called, which would throw, and
  // ends as the 400 for no server.
  if (!refuseHeaders(x) && factory) server = factory(r);
  // The answer turns into an event stream with the first notification (a
  // tool's progress); without one it stays plain JSON.
  bool streaming = false;
  if (server) {
    // Captures `w` and `streaming` by reference, so it must not be called once this function has
    // returned.
    server->SetNotifier([&](std::string_view note) {
      if (!streaming) {
        w.headers().Set("Content-Type", "text/event-stream");
        w.headers().Set("Cache-Control", "no-cache");
        w.WriteHeader(200);
        streaming = true;
      }
      (void)w.Write(sseEvent(note));
      (void)w.Flush();
    });
  }
  HttpReply reply = HandleHttp(r.context(), server.get(), x);
  if (!streaming) return write(w, reply);
  // The status line is gone: the reply, whatever it is, ends the stream.
  if (!reply.body.empty()) (void)w.Write(sseEvent(reply.body));
}

http::Handler HttpHandler(ServerFactory factory) {
  return [factory = std::move(factory)](http::ResponseWriter& w, http::Request& r) {
    ServeHttp(w, r, factory);
  };
}

}  // namespace quorvane::mcpserver
