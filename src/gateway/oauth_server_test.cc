// The OAuth authorization server's operations against a real store.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "gateway/core.h"
#include "gateway/oauth_records.h"
#include "store/store.h"

namespace quorvane::gateway {
namespace {

Context bg() { return Context::Background(); }

// 49 characters, within the 43 to 128 that PKCE permits. AuthorizeParams sends its S256 challenge
// and Exchange presents it by default, so the two match unless a test passes another verifier.
constexpr const char* kVerifier = "the-verifier-the-verifier-the-verifier-0123456789";

// Runs SQL on a second connection (to age records).
void execRaw(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // The store under test keeps the same file open, so a write here can meet its lock. SQLite then
  // retries for up to five seconds before it reports busy.
  sqlite3_busy_timeout(db, 5000);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  // Copied before sqlite3_free releases the buffer. The result is asserted only after the close,
  // because a failed ASSERT returns at once and would leave the connection open. That return
  // leaves this helper only; the calling test goes on.
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

// Each test runs on its own fresh database with one user, and calls the server's operations
// directly, without HTTP. The helpers walk the usual path: Register a client, Approve to get a
// code, Exchange it for a token pair, then Refresh.
class OAuthCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::move(*store::Store::Open(dir_.path() + "/quorvane.db"));
    Config cfg;
    // The mixed-case host and the explicit default port are deliberate: expected URLs in the tests
    // are lower case without a port, so they hold only if the issuer is normalised.
    cfg.public_url = "https://Agents.GW.test:443";
    cfg.docs_url = "https://agents.gw.test/docs";
    core_ = std::make_unique<Core>(db_.get(), nullptr, nullptr, cfg, &NullLogger());
    user_.user = *db_->CreateUser(bg(), "alice", 0, "", "staff");
    // The principal is built by hand and passed straight to OAuthApprove. Its token has only the
    // read scope, yet approved clients are expected to get read and publish, so a grant's scopes
    // come from the authorization request and not from this token.
    user_.token =
        db_->CreateToken(bg(), user_.user.id, "web", {"read"}, std::chrono::hours(1))->token;
    user_.ip = "10.0.0.9";
  }

  // With no method given the client is public ("none") and gets no secret. A refused registration
  // is recorded as a test failure and yields an empty info, so tests that expect a refusal must
  // call RegisterOAuthClient themselves.
  OAuthClientInfo Register(std::vector<std::string> uris, std::string method = "") {
    OAuthRegistration reg;
    reg.redirect_uris = std::move(uris);
    reg.client_name = "Agent";
    reg.token_endpoint_auth_method = std::move(method);
    auto info = core_->oauth.RegisterOAuthClient(bg(), "10.0.0.1", reg);
    EXPECT_TRUE(info.ok()) << info.error().Text();
    return info.ok() ? *info : OAuthClientInfo{};
  }

  // Only the parameters that a valid request needs. Scope, resource and redirect_uri are left out,
  // so tests that add one of these do not have to remove a default first.
  OAuthParams AuthorizeParams(const std::string& client_id) {
    return {{"client_id", client_id},
            {"response_type", "code"},
            {"code_challenge", PkceChallenge(kVerifier)},
            {"code_challenge_method", "S256"},
            {"state", "st"}};
  }

  // Consent for `client` with its single redirect URI: the code.
  std::string Approve(const OAuthClientInfo& client, OAuthParams extra = {}) {
    // An empty redirect_uri resolves only because the client registered exactly one; with two
    // registered the same call fails with "redirect_uri is required".
    auto resolved = core_->oauth.OAuthClientRedirect(bg(), client.client_id, "");
    EXPECT_TRUE(resolved.ok());
    OAuthParams params = AuthorizeParams(client.client_id);
    // Extras are appended and replace nothing. Passing a name that AuthorizeParams already sets,
    // such as "state", would put it in the request twice.
    params.insert(params.end(), extra.begin(), extra.end());
    OAuthAuthz a;
    EXPECT_TRUE(
        core_->oauth.OAuthValidateAuthorize(params, resolved->first, resolved->second, &a).ok());
    // The code is bound to what validation wrote into the request: client, redirect URI, scope and
    // challenge. Validation therefore has to run before approval.
    auto code = core_->oauth.OAuthApprove(bg(), user_, a);
    EXPECT_TRUE(code.ok());
    return code.ok() ? *code : "";
  }

  // The client identifies itself by client_id in the form alone, so this fits public clients only.
  // The redirect_uri sent is the registered one, which equals the effective URI that Approve
  // resolved although the authorization request named none.
  Result<OAuthTokenResponse> Exchange(const OAuthClientInfo& client, const std::string& code,
                                      const std::string& verifier = kVerifier) {
    return core_->oauth.OAuthToken(bg(), "10.0.0.1",
                                   {{"grant_type", "authorization_code"},
                                    {"client_id", client.client_id},
                                    {"code", code},
                                    {"code_verifier", verifier},
                                    {"redirect_uri", client.redirect_uris.front()}},
                                   {});
  }

