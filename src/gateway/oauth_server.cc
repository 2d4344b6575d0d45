// The gateway's OAuth 2.1 authorization server for MCP clients: dynamic
// registration, consent, codes bound to a PKCE challenge, the token endpoint
// with rotating refresh tokens, and revocation.
//
// Every refresh token grown from one authorization code carries that code's
// hash as its family. A replayed code or refresh token ends the whole family
// in one transaction, however long its chain has grown; rotation is one
// conditional update, so two racing refreshes cannot both extend a chain.
#include "gateway/oauth_server.h"

#include <algorithm>
#include <chrono>

#include "base/crypto.h"
#include "base/format.h"
#include "base/timetext.h"
#include "base/utf8_internal.h"
#include "store/store.h"

namespace quorvane::gateway {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr size_t kMaxClients = 500;
constexpr size_t kMaxRedirectURIs = 10;
constexpr size_t kMaxState = 1024;
constexpr size_t kMaxClientName = 80;
constexpr auto kIdleClient = hours(24 * 30);
constexpr auto kUnusedClient = hours(24);
constexpr auto kCodeLifetime = minutes(10);
constexpr auto kRefreshLifetime = hours(24 * 90);
// A second refresh with the same token this soon after the first, while the
// first one's pair is still unused, is the client racing itself, not a thief.
constexpr auto kConcurrentRefreshGrace = seconds(30);
// How many times a racing refresh that lost to another racer looks again.
constexpr int kRacingAttempts = 8;
constexpr int kMaxChainLinks = 32;
const std::vector<std::string> kAuthMethods = {"none", "client_secret_post", "client_secret_basic"};
const std::vector<std::string> kTokenScopes = {"read", "publish"};

// True for an empty string, since no character fails the test, so callers check the length
// themselves. `extra` names further characters to accept, such as ".~" for a code verifier.
bool isURLSafe(std::string_view s, std::string_view extra) {
  return std::all_of(s.begin(), s.end(), [&](char c) {
    // The cast matters: isalnum is undefined for a negative char, which a byte above 0x7f can be.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ||
           extra.find(c) != std::string_view::npos;
  });
}

// Non-printable characters (controls, format characters such as the
// direction overrides, other blanks) become blanks, runs of blanks one, at
// most 80 code points; `fallback` when nothing is left.
std::string cleanOAuthClientName(std::string_view raw, std::string_view fallback) {
  // Decoding below relies on well-formed UTF-8, so the raw bytes are repaired first.
  std::string valid = ValidUtf8(raw);
  std::string spaced;
  for (size_t i = 0; i < valid.size();) {
    size_t width;
    int32_t r = internal::DecodeRune(valid, i, width);
    if (internal::IsPrintRune(r)) {
      spaced.append(valid, i, width);
    } else {
      spaced.push_back(' ');
    }
    i += width;
  }
  std::string joined;
  // Splitting and rejoining collapses the blanks. "My\tAgent\x01\n  v2" is by now "My Agent", four
  // blanks and "v2"; the empty pieces are skipped and "My Agent v2" remains.
  for (const std::string& word : Split(spaced, ' ')) {
    std::string_view w = TrimSpace(word);
    if (w.empty()) continue;
    if (!joined.empty()) joined.push_back(' ');
    joined.append(w);
  }
  if (joined.empty()) joined = std::string(fallback);
  std::string out;
  size_t points = 0;
  // Counts code points but advances by bytes, so the cut cannot fall inside a multi-byte
  // character. A name of 100 letters keeps its first 80; the same limit applies to the fallback.
  for (size_t i = 0; i < joined.size() && points < kMaxClientName; ++points) {
    unsigned char c = static_cast<unsigned char>(joined[i]);
    // The lead byte gives the length of the sequence: 0xc3 starts two bytes, 0xe6 three, 0xf0
    // four, and anything below 0xc0 is taken as one.
    size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    out.append(joined, i, len);
    i += len;
  }
  return out;
}

bool pkceVerify(std::string_view verifier, std::string_view challenge) {
  // These are the length and alphabet that RFC 7636 sets for a verifier. Checking them first turns
  // away malformed input before anything is hashed.
  if (verifier.size() < 43 || verifier.size() > 128 || !isURLSafe(verifier, ".~")) return false;
  return ConstantTimeEquals(PkceChallenge(verifier), challenge);
}

}  // namespace

