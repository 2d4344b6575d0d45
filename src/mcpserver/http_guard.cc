/*
 * Decides from the Host and Origin headers whether a request gets through to a wrapped handler.
 * OriginOf brings configured URLs and incoming Origin values to one normal form, so they can be
 * compared as plain strings. HttpGuard builds its list of origins once; the handler it returns
 * then checks host, origin and method in that order for each request. Hosts in URLs, listen
 * addresses and Host headers are all split by the same helper, which signals unusable input with
 * an empty host.
 */
#include "mcpserver/http_guard.h"

#include <arpa/inet.h>

#include <algorithm>

#include "base/format.h"
#include "mcpserver/server.h"

namespace quorvane::mcpserver {
namespace {

// JSON-RPC's range for errors the implementation defines.
constexpr int kForbidden = -32000;

struct Authority {
  std::string host;  // lower case, IPv6 without brackets
  std::string port;  // "" when absent
};

// "Host:port", "[v6]:port" or "host" as Host headers and URLs carry them.
Authority splitAuthority(std::string_view a) {
  Authority out;
  if (!a.empty() && a.front() == '[') {
    const size_t close = a.find(']');
    if (close == std::string_view::npos) return out;
    out.host = ToLower(a.substr(1, close - 1));
    if (close + 1 < a.size() && a[close + 1] == ':') out.port = std::string(a.substr(close + 2));
    return out;
  }
  // The first colon ends the host, so IPv6 needs brackets: a bare "::1" yields an empty host.
  const size_t colon = a.find(':');
  out.host = ToLower(a.substr(0, colon));
  if (colon != std::string_view::npos) out.port = std::string(a.substr(colon + 1));
  return out;
}

// localhost, ::1, or an IPv4 address in 127.0.0.0/8 (written out in full:
// "127.evil.example" is a name like any other).
bool isLoopbackName(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr v4;
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// The id is null because the guard answers without reading the request body.
void refuse(http::ResponseWriter& w, std::string_view message) {
  w.headers().Set("Content-Type", "application/json");
  w.WriteHeader(403);
  (void)w.Write(ErrorResponse("null", kForbidden, message));
}

}  // namespace

std::string OriginOf(std::string_view url) {
  url = TrimSpace(url);
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return "";
  const std::string scheme = ToLower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return "";
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) return "";
  Authority a = splitAuthority(rest);
  if (a.host.empty()) return "";
  if (a.port == (scheme == "https" ? "443" : "80")) a.port.clear();
  // Only a bracketed address can leave a colon in the host, so the brackets go back on here.
  std::string host = a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host;
  return scheme + "://" + host + (a.port.empty() ? "" : ":" + a.port);
}

bool IsLoopbackListen(std::string_view listen) {
  const size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) return false;
  const Authority a = splitAuthority(listen);
  // ":8090" has an empty host and so does not count as loopback.
  return !a.host.empty() && isLoopbackName(a.host);
}

http::Handler HttpGuard(HttpGuardOptions opts, http::Handler inner) {
  const std::string public_origin = OriginOf(opts.public_url);
  const size_t sep = public_origin.find("://");
  // Stays empty when public_url has no usable origin; the handler's host.empty() test keeps a
  // missing Host from matching it.
  const std::string public_host =
      sep == std::string::npos ? "" : splitAuthority(public_origin.substr(sep + 3)).host;
  std::vector<std::string> origins;
  if (!public_origin.empty()) origins.push_back(public_origin);
  for (const std::string& o : opts.allowed_origins) {
    const std::string norm = OriginOf(o);
    // Entries that do not normalise, such as "*" or "null", are dropped, so neither acts as a
    // wildcard.
    if (!norm.empty()) origins.push_back(norm);
  }
  const bool loopback = opts.loopback;

  // Captures copies, since the handler outlives this call and its locals.
  return [=, inner = std::move(inner)](http::ResponseWriter& w, http::Request& r) {
    // A page on another site whose name was made to resolve here sends its
    // own name: nothing of ours may answer it.
    const std::string host_header = r.Header("Host");
    const std::string host = splitAuthority(host_header).host;
    if (host.empty() || !(host == public_host || (loopback && isLoopbackName(host)))) {
      return refuse(w, Format("Forbidden: host %q is not served here", {host_header}));
    }
    const std::string origin = r.Header("Origin");
    // Without an Origin header the request goes on, but gets no CORS headers.
    if (!origin.empty()) {
      const std::string norm = OriginOf(origin);
      if (norm.empty() || std::find(origins.begin(), origins.end(), norm) == origins.end()) {
        return refuse(w, Format("Forbidden: origin %q may not call this endpoint", {origin}));
      }
      auto& h = w.headers();
      // Echoes the value as received, not the normal form, because browsers compare it with their
      // own origin string.
      h.Set("Access-Control-Allow-Origin", origin);
      // The answer depends on Origin, so caches must not reuse it for another one.
      h.Add("Vary", "Origin");
      h.Set("Access-Control-Expose-Headers", "WWW-Authenticate");
    }
    if (r.method() == "OPTIONS") {
      auto& h = w.headers();
      // GET and DELETE too, so a browser sees their real answer (405).
      h.Set("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
      h.Set("Access-Control-Allow-Headers",
            "Authorization, Content-Type, MCP-Protocol-Version, Last-Event-ID");
      h.Set("Access-Control-Max-Age", "86400");
      w.WriteHeader(204);
      return;
    }
    inner(w, r);
  };
}

}  // namespace quorvane::mcpserver
