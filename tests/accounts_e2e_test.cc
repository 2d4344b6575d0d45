// Sign-in and account administration end to end: the real gateway, a
// stand-in GitHub over HTTP, and plain HTTP clients.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/fs.h"
#include "e2e_util.h"
#include "testing/fake_github.h"

namespace quorvane::e2e {
namespace {

using nlohmann::json;

// Each test gets its own fake GitHub, data directory, port and gateway process, so tokens, invites
// and rate-limit counts from one test are not seen by another. The gateway reaches the fake over
// HTTP, and the test steers a sign-in by changing the fake's state between calls to the gateway.
class Accounts : public ::testing::Test {
 protected:
  // The fake has to run before the gateway, whose command line carries its URL for both the web
  // and the API side. A failed assertion here makes GoogleTest skip the test body.
  void SetUp() override {
    ASSERT_TRUE(gh_.Start().ok());
    gw_ = std::make_unique<Proc>(
        Binary(),
        std::vector<std::string>{"serve", "--data-dir", dir_.path() + "/root", "--listen",
                                 "127.0.0.1:" + std::to_string(port_), "--nginx-mode", "dryrun",
                                 "--sudo", "", "--zones", "z1.test", "--github-client-id",
                                 github::FakeGitHub::kClientID, "--github-url", gh_.URL(),
                                 "--github-api-url", gh_.URL(), "--bootstrap-owner", "Boss"},
        std::map<std::string, std::string>{}, dir_.path() + "/gateway.log");
    // Without this wait the first request could arrive before the gateway listens.
    ASSERT_TRUE(WaitHealthy(url("/healthz"), std::chrono::seconds(10)));
  }

  // An empty path yields the bare gateway address, which the command-line test passes on as its
  // gateway setting.
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // An empty token leaves the Authorization header out, which is how the sign-in routes are called
  // before any token exists.
  Response post(const std::string& path, const json& body, const std::string& token = "") {
    std::vector<std::string> h = {"Content-Type: application/json"};
    if (!token.empty()) h.push_back("Authorization: Bearer " + token);
    return Http("POST", url(path), h, body.dump());
  }
  Response call(const std::string& method, const std::string& path, const std::string& token) {
    return Http(method, url(path), {"Authorization: Bearer " + token});
  }

  // A whole device login of GitHub account `user`; returns the poll answer.
  Response login(const github::FakeUser& user, const std::string& access) {
    auto start = post("/v1/auth/device", {{"client_name", "laptop"}});
    EXPECT_EQ(start.status, 200) << start.body;
    std::string code = json::parse(start.body)["device_code"];
    // The fake numbers its device grants from 1 in the order they are requested, so this count
    // must keep step with it. A test that also posts to /v1/auth/device directly would shift the
    // numbers, and the wrong grant would be approved.
    std::string gh_code = "fake-device-" + std::to_string(++grants_);
    gh_.AddUser(access, user);
    // Approval has to precede the poll: the poll is made just once, and a grant still open would
    // answer 202 instead of a token.
    gh_.Approve(gh_code, access);
    return post("/v1/auth/device/poll", {{"device_code", code}});
  }

  // Works on error answers only. A body that is not JSON, or has no string at that place, throws,
  // and GoogleTest reports that as a failure.
  static std::string errorCode(const Response& r) { return json::parse(r.body)["error"]["code"]; }