// ---- Metadata ----------------------------------------------------------------

std::string OAuthServer::oauthIssuer() const { return NormalizePublicURL(cfg_.public_url); }

// The single source of the resource name: the metadata, the error text of checkResource and the
// resource stored with a code all come from here and must agree.
std::string OAuthServer::mcpResource() const { return oauthIssuer() + "/mcp"; }

gateway::OAuthServerMetadata OAuthServer::OAuthServerMetadata() const {
  std::string iss = oauthIssuer();
  gateway::OAuthServerMetadata m;
  m.issuer = iss;
  m.authorization_endpoint = iss + "/oauth/authorize";
  m.token_endpoint = iss + "/oauth/token";
  m.registration_endpoint = iss + "/oauth/register";
  m.revocation_endpoint = iss + "/oauth/revoke";
  m.service_documentation = cfg_.docs_url;
  return m;
}

gateway::ProtectedResourceMetadata OAuthServer::ProtectedResourceMetadata() const {
  gateway::ProtectedResourceMetadata m;
  m.resource = mcpResource();
  m.authorization_servers = {oauthIssuer()};
  m.resource_documentation = cfg_.docs_url;
  return m;
}

std::string OAuthServer::ResourceMetadataURL() const {
  return oauthIssuer() + "/.well-known/oauth-protected-resource/mcp";
}

// Compares the origin and the path separately, so case and a default port in the host do not
// matter while the path must match exactly. A query, a fragment or user information is refused
// outright, because normalising would hide it.
Status OAuthServer::checkResource(std::string_view resource) const {
  auto refuse = [&] { return OAuthErr("invalid_target", "resource must be " + mcpResource()); };
  auto u = ParseOAuthURL(resource);
  if (!u.ok() || u->has_query || u->has_fragment || u->has_userinfo) return refuse();
  std::string path = u->path;
  // One trailing slash is forgiven: "/mcp/" becomes "/mcp", while "/mcp//" becomes "/mcp/" and is
  // refused below.
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (NormalizePublicURL(resource) != oauthIssuer() || path != "/mcp") return refuse();
  return {};
}

// ---- Registration ------------------------------------------------------------