  // Does not update anything in the test: the caller must keep the new refresh token from the
  // answer, since presenting the old one again counts as a replay.
  Result<OAuthTokenResponse> Refresh(const OAuthClientInfo& client, const std::string& token) {
    return core_->oauth.OAuthToken(bg(), "10.0.0.1",
                                   {{"grant_type", "refresh_token"},
                                    {"client_id", client.client_id},
                                    {"refresh_token", token}},
                                   {});
  }

  // Not a pure check. A successful Authenticate marks the token as used, and a used successor
  // turns a repeated refresh from a race into a theft. Calling this between two refreshes with one
  // token therefore changes the result of the second.
  bool Works(const std::string& access_token) {
    return core_->accounts.Authenticate(bg(), access_token, "10.0.0.1").ok();
  }

  static std::string ErrText(const Result<OAuthTokenResponse>& r) {
    return r.ok() ? "ok" : r.error().Text();
  }

  // Entries come back newest first, so front() is the latest one for the action. Each is flattened
  // to result, space, detail, as in "ok access_token".
  std::vector<std::string> AuditDetails(const std::string& action) {
    std::vector<std::string> out;
    auto entries = db_->ListAudit(bg(), 0, 1000);
    for (const auto& e : *entries) {
      if (e.action == action) out.push_back(e.result + " " + e.detail);
    }
    return out;
  }

