// JSON forms and URL rules of the OAuth records.
#include "gateway/oauth_records.h"

#include <idn2.h>

#include <algorithm>
#include <memory>

#include "api/json_read.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/json_writer.h"
#include "base/utf8_internal.h"
#include "http/http.h"
#include "mcpserver/http_guard.h"

namespace quorvane::gateway {
namespace {

// Turns OAuth records into compact JSON, reads registration requests, and decides which redirect
// URIs are acceptable and how their hosts are shown. URLs are read in two ways: ParseOAuthURL
// splits the text strictly, while BrowserHost works out the host a browser would contact.
// ValidRedirectURI needs both readings to succeed before it applies the scheme rule, and
// RedirectMatches later compares a requested URI with a registered one through ParseOAuthURL
// alone. The functions share no mutable state, so they can be called in any order.
constexpr size_t kMaxRedirectURI = 2048;
const std::vector<std::string> kAuthMethods = {"none", "client_secret_post", "client_secret_basic"};

// Compares whole names, case-sensitively, so "localhost.example" does not count. IPv6 loopback is
// listed without brackets because ParseOAuthURL strips them from the host.
bool isLoopbackHost(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

// The authority of an absolute URL: after "//", up to the first of `ends`.
// Browsers end it at "/", "\\", "?" or "#" for http and https.
std::string_view authorityOf(std::string_view uri, std::string_view ends = "/\\?#") {
  size_t start = uri.find("//");
  if (start == std::string_view::npos) return {};
  std::string_view rest = uri.substr(start + 2);
  // When no terminator occurs, find_first_of gives npos and substr keeps the whole remainder.
  return rest.substr(0, rest.find_first_of(ends));
}

// A host name as a browser sends it to DNS: percent-decoded, then mapped and
// converted to ASCII (IDNA, UTS #46 without transitional mappings), lower
// case. Nothing when a browser would refuse it.
std::optional<std::string> browserHostName(std::string_view host) {
  // Decoding comes first so that escaped characters face the same checks as literal ones: "a%2Fb"
  // becomes "a/b" and is refused. It happens once, so "%2541" becomes "%41" and is refused for its
  // remaining percent sign.
  auto decoded = http::PercentDecode(host);
  if (!decoded || decoded->empty()) return std::nullopt;
  bool ascii = std::all_of(decoded->begin(), decoded->end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    for (unsigned char c : *decoded) {
      if (c <= 0x20 || c == 0x7f ||
          std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos) {
        return std::nullopt;  // code points no host may hold
      }
    }
    return ToLower(*decoded);
  }
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(decoded->c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  // The library allocates the output, so it is owned before the result check and freed on each
  // return path. A null pointer is never passed to the deleter.
  std::unique_ptr<char, decltype(&idn2_free)> owner(out, idn2_free);
  if (rc != IDN2_OK || out == nullptr) return std::nullopt;
  return ToLower(out);
}

}  // namespace

// Returns a copy. An absent name and one sent with an empty value both give ""; HasParam tells
// them apart.
std::string FirstParam(const OAuthParams& params, std::string_view name) {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return "";
}

bool HasParam(const OAuthParams& params, std::string_view name) {
  return std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
}

// The code and description come back out in OAuthErrorJson as "error" and "error_description"; the
// status is carried beside them and is not part of that JSON.
Error OAuthErr(std::string_view code, std::string_view description, int status) {
  return Error::Coded(std::string(code), status, std::string(description));
}

// Only the URLs come from the record. The supported methods, grants and scopes are fixed here, so
// they must be changed together with the behaviour they announce to clients.
std::string ToJson(const OAuthServerMetadata& m) {
  JsonWriter w(0);
  w.BeginObject()
      .Field("issuer", m.issuer)
      .Field("authorization_endpoint", m.authorization_endpoint)
      .Field("token_endpoint", m.token_endpoint)
      .Field("registration_endpoint", m.registration_endpoint)
      .Field("revocation_endpoint", m.revocation_endpoint)
      .Field("response_types_supported", std::vector<std::string>{"code"})
      .Field("response_modes_supported", std::vector<std::string>{"query"})
      .Field("grant_types_supported",
             std::vector<std::string>{"authorization_code", "refresh_token"})
      .Field("code_challenge_methods_supported", std::vector<std::string>{"S256"})
      .Field("token_endpoint_auth_methods_supported", kAuthMethods)
      .Field("revocation_endpoint_auth_methods_supported", kAuthMethods)
      .Field("scopes_supported",
             std::vector<std::string>{std::string(kOAuthScope), "read", "publish"})
      .Field("authorization_response_iss_parameter_supported", true)
      .Field("client_id_metadata_document_supported", true)
      .Field("service_documentation", m.service_documentation, Omit::kEmpty)
      .EndObject();
  return w.Take();
}

std::string ToJson(const ProtectedResourceMetadata& m) {
  JsonWriter w(0);
  w.BeginObject()
      .Field("resource", m.resource)
      .Field("authorization_servers", m.authorization_servers)
      .Field("scopes_supported", std::vector<std::string>{"read", "publish"})
      .Field("bearer_methods_supported", std::vector<std::string>{"header"})
      .Field("resource_name", "quorvane")
      .Field("resource_documentation", m.resource_documentation, Omit::kEmpty)
      .EndObject();
  return w.Take();
}

std::string ToJson(const OAuthClientInfo& c) {
  JsonWriter w(0);
  w.BeginObject()
      .Field("client_id", c.client_id)
      .Field("client_id_issued_at", c.client_id_issued_at);
  // The expiry goes out only together with a secret, as RFC 7591 requires it in that case; 0 there
  // means the secret does not expire.
  if (!c.client_secret.empty()) {
    w.Field("client_secret", c.client_secret).Field("client_secret_expires_at", int64_t{0});
  }
  w.Field("client_name", c.client_name)
      .Field("redirect_uris", c.redirect_uris)
      .Field("token_endpoint_auth_method", c.token_endpoint_auth_method)
      .Field("grant_types", std::vector<std::string>{"authorization_code", "refresh_token"})
      .Field("response_types", std::vector<std::string>{"code"})
      .Field("scope", kOAuthScope)
      .EndObject();
  return w.Take();
}

std::string ToJson(const OAuthTokenResponse& t) {
  JsonWriter w(0);
  w.BeginObject()
      .Field("access_token", t.access_token)
      .Field("token_type", "Bearer")
      .Field("expires_in", t.expires_in)
      .Field("refresh_token", t.refresh_token, Omit::kEmpty)
      .Field("scope", t.scope)
      .EndObject();
  return w.Take();
}

std::string OAuthErrorJson(const Error& e) {
  JsonWriter w(0);
  w.BeginObject()
      .Field("error", e.code())
      .Field("error_description", e.message(), Omit::kEmpty)
      .EndObject();
  return w.Take();
}

Result<OAuthRegistration> ParseOAuthRegistration(std::string_view body) {
  OAuthRegistration r;
  api::ReadFailure failure;
  Status read = api::FromJson(body, &r, api::Trailing::kReject, &failure);
  if (read.ok()) return r;
  // The failure stage selects the wording: a wrong member type names the member, as in
  // "redirect_uris must be a list of strings", and other stages pass the reader's own error on.
  switch (failure.stage) {
    case api::ReadFailure::Stage::kShape:
      return Error::Plain("not a JSON object");
    case api::ReadFailure::Stage::kField:
      return Error::Plain(failure.key + (failure.kind == api::FieldKind::kTextList
                                             ? " must be a list of strings"
                                             : " must be a string"));
    default:
      return read.error();
  }
}

Result<OAuthURL> ParseOAuthURL(std::string_view text) {
  OAuthURL u;
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return Error::Plain("no scheme");
  for (size_t i = 0; i < colon; ++i) {
    char c = text[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 &&
               (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return Error::Plain("bad scheme");
  }
  u.scheme = ToLower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return Error::Plain("no authority");  // opaque or relative
  rest.remove_prefix(2);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  // The last "@" separates user information from the host, so "a@b@h" has host "h".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.has_userinfo = true;
    u.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error::Plain("bad IPv6 literal");
    // For "[::1]" the closing bracket is at index 4, so three characters from index 1 give "::1".
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error::Plain("bad port");
      port = after.substr(1);
    }
  } else {
    // Splitting at the first colon leaves any further colon in the port, where the digit check
    // refuses it: "a:b:1" has port "b:1".
    size_t pc = authority.find(':');
    u.host = std::string(authority.substr(0, pc));
    if (pc != std::string_view::npos) port = authority.substr(pc + 1);
  }
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
      })) {
    return Error::Plain("bad port");
  }
  u.port = std::string(port);
  return u;
}