Result<OAuthClientInfo> OAuthServer::RegisterOAuthClient(const Context& ctx, std::string_view ip,
                                                         const OAuthRegistration& reg) {
  // Checks first: nothing is stored for a request that is refused.
  if (reg.redirect_uris.empty()) {
    return OAuthErr("invalid_redirect_uri", "redirect_uris is required");
  }
  if (reg.redirect_uris.size() > kMaxRedirectURIs) {
    return OAuthErr("invalid_redirect_uri", "at most 10 redirect_uris");
  }
  for (const std::string& uri : reg.redirect_uris) {
    if (!ValidRedirectURI(uri)) {
      return OAuthErr("invalid_redirect_uri",
                      "redirect_uris must be https URLs, or http://localhost / http://127.0.0.1 "
                      "with any port, without fragments");
    }
  }
  std::string method =
      reg.token_endpoint_auth_method.empty() ? "none" : reg.token_endpoint_auth_method;
  // The match is exact and case-sensitive. It runs after the default is filled in, so a request
  // that names no method passes as "none".
  if (std::find(kAuthMethods.begin(), kAuthMethods.end(), method) == kAuthMethods.end()) {
    return OAuthErr("invalid_client_metadata",
                    "token_endpoint_auth_method must be one of " + Join(kAuthMethods, ", "));
  }
  // Grant and response types beyond ours (a device-code grant, say) are
  // dropped rather than refused: RFC 7591 lets the server answer the
  // effective lists, which are always ours.
  std::string fallback = RedirectHost(reg.redirect_uris.front());
  if (auto u = ParseOAuthURL(reg.redirect_uris.front()); u.ok()) fallback = u->host;
  std::string name = cleanOAuthClientName(reg.client_name, fallback);

  // Clean-up before counting: idle clients, then clients nobody consented to
  // within a day (registration is open, so those are the cheap ones to make).
  store_->PruneOAuth(ctx, kIdleClient);
  store_->PruneUnusedOAuthClients(ctx, kUnusedClient);
  TRY_ASSIGN(count, store_->CountOAuthClients(ctx));
  // Reached only after pruning, so 500 clients here are ones too recent or too active to prune.
  // Evicting one unused client frees the slot that the new one takes.
  if (count >= static_cast<int64_t>(kMaxClients)) {
    TRY_ASSIGN(evicted, store_->EvictUnusedOAuthClient(ctx));
    if (!evicted) {
      log_->Warn("oauth client registration refused: cap reached",
                 {{"clients", static_cast<int64_t>(count)}, {"ip", std::string(ip)}});
      return OAuthErr("temporarily_unavailable", "too many registered clients; try again later",
                      503);
    }
  }

  // The last argument asks for a secret, which public clients do not get. The secret is handed
  // back in this response; later checks go through the stored hash.
  TRY_ASSIGN(made,
             store_->CreateOAuthClient(ctx, name, reg.redirect_uris, method, method != "none"));
  auditRow(0, 0, ip, "oauth.register", made.client.client_id, "ok", name + " → " + fallback);

  OAuthClientInfo info;
  info.client_id = made.client.client_id;
  // RFC 7591 wants whole seconds since the epoch, whereas the store keeps nanoseconds.
  info.client_id_issued_at = made.client.created_at.unix_nanos / 1000000000;
  info.client_secret = made.secret;
  info.client_name = made.client.name;
  info.redirect_uris = made.client.redirect_uris;
  info.token_endpoint_auth_method = made.client.auth_method;
  return info;
}

// ---- Authorization -----------------------------------------------------------

Result<std::pair<store::OAuthClient, std::string>> OAuthServer::OAuthClientRedirect(
    const Context& ctx, std::string_view client_id, std::string_view redirect_uri) {
  if (client_id.empty()) return OAuthErr("invalid_request", "client_id is required");
  // An id that is a metadata document's URL is resolved from the document even if a stored copy
  // exists from an earlier approval, so the redirect URIs checked here are the document's own.
  auto client = IsDocumentClientID(client_id) ? documentClient(ctx, client_id)
                                              : store_->GetOAuthClient(ctx, client_id);
  if (!client.ok()) {
    if (store::IsNotFound(client.error())) {
      return OAuthErr("invalid_client", "unknown client; the application must register again");
    }
    // What was wrong with a client's metadata document, said as it is.
    if (client.error().coded()) return std::move(client).error();
    log_->Error("oauth client lookup", {{"err", client.error().Text()}});
    return OAuthErr("server_error", "internal error", 500);
  }
  // A reference into `client`, so it must not be read once the client has been moved into the
  // result.
  const auto& uris = client->redirect_uris;
  if (!redirect_uri.empty()) {
    bool match = std::any_of(uris.begin(), uris.end(), [&](const std::string& registered) {
      return RedirectMatches(registered, redirect_uri);
    });
    if (!match && IsDocumentClientID(client->client_id)) {
      return OAuthErr("invalid_request",
                      "redirect_uri is not listed in the client's metadata document");
    }
    if (!match)
      return OAuthErr("invalid_request", "redirect_uri is not registered for this client");
    return std::make_pair(std::move(*client), std::string(redirect_uri));
  }
  // Leaving out redirect_uri is accepted only when there is a single registered URI, as otherwise
  // the choice would be a guess.
  if (uris.size() != 1) return OAuthErr("invalid_request", "redirect_uri is required");
  // Copied before the client is moved, since `uris` refers into it.
  std::string only = uris.front();
  return std::make_pair(std::move(*client), std::move(only));
}

