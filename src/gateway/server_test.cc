/*
 * Sends requests straight into the gateway's handler chain, without a socket, and checks the
 * recorded answers. A fixture builds a store, a dry-run lane, the core and the server in a
 * temporary directory; its helpers mint tokens and turn a method, target and headers into a
 * recorded response. The tests cover bearer challenges, the limit on rejected tokens, the client
 * address rule, body decoding and the crash catcher. Each test builds its own fixture, so users
 * and limiter counts do not carry over from one to the next.
 */
#include "gateway/server.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/fs.h"
#include "gateway/core.h"
#include "lanes/static_sites/lane.h"
#include "store/store.h"

namespace quorvane::gateway {
namespace {

// Member order is teardown order reversed: the server holds a raw pointer to the core, and the
// core to the store and the lane, so each must be declared after what it points to. The directory
// comes first and goes last, once the database is closed.
struct Fixture {
  TempDir dir = std::move(*TempDir::Create("/tmp", "qv-server-"));
  std::unique_ptr<store::Store> db;
  std::unique_ptr<static_sites::Lane> lane;
  std::unique_ptr<Core> core;
  std::unique_ptr<Server> server;
  http::Handler handler;

  explicit Fixture(std::vector<std::string> trusted = {}) {
    db = std::move(*store::Store::Open(dir.path() + "/quorvane.db"));
    Config cfg;
    cfg.public_url = "https://gw.test";
    cfg.docs_url = "https://gw.test/docs";
    cfg.zones = {"z1.test"};
    static_sites::Config lcfg;
    lcfg.root = dir.path();
    lcfg.mode = "dryrun";
    lcfg.logger = &NullLogger();
    lane = std::move(*static_sites::Lane::New(lcfg));
    core = std::make_unique<Core>(db.get(), lane.get(), nullptr, cfg, &NullLogger());
    ServerConfig scfg;
    scfg.trusted_proxies = std::move(trusted);
    scfg.version = "0.6.1";
    server = std::make_unique<Server>(core.get(), scfg, &NullLogger());
    handler = server->Handler();
  }

  // The token is bound to the user's id, so the user is created first. The secret is returned in
  // the form a request puts after "Bearer ".
  std::string mint(const std::string& login, std::vector<std::string> scopes) {
    auto ctx = Context::Background();
    auto u = db->CreateUser(ctx, login, 0, "", "owner");
    EXPECT_TRUE(u.ok());
    auto t = db->CreateToken(ctx, u->id, "test", scopes, std::chrono::hours(1));
    EXPECT_TRUE(t.ok());
    return t->secret;
  }