std::string WithQuery(std::string_view url, const OAuthParams& params) {
  // A fragment in the URL is dropped, not carried over to the result.
  std::string_view base = url.substr(0, url.find('#'));
  std::string_view raw_query;
  if (size_t q = base.find('?'); q != std::string_view::npos) {
    raw_query = base.substr(q + 1);
    base = base.substr(0, q);
  }
  // The redirect URI's own parameters stay unless a result replaces them.
  std::vector<std::pair<std::string, std::string>> all = http::ParseQuery(raw_query);
  for (const auto& [k, v] : params) {
    // An empty value neither adds a parameter nor removes one of the same name from the URL.
    if (v.empty()) continue;
    // Clears all earlier entries of this name, including one added by a previous pass, so the last
    // non-empty value in params wins.
    all.erase(std::remove_if(all.begin(), all.end(), [&](const auto& p) { return p.first == k; }),
              all.end());
    all.emplace_back(k, v);
  }
  // Stability keeps repeated names from the URL in their order: "?b=1&a=2&b=3" with a=x becomes
  // "?a=x&b=1&b=3".
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out(base);
  for (size_t i = 0; i < all.size(); ++i) {
    out += i == 0 ? '?' : '&';
    out += http::QueryEscape(all[i].first) + "=" + http::QueryEscape(all[i].second);
  }
  return out;
}

