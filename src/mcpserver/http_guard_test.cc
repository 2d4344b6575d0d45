/*
 * Checks origin normalisation and loopback detection directly, and the guard by running requests
 * through the handler that HttpGuard returns. The fixture's send builds one request, puts a stub
 * behind the guard and reports the status, the recorded response and whether the stub ran. The
 * table test runs POST requests against a public and a loopback configuration, while the last test
 * covers OPTIONS.
 */
#include "mcpserver/http_guard.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quorvane::mcpserver {
namespace {

TEST(OriginOf, NormalisesToSchemeHostAndPort) {
  struct Case {
    std::string url, origin;
  } cases[] = {
      {"https://Hotsites.Quorvane.NET/", "https://hotsites.quorvane.net"},
      {"https://hotsites.quorvane.net:443/docs", "https://hotsites.quorvane.net"},
      {"http://127.0.0.1:8090", "http://127.0.0.1:8090"},
      {"http://localhost:80", "http://localhost"},
      {"HTTP://[::1]:9000/mcp", "http://[::1]:9000"},
      {"null", ""},
      {"ftp://example.org", ""},
      {"https://user@example.org", ""},
      {"https://", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(OriginOf(c.url), c.origin) << c.url;
}

TEST(IsLoopbackListen, OnlyLoopbackAddresses) {
  for (const char* listen : {"127.0.0.1:8090", "127.1.2.3:80", "[::1]:8090", "localhost:80"}) {
    EXPECT_TRUE(IsLoopbackListen(listen)) << listen;
  }
  for (const char* listen : {":8090", "0.0.0.0:80", "[::]:80", "10.20.0.2:8090", "127.evil:80"}) {
    EXPECT_FALSE(IsLoopbackListen(listen)) << listen;
  }
}

// The recorder is kept with the result so that tests can still inspect headers and body after send
// returns.
struct Exchange {
  int status;
  http::ResponseRecorder w;
  bool reached;
};

class GuardTest : public ::testing::Test {
 protected:
  // An empty host or origin leaves that header out of the request, which is how the table
  // expresses a missing one.
  Exchange send(const HttpGuardOptions& opts, std::string method, std::string host,
                std::string origin = "") {
    bool reached = false;
    // The stub holds a reference to the local flag, which works because the handler is used only
    // within this call. Its 200 shows that the guard let the request through.
    http::Handler h = HttpGuard(opts, [&](http::ResponseWriter& w, http::Request&) {
      reached = true;
      w.WriteHeader(200);
    });
    http::Headers headers;
    if (!host.empty()) headers.Set("Host", host);
    if (!origin.empty()) headers.Set("Origin", origin);
    http::Request r(method, "/mcp", headers, "127.0.0.1:5555",
                    std::make_unique<http::StringBody>(""), Context::Background());
    Exchange x{0, {}, false};
    h(x.w, r);
    // Read only after the handler has run, since the recorder gets its status during that call.
    x.status = x.w.status();
    x.reached = reached;
    return x;
  }

  // One configuration per mode: the public one accepts an extra origin but no loopback hosts, the
  // local one accepts loopback hosts but no extra origin.
  HttpGuardOptions public_{"https://hotsites.quorvane.net", false, {"https://app.example"}};
  HttpGuardOptions local_{"http://127.0.0.1:8090", true, {}};
};

TEST_F(GuardTest, HostAndOrigin) {
  struct Case {
    bool local;
    std::string host, origin;
    int status;
  } cases[] = {
      // The public host, with or without a port, in any letter case.
      {false, "hotsites.quorvane.net", "", 200},
      {false, "HotSites.quorvane.net:443", "", 200},
      // A rebinding page sends its own name.
      {false, "evil.example.com", "", 403},
      {false, "", "", 403},
      // Loopback names are ours only when we listen on loopback.
      {false, "localhost:8090", "", 403},
      {true, "localhost:8090", "", 200},
      {true, "127.0.0.1:8090", "", 200},
      {true, "[::1]:8090", "", 200},
      {true, "127.0.0.1.evil.example", "", 403},
      {true, "evil.example.com:8090", "", 403},
      // Origins: our own, the listed ones, and nothing else.
      {false, "hotsites.quorvane.net", "https://hotsites.quorvane.net", 200},
      {false, "hotsites.quorvane.net", "https://app.example", 200},
      {false, "hotsites.quorvane.net", "https://APP.example:443", 200},
      {false, "hotsites.quorvane.net", "http://app.example", 403},
      {false, "hotsites.quorvane.net", "https://evil.example", 403},
      {false, "hotsites.quorvane.net", "null", 403},
      {true, "localhost:8090", "http://localhost:8090", 403},
      {true, "127.0.0.1:8090", "http://127.0.0.1:8090", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.origin);
    Exchange x = send(c.local ? local_ : public_, "POST", c.host, c.origin);
    EXPECT_EQ(x.status, c.status);
    // Ties the status to the stub, so a refusal that still ran the wrapped handler would fail
    // here.
    EXPECT_EQ(x.reached, c.status == 200);
    if (c.status == 403) {
      auto body = nlohmann::json::parse(x.w.body());
      EXPECT_TRUE(body["id"].is_null());
      EXPECT_TRUE(std::string(body["error"]["message"]).starts_with("Forbidden: ")) << x.w.body();
    }
    const bool cors = c.status == 200 && !c.origin.empty();
    EXPECT_EQ(x.w.headers().Get("Access-Control-Allow-Origin"), cors ? c.origin : "");
    EXPECT_EQ(x.w.headers().Get("Access-Control-Expose-Headers"), cors ? "WWW-Authenticate" : "");
  }
}

TEST_F(GuardTest, PreflightIsAnsweredBeforeAuthentication) {
  Exchange x = send(public_, "OPTIONS", "hotsites.quorvane.net", "https://app.example");
  EXPECT_EQ(x.status, 204);
  // The 204 must come from the guard itself, as the stub would have answered 200.
  EXPECT_FALSE(x.reached);
  const http::Headers& h = x.w.headers();
  EXPECT_EQ(h.Get("Access-Control-Allow-Origin"), "https://app.example");
  EXPECT_EQ(h.Get("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
  EXPECT_EQ(h.Get("Access-Control-Allow-Headers"),
            "Authorization, Content-Type, MCP-Protocol-Version, Last-Event-ID");
  EXPECT_EQ(h.Get("Access-Control-Expose-Headers"), "WWW-Authenticate");

  // A preflight from a foreign origin learns nothing.
  Exchange foreign = send(public_, "OPTIONS", "hotsites.quorvane.net", "https://evil.example");
  // The origin check runs before the OPTIONS branch, so the result is 403 and not 204.
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.w.headers().Get("Access-Control-Allow-Origin"), "");
}

}  // namespace
}  // namespace quorvane::mcpserver
