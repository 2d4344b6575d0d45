// MCP end to end: the official TypeScript SDK (tests/mcp, run with node)
// against a real gateway in live mode with nginx, over HTTP at /mcp and over
// stdio through `quorvane mcp`.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/fs.h"
#include "e2e_util.h"
#include "live_gateway.h"
#include "testing/fake_github.h"
#include "testing/nginx_harness.h"

namespace quorvane::e2e {
namespace {

TEST(McpSdk, BothTransportsAgainstALiveGateway) {
  if (!testing::NginxHarness::Available()) GTEST_SKIP() << "nginx is not installed";
  if (RunProgram("/usr/bin/env", {"node", "--version"}).status != 0) {
    GTEST_SKIP() << "node is not installed";
  }
  TempDir dir = std::move(*TempDir::Create("/tmp", "qv-mcp-e2e-"));
  std::string root = dir.path() + "/root";
  ASSERT_TRUE(MakeDirs(root + "/nginx").ok());
  auto nginx = testing::NginxHarness::Start({root, ""});
  ASSERT_TRUE(nginx.ok()) << nginx.error().Text();
  int port = FreePort();
  std::string gateway = "http://127.0.0.1:" + std::to_string(port);
  Proc gw(Binary(),
          {"serve", "--data-dir", root, "--listen", "127.0.0.1:" + std::to_string(port),
           "--nginx-mode", "live", "--nginx-listen", (*nginx)->Listen(), "--sudo",
           (*nginx)->SudoPath(), "--regen-allowlist", "", "--hestia-allowlist", "", "--zones",
           "z1.test", "--public-url", gateway},
          {{"QUORVANE_ALLOWED_ORIGINS", "https://app.example"}}, dir.path() + "/gateway.log");
  ASSERT_TRUE(WaitHealthy(gateway + "/healthz", std::chrono::seconds(10)))
      << ReadFileText(dir.path() + "/gateway.log");
  auto boot = RunProgram(
      Binary(), {"--json", "admin", "bootstrap-token", "--data-dir", root, "--login", "mcp-owner"});
  ASSERT_EQ(boot.status, 0) << boot.err;
  std::string token = nlohmann::json::parse(boot.out)["token"];

  std::string src = std::getenv("QUORVANE_SOURCE_DIR") ? std::getenv("QUORVANE_SOURCE_DIR") : ".";
  std::string bin = Binary();
  if (bin[0] != '/') bin = src + "/" + bin;
  auto r = RunProgram("/usr/bin/env", {"node", src + "/tests/mcp/run.mjs", "--gateway"},
                      {{"QUORVANE_BIN", bin},
                       {"GATEWAY_URL", gateway},
                       {"TOKEN", token},
                       {"NGINX_PORT", std::to_string((*nginx)->Port())}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("# pass 4"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("# fail 0"), std::string::npos)
      << r.out << ReadFileText(dir.path() + "/gateway.log");
  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.Wait(std::chrono::seconds(15)), 0);
}

// A gateway that signs people in through the stand-in GitHub, where ana is
// invited as staff; `root` is an owner's token.
struct SignInGateway {
  github::FakeGitHub gh;
  Gateway g;
  std::string root;

  void Start(std::vector<std::string> extra) {
    ASSERT_TRUE(gh.Start().ok());
    gh.AddUser("gho_ana", {102, "ana", "Ana Lima", ""});
    gh.AuthorizeAs("gho_ana");
    ASSERT_TRUE(g.nginx);
    std::vector<std::string> args = {"--public-url",           g.url(""),
                                     "--github-client-id",     github::FakeGitHub::kClientID,
                                     "--github-client-secret", github::FakeGitHub::kClientSecret,
                                     "--github-url",           gh.URL(),
                                     "--github-api-url",       gh.URL(),
                                     "--bootstrap-owner",      "boss"};
    args.insert(args.end(), extra.begin(), extra.end());
    g.start(args);
    root = g.token("root", "owner");
    ASSERT_EQ(
        g.call(root, "POST", "/v1/admin/invites", R"({"login": "ana", "role": "staff"})").first,
        201);
  }

  // The SDK script of tests/mcp/run.mjs chosen by `flag`, against this gateway.
  RunResult RunSdk(const std::string& flag, std::map<std::string, std::string> env) {
    const char* src = std::getenv("QUORVANE_SOURCE_DIR");
    env["GATEWAY_URL"] = g.url("");
    return RunProgram("/usr/bin/env",
                      {"node", std::string(src ? src : ".") + "/tests/mcp/run.mjs", flag}, env);
  }
};

// The SDK's own OAuth client signs a person in through the gateway's
// authorization server (the stand-in GitHub behind the sign-in) and uses
// /mcp with the token; the checks are in tests/mcp/oauth.test.mjs.
TEST(McpSdk, OAuthSignInRefreshAndRevocation) {
  SKIP_WITHOUT_NGINX();
  if (RunProgram("/usr/bin/env", {"node", "--version"}).status != 0) {
    GTEST_SKIP() << "node is not installed";
  }
  SignInGateway s;
  const int access_ttl = 3;
  ASSERT_NO_FATAL_FAILURE(s.Start({"--oauth-access-ttl", std::to_string(access_ttl) + "s"}));
  Gateway& g = s.g;
  const std::string& root = s.root;
  auto r = s.RunSdk("--oauth", {{"ACCESS_TTL_SECONDS", std::to_string(access_ttl)}});
  EXPECT_EQ(r.status, 0) << r.out << r.err << ReadFileText(g.log);
  EXPECT_NE(r.out.find("# pass 3"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("# fail 0"), std::string::npos) << r.out << ReadFileText(g.log);

  // The audit log tells who registered, consented and got tokens.
  auto audit = g.call(root, "GET", "/v1/admin/audit?lines=500");
  ASSERT_EQ(audit.first, 200);
  std::string rows = audit.second.dump();
  for (const char* want : {"oauth.register", "oauth.consent", "oauth.token", "oauth.revoke",
                           "authorization code replayed; its tokens were revoked",
                           "refresh token replayed; the connection was revoked"}) {
    EXPECT_NE(rows.find(want), std::string::npos) << want;
  }
}

// An agent known only by its client metadata document (served by the test
// over https with a certificate the gateway is told to trust) signs in,
// publishes with progress and is cancelled mid-publish; the checks are in
// tests/mcp/agent.test.mjs. The gateway pauses before each upload, so the
// cancellation lands while the publish is under way.
TEST(McpSdk, DocumentClientProgressAndCancellation) {
  SKIP_WITHOUT_NGINX();
  if (RunProgram("/usr/bin/env", {"node", "--version"}).status != 0) {
    GTEST_SKIP() << "node is not installed";
  }
  SignInGateway s;
  Gateway& g = s.g;
  ASSERT_TRUE(g.nginx);
  const std::string cert = g.dir.path() + "/doc-cert.pem";
  const std::string key = g.dir.path() + "/doc-key.pem";
  auto made =
      RunProgram("/usr/bin/openssl",
                 {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1",
                  "-addext", "subjectAltName=IP:127.0.0.1"});
  ASSERT_EQ(made.status, 0) << made.err;
  g.env["QUORVANE_STALL_AT"] = "publish.before-upload";
  ASSERT_NO_FATAL_FAILURE(s.Start({"--client-documents-ca", cert}));
  const std::string& root = s.root;
  auto r = s.RunSdk("--agent", {{"DOC_CERT", cert}, {"DOC_KEY", key}});
  EXPECT_EQ(r.status, 0) << r.out << r.err << ReadFileText(g.log);
  EXPECT_NE(r.out.find("# pass 1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("# fail 0"), std::string::npos) << r.out << ReadFileText(g.log);

  // Nothing of the cancelled publish is left: no upload in the gateway's
  // temporary area, one version only, and no registration was needed.
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(g.root + "/tmp", ec)) << ec.message();
  auto versions = g.call(root, "GET", "/v1/sites/agentdoc.z1.test/versions");
  ASSERT_EQ(versions.first, 200) << versions.second.dump();
  EXPECT_EQ(versions.second["versions"].size(), 1u) << versions.second.dump();
  auto audit = g.call(root, "GET", "/v1/admin/audit?lines=500");
  ASSERT_EQ(audit.first, 200);
  std::string rows = audit.second.dump();
  EXPECT_NE(rows.find("oauth.consent"), std::string::npos);
  EXPECT_EQ(rows.find("oauth.register"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::e2e
