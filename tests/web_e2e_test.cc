// The gateway's pages in a real browser: headless Chromium signs in through
// the stand-in GitHub's account page against the real gateway, which drives
// nginx on loopback, and decides approval requests that staff filed through
// the API. The browser's checks are in tests/docs_browser/web_pages.mjs; this
// side prepares the requests and reads back what the decisions did.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/crypto.h"
#include "e2e_util.h"
#include "live_gateway.h"
#include "testing/fake_github.h"

namespace quorvane::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string sourceDir() {
  const char* s = std::getenv("QUORVANE_SOURCE_DIR");
  return s ? s : ".";
}

// Why the browser checks cannot run here, "" when they can.
std::string browserMissing() {
  if (!fs::exists("/usr/bin/chromium")) return "chromium is not installed";
  if (RunProgram("/usr/bin/env", {"node", "--version"}).status != 0) return "node is not installed";
  return "";
}

// The gateway's flags for signing in through the stand-in GitHub, with
// "boss" as the bootstrap owner.
std::vector<std::string> signInThrough(const Gateway& g, const github::FakeGitHub& gh) {
  return {"--public-url",           g.url(""),
          "--github-client-id",     github::FakeGitHub::kClientID,
          "--github-client-secret", github::FakeGitHub::kClientSecret,
          "--github-url",           gh.URL(),
          "--github-api-url",       gh.URL(),
          "--bootstrap-owner",      "boss"};
}

TEST(WebBrowser, SignInAccountAndApprovalsInHeadlessChromium) {
  SKIP_WITHOUT_NGINX();
  if (std::string why = browserMissing(); !why.empty()) GTEST_SKIP() << why;
  github::FakeGitHub gh;
  ASSERT_TRUE(gh.Start().ok());
  gh.AddUser("gho_boss", {101, "boss", "Bea Boss", ""});
  gh.AddUser("gho_ana", {102, "ana", "Ana Lima", ""});
  gh.AddUser("gho_stranger", {103, "stranger", "", ""});

  Gateway g;
  ASSERT_TRUE(g.nginx);
  g.start(signInThrough(g, gh));

  // An owner's token for the set-up, ana's invitation, and three domain
  // requests filed by staff for a live site.
  std::string root = g.token("root", "owner");
  ASSERT_EQ(g.call(root, "POST", "/v1/admin/invites", R"({"login": "ana", "role": "staff"})").first,
            201);
  std::string sam = g.token("sam", "staff");
  ASSERT_EQ(g.call(sam, "POST", "/v1/sites", R"({"slug": "meetup"})").first, 201);
  ASSERT_EQ(g.publish(sam, "meetup", g.site(1)).first, 201);
  std::vector<std::string> ids;
  for (const char* domain : {"meetup.example.org", "other.example.org", "third.example.org"}) {
    auto filed = g.call(sam, "POST", "/v1/sites/meetup/domains",
                        json{{"domain", domain}, {"rationale", "for the event"}}.dump());
    ASSERT_EQ(filed.first, 201) << filed.second.dump();
    ids.push_back(std::to_string(filed.second["approval"]["id"].get<int64_t>()));
  }

  const char* artifacts = std::getenv("QUORVANE_ARTIFACTS");
  std::string shots = std::string(artifacts ? artifacts : "/tmp/quorvane-artifacts") + "/web";
  auto r = RunProgram("/usr/bin/env", {"node", sourceDir() + "/tests/docs_browser/web.mjs"},
                      {{"GATEWAY_URL", g.url("")},
                       {"FIRST", ids[0]},
                       {"SECOND", ids[1]},
                       {"THIRD", ids[2]},
                       {"ARTIFACTS", shots}});
  EXPECT_EQ(r.status, 0) << r.out << r.err << ReadFileText(g.log);
  EXPECT_NE(r.out.find("all browser checks passed"), std::string::npos) << r.out << r.err;
  for (const char* shot :
       {"me.png", "owners-only.png", "not-invited.png", "approvals.png", "approvals-decided.png"}) {
    EXPECT_TRUE(fs::is_regular_file(shots + "/" + shot)) << shot;
  }
  std::cout << "screenshots in " << shots << "\n";

  // The store holds the owner's decisions; the forged posts left the third alone.
  auto listed = g.call(root, "GET", "/v1/approvals");
  ASSERT_EQ(listed.first, 200);
  std::map<std::string, json> by_id;
  for (const auto& a : listed.second["approvals"])
    by_id[std::to_string(a["id"].get<int64_t>())] = a;
  EXPECT_EQ(by_id[ids[0]]["status"], "executed");
  EXPECT_EQ(by_id[ids[0]]["decided_by"], "boss");
  EXPECT_EQ(by_id[ids[1]]["status"], "denied");
  EXPECT_EQ(by_id[ids[1]]["decided_by"], "boss");
  EXPECT_EQ(by_id[ids[2]]["status"], "pending");
  // The approved domain is served by nginx.
  EXPECT_EQ(g.servedSoon("meetup.example.org", "1"), (std::pair<int, std::string>{200, "1"}));

  // The audit log tells the same story.
  auto audit = g.call(root, "GET", "/v1/admin/audit?lines=500");
  ASSERT_EQ(audit.first, 200) << audit.second.dump();
  std::multiset<std::string> rows;
  for (const auto& e : audit.second["entries"]) {
    rows.insert(e.value("action", "") + " " + e.value("user", "") + " " + e.value("target", "") +
                " " + e.value("result", "") + " " + e.value("detail", ""));
  }
  for (const std::string& want :
       std::vector<std::string>{"login ana ana ok web", "logout ana ana ok web",
                                "login  stranger denied web: not invited",
                                "approval.approve boss meetup.example.org → meetup.z1.test ok #" +
                                    ids[0] + " domain.add by sam",
                                "approval.deny boss other.example.org → meetup.z1.test ok #" +
                                    ids[1] + " domain.add by sam"}) {
    EXPECT_EQ(rows.count(want), 1u) << want << "\n" << audit.second.dump(1);
  }
}

