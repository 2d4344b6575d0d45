// `quorvane publish` and the version commands against a live gateway and a
// real nginx on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/fs.h"
#include "e2e_util.h"
#include "testing/nginx_harness.h"

namespace quorvane::e2e {
namespace {

using nlohmann::json;

// Runs the built client and gateway as child processes and checks both what the client prints and
// what nginx serves. SetUp starts nginx, then a gateway that works on the same root directory,
// then takes an owner token from the gateway binary itself. The cli() helper passes that token and
// the gateway's address to client runs through the environment, while served() bypasses the
// gateway and asks nginx. Within a test the steps share one site whose version number keeps
// growing, so the expected numbers depend on the order of the steps.
class CliPublish : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves SetUp here and the test body does not run, but GoogleTest still calls
    // TearDown, with gw_ unset.
    if (!testing::NginxHarness::Available()) GTEST_SKIP() << "nginx is not installed";
    root_ = dir_.path() + "/root";
    ASSERT_TRUE(MakeDirs(root_ + "/nginx").ok());
    auto nginx = testing::NginxHarness::Start({root_, ""});
    ASSERT_TRUE(nginx.ok()) << nginx.error().Text();
    nginx_ = std::move(*nginx);
    port_ = FreePort();
    // The gateway needs nginx's listen address and sudo path on its command line, so nginx has to
    // be started first. The order of the zones matters too: a site given by a bare name lands in
    // the first one, so "delta" becomes delta.z1.test, and only an explicit --zone or full host
    // name reaches z2.test.
    gw_ = std::make_unique<Proc>(
        Binary(),
        std::vector<std::string>{"serve", "--data-dir", root_, "--listen",
                                 "127.0.0.1:" + std::to_string(port_), "--nginx-mode", "live",
                                 "--nginx-listen", nginx_->Listen(), "--sudo", nginx_->SudoPath(),
                                 "--regen-allowlist", "", "--hestia-allowlist", "", "--zones",
                                 "z1.test,z2.test"},
        std::map<std::string, std::string>{}, dir_.path() + "/gateway.log");
    ASSERT_TRUE(WaitHealthy(url() + "/healthz", std::chrono::seconds(10)));
    auto boot = RunProgram(Binary(), {"--json", "admin", "bootstrap-token", "--data-dir", root_,
                                      "--login", "cli-owner"});
    ASSERT_EQ(boot.status, 0) << boot.err;
    token_ = json::parse(boot.out)["token"];
  }
  void TearDown() override {
    // Null when SetUp skipped or failed before starting the gateway.
    if (gw_) {
      // Every test that got a gateway thus also checks that it shuts down on SIGTERM with status 0
      // within 15 seconds.
      gw_->Signal(SIGTERM);
      EXPECT_EQ(gw_->Wait(std::chrono::seconds(15)), 0);
    }
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Configuration and temporary files go below the test's own directory, so files a run leaves
  // behind can be found by listing tmp().
  RunResult cli(std::vector<std::string> args) {
    return RunProgram(Binary(), args,
                      {{"QUORVANE_GATEWAY", url()},
                       {"QUORVANE_TOKEN", token_},
                       {"QUORVANE_CONFIG_DIR", dir_.path() + "/cfg"},
                       {"TMPDIR", tmp()}});
  }
  std::string tmp() {
    // Made on each call, so callers need not care who comes first.
    std::string t = dir_.path() + "/clitmp";
    (void)MakeDirs(t);
    return t;
  }

  // The version nginx serves for `host`, asked until it is `want` (a reload
  // finishes in the background) or five seconds pass.
  std::string served(const std::string& host, const std::string& want) {
    std::string got;
    // Returns at once on a match, so after a step that should change nothing it only shows what is
    // served at that moment; it does not wait to see whether a change follows.
    for (int i = 0; i < 50; ++i) {
      auto a = nginx_->Get(host, "/", "X-Quorvane-Version");
      // A failed request puts its error text in the result, so a mismatch reported by the caller
      // shows why nginx gave no version.
      got = a.ok() ? a->header : a.error().Text();
      if (got == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return got;
  }

  // The path must contain a slash, since everything before the last one is created as a directory.
  // A failed assertion here returns from this helper only; the test is marked failed but goes on.
  void write(const std::string& path, const std::string& text) {
    auto slash = path.rfind('/');
    ASSERT_TRUE(MakeDirs(path.substr(0, slash)).ok());
    ASSERT_TRUE(WriteFileAtomic(path, text).ok());
  }

  // Declared first and so destroyed last: the gateway and nginx objects, which use paths below
  // this directory, go before it.
  TempDir dir_ = std::move(*TempDir::Create("/tmp", "qv-cli-publish-"));
  std::string root_;
  std::unique_ptr<testing::NginxHarness> nginx_;
  int port_ = 0;
  std::unique_ptr<Proc> gw_;
  std::string token_;
};

TEST_F(CliPublish, PublishVersionsRollbackAndRefusals) {
  std::string site = dir_.path() + "/site";
  // 12 bytes, which is the whole size the receipts below report, because the other two files are
  // left out.
  write(site + "/index.html", "<h1>one</h1>");
  write(site + "/.git/config", "[core]");
  write(site + "/node_modules/x/index.js", "module.exports = 1;");

  // First publish creates the site in the second zone; text receipt.
  auto first =
      cli({"publish", site, "--site", "meetup", "--zone", "z2.test", "--create", "-m", "one"});
  ASSERT_EQ(first.status, 0) << first.err;
  // Progress goes to standard error and the receipt to standard output, so the two are checked
  // separately.
  EXPECT_NE(first.err.find("1 file changed, 1 uploaded (12 B of 12 B)\n"), std::string::npos)
      << first.err;
  EXPECT_NE(first.err.find("Created meetup.z2.test\n"), std::string::npos) << first.err;
  EXPECT_NE(first.out.find("  live: https://meetup.z2.test\n  version: 1 (1 file, 12 B)\n"),
            std::string::npos)
      << first.out;
  EXPECT_EQ(served("meetup.z2.test", "1"), "1");

  // .git and node_modules never travel: the version holds one file.
  auto versions = cli({"--json", "versions", "meetup.z2.test"});
  ASSERT_EQ(versions.status, 0) << versions.err;
  json vj = json::parse(versions.out);
  EXPECT_EQ(vj["versions"][0]["file_count"], 1);
  EXPECT_EQ(vj["versions"][0]["message"], "one");

  // Two more versions with --json: only the receipt on standard output.
  // The first receipt offers no rollback; later ones the version they replaced.
  EXPECT_EQ(first.out.find("quorvane rollback"), std::string::npos) << first.out;
  // The version that the next publish replaces: 1 when version 2 is made, 2 when version 3 is
  // made. It ends at 3, the live version.
  int previous = 1;
  for (const char* body : {"<h1>two</h1>", "<h1>three</h1>"}) {
    write(site + "/index.html", body);
    auto r = cli({"--json", "publish", site, "--site", "meetup.z2.test"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Parsing the whole of standard output also proves that nothing else was printed there, since
    // stray text before or after the object makes the parser throw.
    json receipt = json::parse(r.out);
    EXPECT_EQ(receipt["site"]["host"], "meetup.z2.test");
    EXPECT_EQ(receipt["live_changed"], true);
    EXPECT_EQ(receipt["previous_version"], previous);
    EXPECT_EQ(receipt["next_steps"][1],
              "Publish again to the same site to update it. Roll back to the previous version "
              "with: quorvane rollback meetup.z2.test " +
                  std::to_string(previous));
    ++previous;
  }
  EXPECT_EQ(served("meetup.z2.test", "3"), "3");

  // v1, 1 and 3a.
  auto back = cli({"rollback", "meetup.z2.test", "v1"});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_NE(back.out.find("  next: Undo this rollback with: quorvane rollback meetup.z2.test 3\n"),
            std::string::npos)
      << back.out;
  EXPECT_EQ(served("meetup.z2.test", "1"), "1");
  auto fwd = cli({"--json", "rollback", "meetup.z2.test", "3"});
  ASSERT_EQ(fwd.status, 0) << fwd.err;
  EXPECT_EQ(json::parse(fwd.out)["version"]["num"], 3);
  EXPECT_EQ(served("meetup.z2.test", "3"), "3");
  // To the version already live: a success that says it changed nothing.
  auto same = cli({"rollback", "meetup.z2.test", "3"});
  ASSERT_EQ(same.status, 0) << same.err;
  // rfind with position 0 can match only at the start of the string, so this is a "starts with"
  // check. The same form is used for the error messages below.
  EXPECT_EQ(same.out.rfind("Nothing changed: version 3 of meetup.z2.test is already live at "
                           "https://meetup.z2.test.\n",
                           0),
            0u)
      << same.out;
  auto jsame = cli({"--json", "rollback", "meetup.z2.test", "3"});
  ASSERT_EQ(jsame.status, 0) << jsame.err;
  EXPECT_EQ(json::parse(jsame.out)["live_changed"], false);
  EXPECT_EQ(served("meetup.z2.test", "3"), "3");
  // The whole argument has to be a number; "3a" must not be read as 3.
  auto bad = cli({"rollback", "meetup.z2.test", "3a"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err.rfind("error (usage): version must be a number, such as 3 or v3\n", 0), 0u)
      << bad.err;

  auto table = cli({"versions", "meetup.z2.test"});
  // Only the header line is compared, because the rows hold times that differ between runs.
  EXPECT_EQ(table.out.substr(0, table.out.find('\n')),
            "VERSION  STATUS    FILES  SIZE  BY         WHEN              MESSAGE");

  // A .env is refused before anything is sent; nothing is left in TMPDIR.
  write(site + "/.env", "SECRET=1");
  auto env = cli({"publish", site, "--site", "meetup.z2.test"});
  EXPECT_EQ(env.status, 1);
  EXPECT_EQ(env.err.rfind("error (archive_forbidden_file): 1 file(s) cannot be published:", 0), 0u)
      << env.err;
  EXPECT_NE(
      env.err.find("hint: publish a generated output directory that holds only the public files"),
      std::string::npos);
  // With --json the error is an object on standard error, and standard output stays empty, so a
  // script never reads a refusal as a receipt.
  auto jenv = cli({"--json", "publish", site, "--site", "meetup.z2.test"});
  EXPECT_EQ(jenv.out, "");
  EXPECT_EQ(jenv.err.rfind("{\"error\":{\"code\":\"archive_forbidden_file\"", 0), 0u) << jenv.err;
  EXPECT_EQ(served("meetup.z2.test", "3"), "3");
  // The -A flag lists dotfiles but not "." and "..", so empty output means an empty directory. The
  // earlier client runs used this directory as well, so their leftovers would show up here too.
  auto left = RunProgram("/bin/ls", {"-A", tmp()});
  EXPECT_EQ(left.out, "");

  // A folder with no home page is refused before packing, and --create
  // creates nothing for it.
  const std::string bare = dir_.path() + "/bare";
  write(bare + "/page.html", "<h1>no home</h1>");
  // The same refusal is expected for an existing site, for a site that would be created and for a
  // dry run that names no site. The last argument differs in each case and labels a failure.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"publish", bare, "--site", "meetup.z2.test"},
        std::vector<std::string>{"publish", bare, "--site", "homeless", "--create"},
        std::vector<std::string>{"publish", bare, "--dry-run"}}) {
    auto r = cli(args);
    EXPECT_EQ(r.status, 1) << args.back();
    EXPECT_NE(r.err.find("error (archive_invalid): no index.html at the root of the folder"),
              std::string::npos)
        << r.err;
  }
  // The lookup fails because the refused --create left no site behind.
  EXPECT_EQ(cli({"sites", "show", "homeless"}).status, 1);
  EXPECT_EQ(served("meetup.z2.test", "3"), "3");

  // Not a directory, and a missing site without --create.
  auto notdir = cli({"publish", site + "/index.html", "--site", "meetup.z2.test"});
  EXPECT_EQ(notdir.err, "error (invalid_request): " + site + "/index.html is not a directory\n");
  // With the .env gone the folder can be published again, so the missing site is the only reason
  // left to refuse the next run.
  ASSERT_EQ(::unlink((site + "/.env").c_str()), 0);
  auto missing = cli({"publish", site, "--site", "nosuch"});
  EXPECT_EQ(missing.status, 1);
  // The bare name is reported with the first zone added.
  EXPECT_EQ(missing.err.rfind("error (not_found): no site named \"nosuch.z1.test\"\n", 0), 0u)
      << missing.err;

  // Logs and the site commands in text and --json.
  auto logs = cli({"--json", "logs", "meetup.z2.test", "-n", "5"});
  ASSERT_EQ(logs.status, 0) << logs.err;
  EXPECT_EQ(json::parse(logs.out)["host"], "meetup.z2.test");
  auto del = cli({"sites", "delete", "meetup.z2.test", "--yes"});
  ASSERT_EQ(del.status, 0) << del.err;
  EXPECT_EQ(del.out,
            "meetup.z2.test is offline. Files are kept for a while; bring it back with: quorvane "
            "sites restore meetup.z2.test\n");
  // A deleted site still answers through nginx, with the word "offline" in the version header
  // instead of a number.
  EXPECT_EQ(served("meetup.z2.test", "offline"), "offline");
  auto restore = cli({"sites", "restore", "meetup.z2.test"});
  ASSERT_EQ(restore.status, 0) << restore.err;
  // Restoring brings back version 3, the one that was live before the deletion, and makes no new
  // version.
  EXPECT_EQ(restore.out,
            "meetup.z2.test is back online at https://meetup.z2.test (status live, version v3).\n");
  EXPECT_EQ(served("meetup.z2.test", "3"), "3");
}

// Only what changed travels, the served site is the folder at every version,
// and the same files make no new version unless forced.
TEST_F(CliPublish, OnlyChangesTravelAndUnchangedMakesNoVersion) {
  std::string site = dir_.path() + "/site";
  write(site + "/index.html", "<h1>one</h1>");
  write(site + "/a/big.txt", std::string(200000, 'a'));
  write(site + "/a/same.txt", "same");
  // Same content as a/same.txt under another path. The four files therefore hold three different
  // contents, and the first publish reports 4 changed but 3 uploaded.
  write(site + "/b/same-too.txt", "same");
  auto first = cli({"publish", site, "--site", "delta", "--create"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.err.find("4 files changed, 3 uploaded ("), std::string::npos) << first.err;

  // The new text is as long as the old one, so the change has to be noticed by content and not by
  // size.
  write(site + "/index.html", "<h1>two</h1>");
  auto second = cli({"publish", site, "--site", "delta"});
  ASSERT_EQ(second.status, 0) << second.err;
  // The folder holds 12 + 200000 + 4 + 4 = 200020 bytes, or 195 KB at 1024 bytes each, of which
  // only the 12 bytes of the new page are sent.
  EXPECT_NE(second.err.find("1 file changed, 1 uploaded (12 B of 195 KB)\n"), std::string::npos)
      << second.err;
  EXPECT_EQ(served("delta.z1.test", "2"), "2");
  // Version 2 must serve the files that were not sent again as well as the new page.
  for (const auto& [path, want] :
       std::vector<std::pair<std::string, std::string>>{{"/index.html", "<h1>two</h1>"},
                                                        {"/a/big.txt", std::string(200000, 'a')},
                                                        {"/b/same-too.txt", "same"}}) {
    auto got = nginx_->Get("delta.z1.test", path, "X-Quorvane-Version");
    ASSERT_TRUE(got.ok()) << path;
    EXPECT_EQ(got->body, want) << path;
  }

  auto same = cli({"publish", site, "--site", "delta"});
  ASSERT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(same.out.rfind("nothing changed since version 2: delta.z1.test is live at ", 0), 0u)
      << same.out;
  auto jsame = cli({"--json", "publish", site, "--site", "delta"});
  ASSERT_EQ(jsame.status, 0) << jsame.err;
  json receipt = json::parse(jsame.out);
  EXPECT_EQ(receipt["unchanged"], true);
  EXPECT_EQ(receipt["live_changed"], false);
  EXPECT_EQ(receipt["version"]["num"], 2);

  // The files are still those of version 2, so the new number comes from --force alone.
  auto forced = cli({"--json", "publish", site, "--site", "delta", "--force"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(json::parse(forced.out)["version"]["num"], 3);
  EXPECT_EQ(served("delta.z1.test", "3"), "3");
  auto versions = cli({"--json", "versions", "delta"});
  ASSERT_EQ(versions.status, 0) << versions.err;
  // Versions 1, 2 and the forced 3; the two unchanged publishes in between added none.
  EXPECT_EQ(json::parse(versions.out)["versions"].size(), 3u);

  // Each content is on the gateway's disk once, whatever the versions.
  auto du = RunProgram("/usr/bin/du", {"-sb", root_ + "/sites/delta.z1.test"});
  ASSERT_EQ(du.status, 0) << du.err;
  EXPECT_LT(std::stoll(du.out), 400000) << du.out;
}

}  // namespace
}  // namespace quorvane::e2e
