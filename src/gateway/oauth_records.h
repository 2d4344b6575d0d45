// The records of the gateway's OAuth 2.1 authorization server: the metadata
// documents, dynamic client registration, authorization requests and token
// answers, with their JSON forms. The operations are OAuthServer's
// (oauth_server.h); the HTTP framing is OAuthEndpoints' (oauth_endpoints.h).
//
// An error of these operations that a client may see is a coded Error whose
// code is the OAuth error code ("invalid_grant") and whose message is the
// error_description; anything else (a store failure) is answered as 500
// server_error by the HTTP layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "api/wire_fields.h"
#include "base/error.h"
#include "store/records.h"

namespace quorvane::gateway {

inline constexpr std::string_view kOAuthScope = "mcp";

// Parameters of a query or form, decoded, in order.
using OAuthParams = std::vector<std::pair<std::string, std::string>>;
// The first value of `name`, "" when absent.
std::string FirstParam(const OAuthParams& params, std::string_view name);
// True when `name` appears at all.
bool HasParam(const OAuthParams& params, std::string_view name);

// An OAuth error: `code` is the error, `description` the error_description.
Error OAuthErr(std::string_view code, std::string_view description, int status = 400);

struct OAuthServerMetadata {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string registration_endpoint;
  std::string revocation_endpoint;
  std::string service_documentation;  // omitted when empty
};

struct ProtectedResourceMetadata {
  std::string resource;
  std::vector<std::string> authorization_servers;
  std::string resource_documentation;  // omitted when empty
};

// The registration request (RFC 7591); unknown members are ignored.
struct OAuthRegistration {
  std::vector<std::string> redirect_uris;
  std::string client_name;
  std::string token_endpoint_auth_method;
  std::vector<std::string> grant_types;
  std::vector<std::string> response_types;
  std::string scope;  // accepted and ignored

  static constexpr std::string_view kWireName = "OAuthRegistration";
  static constexpr auto kWireFields = std::tuple{
      api::Field("redirect_uris", &OAuthRegistration::redirect_uris),
      api::Field("client_name", &OAuthRegistration::client_name),
      api::Field("token_endpoint_auth_method", &OAuthRegistration::token_endpoint_auth_method),
      api::Field("grant_types", &OAuthRegistration::grant_types),
      api::Field("response_types", &OAuthRegistration::response_types),
      api::Field("scope", &OAuthRegistration::scope),
  };
};

// The registration answer.
struct OAuthClientInfo {
  std::string client_id;
  int64_t client_id_issued_at = 0;
  std::string client_secret;  // "" for a public client (then omitted)
  std::string client_name;
  std::vector<std::string> redirect_uris;
  std::string token_endpoint_auth_method;
};

struct OAuthTokenResponse {
  std::string access_token;
  int64_t expires_in = 3600;
  std::string refresh_token;
  std::string scope{kOAuthScope};
};

// A validated authorization request, kept for one request.
struct OAuthAuthz {
  store::OAuthClient client;
  std::string redirect_uri;  // the effective one
  std::string state;
  std::string challenge;
  std::string scope{kOAuthScope};
  std::string resource;  // normalised; "" when none was asked for
};

// Client credentials from an HTTP Basic Authorization header.
struct OAuthClientCreds {
  std::string basic_id;
  std::string basic_secret;
  bool has_basic = false;
};

// JSON texts (compact) of the records.
std::string ToJson(const OAuthServerMetadata& m);
std::string ToJson(const ProtectedResourceMetadata& m);
std::string ToJson(const OAuthClientInfo& c);
std::string ToJson(const OAuthTokenResponse& t);
// {"error": ..., "error_description": ...} of a coded error.
std::string OAuthErrorJson(const Error& e);
// Reads a registration request: one JSON object, unknown members ignored,
// members of the wrong type refused. The error text says what was wrong.
Result<OAuthRegistration> ParseOAuthRegistration(std::string_view body);

// A URL split into the parts the OAuth checks look at. Only absolute
// "scheme://authority..." URLs parse.
struct OAuthURL {
  std::string scheme;  // lower case
  std::string userinfo;
  bool has_userinfo = false;
  std::string host;  // as written, IPv6 without brackets
  std::string port;  // "" when absent
  std::string path;
  std::string query;  // without "?"
  bool has_query = false;
  bool has_fragment = false;
};
// Fails with a plain error for text that is not an absolute URL with an
// authority (relative references, "mailto:x", bad ports).
Result<OAuthURL> ParseOAuthURL(std::string_view text);
// `url` with its query replaced by `params` (kept ones of the URL first,
// then the new, each set once, names in sorted order, form-escaped).
std::string WithQuery(std::string_view url, const OAuthParams& params);

// The S256 code challenge of a PKCE verifier: base64url of its SHA-256.
std::string PkceChallenge(std::string_view verifier);
// Host and port of an http(s) URL as a browser reads them: the authority
// ends at "/", "\\", "?" or "#"; the host is percent-decoded, converted to
// ASCII (punycode for international names) and lower-cased; the scheme's
// default port is left out. Nothing when a browser would not go there.
std::optional<std::string> BrowserHost(std::string_view uri);
// What the consent page names: BrowserHost, or the whole URI escaped when it
// has none.
std::string RedirectHost(std::string_view uri);
// The redirect URI rules: https, or http on a loopback name; no fragment,
// user information, blanks or controls; no backslash, control or format
// character in the authority, and a host a browser reads; at most 2048 bytes.
bool ValidRedirectURI(std::string_view uri);
// Exact match, or (RFC 8252) a loopback http URI that differs only in the port.
bool RedirectMatches(std::string_view registered, std::string_view requested);
// The public URL in origin form: lower-case scheme and host, no default
// port, no path. The issuer and the protected resource are built from it.
std::string NormalizePublicURL(std::string_view public_url);

}  // namespace quorvane::gateway