// Builds an unsaved client record for this request. It has no secret and counts as public;
// OAuthApprove stores it if the user consents.
Result<store::OAuthClient> OAuthServer::documentClient(const Context& ctx, std::string_view url) {
  TRY_ASSIGN(doc, documents_.Get(ctx, url));
  store::OAuthClient c;
  c.client_id = doc.client_id;
  c.name = cleanOAuthClientName(doc.client_name, doc.host);
  c.redirect_uris = std::move(doc.redirect_uris);
  c.auth_method = "none";
  return c;
}

// Fills `out` before the first check, so that a refusal can still carry the state back to the
// client. Only the scope and resource are settled later, and the resource stays empty unless it
// has passed checkResource.
Status OAuthServer::OAuthValidateAuthorize(const OAuthParams& params,
                                           const store::OAuthClient& client,
                                           std::string_view redirect_uri, OAuthAuthz* out) const {
  out->client = client;
  out->redirect_uri = std::string(redirect_uri);
  out->state = FirstParam(params, "state");
  out->scope = std::string(kOAuthScope);
  out->challenge = FirstParam(params, "code_challenge");
  out->resource.clear();

  if (out->state.size() > kMaxState) return OAuthErr("invalid_request", "state is too long");
  if (FirstParam(params, "response_type") != "code") {
    return OAuthErr("unsupported_response_type", "only response_type=code is supported");
  }
  if (FirstParam(params, "code_challenge_method") != "S256") {
    return OAuthErr("invalid_request",
                    "PKCE is required: send code_challenge with code_challenge_method=S256");
  }
  // A SHA-256 digest is 256 bits, and at six bits a character that takes 43 characters without
  // padding. A challenge of any other length could not match a verifier later.
  if (out->challenge.size() != 43 || !isURLSafe(out->challenge, "")) {
    return OAuthErr("invalid_request",
                    "code_challenge must be the base64url SHA-256 of the code_verifier");
  }
  bool read = false;
  bool publish = false;
  for (const std::string& word : Split(FirstParam(params, "scope"), ' ')) {
    // The characters RFC 6749 allows in a scope word: 0x21 to 0x7e without the quote and the
    // backslash. Unknown but well-formed words pass and are ignored.
    bool malformed = std::any_of(word.begin(), word.end(), [](char c) {
      unsigned char b = static_cast<unsigned char>(c);
      return b < 0x21 || b > 0x7e || c == '"' || c == '\\';
    });
    if (malformed) return OAuthErr("invalid_scope", "malformed scope");
    // "read other" sets only `read` and stays read-only; "read publish" sets both and gets the
    // full scope.
    read = read || word == kScopeRead;
    publish = publish || word == kScopePublish || word == kOAuthScope;
  }
  // Asking for reading alone gets a read-only token; any other request (none,
  // "mcp", unknown words) gets what the MCP tools need.
  if (read && !publish) out->scope = kScopeRead;
  // Tests for presence, not content: a resource sent empty is checked and refused rather than
  // treated as absent.
  if (HasParam(params, "resource")) {
    std::string resource = FirstParam(params, "resource");
    TRY(checkResource(resource));
    out->resource = mcpResource();
  }
  return {};
}

// Binds the code to everything the exchange will compare: client, user, redirect URI and
// challenge. `a` must come from a successful OAuthValidateAuthorize, because nothing in it is
// checked again here.
Result<std::string> OAuthServer::OAuthApprove(const Context& ctx, const Principal& p,
                                              const OAuthAuthz& a) {
  TRY_ASSIGN(code, store::RandomURLSafe(32));
  store::OAuthCode rec;
  rec.client_id = a.client.client_id;
  rec.user_id = p.user.id;
  rec.redirect_uri = a.redirect_uri;
  rec.challenge = a.challenge;
  rec.scope = a.scope;
  rec.expires_at = AddDuration(Now(), kCodeLifetime);
  rec.resource = a.resource;
  if (IsDocumentClientID(a.client.client_id)) {
    // Known until now by its document alone: from here on its codes and
    // tokens belong to a stored client like any other.
    TRY(store_->SaveDocumentOAuthClient(ctx, a.client.client_id, a.client.name,
                                        a.client.redirect_uris));
  }
  TRY(store_->CreateOAuthCode(ctx, code, rec));
  // Marks the client as used, which takes it out of the group that the daily pruning and the
  // eviction at the cap pick from.
  store_->TouchOAuthClient(ctx, a.client.client_id);
  audit(&p, "oauth.consent", a.client.client_id, "approved",
        a.client.name + " → " + RedirectHost(a.redirect_uri));
  return code;
}

