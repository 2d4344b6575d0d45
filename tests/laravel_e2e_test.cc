// The Laravel lane end to end: the real gateway runs artisan of a real
// Laravel application (Debian's packaged framework) through a stand-in for
// the privileged wrapper, over HTTP and through the command-line client.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fs.h"
#include "e2e_util.h"

namespace quorvane::e2e {
namespace {

using nlohmann::json;

constexpr const char* kPHP = "/usr/bin/php";
constexpr const char* kFramework = "/usr/share/php/Illuminate/autoload.php";

// Follows symbolic links; a path that cannot be examined counts as missing.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Without the variable the path is relative to the working directory, so the test must then be
// started from the top of the source tree.
std::string source(const std::string& rel) {
  const char* dir = std::getenv("QUORVANE_SOURCE_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/tests/laravel/" + rel;
}

// Each test works in its own temporary directory, which holds the application copies, the runner,
// the apps file, the gateway's data and its log. SetUp only prepares files: a test calls
// startGateway itself, and the tokens in owner_, mia_ and noah_ are empty until then.
class LaravelE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp, and gtest then leaves out the test body, as it does after a
    // failed ASSERT here.
    if (!exists(kPHP) || !exists(kFramework))
      GTEST_SKIP() << "PHP or the Laravel framework missing";
    // The app and the wrapper's files, fresh for every test.
    ASSERT_EQ(RunProgram("/bin/cp", {"-r", source("app"), app_dir()}).status, 0);
    ASSERT_EQ(RunProgram("/bin/cp", {"-r", source("slow"), slow_dir()}).status, 0);
    ASSERT_EQ(RunProgram("/bin/cp", {source("runner.sh"), runner()}).status, 0);
    // Laravel writes its manifests, cache, compiled views and logs below such directories and
    // refuses to work without a writable bootstrap/cache.
    for (const char* d : {"bootstrap/cache", "storage/framework/cache/data",
                          "storage/framework/views", "storage/logs", "resources/views"}) {
      ASSERT_TRUE(MakeDirs(app_dir() + "/" + d).ok());
    }
    // An empty file is a valid SQLite database without tables, so no migration table exists when a
    // test begins.
    ASSERT_TRUE(WriteFileAtomic(app_dir() + "/storage/database.sqlite", "").ok());
    writeApps(appsText());
  }

  void TearDown() override {
    // The gateway is stopped first, so the log is complete when it is printed.
    gw_.reset();
    if (HasFailure()) std::cerr << ReadFileText(dir_.path() + "/gateway.log");
  }

  // Starts the gateway; the runner's time limit is a setting.
  void startGateway(const std::string& runner_timeout = "200s") {
    gw_ = std::make_unique<Proc>(
        Binary(),
        std::vector<std::string>{"serve", "--data-dir", dir_.path() + "/root", "--listen",
                                 "127.0.0.1:" + std::to_string(port_), "--nginx-mode", "dryrun",
                                 "--sudo", "", "--zones", "z1.test", "--artisan-runner", runner(),
                                 "--artisan-apps", apps(), "--runner-timeout", runner_timeout},
        std::map<std::string, std::string>{}, dir_.path() + "/gateway.log");
    ASSERT_TRUE(WaitHealthy(url("/healthz"), std::chrono::seconds(20)));
    // Separate runs of the program create these people in the data directory the running gateway
    // uses.
    owner_ = token("boss", "owner");
    mia_ = token("mia", "staff");
    noah_ = token("noah", "staff");
  }

  std::string token(const std::string& login, const std::string& role) {
    auto boot = RunProgram(Binary(), {"--json", "admin", "bootstrap-token", "--data-dir",
                                      dir_.path() + "/root", "--login", login, "--role", role});
    EXPECT_EQ(boot.status, 0) << boot.err;
    return json::parse(boot.out)["token"];
  }

