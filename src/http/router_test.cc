#include <gtest/gtest.h>

#include "http/http.h"
#include "http/testdata/gateway_routes.h"

namespace quorvane::http {
namespace {

// Each handler answers with its pattern and the path values it saw, so a
// case can check which route won and what it captured.
class RouterTest : public ::testing::Test {
 protected:
  void add(const std::string& pattern, std::vector<std::string> names = {}) {
    router_.Handle(pattern, [pattern, names](ResponseWriter& w, Request& r) {
      std::string out = pattern;
      for (const auto& n : names) out += " " + n + "=" + r.PathValue(n);
      (void)w.Write(out);
    });
  }

  ResponseRecorder serve(const std::string& method, const std::string& target) {
    Request r(method, target, {}, "127.0.0.1:1", std::make_unique<StringBody>(""),
              Context::Background());
    ResponseRecorder w;
    router_.Serve(w, r);
    return w;
  }

  Router router_;
};

TEST_F(RouterTest, Dispatch) {
  add("GET /healthz");
  add("GET /{$}");
  add("GET /docs");
  add("GET /docs/");
  add("GET /dl/");
  add("GET /v1/sites/{host}", {"host"});
  add("DELETE /v1/sites/{host}", {"host"});
  add("POST /v1/sites/{host}/versions", {"host"});
  add("DELETE /v1/sites/{host}/domains/{domain}", {"host", "domain"});
  add("GET /v1/sites/special");
  add("GET /files/{rest...}", {"rest"});
  add("HEAD /head-only");
  add("GET /head-only");
  add("/mcp");
  add("POST /mcp/tools");

  struct Case {
    std::string method, target;
    int status;
    std::string body;  // prefix for redirects and errors
  };
  std::vector<Case> cases = {
      {"GET", "/healthz", 200, "GET /healthz"},
      {"HEAD", "/healthz", 200, "GET /healthz"},
      {"GET", "/", 200, "GET /{$}"},
      {"GET", "/docs", 200, "GET /docs"},
      {"GET", "/docs/", 200, "GET /docs/"},
      {"GET", "/docs/a/b.html", 200, "GET /docs/"},
      // The subtree root without its slash moves there, keeping the query.
      {"GET", "/dl?x=1", 301, "<a href=\"/dl/?x=1\">Moved Permanently</a>.\n\n"},
      {"GET", "/v1/sites/blog.z1.test", 200, "GET /v1/sites/{host} host=blog.z1.test"},
      {"DELETE", "/v1/sites/blog.z1.test", 200, "DELETE /v1/sites/{host} host=blog.z1.test"},
      // %2F stays inside the value: the path is split before decoding.
      {"GET", "/v1/sites/a%2Fb", 200, "GET /v1/sites/{host} host=a/b"},
      {"GET", "/v1/sites/caf%C3%A9", 200, "GET /v1/sites/{host} host=café"},
      {"POST", "/v1/sites/x/versions", 200, "POST /v1/sites/{host}/versions host=x"},
      {"DELETE", "/v1/sites/x/domains/www.example.org", 200,
       "DELETE /v1/sites/{host}/domains/{domain} host=x domain=www.example.org"},
      // A literal segment beats a wildcard.
      {"GET", "/v1/sites/special", 200, "GET /v1/sites/special"},
      {"GET", "/files/a/b%2Fc/d", 200, "GET /files/{rest...} rest=a/b/c/d"},
      {"GET", "/files/", 200, "GET /files/{rest...} rest="},
      // A HEAD route beats the GET route that would also answer HEAD.
      {"HEAD", "/head-only", 200, "HEAD /head-only"},
      {"GET", "/head-only", 200, "GET /head-only"},
      // A method-less route answers any method; a method-specific one beats it.
      {"PATCH", "/mcp", 200, "/mcp"},
      {"POST", "/mcp/tools", 200, "POST /mcp/tools"},
      {"GET", "/nothing", 404, "404 page not found\n"},
      {"GET", "/v1/sites", 404, "404 page not found\n"},
      {"GET", "/v1/sites/x/", 404, "404 page not found\n"},
      {"GET", "/healthz/", 404, "404 page not found\n"},
      {"PUT", "/healthz", 405, "Method Not Allowed\n"},
      // Non-canonical paths move to their clean form.
      {"GET", "/docs/../healthz", 301, "<a href=\"/healthz\">"},
      {"GET", "//healthz?a=b", 301, "<a href=\"/healthz?a=b\">"},
      {"GET", "/docs/./x/", 301, "<a href=\"/docs/x/\">"},
      // A backslash or a control byte in a redirect could name another host.
      {"GET", "/\\evil.com/.", 301, "<a href=\"/%5cevil.com\">"},
      {"GET", "//\\\\evil.com/", 301, "<a href=\"/%5c%5cevil.com/\">"},
      {"GET", "/a\tb/.", 301, "<a href=\"/a%09b\">"},
  };
  for (const Case& c : cases) {
    ResponseRecorder w = serve(c.method, c.target);
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.target;
    std::string_view body = w.body();
    EXPECT_EQ(body.substr(0, c.body.size()), c.body) << c.method << " " << c.target;
  }
}

TEST_F(RouterTest, RootSubtreeCatchesTheRest) {
  add("/");
  add("GET /{$}");
  add("GET /a/");
  EXPECT_EQ(serve("GET", "/").body(), "GET /{$}");
  EXPECT_EQ(serve("POST", "/").body(), "/");
  EXPECT_EQ(serve("GET", "/zzz/y").body(), "/");
  EXPECT_EQ(serve("GET", "/a/b").body(), "GET /a/");
  // "/a" is matched loosely by "/" but exactly by "/a/": the redirect wins.
  ResponseRecorder w = serve("GET", "/a");
  EXPECT_EQ(w.status(), 301);
  EXPECT_EQ(w.headers().Get("Location"), "/a/");
}

TEST_F(RouterTest, MethodNotAllowedListsMethods) {
  add("GET /v1/admin/invites");
  add("POST /v1/admin/invites");
  add("DELETE /v1/admin/invites/{login}");
  add("GET /only-get");
  add("POST /tree/");

  struct Case {
    std::string method, target, allow;
  };
  for (const Case& c : std::vector<Case>{
           {"PUT", "/v1/admin/invites", "GET, HEAD, POST"},
           {"GET", "/v1/admin/invites/bob", "DELETE"},
           {"POST", "/only-get", "GET, HEAD"},
           {"GET", "/tree/x", "POST"},
           // The subtree root without its slash reports the subtree's methods.
           {"GET", "/tree", "POST"},
       }) {
    ResponseRecorder w = serve(c.method, c.target);
    EXPECT_EQ(w.status(), 405) << c.target;
    EXPECT_EQ(w.headers().Get("Allow"), c.allow) << c.target;
    EXPECT_EQ(w.body(), "Method Not Allowed\n");
    EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(RouterTest, RedirectOnlyCarriesBodyForGet) {
  add("POST /up/");
  ResponseRecorder w = serve("POST", "/up");
  EXPECT_EQ(w.status(), 301);
  EXPECT_EQ(w.headers().Get("Location"), "/up/");
  EXPECT_EQ(w.body(), "");
  EXPECT_FALSE(w.headers().Has("Content-Type"));
}

TEST_F(RouterTest, GatewaySizedTable) {
  // The gateway's route shapes register without conflicts and dispatch as
  // intended.
  for (const char* p : testdata::kGatewayRoutePatterns) add(p, {});
  struct Case {
    std::string method, target;
    int status;
    std::string body_or_allow;
  };
  for (const Case& c : std::vector<Case>{
           {"GET", "/v1/sites/blog.z1.test/versions", 200, "GET /v1/sites/{host}/versions"},
           {"POST", "/v1/sites/blog.z1.test/versions", 200, "POST /v1/sites/{host}/versions"},
           {"HEAD", "/docs/guide/", 200, "GET /docs/"},
           {"GET", "/v1/sites", 200, "GET /v1/sites"},
           {"DELETE", "/mcp", 200, "/mcp"},
           {"OPTIONS", "/oauth/token", 200, "OPTIONS /oauth/token"},
           {"GET", "/", 200, "GET /{$}"},
           {"GET", "/.well-known/oauth-protected-resource/mcp", 200,
            "GET /.well-known/oauth-protected-resource/mcp"},
           {"PUT", "/v1/sites", 405, "GET, HEAD, POST"},
           {"GET", "/oauth/token", 405, "OPTIONS, POST"},
           {"GET", "/v1/admin/apps/a/members/bob", 405, "DELETE, PUT"},
           {"GET", "/v1/nothing", 404, ""},
           {"GET", "/index.html", 404, ""},
       }) {
    ResponseRecorder w = serve(c.method, c.target);
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.target;
    if (c.status == 200) {
      EXPECT_EQ(w.body(), c.body_or_allow) << c.target;
    } else if (c.status == 405) {
      EXPECT_EQ(w.headers().Get("Allow"), c.body_or_allow) << c.target;
    }
  }
}

using RouterDeathTest = RouterTest;

TEST_F(RouterDeathTest, RefusesBadAndConflictingPatterns) {
  struct Case {
    std::vector<std::string> patterns;
  };
  for (const Case& c : std::vector<Case>{
           {{"GET /a", "GET /a"}},          // duplicate
           {{"GET /a/{x}", "GET /a/{y}"}},  // same shape, other name
           {{"GET /a/{x}", "/a/b"}},        // neither is more specific
           {{"/{x}/b", "/a/{y}"}},          // overlap
           {{"GET a"}},                     // no leading slash
           {{"GET /a/{x...}/b"}},           // rest wildcard not last
           {{"GET /a/{x}/{x}"}},            // duplicate name
           {{"GET /a/b{x}"}},               // wildcard inside a segment
           {{"GET /{$}/a"}},                // {$} not last
       }) {
    EXPECT_DEATH(
        {
          Router r;
          for (const auto& p : c.patterns) r.Handle(p, [](ResponseWriter&, Request&) {});
        },
        "http: pattern")
        << c.patterns.back();
  }
}

TEST_F(RouterTest, AcceptsNestedSpecificPatterns) {
  // Each pair is ordered by specificity, so both may be registered.
  add("GET /.well-known/oauth-protected-resource");
  add("GET /.well-known/oauth-protected-resource/mcp");
  add("GET /x/{a}/{b}");
  add("GET /x/lit/{b}");
  add("GET /x/lit/lit");
  EXPECT_EQ(serve("GET", "/x/lit/lit").body(), "GET /x/lit/lit");
  EXPECT_EQ(serve("GET", "/x/lit/z").body(), "GET /x/lit/{b}");
  EXPECT_EQ(serve("GET", "/x/y/lit").body(), "GET /x/{a}/{b}");
  EXPECT_EQ(serve("GET", "/.well-known/oauth-protected-resource/mcp").body(),
            "GET /.well-known/oauth-protected-resource/mcp");
}

}  // namespace
}  // namespace quorvane::http