// No code exists yet when the user declines, so the audit row is all there is to write.
void OAuthServer::OAuthDeny(const Principal& p, const OAuthAuthz& a) {
  audit(&p, "oauth.consent", a.client.client_id, "denied", a.client.name);
}

// ---- Token endpoint ----------------------------------------------------------

Result<store::OAuthClient> OAuthServer::oauthClientAuth(const Context& ctx, const OAuthParams& form,
                                                        const OAuthClientCreds& creds) {
  std::string id = FirstParam(form, "client_id");
  std::string secret = FirstParam(form, "client_secret");
  if (creds.has_basic) {
    // An id may be sent in both places, but then they must agree. From here on the header wins,
    // including its secret: a right secret in the body does not make up for a wrong one in the
    // header.
    if (!id.empty() && id != creds.basic_id) {
      return OAuthErr("invalid_request",
                      "client_id differs between the body and the Authorization header");
    }
    id = creds.basic_id;
    secret = creds.basic_secret;
  }
  if (id.empty()) return OAuthErr("invalid_client", "client_id is required", 401);
  auto client = store_->GetOAuthClient(ctx, id);
  if (!client.ok()) {
    if (store::IsNotFound(client.error())) {
      return OAuthErr("invalid_client", "unknown client; register again", 401);
    }
    log_->Error("oauth client lookup", {{"err", client.error().Text()}});
    return OAuthErr("server_error", "internal error", 500);
  }
  // A public client is known by its id alone; a confidential one proves its
  // secret by either means, whatever method it registered.
  if (client->secret_hash.empty()) return client;
  if (!client->SecretMatches(secret)) {
    return OAuthErr("invalid_client", "client authentication failed", 401);
  }
  return client;
}

Result<OAuthTokenResponse> OAuthServer::OAuthToken(const Context& ctx, std::string_view ip,
                                                   const OAuthParams& form,
                                                   const OAuthClientCreds& creds) {
  // Authentication comes before the grant is looked at, so an unknown client learns nothing about
  // its grant and does not spend a code.
  TRY_ASSIGN(client, oauthClientAuth(ctx, form, creds));
  std::string grant = FirstParam(form, "grant_type");
  if (grant.empty()) return OAuthErr("invalid_request", "grant_type is required");
  if (grant == "authorization_code") return oauthExchangeCode(ctx, ip, client, form);
  if (grant == "refresh_token") return oauthRefresh(ctx, ip, client, form);
  return OAuthErr("unsupported_grant_type",
                  "grant_type must be authorization_code or refresh_token");
}

// Run for the code exchange and again for each refresh, so disabling an account stops its
// connections from renewing. Missing and disabled accounts get the same answer; other store errors
// pass through unchanged.
Result<store::User> OAuthServer::oauthUser(const Context& ctx, int64_t user_id) {
  auto user = store_->GetUserByID(ctx, user_id);
  if (!user.ok()) {
    if (store::IsNotFound(user.error())) {
      return OAuthErr("invalid_grant", "the account is no longer available");
    }
    return user.error();
  }
  if (user->Disabled()) return OAuthErr("invalid_grant", "the account is no longer available");
  return user;
}