  std::string app_dir() const { return dir_.path() + "/suite"; }
  std::string slow_dir() const { return dir_.path() + "/slow"; }
  std::string runner() const { return dir_.path() + "/runner.sh"; }
  std::string apps() const { return dir_.path() + "/artisan-apps.conf"; }
  std::string appsText() const {
    return "# Laravel apps of this machine\n"
           "suite suite.example.test,example.test www-data " +
           app_dir() + " " + kPHP + "\nslow slow.example.test www-data " + slow_dir() + " " + kPHP +
           "\n";
  }
  void writeApps(const std::string& text) { ASSERT_TRUE(WriteFileAtomic(apps(), text).ok()); }
  // How many times the wrapper was started so far.
  size_t runnerCalls() const {
    // Relies on the runner adding one line to calls.log per start. While the file does not exist
    // the text is empty and the count is 0.
    std::string log = ReadFileText(dir_.path() + "/calls.log");
    return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  Response call(const std::string& method, const std::string& path, const std::string& token,
                const json& body = nullptr) {
    std::vector<std::string> h = {"Authorization: Bearer " + token};
    // A null body means a request without content or content type. An empty JSON object would
    // still be sent, as the two characters `{}`.
    if (body.is_null()) return Http(method, url(path), h);
    h.push_back("Content-Type: application/json");
    return Http(method, url(path), h, body.dump());
  }
  Response artisan(const std::string& token, const std::string& app,
                   const std::vector<std::string>& args) {
    // Arguments travel as separate strings, so nothing here splits or quotes them: route:list
    // alone gives {"args":["route:list"]}, and an empty vector gives {"args":[]}.
    return call("POST", "/v1/apps/" + app + "/artisan", token, json{{"args", args}});
  }
  void grant(const std::string& login) {
    auto g = call("PUT", "/v1/admin/apps/suite/members/" + login, owner_);
    ASSERT_EQ(g.status, 200) << g.body;
  }

  // The CLI signed in as the holder of `token`.
  RunResult cli(const std::string& token, std::vector<std::string> args) {
    // The token and address come from the environment, so no sign-in step is needed. The
    // configuration directory lies inside dir_ because baseEnv passes HOME on, and the developer's
    // own settings must not take part.
    return RunProgram(Binary(), args,
                      {{"QUORVANE_CONFIG_DIR", dir_.path() + "/cfg"},
                       {"QUORVANE_TOKEN", token},
                       {"QUORVANE_GATEWAY", url("")}});
  }

  // Declared before gw_ because members are destroyed in reverse order: the gateway has to end
  // before the directory it works in goes away.
  TempDir dir_ = std::move(*TempDir::Create("/tmp", "qv-laravel-e2e-"));
  int port_ = FreePort();
  std::unique_ptr<Proc> gw_;
  std::string owner_, mia_, noah_;
};

TEST_F(LaravelE2E, AMemberRunsAllowedCommandsAndSeesArtisansOwnAnswer) {
  startGateway();
  grant("mia");

  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string stdout_has;
  };
  // The cases run in order on one application copy. `down` leaves a maintenance file that `up`
  // must remove, and the check after the loop depends on that order.
  const Case cases[] = {
      {{"route:list"}, 0, "| GET|HEAD | cfp |"},
      {{"route:list", "--path=cfp", "--json"}, 0, "\"uri\":\"cfp\""},
      {{"cache:clear"}, 0, "Application cache cleared!"},
      // Before any migration the status command fails, and says why.
      {{"migrate:status"}, 1, "Migration table not found."},
      {{"inspire"}, 0, ""},
      {{"down", "--retry=60", "--refresh=15", "--secret=let-me-in", "--redirect=/"},
       0,
       "Application is now in maintenance mode."},
      {{"up"}, 0, "Application is now live."},
      // Laravel 8 has no `about`; artisan's own error and status come back.
      {{"about"}, 1, "Command \"about\" is not defined."},
  };
  for (const Case& c : cases) {
    auto r = artisan(mia_, "example.test", c.args);
    // The HTTP status tells whether the gateway ran the command, not whether artisan succeeded:
    // migrate:status answers 200 with exit_code 1.
    ASSERT_EQ(r.status, 200) << r.body;
    json j = json::parse(r.body);
    // The request named the app by its second host, example.test, yet the answer gives its
    // declared name.
    EXPECT_EQ(j["app"], "suite");
    EXPECT_EQ(j["args"], json(c.args));
    EXPECT_EQ(j["exit_code"], c.exit_code) << j.dump();
    EXPECT_NE(j["stdout"].get<std::string>().find(c.stdout_has), std::string::npos) << j.dump();
    EXPECT_FALSE(j["duration"].get<std::string>().empty());
    // The quotation changes from run to run, so the test can only require that something was
    // printed.
    if (c.args[0] == "inspire") {
      EXPECT_FALSE(j["stdout"].get<std::string>().empty());
    }
    if (c.args[0] == "down") {
      // Laravel stores the options of `down` in this file, so reading it shows that they reached
      // artisan itself. The text 60 from the command line is a number here.
      json down = json::parse(ReadFileText(app_dir() + "/storage/framework/down"));
      EXPECT_EQ(down["retry"], 60);
      EXPECT_EQ(down["redirect"], "/");
    }
  }
  EXPECT_FALSE(exists(app_dir() + "/storage/framework/down"));