  // The default peer address is the same for each call, so repeated calls count against one
  // address in the limiters. A test that needs a second client passes its own `remote`.
  http::ResponseRecorder call(std::string method, std::string target, http::Headers h = {},
                              std::string body = "", std::string remote = "10.1.1.1:4000") {
    http::Request r(std::move(method), std::move(target), std::move(h), std::move(remote),
                    std::make_unique<http::StringBody>(std::move(body)), Context::Background());
    http::ResponseRecorder w;
    handler(w, r);
    return w;
  }
};

http::Headers auth(std::string value) {
  http::Headers h;
  h.Set("Authorization", value);
  return h;
}

TEST(Bearer, MissingOrMisspelledSchemeAnswersBareChallenge) {
  Fixture f;
  const std::string want =
      "{\n"
      "  \"error\": {\n"
      "    \"code\": \"unauthorized\",\n"
      "    \"message\": \"missing bearer token\",\n"
      "    \"hint\": \"run: quorvane login\"\n"
      "  }\n"
      "}\n";
  // The scheme is matched with its case and its following space: "bearer qvn_x" and a lone
  // "Bearer" count as no token, like Basic. The challenge then carries no error attribute, because
  // no token was judged.
  for (auto h : {http::Headers{}, auth("bearer qvn_x"), auth("Bearer"), auth("Basic abc")}) {
    auto w = f.call("GET", "/v1/me", h);
    EXPECT_EQ(w.status(), 401);
    EXPECT_EQ(w.headers().Get("WWW-Authenticate"), "Bearer realm=\"quorvane\"");
    EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.body(), want);
  }
}

TEST(Bearer, ValidTokenReachesHandlerAndBadTokensShareOneAnswer) {
  Fixture f;
  std::string secret = f.mint("Ana", {"read", "publish"});
  auto ok = f.call("GET", "/v1/me", auth("Bearer " + secret));
  EXPECT_EQ(ok.status(), 200);
  EXPECT_NE(ok.body().find("\"login\": \"Ana\""), std::string::npos);
  EXPECT_EQ(ok.body().find(secret), std::string::npos);

  // A real secret with a space added fails, so the token is not trimmed before lookup. The empty
  // string here sends "Bearer " with its space, which counts as an invalid token and not as a
  // missing one.
  for (const std::string& bad :
       std::vector<std::string>{"qvn_unknown", secret + " ", "nomarker", ""}) {
    auto w = f.call("GET", "/v1/me", auth("Bearer " + bad));
    EXPECT_EQ(w.status(), 401) << bad;
    EXPECT_EQ(w.headers().Get("WWW-Authenticate"),
              "Bearer realm=\"quorvane\", error=\"invalid_token\"");
    EXPECT_NE(w.body().find("invalid or expired token"), std::string::npos);
  }
}

TEST(Bearer, RejectedTokensFromOneAddressAreRateLimited) {
  Fixture f;
  // Sixty rejections still answer 401; the 61st request is the first to get 429. ASSERT stops at
  // the first deviation, so a lower limit shows up here and not in the checks below.
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(f.call("GET", "/v1/me", auth("Bearer qvn_bad")).status(), 401);
  }
  auto w = f.call("GET", "/v1/me", auth("Bearer qvn_bad"));
  EXPECT_EQ(w.status(), 429);
  EXPECT_FALSE(w.headers().Has("WWW-Authenticate"));
  int secs = std::stoi(w.headers().Get("Retry-After"));
  EXPECT_GE(secs, 1);
  EXPECT_LE(secs, 60);
  EXPECT_NE(w.body().find("\"code\": \"rate_limited\""), std::string::npos);
  EXPECT_NE(w.body().find("retry in " + std::to_string(secs) + " seconds"), std::string::npos);
  // Another address is unaffected.
  auto other = f.call("GET", "/v1/me", auth("Bearer qvn_bad"), "", "10.9.9.9:1");
  EXPECT_EQ(other.status(), 401);
}

// At /mcp the challenge names the scopes to ask for, and a tool beyond the
// token's scopes is refused with 403 insufficient_scope before it runs.
TEST(Bearer, McpChallengesNameTheScopes) {
  Fixture f;
  const std::string rm =
      "resource_metadata=\"https://gw.test/.well-known/oauth-protected-resource/mcp\"";
  // Host repeats the host of the fixture's public URL, and Accept lists both reply types, so that
  // only the token and the body vary between the calls.
  auto mcp = [&](const std::string& token, const std::string& body) {
    http::Headers h = auth("Bearer " + token);
    h.Set("Host", "gw.test");
    h.Set("Content-Type", "application/json");
    h.Set("Accept", "application/json, text/event-stream");
    return f.call("POST", "/mcp", h, body);
  };
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  auto bad = mcp("qvn_unknown", list);
  EXPECT_EQ(bad.status(), 401);
  EXPECT_EQ(bad.headers().Get("WWW-Authenticate"),
            "Bearer realm=\"quorvane\", error=\"invalid_token\", scope=\"read publish\", " + rm);

  const std::string reader = f.mint("Ana", {"read"});
  auto call = [&](const std::string& tool, const std::string& args) {
    return mcp(reader, R"({"jsonrpc":"2.0","id":"c1","method":"tools/call","params":{"name":")" +
                           tool + R"(","arguments":)" + args + "}}");
  };
  auto create = call("create_site", R"({"slug":"blocked"})");
  EXPECT_EQ(create.status(), 403);
  EXPECT_EQ(
      create.headers().Get("WWW-Authenticate"),
      "Bearer realm=\"quorvane\", error=\"insufficient_scope\", scope=\"read publish\", " + rm);
  // The refusal still carries the JSON-RPC id, a string here, so a client can match it to its
  // call.
  EXPECT_NE(create.body().find(R"("id":"c1")"), std::string::npos) << create.body();
  EXPECT_TRUE(f.db->ListSites(Context::Background(), 0, true).value().empty());  // never ran

  // What the token covers goes through, and so does anything that is not a call.
  auto sites = call("list_sites", "{}");
  EXPECT_EQ(sites.status(), 200) << sites.body();
  EXPECT_EQ(mcp(reader, list).status(), 200);
}

