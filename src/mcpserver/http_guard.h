// The browser-facing gate in front of the streamable HTTP endpoint, before
// authentication: DNS-rebinding protection (the Host must name this
// service), the Origin check, CORS headers and preflights.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace quorvane::mcpserver {

struct HttpGuardOptions {
  // The service's public base URL: its host is the one Host served, its
  // origin the one Origin always allowed.
  std::string public_url;
  // The server listens on loopback addresses only, so loopback names
  // (localhost, 127.0.0.1, [::1]) are its own too.
  bool loopback = false;
  // Further browser origins allowed to call the endpoint ("https://app.example").
  std::vector<std::string> allowed_origins;
};

// Origin form of a URL or Origin value: lower-case scheme and host, the port
// only when it is not the scheme's default, no path. "" when `url` is not
// an http or https URL with a host.
std::string OriginOf(std::string_view url);

// True when the listen address ("127.0.0.1:8090", "[::1]:80", "localhost:80")
// binds loopback addresses only.
bool IsLoopbackListen(std::string_view listen);

// Wraps `inner`:
//  - a Host that is neither the public URL's host nor, with `loopback`, a
//    loopback name: 403, before anything else;
//  - an Origin other than the public URL's origin and the allowed ones: 403;
//  - an allowed Origin: the answer carries Access-Control-Allow-Origin for
//    it and exposes WWW-Authenticate;
//  - OPTIONS (a preflight): 204 with the methods and headers a client needs,
//    without reaching `inner`.
// Refusals carry a JSON-RPC error (id null) as their body.
http::Handler HttpGuard(HttpGuardOptions opts, http::Handler inner);

}  // namespace quorvane::mcpserver