  // Members are destroyed in reverse order: core_ goes before db_, whose raw pointer it was given,
  // and db_ closes before the directory goes. Reordering these declarations would break that.
  TempDir dir_ = std::move(*TempDir::Create("/tmp", "qv-oauth-"));
  std::unique_ptr<store::Store> db_;
  std::unique_ptr<Core> core_;
  Principal user_;
};

TEST_F(OAuthCoreTest, MetadataUsesTheNormalisedPublicURL) {
  auto m = core_->oauth.OAuthServerMetadata();
  EXPECT_EQ(m.issuer, "https://agents.gw.test");
  EXPECT_EQ(m.token_endpoint, "https://agents.gw.test/oauth/token");
  auto pr = core_->oauth.ProtectedResourceMetadata();
  EXPECT_EQ(pr.resource, "https://agents.gw.test/mcp");
  // The well-known segment goes between the host and the resource's path, as RFC 9728 lays down,
  // and is not appended after /mcp.
  EXPECT_EQ(core_->oauth.ResourceMetadataURL(),
            "https://agents.gw.test/.well-known/oauth-protected-resource/mcp");
  // The whole text is compared, so key names, key order and the absence of further members are all
  // fixed here. Adding a metadata field means updating this string.
  EXPECT_EQ(
      ToJson(pr),
      "{\"resource\":\"https://agents.gw.test/mcp\",\"authorization_servers\":[\"https://"
      "agents.gw.test\"],\"scopes_supported\":[\"read\",\"publish\"],\"bearer_methods_supported\":["
      "\"header\"],\"resource_name\":\"quorvane\",\"resource_documentation\":\"https://"
      "agents.gw.test/docs\"}");
}

TEST_F(OAuthCoreTest, RegistrationChecks) {
  struct Case {
    std::vector<std::string> uris;
    std::string method;
    std::string want;  // "" for success
  };
  // One more than the limit of ten. The copies are identical, so repeated URIs count towards the
  // limit one by one.
  std::vector<std::string> eleven(11, "https://a.test/cb");
  const Case cases[] = {
      {{"http://localhost:33418/cb", "https://any.test/x?y=1"}, "", ""},
      {{"http://[::1]:9/cb", "http://127.0.0.1/cb"}, "client_secret_basic", ""},
      {{}, "", "invalid_redirect_uri: redirect_uris is required"},
      {eleven, "", "invalid_redirect_uri: at most 10 redirect_uris"},
      {{"http://evil.test/cb"}, "", "invalid_redirect_uri"},
      {{"https://a.test/cb#frag"}, "", "invalid_redirect_uri"},
      {{"https://user@a.test/cb"}, "", "invalid_redirect_uri"},
      {{"/relative/cb"}, "", "invalid_redirect_uri"},
      {{"https:opaque"}, "", "invalid_redirect_uri"},
      {{"https://a.test/c b"}, "", "invalid_redirect_uri"},
      {{"https://" + std::string(2048, 'a')}, "", "invalid_redirect_uri"},
      // Authorities a browser and a person could read as different hosts.
      {{"https://evil.example\\good.example/cb"}, "", "invalid_redirect_uri"},
      {{"https://good.example\xe2\x80\xae/cb"}, "", "invalid_redirect_uri"},  // U+202E
      {{"https://go\xe2\x80\x8bod.example/cb"}, "", "invalid_redirect_uri"},  // U+200B
      {{"https://good\xc2\x85.example/cb"}, "", "invalid_redirect_uri"},      // U+0085
      {{"https://b\xc3\xbc"
        "cher.example/cb",
        "https://a.test/x\\y"},
       "",
       ""},
      {{"https://a.test/cb"},
       "private_key_jwt",
       "invalid_client_metadata: token_endpoint_auth_method must be one of none, "
       "client_secret_post, client_secret_basic"},
  };
  for (const auto& c : cases) {
    OAuthRegistration reg;
    reg.redirect_uris = c.uris;
    reg.token_endpoint_auth_method = c.method;
    auto r = core_->oauth.RegisterOAuthClient(bg(), "10.0.0.1", reg);
    std::string got = r.ok() ? "" : r.error().Text();
    if (c.want.empty()) {
      EXPECT_EQ(got, "") << c.uris.front();
    } else {
      // A prefix match, so a case may give just the error code or the full text. The ternary is
      // needed because one refused case has no URI to print.
      EXPECT_TRUE(StartsWith(got, c.want)) << (c.uris.empty() ? "" : c.uris.front()) << ": " << got;
      // The check above does not stop the test, so error() must be kept from running on a
      // registration that unexpectedly succeeded.
      if (!r.ok()) {
        EXPECT_EQ(r.error().status(), 400);
      }
    }
  }
}

TEST_F(OAuthCoreTest, RegistrationNamesAndTypes) {
  OAuthRegistration reg;
  reg.redirect_uris = {"https://app.test:8443/cb"};
  // The device grant is dropped, and refresh_token appears in the answer although it was not asked
  // for: the client is told what it can use, not what it requested.
  reg.grant_types = {"authorization_code", "urn:ietf:params:oauth:grant-type:device_code"};
  reg.response_types = {"code", "token"};
  auto r = core_->oauth.RegisterOAuthClient(bg(), "10.0.0.1", reg);
  ASSERT_TRUE(r.ok()) << r.error().Text();  // extra types are dropped, not refused
  EXPECT_EQ(r->client_name, "app.test");
  EXPECT_EQ(r->token_endpoint_auth_method, "none");
  EXPECT_EQ(r->client_secret, "");
  EXPECT_NE(ToJson(*r).find("\"grant_types\":[\"authorization_code\",\"refresh_token\"]"),
            std::string::npos);

  // Over-long names are cut and not refused: 100 characters in, 80 kept.
  reg.client_name = std::string(100, 'n');
  EXPECT_EQ(core_->oauth.RegisterOAuthClient(bg(), "10.0.0.1", reg)->client_name,
            std::string(80, 'n'));
  reg.client_name = "My\tAgent\x01\n  v2";
  reg.token_endpoint_auth_method = "client_secret_post";
  auto conf = core_->oauth.RegisterOAuthClient(bg(), "10.0.0.1", reg);
  ASSERT_TRUE(conf.ok());
  // The tab becomes one space, and the run of control character, newline and two spaces collapses
  // into one as well. Left in, such characters could break up the consent page or the audit line.
  EXPECT_EQ(conf->client_name, "My Agent v2");
  EXPECT_EQ(conf->client_secret.size(), 43u);
  EXPECT_EQ(AuditDetails("oauth.register").front(), "ok My Agent v2 → app.test");
}

// A stripped character acts as a separator: "Good", U+202E, "evil" becomes "Good evil", not
// "Goodevil". At either end it leaves nothing behind. Ordinary accented and CJK letters pass
// unchanged, so the filter must work on code points and not on bytes.
TEST_F(OAuthCoreTest, ClientNamesLoseControlAndFormatCharacters) {
  // The literals are split because a \x escape takes in every hex digit that follows; "\xae"
  // joined to "evil" would swallow the "e".
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"Good\xe2\x80\xae"
       "evil",
       "Good evil"},  // right-to-left override
      {"\xe2\x80\xaa"
       "Agent\xe2\x80\xac",
       "Agent"},  // embedding and pop
      {"\xef\xbb\xbf"
       "App\xe2\x80\x8b"
       "One",
       "App One"},  // BOM, zero-width space
      {"a\xc2\x85"
       "b\xc2\xad"
       "c",
       "a b c"},  // C1 control, soft hyphen
      {"Caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "Caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"},
  };
  for (const Case& c : cases) {
    OAuthRegistration reg;
    reg.redirect_uris = {"https://app.test/cb"};
    reg.client_name = c.raw;
    auto r = core_->oauth.RegisterOAuthClient(bg(), "10.0.0.1", reg);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->client_name, c.want) << c.raw;
  }
}

