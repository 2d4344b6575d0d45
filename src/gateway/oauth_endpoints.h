// The HTTP framing of the OAuth authorization server: its metadata
// documents, registration, token and revocation endpoints (JSON, CORS, the
// OAuth error shape, their own rate limits) and the authorization endpoint
// with its consent page.
#pragma once

#include <chrono>

#include "base/error.h"
#include "base/log.h"
#include "gateway/rate_limiter.h"
#include "http/http.h"

namespace quorvane::gateway {

class Core;
class Server;
class WebPages;

class OAuthEndpoints {
 public:
  using H = http::Handler;

  // Registers the endpoints' routes with `server`, whose wrappers they use;
  // `web` gives the consent page and the sessions.
  OAuthEndpoints(Core* core, Server* server, WebPages* web, Logger* log);
  OAuthEndpoints(const OAuthEndpoints&) = delete;
  OAuthEndpoints& operator=(const OAuthEndpoints&) = delete;

 private:
  void routes();
  void serverMetadata(http::ResponseWriter& w, http::Request& r);
  void registerClient(http::ResponseWriter& w, http::Request& r);
  void token(http::ResponseWriter& w, http::Request& r);
  void revoke(http::ResponseWriter& w, http::Request& r);
  void authorize(http::ResponseWriter& w, http::Request& r);
  void decide(http::ResponseWriter& w, http::Request& r);
  // The CORS headers, then the per-address limit answered in the OAuth
  // error shape.
  H limited(H inner);
  // An OAuth error as JSON with no-store (and Basic realm on 401); anything
  // else is logged and answered 500 server_error.
  void writeErr(http::ResponseWriter& w, const http::Request& r, const Error& e);
  void tooMany(http::ResponseWriter& w, std::chrono::steady_clock::duration left);

  Core* core_;
  Server* server_;
  WebPages* web_;
  Logger* log_;
  // Registrations per client address, and token requests per client id
  // (hosted MCP clients share addresses).
  RateLimiter registrations_;
  RateLimiter clients_;
};

}  // namespace quorvane::gateway