// The code is consumed before it is judged, so a wrong verifier, client or redirect URI costs the
// client its code and it must start the sign-in again. Parameters missing altogether are caught
// earlier and leave the code unspent.
Result<OAuthTokenResponse> OAuthServer::oauthExchangeCode(const Context& ctx, std::string_view ip,
                                                          const store::OAuthClient& client,
                                                          const OAuthParams& form) {
  std::string code = FirstParam(form, "code");
  std::string verifier = FirstParam(form, "code_verifier");
  std::string redirect_uri = FirstParam(form, "redirect_uri");
  if (code.empty() || verifier.empty() || redirect_uri.empty()) {
    return OAuthErr("invalid_request", "code, code_verifier and redirect_uri are required");
  }
  // Spent from here on, whatever follows.
  auto consumed = store_->ConsumeOAuthCode(ctx, code);
  if (!consumed.ok()) {
    if (store::IsNotFound(consumed.error())) {
      return OAuthErr("invalid_grant", "unknown authorization code");
    }
    return consumed.error();
  }
  const store::OAuthCode& c = consumed->code;
  // Tested before expiry and ownership, so that a replay still ends the family when the code is
  // old or another client presents it.
  if (consumed->already_used) {
    // A replayed code means it leaked: end everything grown from it, however
    // often it has been refreshed since. Settling the code first closes the
    // race with an exchange still under way: either it sees the replay and
    // ends its own pair, or its family exists by now and is ended here.
    TRY(store_->SettleOAuthCode(ctx, c.hash, 0));
    TRY(store_->RevokeOAuthFamily(ctx, c.hash));
    if (c.token_id != 0) (void)store_->RevokeToken(ctx, c.token_id);
    auditRow(c.user_id, 0, ip, "oauth.token", c.client_id, "denied",
             "authorization code replayed; its tokens were revoked");
    return OAuthErr("invalid_grant", "authorization code already used");
  }
  if (Now() > c.expires_at) {
    return OAuthErr("invalid_grant", "authorization code expired; start the sign-in again");
  }
  if (c.client_id != client.client_id) {
    return OAuthErr("invalid_grant", "authorization code was issued to another client");
  }
  // A plain comparison with the effective URI kept at consent. The client must repeat it here even
  // if it left it out of the authorization request.
  if (redirect_uri != c.redirect_uri) {
    return OAuthErr("invalid_grant", "redirect_uri does not match the authorization request");
  }
  if (!pkceVerify(verifier, c.challenge)) {
    return OAuthErr("invalid_grant", "code_verifier does not match code_challenge");
  }
  // RFC 8707: a resource named here must be the one the code was granted for.
  if (HasParam(form, "resource")) TRY(checkResource(FirstParam(form, "resource")));
  TRY_ASSIGN(user, oauthUser(ctx, c.user_id));
  // The code's hash becomes the family of the first refresh token, and oauthRefresh passes it on
  // to each successor. That is what lets one replay end them all.
  TRY_ASSIGN(issued, oauthIssue(ctx, ip, client, user, c.scope, c.hash, "authorization_code"));
  // Records the access token against the code. A false result means that a replay settled the code
  // first, so the pair just made must not be handed out.
  TRY_ASSIGN(settled, store_->SettleOAuthCode(ctx, c.hash, issued.access_token_id));
  if (!settled) {
    // The code was replayed while this exchange ran: nothing grown from it
    // may stay.
    TRY(store_->RevokeOAuthFamily(ctx, c.hash));
    return OAuthErr("invalid_grant", "authorization code already used");
  }
  return issued.response;
}

// Creates the access token first because the refresh record stores its id. If the refresh record
// then fails, the access token is revoked again, so that a failed request leaves no usable half
// behind.
Result<OAuthServer::OAuthIssued> OAuthServer::oauthIssue(const Context& ctx, std::string_view ip,
                                                         const store::OAuthClient& client,
                                                         const store::User& user,
                                                         std::string_view scope,
                                                         std::string_view family,
                                                         std::string_view grant) {
  const std::vector<std::string> read_only = {kScopeRead};
  // The "oauth:" prefix is more than a label: OAuthRevoke uses it to tell these tokens from those
  // made elsewhere.
  TRY_ASSIGN(access, store_->CreateToken(ctx, user.id, "oauth:" + client.name,
                                         scope == kScopeRead ? read_only : kTokenScopes,
                                         cfg_.oauth_access_ttl));
  std::string granted = scope.empty() ? std::string(kOAuthScope) : std::string(scope);
  auto refresh = store_->CreateOAuthRefresh(ctx, client.client_id, user.id, granted,
                                            access.token.id, kRefreshLifetime, family);
  if (!refresh.ok()) {
    (void)store_->RevokeToken(ctx, access.token.id);
    return refresh.error();
  }
  store_->TouchOAuthClient(ctx, client.client_id);
  auditRow(user.id, access.token.id, ip, "oauth.token", client.client_id, "ok",
           std::string(grant) + " " + client.name);

  OAuthIssued out;
  out.response.access_token = access.secret;
  out.response.expires_in = cfg_.oauth_access_ttl.count();
  out.response.refresh_token = refresh->secret;
  out.response.scope = granted;
  out.access_token_id = access.token.id;
  out.refresh_hash = refresh->refresh.hash;
  return out;
}