// The host shown to a user must be the one the browser will really visit. So a backslash ends the
// authority like a slash, "%69" decodes to "i", user info is dropped, and non-ASCII names appear
// in their xn-- form. Port 443 disappears for https while 8443 stays. A URI without a usable host
// gives nullopt, not a partial answer.
TEST(OAuthRecords, BrowserHostIsTheHostABrowserGoesTo) {
  struct Case {
    std::string uri;
    std::optional<std::string> want;
  } cases[] = {
      {"https://evil.example\\good.example/cb", "evil.example"},
      {"https://B\xc3\xbc"
       "cher.Example/cb",
       "xn--bcher-kva.example"},
      {"https://ev%69l.example/", "evil.example"},
      {"https://app.test:8443/cb", "app.test:8443"},
      {"https://app.test:443/cb", "app.test"},
      {"http://[::1]:9/cb", "[::1]:9"},
      {"https://user@a.test/cb", "a.test"},
      {"https://a.test?next=//b.test", "a.test"},
      {"https://a b.test/", std::nullopt},
      {"https://a%00b.test/", std::nullopt},
      {"mailto:x@a.test", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(BrowserHost(c.uri), c.want) << c.uri;
}

TEST_F(OAuthCoreTest, AtTheCapUnusedClientsAreEvictedFirst) {
  // 500 clients, one of them never consented to; the rest are in use.
  OAuthClientInfo unused = Register({"https://u.test/cb"});
  // The recursion yields 1 to 499, which with the client above makes exactly 500. These rows carry
  // a last_used_at, and the future dates keep them clear of pruning by age, so the unused client
  // is the only one that can be evicted.
  execRaw(dir_.path() + "/quorvane.db",
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 499) "
          "INSERT INTO oauth_clients (client_id, client_name, redirect_uris, created_at, "
          "last_used_at) SELECT 'c' || i, 'x', '[]', '2099-01-01T00:00:00Z', "
          "'2099-01-01T00:00:00Z' FROM n");
  OAuthClientInfo next = Register({"https://n.test/cb"});
  EXPECT_FALSE(next.client_id.empty());
  // Success for the new client is not enough; the lookup proves which row made room for it.
  EXPECT_FALSE(core_->oauth.OAuthClientRedirect(bg(), unused.client_id, "").ok());

  // Now every slot but the newest is in use; it goes, then nothing can.
  Register({"https://m.test/cb"});
  OAuthRegistration reg;
  reg.redirect_uris = {"https://full.test/cb"};
  // Stamps the newest client as used too. With no unused row left, registration has to refuse
  // rather than evict a client that somebody relies on.
  execRaw(dir_.path() + "/quorvane.db",
          "UPDATE oauth_clients SET last_used_at = '2099-01-01T00:00:00Z'");
  // Called directly because Register would report the expected refusal as a failure.
  auto refused = core_->oauth.RegisterOAuthClient(bg(), "10.0.0.1", reg);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(),
            "temporarily_unavailable: too many registered clients; try again later");
  EXPECT_EQ(refused.error().status(), 503);
}

// For a loopback client the port may differ from the registered one, since native apps listen on
// whatever port is free: 4000 registered, 5555 accepted. Path and host must still match, and
// localhost is not interchangeable with 127.0.0.1. Other URIs are compared exactly, so a trailing
// slash is enough to refuse.
TEST_F(OAuthCoreTest, RedirectResolution) {
  OAuthClientInfo loop = Register({"http://127.0.0.1:4000/cb"});
  OAuthClientInfo two = Register({"https://a.test/cb", "https://b.test/cb"});
  struct Case {
    std::string client_id;
    std::string requested;
    std::string want;  // effective URI or the error text
  };
  const Case cases[] = {
      {loop.client_id, "", "http://127.0.0.1:4000/cb"},
      {loop.client_id, "http://127.0.0.1:5555/cb", "http://127.0.0.1:5555/cb"},
      {loop.client_id, "http://127.0.0.1:5555/other",
       "invalid_request: redirect_uri is not registered for this client"},
      {loop.client_id, "http://localhost:4000/cb",
       "invalid_request: redirect_uri is not registered for this client"},
      {two.client_id, "https://b.test/cb", "https://b.test/cb"},
      {two.client_id, "https://b.test/cb/",
       "invalid_request: redirect_uri is not registered for this client"},
      {two.client_id, "", "invalid_request: redirect_uri is required"},
      {"", "", "invalid_request: client_id is required"},
      {"nope", "", "invalid_client: unknown client; the application must register again"},
  };
  for (const auto& c : cases) {
    auto r = core_->oauth.OAuthClientRedirect(bg(), c.client_id, c.requested);
    EXPECT_EQ(r.ok() ? r->second : r.error().Text(), c.want) << c.requested;
  }
}

