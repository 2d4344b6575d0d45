// The gateway's HTTP front: the route table, the wrappers every route passes
// (crash catcher, request log, rate limits, bearer authentication, CORS) and
// the JSON helpers that every handler uses.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/timetext.h"
#include "gateway/principal.h"
#include "gateway/rate_limiter.h"
#include "http/http.h"
#include "mcpserver/server.h"

namespace quorvane {
class JsonWriter;
}

namespace quorvane::gateway {

class Core;
class OAuthEndpoints;
class WebPages;

struct ServerConfig {
  std::vector<std::string> trusted_proxies;
  std::string docs_dir;
  std::string downloads_dir;
  std::string version;
  // Browser origins, besides the public URL's own, that may call /mcp.
  std::vector<std::string> allowed_origins;
  // The gateway listens on loopback only: loopback Host names reach /mcp.
  bool loopback = false;
};

class Server {
 public:
  // Builds the router and the three limiters and registers every route.
  Server(Core* core, ServerConfig cfg, Logger* log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The whole handler chain: crash catcher, request logger, router.
  http::Handler Handler();
  // The crash catcher and request logger around any handler.
  http::Handler Chain(http::Handler inner);

  // Client address: the peer's host; behind a trusted proxy, the last element
  // of X-Forwarded-For (every header line joined in order), trimmed.
  std::string ClientIP(const http::Request& r) const;

  // Writes `body` (a complete JSON text without trailing newline) with status.
  static void WriteJsonText(http::ResponseWriter& w, int status, std::string_view body);
  // Writes the error envelope of a coded error (status 500 when 0); anything
  // else is logged as "request failed" and answered 500 internal "internal error".
  void WriteErr(http::ResponseWriter& w, const http::Request& r, const Error& e);
  // Reads the JSON body (at most `max_bytes`, 1 MiB unless the record says
  // otherwise; first value only) into `target` via `parse`. On failure
  // writes 400 invalid_request "invalid JSON body: ..." and returns false.
  static constexpr int64_t kMaxJsonBody = 1 << 20;
  bool Decode(http::ResponseWriter& w, http::Request& r,
              const std::function<Status(std::string_view)>& parse,
              int64_t max_bytes = kMaxJsonBody);
  // 429 rate_limited with Retry-After (whole seconds rounded up, at least 1).
  static void TooMany(http::ResponseWriter& w, std::chrono::steady_clock::duration left);

  // The Principal attached by the bearer wrapper, or null.
  static const Principal* PrincipalFrom(const http::Request& r);

  // The wrappers that routes put around their handlers: the per-address
  // limit, and the CORS headers of the OAuth endpoints.
  http::Handler limited(http::Handler inner);
  http::Handler cors(http::Handler inner);
  // Where routes are registered.
  http::Router& mux() { return mux_; }

  RateLimiter& rl() { return rl_; }
  RateLimiter& auth_fails() { return auth_fails_; }
  RateLimiter& tokens() { return tokens_; }
  const http::Router& router() const { return mux_; }

 private:
  using H = http::Handler;
  void routes();
  // The landing, documentation and download routes (handlers_docs.cc).
  void docsRoutes();
  H recoverer(H inner);
  H logging(H inner);
  H bearer(std::string hint, std::string resource_metadata, H inner);

  // The REST routes (rest.cc): every operation of the table, publishing,
  // and the device sign-in.
  void restRoutes(const std::string& hint);
  // The handler of operation Op: its request read from the path, query and
  // body, run through Bound as the caller, its answer written.
  template <typename Op, typename Call>
  H operation(Call call);
  void publish(http::ResponseWriter& w, http::Request& r);
  void publishManifest(http::ResponseWriter& w, http::Request& r);
  void deviceStart(http::ResponseWriter& w, http::Request& r);
  void devicePoll(http::ResponseWriter& w, http::Request& r);

  Core* core_;
  ServerConfig cfg_;
  Logger* log_;
  http::Router mux_;
  RateLimiter rl_;
  RateLimiter auth_fails_;
  RateLimiter tokens_;
  // Replies of /mcp held at once, across every request.
  mcpserver::ReplyBudget mcp_replies_{32 << 20};
  // /mcp tool calls running, for the cancellations that name them.
  mcpserver::InFlight mcp_calls_;
  // The browser pages and the OAuth endpoints, registered after the REST routes.
  std::unique_ptr<WebPages> web_;
  std::unique_ptr<OAuthEndpoints> oauth_;
};

}  // namespace quorvane::gateway