// The OAuth consent step as a person meets it: an MCP client's authorization
// request, the GitHub sign-in and the consent page in Chromium, then the code
// exchanged for a token that works at the API.
TEST(WebBrowser, OAuthConsentInHeadlessChromium) {
  SKIP_WITHOUT_NGINX();
  if (std::string why = browserMissing(); !why.empty()) GTEST_SKIP() << why;
  github::FakeGitHub gh;
  ASSERT_TRUE(gh.Start().ok());
  gh.AddUser("gho_ana", {102, "ana", "Ana Lima", ""});
  Gateway g;
  ASSERT_TRUE(g.nginx);
  g.start(signInThrough(g, gh));
  std::string root = g.token("root", "owner");
  ASSERT_EQ(g.call(root, "POST", "/v1/admin/invites", R"({"login": "ana", "role": "staff"})").first,
            201);

  const std::string redirect = "http://127.0.0.1:9/callback";
  auto reg = Http("POST", g.url("/oauth/register"), {"Content-Type: application/json"},
                  json{{"redirect_uris", {redirect}}, {"client_name", "Browser agent"}}.dump());
  ASSERT_EQ(reg.status, 201) << reg.body;
  std::string client_id = json::parse(reg.body)["client_id"];
  const std::string verifier = "a-verifier-of-forty-three-characters-or-more-0123";
  Sha256 h;
  h.Update(verifier);
  std::string authorize = g.url(
      "/oauth/authorize?response_type=code&client_id=" + client_id + "&redirect_uri=" + redirect +
      "&state=xyz&code_challenge=" + Base64Url(h.FinalRaw()) + "&code_challenge_method=S256");

  const char* artifacts = std::getenv("QUORVANE_ARTIFACTS");
  auto r = RunProgram("/usr/bin/env", {"node", sourceDir() + "/tests/docs_browser/consent.mjs"},
                      {{"AUTHORIZE_URL", authorize},
                       {"REDIRECT_URI", redirect},
                       {"CLIENT_NAME", "Browser agent"},
                       {"ARTIFACTS", std::string(artifacts ? artifacts : "/tmp") + "/web"}});
  ASSERT_EQ(r.status, 0) << r.out << r.err << ReadFileText(g.log);
  size_t at = r.out.find("REDIRECT ");
  ASSERT_NE(at, std::string::npos) << r.out;
  std::string query = r.out.substr(at + 9, r.out.find('\n', at) - at - 9);
  EXPECT_NE(query.find("state=xyz"), std::string::npos) << query;
  EXPECT_NE(query.find("iss="), std::string::npos) << query;
  size_t c = query.find("code=");
  ASSERT_NE(c, std::string::npos) << query;
  std::string code = query.substr(c + 5, 43);

  auto tokens =
      Http("POST", g.url("/oauth/token"), {"Content-Type: application/x-www-form-urlencoded"},
           "grant_type=authorization_code&client_id=" + client_id + "&code=" + code +
               "&code_verifier=" + verifier + "&redirect_uri=" + redirect);
  ASSERT_EQ(tokens.status, 200) << tokens.body;
  std::string access = json::parse(tokens.body)["access_token"];
  auto me = g.call(access, "GET", "/v1/me");
  EXPECT_EQ(me.first, 200);
  EXPECT_EQ(me.second["user"]["login"], "ana");
  EXPECT_EQ(me.second["token"]["name"], "oauth:Browser agent");
}

}  // namespace
}  // namespace quorvane::e2e