TEST_F(OAuthCoreTest, AuthorizationRequestChecks) {
  OAuthClientInfo client = Register({"https://a.test/cb"});
  auto resolved = core_->oauth.OAuthClientRedirect(bg(), client.client_id, "");
  ASSERT_TRUE(resolved.ok());
  struct Case {
    std::string name, value, want;
  };
  // The 42-character challenge is one short of the 43 that a base64url SHA-256 has. An unknown
  // scope such as openid is tolerated while a malformed one is refused. The resource is compared
  // as a URL: host case, port 443 and a trailing slash do not matter, but another path or a query
  // does.
  const Case cases[] = {
      {"state", std::string(1025, 's'), "invalid_request: state is too long"},
      {"response_type", "token", "unsupported_response_type: only response_type=code is supported"},
      {"code_challenge_method", "plain",
       "invalid_request: PKCE is required: send code_challenge with code_challenge_method=S256"},
      {"code_challenge", std::string(42, 'a'),
       "invalid_request: code_challenge must be the base64url SHA-256 of the code_verifier"},
      {"scope", "mcp \"x\"", "invalid_scope: malformed scope"},
      {"scope", "mcp openid", ""},
      {"resource", "https://agents.gw.test/mcp", ""},
      {"resource", "https://agents.gw.test/mcp/", ""},
      {"resource", "https://AGENTS.gw.test:443/mcp", ""},
      {"resource", "https://agents.gw.test/other",
       "invalid_target: resource must be https://agents.gw.test/mcp"},
      {"resource", "https://agents.gw.test/mcp?x=1",
       "invalid_target: resource must be https://agents.gw.test/mcp"},
  };
  for (const auto& c : cases) {
    OAuthParams params = AuthorizeParams(client.client_id);
    // Removes the default value first so that the case's value is the only one of its name. For
    // scope and resource there is nothing to remove.
    std::erase_if(params, [&](const auto& p) { return p.first == c.name; });
    params.emplace_back(c.name, c.value);
    OAuthAuthz a;
    Status s = core_->oauth.OAuthValidateAuthorize(params, resolved->first, resolved->second, &a);
    EXPECT_EQ(s.ok() ? "" : s.error().Text(), c.want) << c.name << "=" << c.value;
    // Checked for refused requests as well: the caller needs the redirect URI and the state to
    // send the error back to the client.
    EXPECT_EQ(a.redirect_uri, "https://a.test/cb");
    EXPECT_EQ(a.state, c.name == "state" ? c.value : "st");  // echoed even on failure
  }
}

// Asking for reading alone gets a read-only token, kept through refreshes;
// any other request gets what the tools need.
TEST_F(OAuthCoreTest, RequestedScopesDecideTheTokensScopes) {
  OAuthClientInfo client = Register({"https://a.test/cb"});
  // Unknown scopes are ignored, so "read other" counts as read alone. Any mix that includes
  // publish, or no scope at all, is granted as "mcp", which stands for both token scopes.
  struct Case {
    std::string scope;  // "" sends none
    std::string granted;
    std::vector<std::string> token_scopes;
  } cases[] = {
      {"", "mcp", {"read", "publish"}},
      {"mcp", "mcp", {"read", "publish"}},
      {"read publish", "mcp", {"read", "publish"}},
      {"read", "read", {"read"}},
      {"read other", "read", {"read"}},
  };
  for (const Case& c : cases) {
    OAuthParams extra;
    // Leaves the parameter out altogether, which is a different request from sending an empty
    // scope.
    if (!c.scope.empty()) extra.push_back({"scope", c.scope});
    auto tokens = Exchange(client, Approve(client, extra));
    ASSERT_TRUE(tokens.ok()) << tokens.error().Text();
    EXPECT_EQ(tokens->scope, c.granted) << c.scope;
    auto refreshed = Refresh(client, tokens->refresh_token);
    ASSERT_TRUE(refreshed.ok()) << refreshed.error().Text();
    EXPECT_EQ(refreshed->scope, c.granted) << c.scope;
    // Looks at the token from the refresh, not the first one, so a refresh that widened a
    // read-only grant would fail here.
    auto p = core_->accounts.Authenticate(bg(), refreshed->access_token, "10.0.0.1");
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->token.scopes, c.token_scopes) << c.scope;
  }
}

