// The OAuth endpoints over the gateway's handler chain.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/fs.h"
#include "gateway/core.h"
#include "gateway/server.h"
#include "gateway/web_pages.h"
#include "store/store.h"

namespace quorvane::gateway {
namespace {

using nlohmann::json;

// 43 characters, the shortest verifier PKCE allows, made only of digits and hyphens, so it needs
// no escaping in a form body.
constexpr const char* kVerifier = "0123456789-0123456789-0123456789-0123456789";

bool has(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// A whole gateway on a fresh database in a temporary directory. Members are destroyed in reverse
// order, so the handler and server go before the core, the core before the store it points to, and
// the directory last. Each test makes its own, which keeps clients, sessions and rate limits from
// leaking between tests.
struct Fixture {
  TempDir dir = std::move(*TempDir::Create("/tmp", "qv-oauth-http-"));
  std::unique_ptr<store::Store> db;
  std::unique_ptr<Core> core;
  std::unique_ptr<Server> server;
  http::Handler handler;

  Fixture() {
    db = std::move(*store::Store::Open(dir.path() + "/quorvane.db"));
    Config cfg;
    cfg.public_url = "https://gw.test";
    cfg.docs_url = "https://gw.test/docs";
    core = std::make_unique<Core>(db.get(), nullptr, nullptr, cfg, &NullLogger());
    ServerConfig scfg;
    scfg.version = "0.6.1";
    server = std::make_unique<Server>(core.get(), scfg, &NullLogger());
    // Requests enter through the full chain, so routing, CORS, limits and session checks all take
    // part.
    handler = server->Handler();
  }

  http::ResponseRecorder call(std::string method, std::string target, http::Headers h = {},
                              std::string body = "") {
    // Every call comes from the same address, so all requests of one fixture count against the
    // same per-address limits. A test that registers more than 20 clients would start to see 429.
    http::Request r(std::move(method), std::move(target), std::move(h), "10.1.1.1:4000",
                    std::make_unique<http::StringBody>(std::move(body)), Context::Background());
    http::ResponseRecorder w;
    handler(w, r);
    return w;
  }
  http::ResponseRecorder form(const std::string& target, const std::string& body,
                              http::Headers h = {}) {
    // Set after the caller's headers are taken, so it replaces a Content-Type passed in h. A test
    // of another type has to use call() directly.
    h.Set("Content-Type", "application/x-www-form-urlencoded");
    return call("POST", target, std::move(h), body);
  }
  // A registered public client; answers its id.
  std::string registerClient(const std::string& redirect) {
    http::Headers h;
    h.Set("Content-Type", "application/json");
    auto w = call("POST", "/oauth/register", h,
                  json{{"redirect_uris", {redirect}}, {"client_name", "Agent"}}.dump());
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_EQ(w.status(), 201) << w.body();
    return json::parse(w.body()).value("client_id", "");
  }
  std::string sessionCookie(const std::string& login) {
    // The user and session are written straight to the store, so no sign-in flow is needed. The
    // cookie's value is the session id itself, which a later test cuts out again to compute the
    // CSRF token.
    auto user = db->CreateUser(Context::Background(), login, 0, "", "staff");
    auto s = db->CreateWebSession(Context::Background(), user->id, std::chrono::hours(1));
    return "quorvane_session=" + s->id;
  }
  std::string authorizeQuery(const std::string& client_id, const std::string& extra = "") {
    // No redirect_uri is sent, so the gateway has to fall back on the client's one registered
    // address. The state is "s 1" with an escaped space, which shows whether it survives decoding
    // and encoding again.
    return "/oauth/authorize?client_id=" + client_id +
           "&response_type=code&code_challenge_method=S256&code_challenge=" +
           PkceChallenge(kVerifier) + "&state=s%201" + extra;
  }
};

TEST(OAuthHTTP, MetadataAndPreflight) {
  Fixture f;
  auto m = f.call("GET", "/.well-known/oauth-authorization-server");
  EXPECT_EQ(m.status(), 200);
  EXPECT_EQ(m.headers().Get("Cache-Control"), "public, max-age=3600");
  EXPECT_EQ(m.headers().Get("Access-Control-Allow-Origin"), "*");
  json doc = json::parse(m.body());
  EXPECT_EQ(doc["issuer"], "https://gw.test");
  EXPECT_EQ(doc["code_challenge_methods_supported"], json::array({"S256"}));
  EXPECT_EQ(doc["authorization_response_iss_parameter_supported"], true);
  EXPECT_EQ(doc["client_id_metadata_document_supported"], true);
  EXPECT_EQ(doc["scopes_supported"], json::array({"mcp", "read", "publish"}));

  // Both paths must give the same document, whose resource is the /mcp address and not the path
  // that was asked for.
  for (const char* path :
       {"/.well-known/oauth-protected-resource", "/.well-known/oauth-protected-resource/mcp"}) {
    auto pr = f.call("GET", path);
    EXPECT_EQ(pr.status(), 200);
    EXPECT_EQ(json::parse(pr.body())["resource"], "https://gw.test/mcp");
    EXPECT_EQ(pr.headers().Get("Access-Control-Allow-Methods"), "GET, OPTIONS");
  }

  auto pre = f.call("OPTIONS", "/oauth/token");
  EXPECT_EQ(pre.status(), 204);
  EXPECT_EQ(pre.body(), "");
  EXPECT_EQ(pre.headers().Get("Access-Control-Allow-Origin"), "*");
  // The allowed methods differ from those of the metadata above: the form endpoints take POST, the
  // documents GET.
  EXPECT_EQ(pre.headers().Get("Access-Control-Allow-Methods"), "POST, OPTIONS");
  EXPECT_EQ(pre.headers().Get("Access-Control-Allow-Headers"), "Authorization, Content-Type");
  EXPECT_EQ(pre.headers().Get("Access-Control-Max-Age"), "86400");

  // The /mcp challenge names the resource metadata.
  http::Headers host;
  host.Set("Host", "gw.test");
  auto mcp = f.call("POST", "/mcp", host);
  EXPECT_EQ(mcp.status(), 401);
  EXPECT_EQ(mcp.headers().Get("WWW-Authenticate"),
            "Bearer realm=\"quorvane\", scope=\"read publish\", "
            "resource_metadata=\"https://gw.test/.well-known/oauth-protected-resource/mcp\"");
}

TEST(OAuthHTTP, RegistrationAndTokenErrors) {
  Fixture f;
  http::Headers json_type;
  json_type.Set("Content-Type", "application/json");
  // An array in place of an object, a field of the wrong type, and 70000 blanks, which is over the
  // 65536-byte cap. All three must give the same error, so a client cannot tell a failed read from
  // a failed parse.
  for (const std::string& body :
       {std::string("[1]"), std::string("{\"redirect_uris\": 7}"), std::string(70000, ' ')}) {
    auto w = f.call("POST", "/oauth/register", json_type, body);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(json::parse(w.body())["error"], "invalid_client_metadata");
    EXPECT_EQ(w.headers().Get("Cache-Control"), "no-store");
  }
  std::string id = f.registerClient("https://app.test/cb");

  struct Case {
    // The target and body are sent as a form with the given headers. The last three fields are the
    // expected status, error code and description.
    std::string target, body;
    http::Headers headers;
    int status;
    std::string error, description;
  };
  http::Headers basic_other, basic_escaped, wrong_type;
  // The first header names a client other than the one in the body. The second holds an escaped
  // colon in the id and must be read as client a:b with secret x, which is not registered.
  basic_other.Set("Authorization", "Basic " + Base64Std("someone-else:x"));
  basic_escaped.Set("Authorization", "Basic " + Base64Std("a%3Ab:x"));
  wrong_type.Set("Content-Type", "text/plain");
  // The first case puts grant_type in the query only, and it must count as missing because just
  // the body is read. The last sends 70000 bytes to the revocation endpoint, where a body that
  // cannot be read is reported as a bad form.
  const Case cases[] = {
      {"/oauth/token?grant_type=authorization_code",
       "client_id=" + id,
       {},
       400,
       "invalid_request",
       "grant_type is required"},
      {"/oauth/token",
       "client_id=" + id + "&grant_type=password",
       {},
       400,
       "unsupported_grant_type",
       "grant_type must be authorization_code or refresh_token"},
      {"/oauth/token", "client_id=" + id + "&grant_type=authorization_code", basic_other, 400,
       "invalid_request", "client_id differs between the body and the Authorization header"},
      {"/oauth/token", "grant_type=refresh_token", basic_escaped, 401, "invalid_client",
       "unknown client; register again"},
      {"/oauth/token",
       "grant_type=refresh_token",
       {},
       401,
       "invalid_client",
       "client_id is required"},
      {"/oauth/revoke", "client_id=" + id, {}, 400, "invalid_request", "token is required"},
      {"/oauth/revoke",
       std::string(70000, 'a'),
       {},
       400,
       "invalid_request",
       "the body must be application/x-www-form-urlencoded"},
  };
  for (const auto& c : cases) {
    auto w = f.form(c.target, c.body, c.headers);
    EXPECT_EQ(w.status(), c.status) << c.target << " " << w.body();
    json e = json::parse(w.body());
    EXPECT_EQ(e["error"], c.error) << w.body();
    EXPECT_EQ(e["error_description"], c.description);
    // Errors must carry no-store and the CORS header as well, not only successful answers.
    EXPECT_EQ(w.headers().Get("Cache-Control"), "no-store");
    EXPECT_EQ(w.headers().Get("Access-Control-Allow-Origin"), "*");
    // The Basic challenge belongs to 401 alone; on a 400 the header must be absent, which Get
    // reports as an empty string.
    EXPECT_EQ(w.headers().Get("WWW-Authenticate"),
              c.status == 401 ? "Basic realm=\"quorvane\"" : "");
  }
  // A body of another type has no fields.
  auto typed = f.call("POST", "/oauth/token", wrong_type, "client_id=" + id);
  // The client_id is in the body, yet it is reported as missing, since a text/plain body is not
  // parsed into fields.
  EXPECT_EQ(json::parse(typed.body())["error_description"], "client_id is required");

  // Revoking a token the gateway does not know still succeeds, so the answer does not reveal
  // whether the token existed.
  auto ok = f.form("/oauth/revoke", "token=whatever");
  EXPECT_EQ(ok.status(), 200);
  EXPECT_EQ(ok.body(), "");
  EXPECT_EQ(ok.headers().Get("Cache-Control"), "no-store");
}

TEST(OAuthHTTP, TooManyRegistrationsAnswerInTheOAuthShape) {
  Fixture f;
  http::ResponseRecorder last;
  http::Headers h;
  h.Set("Content-Type", "application/json");
  // The limit is 20 an hour for one address, so the first 20 calls use it up and the 21st is
  // refused. Only that last response is kept for the checks.
  for (int i = 0; i < 21; ++i) {
    last = f.call("POST", "/oauth/register", h, "{\"redirect_uris\": [\"https://a.test/cb\"]}");
  }
  EXPECT_EQ(last.status(), 429);
  EXPECT_EQ(json::parse(last.body())["error"], "temporarily_unavailable");
  EXPECT_FALSE(last.headers().Get("Retry-After").empty());
  EXPECT_EQ(last.headers().Get("Cache-Control"), "no-store");
}

TEST(OAuthHTTP, ConsentNamesWhatTheBrowserWillRead) {
  Fixture f;
  http::Headers json_type;
  json_type.Set("Content-Type", "application/json");
  auto reg = f.call("POST", "/oauth/register", json_type,
                    json{{"redirect_uris", {"https://B\u00fccher.example/cb"}},
                         {"client_name", "Trusted\u202eevil"}}
                        .dump());
  ASSERT_EQ(reg.status(), 201) << reg.body();
  // A client stored before the rules that now refuse its address.
  auto old = f.db->CreateOAuthClient(Context::Background(), "Old",
                                     {"https://evil.example\\good.example/cb"}, "none", false);
  // It is stored directly because registration would refuse it. The doubled backslash in the
  // source is one in the address.
  ASSERT_TRUE(old.ok());
  http::Headers with_cookie;
  with_cookie.Set("Cookie", f.sessionCookie("alice"));
  // The override has become a space in the name, and the host appears in its ASCII form. For the
  // stored client the host is evil.example, because browsers treat a backslash in an https address
  // like a slash, which makes good.example part of the path.
  struct Case {
    std::string client_id, name, host;
  } cases[] = {
      {json::parse(reg.body())["client_id"], "Trusted evil", "xn--bcher-kva.example"},
      {old->client.client_id, "Old", "evil.example"},
  };
  for (const Case& c : cases) {
    auto page = f.call("GET", f.authorizeQuery(c.client_id), with_cookie);
    ASSERT_EQ(page.status(), 200) << page.body();
    EXPECT_TRUE(has(page.body(), "<h1>" + c.name + "</h1>")) << page.body();
    EXPECT_TRUE(has(page.body(), "returns to <strong>" + c.host + "</strong>")) << page.body();
  }
}

TEST(OAuthHTTP, AuthorizationPagesAndRedirects) {
  Fixture f;
  // The registered address has a query of its own, so the redirects below also show that the
  // answer is merged into it and keep=1 is not lost.
  std::string id = f.registerClient("https://app.test/cb?keep=1");
  std::string cookie = f.sessionCookie("alice");

  // Unknown client: the page, never a redirect.
  auto unknown = f.call("GET", f.authorizeQuery("nope"));
  // No session is sent either, yet the answer is the error page and not the sign-in redirect,
  // because the client is checked first.
  EXPECT_EQ(unknown.status(), 400);
  EXPECT_TRUE(has(unknown.body(), "Cannot authorize"));
  EXPECT_EQ(unknown.headers().Get("Location"), "");

  // A bad request before consent: the page too, linking back to the client.
  http::Headers with_cookie;
  with_cookie.Set("Cookie", cookie);
  auto token_type = f.call(
      "GET", "/oauth/authorize?client_id=" + id + "&response_type=token&state=x", with_cookie);
  EXPECT_EQ(token_type.status(), 400);
  // The user is signed in and the client is known, but consent has not been shown yet, so nothing
  // may be sent to the client's address. The page links to its origin instead.
  EXPECT_EQ(token_type.headers().Get("Location"), "");
  EXPECT_TRUE(has(token_type.body(), "only response_type=code is supported"));
  EXPECT_TRUE(has(token_type.body(), "href=\"https://app.test/\""));

  // Without a session: sign in first, then back here.
  std::string query = f.authorizeQuery(id);
  auto anon = f.call("GET", query);
  EXPECT_EQ(anon.status(), 302);
  // The whole target is escaped into next, so the challenge and state come back intact after
  // sign-in.
  EXPECT_EQ(anon.headers().Get("Location"), "/auth/login?next=" + http::QueryEscape(query));

  auto consent = f.call("GET", query + "&resource=https%3A%2F%2Fgw.test%2Fmcp", with_cookie);
  ASSERT_EQ(consent.status(), 200);
  EXPECT_TRUE(has(consent.body(), "Authorize Agent"));
  EXPECT_TRUE(has(consent.body(), "app.test"));
  // The token is computed from the session id alone, so the test can make it without reading it
  // out of the page.
  std::string csrf = WebPages::CSRFToken(cookie.substr(cookie.find('=') + 1));

  // These repeat what the consent form would post. The + in the state is a form-encoded space, so
  // this is the same state as in the query above.
  std::string fields = "client_id=" + id + "&response_type=code&code_challenge_method=S256" +
                       "&code_challenge=" + PkceChallenge(kVerifier) + "&state=s+1";
  // The cookie is passed apart from the body because both must agree: the csrf field is checked
  // against the session the cookie names.
  auto post = [&](const std::string& body, const std::string& c) {
    http::Headers h;
    h.Set("Cookie", c);
    return f.form("/oauth/authorize/decision", body, h);
  };
  auto stale = post(fields + "&decision=approve&csrf=" + std::string(64, '0'), cookie);
  EXPECT_EQ(stale.status(), 403);
  EXPECT_TRUE(has(stale.body(), "Form expired"));

  auto denied = post(fields + "&decision=deny&csrf=" + csrf, cookie);
  EXPECT_EQ(denied.status(), 303);
  // The parameters come out in alphabetical order, with the client's own keep between iss and
  // state. The space in the state is written as + here.
  EXPECT_EQ(denied.headers().Get("Location"),
            "https://app.test/cb?error=access_denied&error_description=the+user+denied+the+"
            "request&iss=https%3A%2F%2Fgw.test&keep=1&state=s+1");

  // The same fields are posted again after the denial, so an earlier refusal does not block a
  // later approval.
  auto approved = post(fields + "&decision=approve&csrf=" + csrf, cookie);
  ASSERT_EQ(approved.status(), 303);
  EXPECT_EQ(approved.headers().Get("Cache-Control"), "no-store");
  std::string loc = approved.headers().Get("Location");
  ASSERT_TRUE(loc.starts_with("https://app.test/cb?code=")) << loc;
  EXPECT_TRUE(loc.ends_with("&iss=https%3A%2F%2Fgw.test&keep=1&state=s+1")) << loc;
  // The prefix up to and including code= is 25 characters long, and the code takes the next 43.
  // This relies on code sorting first among the parameters.
  std::string code = loc.substr(25, 43);

  // The redirect_uri must be the registered address in full, with its query, and is escaped so
  // that its ? and = stay inside the one field. The verifier is the text whose challenge was sent
  // with the approval.
  auto tokens = f.form("/oauth/token",
                       "grant_type=authorization_code&client_id=" + id + "&code=" + code +
                           "&code_verifier=" + kVerifier +
                           "&redirect_uri=" + http::QueryEscape("https://app.test/cb?keep=1"));
  ASSERT_EQ(tokens.status(), 200) << tokens.body();
  EXPECT_EQ(tokens.headers().Get("Cache-Control"), "no-store");
  EXPECT_EQ(tokens.headers().Get("Pragma"), "no-cache");
  json t = json::parse(tokens.body());
  EXPECT_EQ(t["token_type"], "Bearer");
  // In seconds, so the access token lasts one hour.
  EXPECT_EQ(t["expires_in"], 3600);

  // The access token works at the API like any token.
  http::Headers bearer;
  bearer.Set("Authorization", "Bearer " + t["access_token"].get<std::string>());
  // Closes the loop: registration, consent, code and exchange have to yield a token that another
  // part of the gateway accepts for the signed-in user.
  EXPECT_EQ(f.call("GET", "/v1/me", bearer).status(), 200);
}

}  // namespace
}  // namespace quorvane::gateway