std::string PkceChallenge(std::string_view verifier) {
  Sha256 h;
  h.Update(verifier);
  // The raw digest bytes are encoded; encoding their hex text would give a challenge that no
  // client computes.
  return Base64Url(h.FinalRaw());
}

std::optional<std::string> BrowserHost(std::string_view uri) {
  auto u = ParseOAuthURL(uri);
  if (!u.ok()) return std::nullopt;
  std::string_view authority = authorityOf(uri);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      port.size() > 5) {
    return std::nullopt;
  }
  std::string name;
  // Bracketed literals bypass browserHostName, which refuses brackets and colons. They keep their
  // brackets, so an appended port stays distinct from the address.
  if (!host.empty() && host.front() == '[') {
    name = ToLower(host);
  } else if (auto mapped = browserHostName(host)) {
    name = *mapped;
  } else {
    return std::nullopt;
  }
  // Browsers leave the scheme's own port out.
  if ((u->scheme == "https" && port == "443") || (u->scheme == "http" && port == "80")) port = {};
  return port.empty() ? name : name + ":" + std::string(port);
}

std::string RedirectHost(std::string_view uri) {
  if (auto host = BrowserHost(uri)) return *host;
  // Not a host any browser would go to: shown escaped, never as a name.
  return http::PathEscape(uri);
}

bool ValidRedirectURI(std::string_view uri) {
  if (uri.empty() || uri.size() > kMaxRedirectURI) return false;
  for (char c : uri) {
    unsigned char b = static_cast<unsigned char>(c);
    // The unsigned copy matters where char is signed: UTF-8 bytes from 0x80 up would be negative
    // and fail the blank test.
    if (b <= 0x20 || b == 0x7f || c == '#') return false;
  }
  // Where this parser and a browser could read different hosts, or a person
  // could read yet another: a backslash (a path separator to browsers),
  // controls and format characters (invisible, or turning text around).
  std::string_view authority = authorityOf(uri, "/?#");
  if (authority.find('\\') != std::string_view::npos) return false;
  for (size_t i = 0; i < authority.size();) {
    size_t width;
    int32_t r = internal::DecodeRune(authority, i, width);
    if (!internal::IsPrintRune(r)) return false;
    i += width;
  }
  auto u = ParseOAuthURL(uri);
  if (!u.ok() || u->host.empty() || u->has_userinfo || !BrowserHost(uri)) return false;
  if (u->scheme == "https") return true;
  return u->scheme == "http" && isLoopbackHost(u->host);
}

bool RedirectMatches(std::string_view registered, std::string_view requested) {
  if (registered == requested) return true;
  auto reg = ParseOAuthURL(registered);
  auto req = ParseOAuthURL(requested);
  if (!reg.ok() || !req.ok()) return false;
  // Testing one host for loopback is enough, as the two must be equal. Comparing has_query
  // separates "/cb" from "/cb?", whose query strings are both empty.
  return reg->scheme == "http" && req->scheme == "http" && isLoopbackHost(reg->host) &&
         reg->host == req->host && reg->path == req->path && reg->query == req->query &&
         reg->has_query == req->has_query && !req->has_fragment && !req->has_userinfo;
}

std::string NormalizePublicURL(std::string_view public_url) {
  std::string origin = mcpserver::OriginOf(public_url);
  if (!origin.empty()) return origin;
  // Not an http(s) URL: keep it as configured, without trailing slashes.
  while (!public_url.empty() && public_url.back() == '/') public_url.remove_suffix(1);
  return std::string(public_url);
}

}  // namespace quorvane::gateway