TEST_F(OAuthCoreTest, CodeExchangeAndItsRefusals) {
  OAuthClientInfo client = Register({"https://a.test/cb"});
  OAuthClientInfo other = Register({"https://a.test/cb"});

  // A wrong verifier spends the code.
  std::string code = Approve(client);
  // The code is consumed before the verifier is judged, so a stolen code allows one guess and no
  // more. The correct verifier on the next line then comes too late.
  EXPECT_EQ(ErrText(Exchange(client, code, std::string(43, 'x'))),
            "invalid_grant: code_verifier does not match code_challenge");
  EXPECT_EQ(ErrText(Exchange(client, code)), "invalid_grant: authorization code already used");

  // Both clients registered the same redirect URI, so the client id is the only thing that
  // differs.
  EXPECT_EQ(ErrText(Exchange(other, Approve(client))),
            "invalid_grant: authorization code was issued to another client");
  EXPECT_EQ(ErrText(Exchange(client, "not-a-code")), "invalid_grant: unknown authorization code");

  std::string old = Approve(client);
  // The store keeps a SHA-256 of the code and not the code itself, so the row has to be found by
  // hash.
  execRaw(dir_.path() + "/quorvane.db",
          "UPDATE oauth_codes SET expires_at = '2000-01-01T00:00:00Z' WHERE code_hash = '" +
              Sha256Hex(old) + "'");
  EXPECT_EQ(ErrText(Exchange(client, old)),
            "invalid_grant: authorization code expired; start the sign-in again");

  // Written out because Exchange can only send the registered URI. "/cb2" merely extends "/cb",
  // which a prefix comparison would let through.
  auto wrong_uri = core_->oauth.OAuthToken(bg(), "ip",
                                           {{"grant_type", "authorization_code"},
                                            {"client_id", client.client_id},
                                            {"code", Approve(client)},
                                            {"code_verifier", kVerifier},
                                            {"redirect_uri", "https://a.test/cb2"}},
                                           {});
  EXPECT_EQ(ErrText(wrong_uri),
            "invalid_grant: redirect_uri does not match the authorization request");

  // The resource is named at authorization and left out of the exchange, which is accepted.
  auto good = Exchange(client, Approve(client, {{"resource", "https://agents.gw.test/mcp"}}));
  ASSERT_TRUE(good.ok()) << good.error().Text();
  EXPECT_EQ(good->expires_in, 3600);
  EXPECT_EQ(good->scope, "mcp");
  EXPECT_TRUE(StartsWith(good->refresh_token, "qvnr_"));
  auto who = core_->accounts.Authenticate(bg(), good->access_token, "ip");
  ASSERT_TRUE(who.ok());
  EXPECT_EQ(who->user.login, "alice");
  // The access token is an ordinary user token whose name is "oauth:" followed by the client's
  // name.
  EXPECT_EQ(who->token.name, "oauth:Agent");
  EXPECT_EQ(who->token.scopes, (std::vector<std::string>{"read", "publish"}));
}

TEST_F(OAuthCoreTest, ReplayedCodeEndsTheWholeFamilyEvenAfterRefreshes) {
  OAuthClientInfo client = Register({"https://a.test/cb"});
  std::string code = Approve(client);
  auto first = Exchange(client, code);
  ASSERT_TRUE(first.ok());
  // Refresh well past the old 32-link walk.
  OAuthTokenResponse latest = *first;
  for (int i = 0; i < 40; ++i) {
    // Each refresh must present the token from the round before; reusing an earlier one would end
    // the family and fail the next round.
    auto next = Refresh(client, latest.refresh_token);
    ASSERT_TRUE(next.ok()) << i << ": " << next.error().Text();
    EXPECT_FALSE(Works(latest.access_token));  // the rotated access token ends
    latest = *next;
  }
  // Shows that the newest token is alive just before the replay, so its end below can only come
  // from the replay.
  ASSERT_TRUE(Works(latest.access_token));

  // The text is the same as for a code spent on a wrong verifier. The difference is the side
  // effect: tokens had been issued from this code, so the whole family is revoked.
  EXPECT_EQ(ErrText(Exchange(client, code)), "invalid_grant: authorization code already used");
  EXPECT_FALSE(Works(latest.access_token));
  EXPECT_EQ(ErrText(Refresh(client, latest.refresh_token)),
            "invalid_grant: refresh token revoked; sign in again");
  EXPECT_EQ(AuditDetails("oauth.token").front(),
            "denied authorization code replayed; its tokens were revoked");
}

TEST_F(OAuthCoreTest, ReplayedRefreshTokenEndsTheFamily) {
  OAuthClientInfo client = Register({"https://a.test/cb"});
  OAuthClientInfo other = Register({"https://b.test/cb"});
  auto first = Exchange(client, Approve(client));
  ASSERT_TRUE(first.ok());
  // A refusal for the wrong client neither spends the token nor ends the family: the rightful
  // client refreshes with it on the next call.
  EXPECT_EQ(ErrText(Refresh(other, first->refresh_token)),
            "invalid_grant: refresh token was issued to another client");
  auto second = Refresh(client, first->refresh_token);
  ASSERT_TRUE(second.ok());
  auto third = Refresh(client, second->refresh_token);
  ASSERT_TRUE(third.ok());
  // The thief's replay of the first token: its successor has been used on,
  // so this is no race.
  EXPECT_EQ(ErrText(Refresh(client, first->refresh_token)),
            "invalid_grant: refresh token revoked; sign in again");
  // The replayed token is two generations back, yet the newest access token ends too, so
  // revocation covers the family and not just the direct successor.
  EXPECT_FALSE(Works(third->access_token));
  EXPECT_EQ(ErrText(Refresh(client, third->refresh_token)),
            "invalid_grant: refresh token revoked; sign in again");
  EXPECT_EQ(AuditDetails("oauth.token").front(),
            "denied refresh token replayed; the connection was revoked");
  EXPECT_EQ(ErrText(Refresh(client, "qvnr_unknown")), "invalid_grant: unknown refresh token");
  EXPECT_EQ(ErrText(Refresh(client, "")), "invalid_request: refresh_token is required");
}