// Touches this pair alone and not its family, because the winner of the race belongs to the same
// family and must stay alive.
void OAuthServer::oauthDiscard(const Context& ctx, const OAuthIssued& pair) {
  (void)store_->RevokeOAuthRefresh(ctx, pair.refresh_hash);
  (void)store_->RevokeToken(ctx, pair.access_token_id);
}

void OAuthServer::oauthRevokeFamily(const Context& ctx, const store::OAuthRefresh& r) {
  if (!r.family.empty()) {
    // A failure is logged and not returned: the caller refuses the request in either case.
    if (Status s = store_->RevokeOAuthFamily(ctx, r.family); !s.ok()) {
      log_->Warn("oauth: revoke family", {{"err", s.error().Text()}});
    }
    return;
  }
  // Records made before families: follow the chain.
  std::string hash = r.hash;
  for (int i = 0; i < kMaxChainLinks && !hash.empty(); ++i) {
    auto link = store_->GetOAuthRefreshByHash(ctx, hash);
    if (!link.ok()) break;
    (void)store_->RevokeOAuthRefresh(ctx, link->hash);
    Status s = store_->RevokeToken(ctx, link->access_token_id);
    if (!s.ok() && !store::IsNotFound(s.error())) {
      log_->Warn("oauth: revoke access token",
                 {{"token", link->access_token_id}, {"err", s.error().Text()}});
    }
    // Steps to the successor; the newest link has none, and the empty hash ends the loop.
    hash = link->replaced_by;
  }
}

