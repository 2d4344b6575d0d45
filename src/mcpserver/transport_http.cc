#include <string>

#include "base/format.h"
#include "mcpserver/transport.h"

namespace quorvane::mcpserver {
namespace {

HttpReply plain(int status, std::string text) {
  return HttpReply{status, "text/plain; charset=utf-8", "", std::move(text) + "\n"};
}

void write(http::ResponseWriter& w, const HttpReply& reply) {
  if (!reply.content_type.empty()) w.headers().Set("Content-Type", reply.content_type);
  if (!reply.allow.empty()) w.headers().Set("Allow", reply.allow);
  if (reply.content_type.rfind("text/plain", 0) == 0) {
    w.headers().Set("X-Content-Type-Options", "nosniff");
  }
  w.WriteHeader(reply.status);
  if (!reply.body.empty()) (void)w.Write(reply.body);
}

}  // namespace

HttpReply HandleHttp(const Context& ctx, Server* server, std::string_view method,
                     std::string_view protocol_version, std::string_view body) {
  // Stateless: no session to delete and no stream to open with GET.
  if (method != "POST") {
    HttpReply r = plain(405, "method not allowed");
    r.allow = "POST";
    return r;
  }
  if (!protocol_version.empty() && !SupportsProtocolVersion(protocol_version)) {
    std::string supported;
    for (const char* v : kProtocolVersions)
      supported += (supported.empty() ? "" : ", ") + std::string(v);
    return plain(400,
                 Format("Bad Request: unsupported protocol version %q (supported versions: %s)",
                        {protocol_version, supported}));
  }
  if (server == nullptr) return plain(400, "no server available");

  Reply reply = server->Handle(ctx, body);
  switch (reply.kind) {
    case Reply::Kind::kNone:
      return HttpReply{202, "", "", ""};
    case Reply::Kind::kResponse:
      return HttpReply{200, "application/json", "", std::move(reply.text)};
    case Reply::Kind::kMalformed:
      return HttpReply{400, "application/json", "", std::move(reply.text)};
  }
  return plain(500, "internal error");
}

void ServeHttp(http::ResponseWriter& w, http::Request& r, const ServerFactory& factory) {
  // The whole body is read before any answer, so the connection stays usable.
  r.LimitBody(kMaxHttpBody);
  auto body = r.ReadAll();
  if (!body.ok()) {
    if (body.error().Is(http::kBodyTooLarge)) return write(w, plain(413, "request body too large"));
    return write(w, plain(400, "failed to read body"));
  }
  std::unique_ptr<Server> server;
  if (r.method() == "POST" && factory) server = factory(r);
  write(w,
        HandleHttp(r.context(), server.get(), r.method(), r.Header("MCP-Protocol-Version"), *body));
}

http::Handler HttpHandler(ServerFactory factory) {
  return [factory = std::move(factory)](http::ResponseWriter& w, http::Request& r) {
    ServeHttp(w, r, factory);
  };
}

}  // namespace quorvane::mcpserver