TEST(ClientIP, TrustedProxyRule) {
  struct Case {
    std::string remote;
    std::vector<std::string> xff;
    std::string want;
  };
  // The fixture trusts a single proxy. Its IPv4-mapped IPv6 form must count as the same peer, and
  // a mapped address without a forwarded header comes back as plain IPv4. A peer outside the list
  // gets its own address whatever the header says.
  const Case cases[] = {
      {"10.0.0.1:80", {"1.1.1.1, 2.2.2.2"}, "2.2.2.2"},
      {"10.0.0.1:80", {"1.1.1.1", "3.3.3.3 "}, "3.3.3.3"},  // every line, in order
      {"10.0.0.1:80", {}, "10.0.0.1"},
      {"10.0.0.1:80", {"1.1.1.1, "}, "10.0.0.1"},  // empty last element
      {"10.0.0.2:80", {"1.1.1.1"}, "10.0.0.2"},    // untrusted peer
      {"[::ffff:10.0.0.1]:80", {"4.4.4.4"}, "4.4.4.4"},
      {"[::ffff:10.0.0.7]:80", {}, "10.0.0.7"},
      {"[::1]:80", {"4.4.4.4"}, "::1"},
  };
  Fixture f({"10.0.0.1"});
  for (const auto& c : cases) {
    http::Headers h;
    // Add keeps each value as a header line of its own; Set would leave just the last one and hide
    // the joining rule.
    for (auto& x : c.xff) h.Add("X-Forwarded-For", x);
    http::Request r("GET", "/", h, c.remote, std::make_unique<http::StringBody>(""),
                    Context::Background());
    EXPECT_EQ(f.server->ClientIP(r), c.want) << c.remote;
  }
}

TEST(Decode, BodyRules) {
  Fixture f;
  struct Case {
    std::string body;
    bool ok;
    std::string message_prefix;
  };
  // The text around the letters adds 12 bytes: 1048576 + 12 = 1048588, just over the default
  // limit. The JSON itself is valid, so size alone makes it fail.
  const std::string big = "{\"slug\": \"" + std::string(1 << 20, 'a') + "\"}";
  const Case cases[] = {
      {"{\"slug\": \"a\", \"extra\": 1}", true, ""},
      {"{\"slug\": \"a\"} trailing garbage", true, ""},
      {"", false, "invalid JSON body: "},
      {"{\"slug\": ", false, "invalid JSON body: "},
      {big, false, "invalid JSON body: "},
  };
  for (const auto& c : cases) {
    http::Request r("POST", "/v1/sites", {}, "1.2.3.4:5",
                    std::make_unique<http::StringBody>(c.body), Context::Background());
    http::ResponseRecorder w;
    std::string seen;
    // The callback accepts any text, so a false result comes from Decode's own reading of the
    // body.
    bool ok = f.server->Decode(w, r, [&](std::string_view text) {
      seen = std::string(text);
      return Status();
    });
    EXPECT_EQ(ok, c.ok) << c.body.substr(0, 40);
    if (ok) {
      EXPECT_EQ(seen.front(), '{');
      // For the body with trailing garbage this shows that the callback received the first JSON
      // value alone.
      EXPECT_EQ(seen.back(), '}');
    } else {
      EXPECT_EQ(w.status(), 400);
      EXPECT_NE(w.body().find("\"message\": \"" + c.message_prefix), std::string::npos);
    }
  }
}

TEST(Pipeline, HealthzAndCrashCatcher) {
  Fixture f;
  auto w = f.call("GET", "/healthz");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "ok\n");
  EXPECT_EQ(f.call("GET", "/nope").status(), 404);
  // A known path with the wrong method answers 405, unlike the unknown path above.
  EXPECT_EQ(f.call("POST", "/healthz").status(), 405);

  // Chain wraps this handler without the router, so /boom needs no route.
  auto crashing = f.server->Chain([](http::ResponseWriter&, http::Request&) {
    throw std::runtime_error("secret detail /var/lib/x");
  });
  http::Request r("GET", "/boom", {}, "1.2.3.4:5", std::make_unique<http::StringBody>(""),
                  Context::Background());
  http::ResponseRecorder rec;
  crashing(rec, r);
  EXPECT_EQ(rec.status(), 500);
  EXPECT_NE(rec.body().find("\"message\": \"internal error\""), std::string::npos);
  // The exception's text must stay out of the reply, since it may hold paths.
  EXPECT_EQ(rec.body().find("secret detail"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::gateway
