// The command-line client against a real gateway.
#include <gtest/gtest.h>

#include "base/fs.h"
#include "e2e_util.h"

namespace quorvane::e2e {
namespace {

class CliE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir(std::move(*TempDir::Create("/tmp", "qv-cli-e2e-")));
    port_ = FreePort();
    root_ = dir_->path() + "/root";
    gw_ = new Proc(Binary(),
                   {"serve", "--data-dir", root_, "--listen", "127.0.0.1:" + std::to_string(port_),
                    "--nginx-mode", "dryrun", "--sudo", "", "--zones", "z1.test,z2.test",
                    "--public-url", "http://127.0.0.1:" + std::to_string(port_)},
                   {}, dir_->path() + "/gateway.log");
    ASSERT_TRUE(WaitHealthy(url() + "/healthz", std::chrono::seconds(10)));
    auto boot = RunProgram(
        Binary(), {"admin", "bootstrap-token", "--data-dir", root_, "--login", "Owner", "--json"});
    ASSERT_EQ(boot.status, 0) << boot.err;
    auto pos = boot.out.find("\"token\": \"");
    ASSERT_NE(pos, std::string::npos) << boot.out;
    token_ = boot.out.substr(pos + 10, boot.out.find('"', pos + 10) - pos - 10);
  }
  static void TearDownTestSuite() {
    delete gw_;
    delete dir_;
  }
  static std::string url() { return "http://127.0.0.1:" + std::to_string(port_); }

  // Runs the CLI signed in through QUORVANE_TOKEN, with an empty config dir.
  RunResult cli(std::vector<std::string> args, bool signed_in = true) {
    std::map<std::string, std::string> env = {{"QUORVANE_CONFIG_DIR", dir_->path() + "/cfg"}};
    if (signed_in) {
      env["QUORVANE_TOKEN"] = token_;
      env["QUORVANE_GATEWAY"] = url();
    }
    return RunProgram(Binary(), args, env);
  }

  static TempDir* dir_;
  static Proc* gw_;
  static int port_;
  static std::string root_;
  static std::string token_;
};

TempDir* CliE2E::dir_ = nullptr;
Proc* CliE2E::gw_ = nullptr;
int CliE2E::port_ = 0;
std::string CliE2E::root_;
std::string CliE2E::token_;

TEST_F(CliE2E, NotLoggedIn) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"whoami"}, {"zones"}, {"sites", "list"}, {"versions", "x"}, {"admin", "users"}}) {
    auto r = cli(args, false);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error (unauthorized): not logged in\nhint: run: quorvane login\n");
  }
  // Argument checks that come first are reported before the sign-in.
  auto pub = cli({"publish", "./site"}, false);
  EXPECT_EQ(pub.err,
            "error (invalid_request): --site is required\n"
            "hint: quorvane publish ./dir --site <slug> [--create]\n");
}

TEST_F(CliE2E, Whoami) {
  auto who = cli({"whoami"});
  ASSERT_EQ(who.status, 0) << who.err;
  EXPECT_EQ(who.out.rfind("Owner (owner)\ntoken: bootstrap, scopes read,publish, expires ", 0), 0u)
      << who.out;
  EXPECT_NE(who.out.find("gateway: " + url() + "\n"), std::string::npos);
  auto json = cli({"whoami", "--json"});
  EXPECT_NE(json.out.find("\"login\": \"Owner\""), std::string::npos) << json.out;
}

TEST_F(CliE2E, Zones) {
  auto z = cli({"zones"});
  ASSERT_EQ(z.status, 0) << z.err;
  EXPECT_EQ(z.out.substr(0, z.out.find('\n')), "zones: z1.test, z2.test");
  auto zj = cli({"zones", "--json"});
  ASSERT_EQ(zj.status, 0) << zj.err;
  EXPECT_NE(zj.out.find("\"reserved_slugs\""), std::string::npos);
}

TEST_F(CliE2E, SitesAndErrors) {
  auto created = cli({"sites", "create", "Meetup", "--title", "Meetup 2026"});
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.out,
            "Created meetup.z1.test (empty). Publish with: quorvane publish ./dir --site "
            "meetup.z1.test\n");
  auto list = cli({"sites", "ls"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out.substr(0, list.out.find('\n')),
            "HOST            KIND    STATUS  VERSION  OWNER  TITLE");
  EXPECT_NE(list.out.find("meetup.z1.test  static  empty   -        Owner  Meetup 2026\n"),
            std::string::npos)
      << list.out;

  auto show = cli({"sites", "show", "meetup"});
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_EQ(show.out.rfind("meetup.z1.test\n  status: empty\n  version: -\n  owner: Owner\n", 0),
            0u);

  auto missing = cli({"--json", "sites", "show", "nope"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err.rfind("{\"error\":{\"code\":\"not_found\"", 0), 0u) << missing.err;
  EXPECT_EQ(std::count(missing.err.begin(), missing.err.end(), '\n'), 1);

  auto noarg = cli({"sites", "show"});
  EXPECT_EQ(noarg.status, 1);
  EXPECT_EQ(noarg.err, "error (internal): accepts 1 arg(s), received 0\n");

  auto del = cli({"sites", "delete", "meetup"});
  EXPECT_EQ(del.err,
            "error (invalid_request): refusing to delete without --yes\n"
            "hint: quorvane sites delete meetup --yes\n");

  for (const char* bad : {"vv3", "3a", "v"}) {
    auto r = cli({"rollback", "meetup", bad});
    EXPECT_EQ(r.err, "error (invalid_request): version must be a number\n") << bad;
  }
}

TEST_F(CliE2E, AdminInvitesAndTokens) {
  auto inv = cli({"admin", "invite", "@NewPerson"});
  ASSERT_EQ(inv.status, 0) << inv.err;
  EXPECT_EQ(inv.out, "Invited NewPerson as staff. They can now run: quorvane login\n");
  auto invites = cli({"admin", "invites", "--json"});
  EXPECT_NE(invites.out.find("\"login\": \"NewPerson\""), std::string::npos) << invites.out;
  auto tokens = cli({"admin", "tokens"});
  EXPECT_NE(tokens.out.find("bootstrap  read,publish"), std::string::npos) << tokens.out;
  auto bad = cli({"admin", "revoke-token", "abc"});
  EXPECT_EQ(bad.err, "error (invalid_request): token id must be a number\n");
  auto audit = cli({"admin", "audit", "-n", "5"});
  EXPECT_NE(audit.out.find("invite.create"), std::string::npos) << audit.out;
}

TEST_F(CliE2E, CompletionScripts) {
  for (const char* shell : {"bash", "zsh", "fish"}) {
    auto r = cli({"completion", shell});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("__complete"), std::string::npos) << shell;
  }
  auto c = cli({"__complete", "si"});
  EXPECT_EQ(c.out, "sites\n");
  auto f = cli({"__complete", "publish", "--si"});
  EXPECT_EQ(f.out, "--site\n");
}

}  // namespace
}  // namespace quorvane::e2e