Result<OAuthTokenResponse> OAuthServer::oauthRefresh(const Context& ctx, std::string_view ip,
                                                     const store::OAuthClient& client,
                                                     const OAuthParams& form) {
  std::string secret = FirstParam(form, "refresh_token");
  if (secret.empty()) return OAuthErr("invalid_request", "refresh_token is required");
  auto found = store_->GetOAuthRefresh(ctx, secret);
  if (!found.ok()) {
    if (store::IsNotFound(found.error())) return OAuthErr("invalid_grant", "unknown refresh token");
    return found.error();
  }
  store::OAuthRefresh r = std::move(*found);
  if (r.client_id != client.client_id) {
    return OAuthErr("invalid_grant", "refresh token was issued to another client");
  }
  if (HasParam(form, "resource")) TRY(checkResource(FirstParam(form, "resource")));
  const std::string family = r.family.empty() ? r.hash : r.family;

  // A revoked token gets one chance: the same client racing itself. Anything
  // else presenting a rotated token is a replay, which ends the family.
  auto replayed = [&](store::OAuthRefresh cur) -> Result<OAuthTokenResponse> {
    if (cur.replaced_by.empty()) {
      return OAuthErr("invalid_grant", "refresh token revoked; sign in again");
    }
    // Racers of one client hand the unused successor on in turn; one that
    // finds the successor gone or loses the hand-over looks again, and only
    // a successor that did not move on since means a replay.
    for (int attempt = 0; attempt < kRacingAttempts && !cur.replaced_by.empty(); ++attempt) {
      const std::string successor = cur.replaced_by;
      auto next = store_->GetOAuthRefreshByHash(ctx, successor);
      bool racing = next.ok() && !next->revoked_at && next->replaced_by.empty() &&
                    Now() < AddDuration(next->created_at, kConcurrentRefreshGrace);
      if (racing) {
        auto next_token = store_->GetToken(ctx, next->access_token_id);
        racing = next_token.ok() && !next_token->last_used_at && !next_token->revoked_at;
      }
      if (racing) {
        TRY_ASSIGN(user, oauthUser(ctx, cur.user_id));
        TRY_ASSIGN(issued, oauthIssue(ctx, ip, client, user, cur.scope, family, "refresh_token"));
        TRY_ASSIGN(handed,
                   store_->SupersedeOAuthRefresh(ctx, cur.hash, successor, issued.refresh_hash));
        if (handed) return issued.response;
        oauthDiscard(ctx, issued);
      }
      TRY_ASSIGN(again, store_->GetOAuthRefreshByHash(ctx, cur.hash));
      const bool moved_on = again.replaced_by != successor;
      cur = std::move(again);
      if (!moved_on) break;
    }
    oauthRevokeFamily(ctx, cur);
    auditRow(cur.user_id, 0, ip, "oauth.token", cur.client_id, "denied",
             "refresh token replayed; the connection was revoked");
    return OAuthErr("invalid_grant", "refresh token revoked; sign in again");
  };

  if (r.revoked_at) return replayed(r);
  if (Now() > r.expires_at) {
    return OAuthErr("invalid_grant", "refresh token expired; sign in again");
  }
  TRY_ASSIGN(user, oauthUser(ctx, r.user_id));
  TRY_ASSIGN(issued, oauthIssue(ctx, ip, client, user, r.scope, family, "refresh_token"));
  TRY_ASSIGN(rotated, store_->RotateOAuthRefreshOnce(ctx, r.hash, issued.refresh_hash));
  if (!rotated) {
    // Another refresh of the same token won the race: this pair is void, and
    // the token is judged again as the revoked one it now is.
    oauthDiscard(ctx, issued);
    TRY_ASSIGN(again, store_->GetOAuthRefreshByHash(ctx, r.hash));
    return replayed(again);
  }
  Status s = store_->RevokeToken(ctx, r.access_token_id);
  if (!s.ok() && !store::IsNotFound(s.error())) {
    log_->Warn("oauth: revoke rotated access token",
               {{"token", r.access_token_id}, {"err", s.error().Text()}});
  }
  return issued.response;
}

// ---- Revocation --------------------------------------------------------------

Status OAuthServer::OAuthRevoke(const Context& ctx, std::string_view ip, const OAuthParams& form,
                                const OAuthClientCreds& creds) {
  std::optional<store::OAuthClient> client;
  // Naming a client is optional, but one that is named must authenticate; after that it can end
  // only tokens bound to itself.
  if (!FirstParam(form, "client_id").empty() || creds.has_basic) {
    TRY_ASSIGN(c, oauthClientAuth(ctx, form, creds));
    client = std::move(c);
  }
  std::string token = FirstParam(form, "token");
  if (token.empty()) return OAuthErr("invalid_request", "token is required");

  // An access token: only those this server issued are revoked here.
  if (auto t = store_->GetTokenBySecret(ctx, token); t.ok()) {
    if (!StartsWith(t->name, "oauth:")) return {};
    if (client) {
      auto bound = store_->GetOAuthRefreshByAccessToken(ctx, t->id);
      // Another client's token is left alone but still answered with success, so the reply does
      // not reveal that it exists.
      if (bound.ok() && bound->client_id != client->client_id) return {};
    }
    if (store_->RevokeToken(ctx, t->id).ok()) {
      auditRow(t->user_id, t->id, ip, "oauth.revoke", t->name, "ok", "access_token");
    }
    return {};
  }
  // Anything that is not a known access token is tried as a refresh token. Unknown and already
  // revoked ones also end in success, without an audit row.
  auto r = store_->GetOAuthRefresh(ctx, token);
  if (!r.ok() || r->revoked_at) return {};
  if (client && r->client_id != client->client_id) return {};
  (void)store_->RevokeOAuthRefresh(ctx, r->hash);
  (void)store_->RevokeToken(ctx, r->access_token_id);
  auditRow(r->user_id, r->access_token_id, ip, "oauth.revoke", r->client_id, "ok", "refresh_token");
  return {};
}

}  // namespace quorvane::gateway