TEST_F(OAuthCoreTest, ConcurrentRefreshesOfOneClientAreNotTheft) {
  OAuthClientInfo client = Register({"https://a.test/cb"});
  auto first = Exchange(client, Approve(client));
  ASSERT_TRUE(first.ok());
  // The calls run one after the other, but to the server the second looks like a race: the token
  // has been rotated, its successor is recent and nobody has used it. It is therefore answered
  // with a new pair instead of a revocation.
  auto a = Refresh(client, first->refresh_token);
  auto b = Refresh(client, first->refresh_token);  // the same token, at once
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok()) << b.error().Text();
  // The later pair wins; the unused earlier one is handed over.
  EXPECT_FALSE(Works(a->access_token));
  EXPECT_TRUE(Works(b->access_token));
  auto c = Refresh(client, b->refresh_token);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_TRUE(Works(c->access_token));

  // Once the successor is older than the grace period, the same replay is theft.
  auto d = Refresh(client, c->refresh_token);
  ASSERT_TRUE(d.ok());
  // No token of the pair in d has been used, so age is the only difference from the race above.
  // Dating the rows back to 2000 puts the successor past the grace period without waiting.
  execRaw(dir_.path() + "/quorvane.db",
          "UPDATE oauth_refresh SET created_at = '2000-01-01T00:00:00Z'");
  EXPECT_EQ(ErrText(Refresh(client, c->refresh_token)),
            "invalid_grant: refresh token revoked; sign in again");
  EXPECT_FALSE(Works(d->access_token));
}

TEST_F(OAuthCoreTest, RefreshesRacingAtOnceAreAllTheClientsOwn) {
  // Several refreshes with one token in flight together: each racer that
  // loses to another hands the newest unused pair on, and none is taken for
  // a thief.
  OAuthClientInfo client = Register({"https://a.test/cb"});
  // Thread timing varies from run to run, so ten rounds give different interleavings a chance to
  // occur. Each round starts from a new code and thus a new family.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    auto first = Exchange(client, Approve(client));
    ASSERT_TRUE(first.ok());
    // Prefilled with an error so that a racer that never stored its answer fails the check below.
    std::vector<Result<OAuthTokenResponse>> out(4, Error::Plain("not run"));
    std::vector<std::thread> racers;
    for (size_t i = 0; i < out.size(); ++i) {
      // Each thread writes only its own element and the vector is never resized, so no lock is
      // needed. The index is captured by value because the loop goes on changing it. The results
      // are read only after the joins.
      racers.emplace_back([&, i] { out[i] = Refresh(client, first->refresh_token); });
    }
    for (std::thread& t : racers) t.join();
    int working = 0;
    for (auto& r : out) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      working += Works(r->access_token) ? 1 : 0;
    }
    // Only a lower bound holds. A racer that comes later may end an earlier racer's unused pair as
    // it hands on its own, so up to three of the four answers can already be dead.
    EXPECT_GE(working, 1);
  }
}

TEST_F(OAuthCoreTest, AUsedSuccessorIsNoRace) {
  OAuthClientInfo client = Register({"https://a.test/cb"});
  auto first = Exchange(client, Approve(client));
  auto second = Refresh(client, first->refresh_token);
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(Works(second->access_token));  // marks it used
  // The replay follows at once, well inside the grace period, so the successor's use alone decides
  // that this is theft.
  EXPECT_EQ(ErrText(Refresh(client, first->refresh_token)),
            "invalid_grant: refresh token revoked; sign in again");
  EXPECT_FALSE(Works(second->access_token));
}

TEST_F(OAuthCoreTest, ClientAuthentication) {
  OAuthClientInfo conf = Register({"https://a.test/cb"}, "client_secret_basic");
  OAuthClientInfo pub = Register({"https://a.test/cb"});
  auto tokenWith = [&](OAuthParams form, OAuthClientCreds creds) {
    // A grant type that does not exist makes the call stop just after client authentication.
    // Reaching unsupported_grant_type thus means that the credentials passed, and no code or token
    // is needed.
    form.emplace_back("grant_type", "nothing");
    auto r = core_->oauth.OAuthToken(bg(), "ip", form, creds);
    return r.ok() ? std::string("ok") : r.error().Text() + " " + std::to_string(r.error().status());
  };
  const std::string passed =
      "unsupported_grant_type: grant_type must be authorization_code or refresh_token 400";
  struct Case {
    OAuthParams form;
    OAuthClientCreds creds;
    std::string want;
  };
  // The client id may appear in both places if it is the same in both. A correct secret in the
  // form does not make up for a wrong one in the separate credentials. A public client's secret is
  // ignored, not refused. Failed authentication answers 401, contradictory input 400.
  const Case cases[] = {
      {{{"client_id", conf.client_id}, {"client_secret", conf.client_secret}}, {}, passed},
      {{}, {conf.client_id, conf.client_secret, true}, passed},
      {{{"client_id", conf.client_id}}, {conf.client_id, conf.client_secret, true}, passed},
      {{{"client_id", conf.client_id}, {"client_secret", "wrong"}},
       {},
       "invalid_client: client authentication failed 401"},
      {{{"client_id", conf.client_id}}, {}, "invalid_client: client authentication failed 401"},
      {{{"client_id", conf.client_id}, {"client_secret", conf.client_secret}},
       {conf.client_id, "wrong", true},
       "invalid_client: client authentication failed 401"},
      {{{"client_id", pub.client_id}},
       {conf.client_id, conf.client_secret, true},
       "invalid_request: client_id differs between the body and the Authorization header 400"},
      {{{"client_id", pub.client_id}, {"client_secret", "ignored"}}, {}, passed},
      {{}, {}, "invalid_client: client_id is required 401"},
      {{{"client_id", "nope"}}, {}, "invalid_client: unknown client; register again 401"},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenWith(c.form, c.creds), c.want);
  // Called directly because tokenWith always adds a grant_type.
  EXPECT_EQ(ErrText(core_->oauth.OAuthToken(bg(), "ip", {{"client_id", pub.client_id}}, {})),
            "invalid_request: grant_type is required");
}