  // Each run is in the audit log, with its result.
  auto audit = call("GET", "/v1/admin/audit?lines=20", owner_);
  ASSERT_EQ(audit.status, 200);
  // The space after the colon is part of the search text, so the check depends on how the audit
  // answer is formatted. The detail below also shows that the value given to --secret is replaced
  // before it is logged.
  EXPECT_NE(audit.body.find("\"result\": \"exit 1\""), std::string::npos) << audit.body;
  EXPECT_NE(audit.body.find("\"detail\": \"down --retry=60 --refresh=15 --secret=[redacted] "
                            "--redirect=/\""),
            std::string::npos)
      << audit.body;
}

TEST_F(LaravelE2E, RefusedCommandsNeverStartTheRunner) {
  startGateway();
  grant("mia");
  // One allowed run proves that the counter works. Without it, an unchanged count at the end could
  // also mean that starts are not recorded at all.
  ASSERT_EQ(artisan(mia_, "suite", {"env"}).status, 200);
  const size_t calls = runnerCalls();
  ASSERT_EQ(calls, 1u);

  // Several entries are near misses of accepted commands. `down --retry=60` passes in the test
  // above while `--retry` and `60` as two arguments do not, a redirect to / passes but one to
  // another host does not, and --path is accepted for route:list but not for migrate:status. The
  // last entry is an empty argument list.
  const std::vector<std::vector<std::string>> refused = {
      {"tinker"},
      {"config:show", "database"},
      {"db:show"},
      {"migrate", "--force"},
      {"db:seed"},
      {"make:model", "Talk"},
      {"queue:work"},
      {"serve"},
      // artisan would run these abbreviations as cache:clear and migrate:status.
      {"c:c"},
      {"cache:cl"},
      {"migrate:stat"},
      {"route:l"},
      // Options spelled the way the policy does not accept.
      {"down", "--retry", "60"},
      {"down", "--redirect=https://elsewhere.test/"},
      {"cache:clear", "--locks"},
      {"cache:clear", "file"},
      {"route:list", "--env=local"},
      {"--ENV=local", "inspire"},
      {"migrate:status", "--path=/tmp"},
      {},
  };
  for (const auto& args : refused) {
    auto r = artisan(mia_, "suite", args);
    ASSERT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(json::parse(r.body)["error"]["code"], "artisan_refused") << r.body;
  }
  // Equal counts show that the refusals came before the runner was started, not from artisan.
  EXPECT_EQ(runnerCalls(), calls);
}

// The steps build on one another: no access, grant, use, revoke, and no access again. Moving one
// changes what the later ones should see.
TEST_F(LaravelE2E, OwnerGrantsAndRevokesThroughTheCLI) {
  startGateway();
  // Without a grant the app does not exist for noah.
  auto before = artisan(noah_, "suite", {"inspire"});
  EXPECT_EQ(before.status, 404) << before.body;
  auto listed = cli(noah_, {"artisan", "apps"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "No Laravel apps you can use. The owner grants access: quorvane admin artisan-access "
            "<app> --grant <login>.\n");

  // The login is given with a leading @ and comes back without it.
  auto granted = cli(owner_, {"admin", "artisan-access", "suite", "--grant", "@noah"});
  ASSERT_EQ(granted.status, 0) << granted.err;
  EXPECT_EQ(granted.out, "Besides the owners, these people may run artisan on suite: noah\n");
  // Without --grant or --revoke the command just shows the list. The app is found here by a host
  // written in different case.
  auto shown = cli(owner_, {"admin", "artisan-access", "EXAMPLE.test"});
  EXPECT_EQ(shown.out, "Besides the owners, these people may run artisan on suite: noah\n")
      << shown.err;
  auto owners = cli(owner_, {"artisan", "apps"});
  // Columns are as wide as their longest cell plus two spaces: "suite" takes 5 + 2 = 7 characters,
  // so "slow" is followed by three spaces. Changing a name or host in appsText shifts the spacing
  // in both expected rows.
  EXPECT_NE(owners.out.find("suite  https://suite.example.test  example.test  noah"),
            std::string::npos)
      << owners.out;
  EXPECT_NE(owners.out.find("slow   https://slow.example.test   -             -"),
            std::string::npos)
      << owners.out;

  // noah now runs artisan; its output and exit status pass through the CLI.
  auto ok = cli(noah_, {"artisan", "suite", "--", "route:list", "--json"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  // Calling rfind with position 0 can match only at the start, so comparing with 0 tests for a
  // prefix. The error checks below use the same form where the rest of the text is left open.
  EXPECT_EQ(ok.out.rfind("[{\"domain\":null", 0), 0u) << ok.out;
  auto failed = cli(noah_, {"artisan", "suite", "--", "migrate:status"});
  EXPECT_EQ(failed.status, 1);
  // Comparing the whole output shows that the client adds nothing of its own to artisan's text.
  EXPECT_EQ(failed.out, "Migration table not found.\n");
  auto failed_json = cli(noah_, {"--json", "artisan", "suite", "--", "migrate:status"});
  // With --json the client still exits with artisan's status, besides reporting it in the object.
  EXPECT_EQ(failed_json.status, 1);
  EXPECT_EQ(json::parse(failed_json.out)["exit_code"], 1) << failed_json.out;
  auto refused = cli(noah_, {"artisan", "suite", "--", "tinker"});
  // A refusal exits with 1, just as the failed migrate:status did, so the error text is what tells
  // the two apart.
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err.rfind("error (artisan_refused): artisan tinker is not allowed: it runs "
                              "arbitrary PHP\nhint: see ",
                              0),
            0u)
      << refused.err;
  auto nothing = cli(noah_, {"artisan", "suite"});
  EXPECT_EQ(nothing.status, 1);
  EXPECT_EQ(nothing.err,
            "error (invalid_request): nothing to run\nhint: quorvane artisan <app> -- <artisan "
            "command>, e.g. quorvane artisan suite -- about\n");

  auto both = cli(owner_, {"admin", "artisan-access", "suite", "--grant", "a", "--revoke", "b"});
  EXPECT_EQ(both.err.rfind("error (usage): pass --grant or --revoke, not both\n", 0), 0u)
      << both.err;
  auto revoked = cli(owner_, {"admin", "artisan-access", "suite", "--revoke", "noah"});
  EXPECT_EQ(revoked.out, "Only owners may run artisan on suite.\n") << revoked.err;
  auto again = cli(owner_, {"admin", "artisan-access", "suite", "--revoke", "noah"});
  // Revoking access that is already gone is an error, not a silent success.
  EXPECT_EQ(again.err.rfind("error (not_found): noah has no access to suite\n", 0), 0u)
      << again.err;
  auto after = cli(noah_, {"artisan", "suite", "--", "inspire"});
  EXPECT_EQ(after.status, 1);
  // After the revocation the message is that of an unknown app, so it does not reveal that suite
  // exists.
  EXPECT_EQ(after.err.rfind("error (not_found): no Laravel app named \"suite\"\n", 0), 0u)
      << after.err;
}

TEST_F(LaravelE2E, TheAppsFileIsReadAnewAndABadOneIsRefusedWhole) {
  startGateway();
  const std::string good = appsText();
  // The end of an app line, with user, directory and PHP program, for the cases in which only the
  // name or host is wrong.
  const std::string path = " www-data " + app_dir() + " /usr/bin/php\n";
  struct Case {
    std::string text;
    std::string logged;
  };
  // Each case keeps both good apps and adds one bad line. In the first, the added line has a name,
  // a host, a user and a directory, which makes 4 fields instead of 5. The expected texts contain
  // a backslash before each quotation mark because the log escapes them.
  const Case cases[] = {
      {good + "extra x.example.test www-data /srv\n",
       "line 4: want 5 fields (name hosts user dir php), got 4"},
      {good + "Bad x.example.test" + path, "line 4: \\\"Bad\\\" is not a valid app name"},
      {good + "suite x.example.test" + path, "line 4: app \\\"suite\\\" is declared twice"},
      {good + "extra localhost" + path, "line 4: \\\"localhost\\\" is not a hostname"},
      {good + "extra example.test" + path, "line 4: host example.test belongs to two apps"},
      {good + "extra x.example.test root " + app_dir() + " /usr/bin/php\n",
       "line 4: \\\"root\\\" is not a user artisan may run as"},
      {good + "extra x.example.test www-data " + app_dir() + "/ /usr/bin/php\n",
       "must be an absolute, clean path"},
  };
  for (const Case& c : cases) {
    // The gateway keeps running while the file changes, so the answers below depend on it reading
    // the file again.
    writeApps(c.text);
    auto list = call("GET", "/v1/apps", owner_);
    EXPECT_EQ(list.status, 503) << list.body;
    // The caller gets a general message, and the reason with its line number is looked for in the
    // gateway's log.
    EXPECT_EQ(json::parse(list.body)["error"]["message"],
              "the server's list of Laravel apps cannot be read");
    // The entry for suite is itself valid, so the 503 shows that one bad line makes the good
    // entries unusable too.
    auto run = artisan(owner_, "suite", {"inspire"});
    EXPECT_EQ(run.status, 503) << run.body;
    // The log grows over all cases, but their expected texts differ, so an earlier case cannot
    // satisfy a later one.
    EXPECT_NE(ReadFileText(dir_.path() + "/gateway.log").find(c.logged), std::string::npos)
        << c.logged;
  }
  EXPECT_EQ(runnerCalls(), 0u);

  // An app added to the file is usable at once.
  writeApps(good + "cfp cfp.example.test" + path);
  auto list = call("GET", "/v1/apps", owner_);
  ASSERT_EQ(list.status, 200) << list.body;
  // The three are suite, slow and the added cfp, which shows that the gateway also recovers from
  // the bad files before it.
  EXPECT_EQ(json::parse(list.body)["apps"].size(), 3u);
  // The new app shares suite's directory, so a real artisan answers there. The owner needs no
  // grant for it.
  auto run = artisan(owner_, "CFP.example.test", {"route:list", "--json"});
  ASSERT_EQ(run.status, 200) << run.body;
  EXPECT_EQ(json::parse(run.body)["app"], "cfp");
}

TEST_F(LaravelE2E, ARunPastTheTimeLimitIsKilledWithItsChildren) {
  startGateway("3s");
  auto r = artisan(owner_, "slow", {"inspire"});
  ASSERT_EQ(r.status, 200) << r.body;
  json j = json::parse(r.body);
  // A run ended by the time limit is still answered with 200. The exit code -1 marks it, and
  // output printed before the kill is kept.
  EXPECT_EQ(j["exit_code"], -1) << j.dump();
  EXPECT_EQ(j["stdout"], "started\n");

  const std::string pid_text = ReadFileText(slow_dir() + "/child.pid");
  ASSERT_FALSE(pid_text.empty());
  // The text of child.pid goes into the path unchanged, so the file must hold the bare number
  // without a newline.
  const std::string stat_path = "/proc/" + pid_text + "/stat";
  bool gone = false;
  // Allows up to 500 × 10 ms = 5 seconds, since a killed process may take a moment to disappear.
  for (int i = 0; i < 500 && !gone; ++i) {
    const std::string stat = ReadFileText(stat_path);
    // The stat file is gone once the process has been collected. Until then a dead one shows state
    // Z right after the command name in parentheses, as in "4242 (php) Z", and that counts as
    // ended too.
    gone = stat.empty() || stat.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the artisan child " << pid_text << " outlived the run";
  // Keeps a surviving child from running on after a failed test.
  if (!gone) ::kill(std::stoi(pid_text), SIGKILL);
}

}  // namespace
}  // namespace quorvane::e2e