  github::FakeGitHub gh_;
  TempDir dir_ = std::move(*TempDir::Create("/tmp", "qv-accounts-"));
  int port_ = FreePort();
  // Declared after the fake and the directory, so it is destroyed before either of the things the
  // gateway process uses.
  std::unique_ptr<Proc> gw_;
  // Number of the last grant started through login(); tests that start grants themselves write the
  // number out.
  int grants_ = 0;
};

TEST_F(Accounts, DeviceLoginInvitesRolesAndTokens) {
  // The bootstrap owner signs in without an invite.
  auto boss = login({1, "boss", "The Boss", ""}, "gho_boss");
  ASSERT_EQ(boss.status, 200) << boss.body;
  json bj = json::parse(boss.body);
  EXPECT_EQ(bj["status"], "approved");
  // The flag says "Boss" and the account is "boss", so the owner is matched without regard to
  // case.
  EXPECT_EQ(bj["user"]["role"], "owner");
  EXPECT_EQ(bj["scopes"], json({"read", "publish"}));
  std::string owner = bj["token"];

  // An uninvited login is refused with the invite hint and audited.
  auto stranger = login({2, "stranger", "", ""}, "gho_stranger");
  EXPECT_EQ(stranger.status, 403);
  json sj = json::parse(stranger.body)["error"];
  EXPECT_EQ(sj["code"], "not_invited");
  EXPECT_EQ(sj["message"], "GitHub user \"stranger\" has not been invited");
  EXPECT_EQ(sj["hint"], "ask the owner to run: quorvane admin invite stranger");
  auto audit = call("GET", "/v1/admin/audit", owner);
  ASSERT_EQ(audit.status, 200);
  // The row is searched for instead of expected at a fixed place, and one single row has to match
  // all four fields.
  bool denied_row = false;
  json audit_json = json::parse(audit.body);
  for (auto& e : audit_json["entries"]) {
    if (e["action"] == "login" && e["result"] == "denied" && e["target"] == "stranger" &&
        e["detail"] == "not invited") {
      denied_row = true;
    }
  }
  EXPECT_TRUE(denied_row) << audit.body;

  // The owner invites "@Name"; that user signs in as staff.
  auto inv = post("/v1/admin/invites", {{"login", "@Name"}}, owner);
  ASSERT_EQ(inv.status, 201) << inv.body;
  // The leading "@" is dropped while the case is kept. No role is sent, so the sign-in below also
  // proves that staff is the default.
  EXPECT_EQ(json::parse(inv.body)["login"], "Name");
  auto staff_login = login({3, "Name", "", ""}, "gho_name");
  ASSERT_EQ(staff_login.status, 200) << staff_login.body;
  json stj = json::parse(staff_login.body);
  EXPECT_EQ(stj["user"]["role"], "staff");
  std::string staff = stj["token"];

  // Staff get 403 on owner routes and see only their own tokens and audit rows.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/v1/admin/users"}, {"GET", "/v1/admin/invites"}}) {
    auto r = call(method, path, staff);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(json::parse(r.body)["error"]["message"], "owner role required");
  }
  auto staff_tokens = json::parse(call("GET", "/v1/admin/tokens", staff).body)["tokens"];
  // Two tokens exist by now, the owner's and this one, so a size of 1 shows that the list is
  // filtered by caller.
  ASSERT_EQ(staff_tokens.size(), 1u);
  EXPECT_EQ(staff_tokens[0]["user"], "Name");
  EXPECT_EQ(staff_tokens[0]["name"], "laptop");
  json staff_audit = json::parse(call("GET", "/v1/admin/audit", staff).body);
  ASSERT_FALSE(staff_audit["entries"].empty());
  for (auto& e : staff_audit["entries"]) {
    EXPECT_EQ(e["user"], "Name");
  }
  auto all_tokens = json::parse(call("GET", "/v1/admin/tokens", owner).body)["tokens"];
  // One token for boss and one for Name: the refused stranger was given none.
  ASSERT_EQ(all_tokens.size(), 2u);
  // The order of the list is not assumed. With exactly two tokens, if the first is not the boss's,
  // the second is.
  int64_t owner_token_id = all_tokens[0]["user"] == "boss" ? all_tokens[0]["id"].get<int64_t>()
                                                           : all_tokens[1]["id"].get<int64_t>();

  // Revoking someone else's token as staff looks like a missing token.
  auto foreign = call("DELETE", "/v1/admin/tokens/" + std::to_string(owner_token_id), staff);
  EXPECT_EQ(foreign.status, 404);
  // The same wording as for an id that does not exist, so staff cannot learn from the answer which
  // ids are in use.
  EXPECT_EQ(json::parse(foreign.body)["error"]["message"],
            "no token " + std::to_string(owner_token_id));
  auto missing = call("DELETE", "/v1/admin/tokens/99999", staff);
  EXPECT_EQ(missing.status, 404);
  // An id that is not a number is a bad request, unlike a well-formed id that is not found.
  EXPECT_EQ(call("DELETE", "/v1/admin/tokens/abc", staff).status, 400);