TEST_F(OAuthCoreTest, Revocation) {
  OAuthClientInfo client = Register({"https://a.test/cb"});
  OAuthClientInfo other = Register({"https://b.test/cb"});
  auto revoke = [&](OAuthParams form) {
    Status s = core_->oauth.OAuthRevoke(bg(), "ip", form, {});
    return s.ok() ? std::string("ok") : s.error().Text();
  };
  // A CLI token is left alone, and the answer is still success.
  auto cli = db_->CreateToken(bg(), user_.user.id, "laptop", {"read"}, std::chrono::hours(1));
  // The answer is the same as for an unknown token, so a caller cannot learn from it whether the
  // token exists.
  EXPECT_EQ(revoke({{"token", cli->secret}}), "ok");
  EXPECT_TRUE(Works(cli->secret));
  EXPECT_EQ(revoke({}), "invalid_request: token is required");
  EXPECT_EQ(revoke({{"token", "whatever"}}), "ok");

  // Another client cannot revoke this client's tokens.
  auto pair = Exchange(client, Approve(client));
  ASSERT_TRUE(pair.ok());
  // Success is reported although nothing is revoked; the Works check that follows is what shows
  // the tokens were left alone.
  EXPECT_EQ(revoke({{"client_id", other.client_id}, {"token", pair->access_token}}), "ok");
  EXPECT_EQ(revoke({{"client_id", other.client_id}, {"token", pair->refresh_token}}), "ok");
  EXPECT_TRUE(Works(pair->access_token));

  // The refresh token ends with its access token.
  EXPECT_EQ(revoke({{"client_id", client.client_id}, {"token", pair->refresh_token}}), "ok");
  EXPECT_FALSE(Works(pair->access_token));
  EXPECT_EQ(ErrText(Refresh(client, pair->refresh_token)),
            "invalid_grant: refresh token revoked; sign in again");

  // The access token ends with its refresh token.
  auto second = Exchange(client, Approve(client));
  ASSERT_TRUE(second.ok());
  // No client_id is sent: holding the access token is enough to end it, and its refresh token goes
  // with it.
  EXPECT_EQ(revoke({{"token", second->access_token}}), "ok");
  EXPECT_FALSE(Works(second->access_token));
  EXPECT_FALSE(Refresh(client, second->refresh_token).ok());
  // Newest first, so the access token's entry precedes the earlier refresh token's. There are just
  // two: the calls that changed nothing left no entry.
  EXPECT_EQ(AuditDetails("oauth.revoke"),
            (std::vector<std::string>{"ok access_token", "ok refresh_token"}));
}

TEST_F(OAuthCoreTest, DisabledUsersGetNoTokens) {
  OAuthClientInfo client = Register({"https://a.test/cb"});
  auto pair = Exchange(client, Approve(client));
  ASSERT_TRUE(pair.ok());
  std::string code = Approve(client);
  // Only the user's row changes. The code and the refresh token are still valid in their own
  // tables, so both refusals must come from looking the user up again when tokens are about to be
  // issued.
  execRaw(dir_.path() + "/quorvane.db",
          "UPDATE users SET disabled_at = '2020-01-01T00:00:00Z' WHERE login = 'alice'");
  EXPECT_EQ(ErrText(Exchange(client, code)), "invalid_grant: the account is no longer available");
  EXPECT_EQ(ErrText(Refresh(client, pair->refresh_token)),
            "invalid_grant: the account is no longer available");
}

TEST(OAuthRedirect, ResultsKeepTheURIsOwnParameters) {
  // An old "code" is replaced, since a client reading the first match would otherwise take the
  // stale value, while the client's own b=1 stays. The empty state is left out, and values are
  // form-encoded: "c d" becomes "c+d".
  EXPECT_EQ(WithQuery("https://a.test/cb?b=1&code=old",
                      {{"code", "c d"}, {"state", ""}, {"iss", "https://gw.test"}}),
            "https://a.test/cb?b=1&code=c+d&iss=https%3A%2F%2Fgw.test");
}

}  // namespace
}  // namespace quorvane::gateway
