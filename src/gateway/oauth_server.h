// The gateway's OAuth 2.1 authorization server for MCP clients: metadata,
// dynamic client registration, authorization with consent and PKCE, the
// token endpoint with refresh rotation, and revocation. The HTTP framing is
// OAuthEndpoints' (oauth_endpoints.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "gateway/client_documents.h"
#include "gateway/common.h"
#include "gateway/oauth_records.h"
#include "store/records.h"

namespace quorvane::gateway {

class OAuthServer : public Common {
 public:
  explicit OAuthServer(Common common)
      : Common(std::move(common)),
        documents_(ClientDocumentsConfig{.allow_loopback = cfg_.client_documents_loopback,
                                         .ca_file = cfg_.client_documents_ca}) {}
  OAuthServer(const OAuthServer&) = delete;
  OAuthServer& operator=(const OAuthServer&) = delete;

  // Errors a client may see are OAuth errors (see gateway/oauth.h); store
  // failures come back as they are and are answered as server_error.

  gateway::OAuthServerMetadata OAuthServerMetadata() const;
  gateway::ProtectedResourceMetadata ProtectedResourceMetadata() const;
  // Where the protected resource metadata of /mcp is served.
  std::string ResourceMetadataURL() const;
  // Registers a client (RFC 7591). Unsupported grant and response types are
  // dropped, not refused; clients never used are pruned after a day and are
  // evicted first when the 500 slots are full.
  Result<OAuthClientInfo> RegisterOAuthClient(const Context& ctx, std::string_view ip,
                                              const OAuthRegistration& reg);
  // The client and the effective redirect URI of an authorization request: a
  // registered client, or one known by its metadata document (a client id
  // that is an https URL; stored only once a user approves it). Its errors
  // must never be redirected to the URI.
  Result<std::pair<store::OAuthClient, std::string>> OAuthClientRedirect(
      const Context& ctx, std::string_view client_id, std::string_view redirect_uri);
  // Checks an authorization request. The request is always filled (so its
  // state can be echoed); the status says whether it may go on.
  Status OAuthValidateAuthorize(const OAuthParams& params, const store::OAuthClient& client,
                                std::string_view redirect_uri, OAuthAuthz* out) const;
  // The user's consent: a single-use code bound to the PKCE challenge.
  Result<std::string> OAuthApprove(const Context& ctx, const Principal& p, const OAuthAuthz& a);
  void OAuthDeny(const Principal& p, const OAuthAuthz& a);
  // The token endpoint: code exchange and refresh with rotation.
  Result<OAuthTokenResponse> OAuthToken(const Context& ctx, std::string_view ip,
                                        const OAuthParams& form, const OAuthClientCreds& creds);
  // The revocation endpoint (RFC 7009): succeeds whatever it finds.
  Status OAuthRevoke(const Context& ctx, std::string_view ip, const OAuthParams& form,
                     const OAuthClientCreds& creds);

 private:
  // The issuer: the public URL in origin form.
  std::string oauthIssuer() const;
  // The MCP endpoint as the protected resource.
  std::string mcpResource() const;
  // "" when `resource` names the MCP endpoint (compared as a URL), else the
  // invalid_target error.
  Status checkResource(std::string_view resource) const;
  Result<store::OAuthClient> oauthClientAuth(const Context& ctx, const OAuthParams& form,
                                             const OAuthClientCreds& creds);
  Result<OAuthTokenResponse> oauthExchangeCode(const Context& ctx, std::string_view ip,
                                               const store::OAuthClient& client,
                                               const OAuthParams& form);
  Result<OAuthTokenResponse> oauthRefresh(const Context& ctx, std::string_view ip,
                                          const store::OAuthClient& client,
                                          const OAuthParams& form);
  // A new access token and refresh token of `family` for the user.
  struct OAuthIssued {
    OAuthTokenResponse response;
    int64_t access_token_id = 0;
    std::string refresh_hash;
  };
  Result<OAuthIssued> oauthIssue(const Context& ctx, std::string_view ip,
                                 const store::OAuthClient& client, const store::User& user,
                                 std::string_view scope, std::string_view family,
                                 std::string_view grant);
  // Revokes every token grown from the code of `family` (or, for records
  // older than families, the chain from `hash`).
  void oauthRevokeFamily(const Context& ctx, const store::OAuthRefresh& r);
  // Ends a pair that lost a race (its refresh token and access token).
  void oauthDiscard(const Context& ctx, const OAuthIssued& pair);
  // The user of a grant, when still able to sign in.
  Result<store::User> oauthUser(const Context& ctx, int64_t user_id);
  // The client named by the metadata document at `url`.
  Result<store::OAuthClient> documentClient(const Context& ctx, std::string_view url);

  ClientDocuments documents_;
};

}  // namespace quorvane::gateway