  // Logout revokes the calling token.
  auto out = Http("POST", url("/v1/auth/logout"), {"Authorization: Bearer " + staff});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(json::parse(out.body)["status"], "revoked");
  EXPECT_EQ(call("GET", "/v1/me", staff).status, 401);
  // The owner's token still works, so logout ended the calling token and not others.
  EXPECT_EQ(call("GET", "/v1/me", owner).status, 200);
}

// Starts its grants with plain posts, so the fake's numbers are written out: 1 stays pending, 2 is
// denied, 3 expires and 4 is approved. Adding another start in between shifts the later numbers.
TEST_F(Accounts, DeviceStates) {
  auto start = post("/v1/auth/device", json::object());
  ASSERT_EQ(start.status, 200) << start.body;
  json sj = json::parse(start.body);
  std::string code = sj["device_code"];
  EXPECT_EQ(code.size(), 43u);
  EXPECT_GE(sj["interval"].get<int>(), 5);

  // Pending: the first poll asks GitHub, a second within the interval does not.
  gh_.ClearRequests();
  auto p1 = post("/v1/auth/device/poll", {{"device_code", code}});
  EXPECT_EQ(p1.status, 202);
  EXPECT_EQ(json::parse(p1.body)["status"], "pending");
  // Follows at once, well inside the interval of at least 5 seconds, so the gateway answers from
  // what it already knows.
  auto p2 = post("/v1/auth/device/poll", {{"device_code", code}});
  EXPECT_EQ(p2.status, 202);
  // One request for two polls; the log was cleared beforehand so that it counts these polls alone.
  EXPECT_EQ(gh_.Requests("/login/oauth/access_token").size(), 1u);

  auto unknown = post("/v1/auth/device/poll", {{"device_code", "nope"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(errorCode(unknown), "not_found");

  // Denied and expired on GitHub end the login for good.
  auto denied_start = json::parse(post("/v1/auth/device", json::object()).body);
  // Set before this login's first poll. That poll reaches GitHub although another login was polled
  // a moment ago, so the interval is kept per login.
  gh_.SetDeviceState("fake-device-2", github::FakeDeviceState::kDenied);
  auto denied = post("/v1/auth/device/poll", {{"device_code", denied_start["device_code"]}});
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(errorCode(denied), "device_denied");

  auto expired_start = json::parse(post("/v1/auth/device", json::object()).body);
  gh_.SetDeviceState("fake-device-3", github::FakeDeviceState::kExpired);
  auto expired = post("/v1/auth/device/poll", {{"device_code", expired_start["device_code"]}});
  EXPECT_EQ(expired.status, 410);
  EXPECT_EQ(errorCode(expired), "device_expired");

  // Approved exactly once: a second poll does not mint another token. The
  // client name of the unauthenticated start is cleaned before it names the
  // token: control characters go, blanks are trimmed, 80 characters stay.
  std::string raw_name = "  \x1b[31mlap\ntop " + std::string(100, 'x');
  auto ok_start = json::parse(post("/v1/auth/device", {{"client_name", raw_name}}).body);
  gh_.AddUser("gho_b", {10, "boss", "", ""});
  gh_.Approve("fake-device-4", "gho_b");
  auto ok = post("/v1/auth/device/poll", {{"device_code", ok_start["device_code"]}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(json::parse(ok.body)["token"].get<std::string>().rfind("qvn_", 0), 0u);
  auto again = post("/v1/auth/device/poll", {{"device_code", ok_start["device_code"]}});
  // The same status as an expired login; the message tells the two apart.
  EXPECT_EQ(again.status, 410);
  EXPECT_EQ(json::parse(again.body)["error"]["message"], "this login was already completed");
  std::string token = json::parse(ok.body)["token"];
  json tokens = json::parse(call("GET", "/v1/admin/tokens", token).body)["tokens"];
  // A single token after four starts: neither the denied and expired logins nor the repeated poll
  // made one.
  ASSERT_EQ(tokens.size(), 1u);
  // The escape byte goes but the printable "[31m" after it stays, and dropping the newline joins
  // "lap" and "top". "[31mlaptop " is 11 characters, so 69 of the 100 x's fit into 80.
  EXPECT_EQ(tokens[0]["name"], "[31mlaptop " + std::string(69, 'x'));
}

// Sends 31 starts and 30 polls in turn. Neither route comes near 60 alone, so a 429 on the 61st
// request proves that both draw on one count.
TEST_F(Accounts, LimitedRoutesShareOneWindow) {
  int last = 0;
  for (int i = 0; i < 61; ++i) {
    const char* path = i % 2 ? "/v1/auth/device/poll" : "/v1/auth/device";
    // No login has the code "x", so the polls find nothing, yet they count towards the limit like
    // the starts do.
    auto r = post(path, {{"device_code", "x"}});
    last = r.status;
    if (i < 60) ASSERT_NE(r.status, 429) << i;
    if (i == 60) {
      EXPECT_EQ(r.status, 429);
      // The wait is given in whole seconds, at least 1, so a client that obeys it does not retry
      // at once.
      int secs = std::stoi(r.headers["retry-after"]);
      EXPECT_GE(secs, 1);
      EXPECT_LE(secs, 60);
    }
  }
  EXPECT_EQ(last, 429);
}

TEST_F(Accounts, CliLoginWhoamiLogout) {
  std::string cfg = dir_.path() + "/cfg";
  std::map<std::string, std::string> env = {{"QUORVANE_GATEWAY", url("")},
                                            {"QUORVANE_CONFIG_DIR", cfg}};
  std::string log = dir_.path() + "/login.log";
  // Runs in the background, because the command blocks until the login is approved and the test
  // has to approve it meanwhile.
  Proc login(Binary(), {"login", "--name", "e2e-laptop"}, env, log);
  // Approve on GitHub once the gateway has asked for a device code.
  for (int i = 0; i < 100 && gh_.Requests("/login/device/code").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Also catches the loop above running out after 100 waits of 50 ms, about 5 seconds, and then
  // shows what the command printed.
  ASSERT_EQ(gh_.Requests("/login/device/code").size(), 1u) << ReadFileText(log);
  gh_.AddUser("gho_cli", {1, "boss", "", ""});
  // The fake is new for this test, so the command's grant is number 1.
  gh_.Approve("fake-device-1", "gho_cli");
  ASSERT_EQ(login.Wait(std::chrono::seconds(30)), 0) << ReadFileText(log);
  std::string text = ReadFileText(log);
  // The address is that of the fake, which shows that the link follows the gateway's GitHub
  // setting.
  EXPECT_NE(text.find("Open " + gh_.URL() + "/login/device and enter the code: WDJB-MJHT\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Waiting for approval...\n"), std::string::npos);
  EXPECT_NE(text.find("Logged in as boss (owner). Token saved to " + cfg + "/credentials.json\n"),
            std::string::npos)
      << text;
  struct stat st {};
  ASSERT_EQ(::stat((cfg + "/credentials.json").c_str(), &st), 0);
  // The file holds a bearer token, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto who = RunProgram(Binary(), {"whoami"}, env);
  ASSERT_EQ(who.status, 0) << who.err;
  // Compared as a prefix, since the expiry that follows changes with each run. The token's name is
  // the one given with --name.
  EXPECT_EQ(who.out.rfind("boss (owner)\ntoken: e2e-laptop, scopes read,publish, expires ", 0), 0u)
      << who.out;

  auto out = RunProgram(Binary(), {"logout"}, env);
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, "Logged out.\n");
  // A failing stat means that logout removed the file itself.
  EXPECT_NE(::stat((cfg + "/credentials.json").c_str(), &st), 0);
  auto again = RunProgram(Binary(), {"--json", "logout"}, env);
  // Logging out with nothing saved gives the same answer, so scripts can repeat it.
  EXPECT_EQ(again.out, "{\n  \"status\": \"logged_out\"\n}\n");
  auto after = RunProgram(Binary(), {"whoami"}, env);
  EXPECT_EQ(after.status, 1);
}

}  // namespace
}  // namespace quorvane::e2e
