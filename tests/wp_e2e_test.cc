// The WordPress lane end to end: the real gateway and CLI against the stand-in
// wp-cli runner (src/testing/wp_standin.py), which keeps a small multisite
// network in a state file and records every argument vector it receives.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/format.h"
#include "base/fs.h"
#include "e2e_util.h"

namespace quorvane::e2e {
namespace {

using nlohmann::json;

class WordPress : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() + "/root";
    runner_dir_ = dir_.path() + "/runner";
    ASSERT_TRUE(MakeDirs(runner_dir_).ok());
    auto script = ReadFile(QUORVANE_WP_STANDIN);
    ASSERT_TRUE(script.ok());
    // The script is copied so that its state, call record and control file belong to this test. It
    // is executed directly, hence the executable mode.
    ASSERT_TRUE(WriteFileAtomic(runner(), *script, 0755).ok());
  }
  // Runs after a test that stopped at a failed ASSERT as well, so the gateway is shut down and its
  // exit status checked there too. A test that has already called stop is fine: gw_ is null by
  // then.
  void TearDown() override { stop(); }

  // The WordPress network is fixed to wp.test, while zones can be changed, so a test can run a
  // network that is not among the static zones.
  void start(std::vector<std::string> extra = {}, const std::string& zones = "wp.test,z1.test") {
    port_ = FreePort();
    std::vector<std::string> args = {"serve",
                                     "--data-dir",
                                     root_,
                                     "--listen",
                                     "127.0.0.1:" + std::to_string(port_),
                                     "--nginx-mode",
                                     "dryrun",
                                     "--sudo",
                                     "",
                                     "--regen-allowlist",
                                     "",
                                     "--hestia-allowlist",
                                     "",
                                     "--zones",
                                     zones,
                                     "--wp-network",
                                     "wp.test",
                                     "--wp-runner",
                                     runner(),
                                     "--wp-plugins",
                                     "akismet, jetpack"};
    args.insert(args.end(), extra.begin(), extra.end());
    gw_ = std::make_unique<Proc>(Binary(), args, std::map<std::string, std::string>{}, logPath());
    ASSERT_TRUE(WaitHealthy(url("/healthz"), std::chrono::seconds(20)));
    // Tokens come after the health check because admin bootstrap-token refuses a data root without
    // a database, and the gateway creates that database while starting.
    owner_ = token("boss", "owner");
    staff_ = token("ana", "staff");
  }
  void stop() {
    if (!gw_) return;
    gw_->Signal(SIGTERM);
    EXPECT_EQ(gw_->Wait(std::chrono::seconds(15)), 0);
    gw_.reset();
  }

  // Mints a token straight in the gateway's data root, which also makes the login known as a user.
  // ASSERT cannot be used in a function that returns a value, so a failed run is recorded by
  // EXPECT and parsing the empty output then throws.
  std::string token(const std::string& login, const std::string& role) {
    auto boot = RunProgram(Binary(), {"--json", "admin", "bootstrap-token", "--data-dir", root_,
                                      "--login", login, "--role", role});
    EXPECT_EQ(boot.status, 0) << boot.err;
    return json::parse(boot.out)["token"];
  }

  std::string runner() const { return runner_dir_ + "/runner.py"; }
  std::string logPath() const { return dir_.path() + "/gateway.log"; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // A null body stands for a request without one: neither content nor a Content-Type header is
  // given. An empty object would be sent as {}.
  Response call(const std::string& method, const std::string& path, const std::string& tok,
                const json& body = nullptr) {
    std::vector<std::string> h = {"Authorization: Bearer " + tok};
    if (!body.is_null()) h.push_back("Content-Type: application/json");
    return Http(method, url(path), h, body.is_null() ? "" : body.dump());
  }
  // email has a default because the service asks for an address on a user's first use of
  // WordPress. The title is fixed, and the blurb expected in the blueprint test repeats it.
  Response create(const std::string& slug, const std::string& blueprint, const std::string& tok,
                  const std::string& email = "ana@example.org") {
    return call(
        "POST", "/v1/wp/sites", tok,
        {{"slug", slug}, {"blueprint", blueprint}, {"email", email}, {"title", "Meu Site"}});
  }
  Response run(const std::string& host, const std::vector<std::string>& args,
               const std::string& tok) {
    return call("POST", "/v1/sites/" + host + "/wp/run", tok, {{"args", args}});
  }

  // Gateway and token are handed over in the environment, and the configuration directory lies in
  // the temporary one, so a login saved by the person running the tests plays no part.
  RunResult cli(std::vector<std::string> args, const std::string& tok) {
    return RunProgram(Binary(), args,
                      {{"QUORVANE_GATEWAY", url("")},
                       {"QUORVANE_TOKEN", tok},
                       {"QUORVANE_CONFIG_DIR", dir_.path() + "/cfg"}});
  }

  // Replaces the whole control file, so each call drops the faults set before it; an empty object
  // clears them.
  void control(const json& c) {
    ASSERT_TRUE(WriteFileAtomic(runner_dir_ + "/control.json", c.dump(), 0644).ok());
  }
  // Every argument vector the runner received, in order.
  std::vector<json> calls() {
    // The file is read afresh on each call and grows during the test, so tests note the size first
    // and then look at the difference. Before the first run there is no file, the loop ends at
    // once and the result is empty.
    std::vector<json> out;
    std::ifstream in(runner_dir_ + "/calls.jsonl");
    std::string line;
    while (std::getline(in, line)) out.push_back(json::parse(line));
    return out;
  }
  json state() { return json::parse(*ReadFile(runner_dir_ + "/state.json")); }
  std::string db() {
    // Whatever the store holds, including its write-ahead log.
    std::string all = *ReadFile(root_ + "/quorvane.db");
    // SQLite removes the write-ahead log when the last connection closes cleanly, so its absence
    // after stop is no error, while the main file has to be there.
    auto wal = ReadFile(root_ + "/quorvane.db-wal");
    if (wal.ok()) all += *wal;
    return all;
  }
  static std::string code(const Response& r) { return json::parse(r.body)["error"]["code"]; }

  // Declared first, so it is destroyed last, after gw_ and the paths that point into it.
  TempDir dir_ = std::move(*TempDir::Create("/tmp", "qv-wp-"));
  std::string root_;
  std::string runner_dir_;
  int port_ = 0;
  std::unique_ptr<Proc> gw_;
  std::string owner_;
  std::string staff_;
};

TEST_F(WordPress, CreatesASiteFromEachBlueprint) {
  start();
  auto list = call("GET", "/v1/wp/blueprints", staff_);
  ASSERT_EQ(list.status, 200);
  std::vector<std::string> names;
  json listed = json::parse(list.body);
  for (auto& b : listed["blueprints"]) names.push_back(b["name"]);
  // Vectors compare element by element, so the order of the list is part of the check.
  EXPECT_EQ(names, (std::vector<std::string>{"blank", "course", "event", "meetup"}));

  // The number of pages each blueprint has to create. Zero for blank also means no menu, no footer
  // and no deletion in the checks at the end of the loop.
  const std::map<std::string, size_t> pages = {
      {"blank", 0}, {"course", 3}, {"event", 5}, {"meetup", 3}};
  for (const auto& [bp, want_pages] : pages) {
    // Marks where this blueprint's runner calls begin; the record also holds those of the sites
    // made in earlier passes.
    size_t before = calls().size();
    auto r = create(bp + "-site", bp, staff_);
    ASSERT_EQ(r.status, 201) << r.body;
    json rec = json::parse(r.body);
    std::string host = bp + "-site.wp.test";
    EXPECT_EQ(rec["site"]["host"], host);
    EXPECT_EQ(rec["site"]["kind"], "wp");
    // The WordPress login is not the gateway login: ana acts as anauser, a name that later tests
    // rely on too.
    EXPECT_EQ(rec["credentials"]["wp_login"], "anauser");
    // 24 is the length of a WordPress application password without the spaces that are shown
    // between its groups.
    EXPECT_EQ(rec["credentials"]["app_password"].get<std::string>().size(), 24u);
    EXPECT_EQ(rec["share_blurb"],
              "Meu Site is live at https://" + host + " (WordPress, blueprint " + bp + ").");
    EXPECT_FALSE(rec.contains("warnings")) << r.body;

    size_t page_calls = 0, menus = 0, footers = 0, deletes = 0;
    for (size_t i = before; i < calls().size(); ++i) {
      json c = calls()[i];
      // Each argument is followed by a space, and the prefixes below end in one, so they match
      // whole arguments: "--post_type=page " does not match --post_type=pages.
      std::string joined;
      for (auto& a : c["args"]) joined += a.get<std::string>() + " ";
      if (StartsWith(joined, "post create --post_type=page ")) {
        ++page_calls;
        EXPECT_EQ(c["actor"], "anauser");
      }
      if (StartsWith(joined, "post create --post_type=wp_navigation ")) ++menus;
      if (StartsWith(joined, "post create --post_type=wp_template_part ")) ++footers;
      if (StartsWith(joined, "post delete ")) ++deletes;
      // env lists the names of the variables the runner was given. PATH alone means that nothing
      // else from the gateway's environment reaches wp-cli.
      EXPECT_EQ(c["env"], json({"PATH"}));
      EXPECT_EQ(c["cwd"], "/");
    }
    EXPECT_EQ(page_calls, want_pages) << bp;
    EXPECT_EQ(menus, want_pages > 0 ? 1u : 0u) << bp;
    EXPECT_EQ(footers, want_pages > 0 ? 1u : 0u) << bp;
    EXPECT_EQ(deletes, want_pages > 0 ? 1u : 0u) << bp;
  }
  // Furnishing removed the sample content; blank keeps WordPress's own.
  json st = state();
  for (auto& [id, site] : st["sites"].items()) {
    bool sample = false;
    for (auto& p : site["posts"]) sample = sample || p["post_name"] == "hello-world";
    // Checks both directions at once: the sample post must be present on the blank site and absent
    // on the others. The network's main site is in this list as well, and falls under the second
    // half.
    EXPECT_EQ(sample, site["url"] == "https://blank-site.wp.test") << id;
  }

  // Refusals before anything runs.
  size_t before = calls().size();
  // Four causes with four different codes: blueprint names are case-sensitive, a double hyphen is
  // not a valid slug, docs is reserved, and event-site was created by the loop above. The
  // unchanged call count shows that wp-cli was not asked about them.
  EXPECT_EQ(code(create("x2", "Event", staff_)), "invalid_request");
  EXPECT_EQ(code(create("a--b", "blank", staff_)), "invalid_slug");
  EXPECT_EQ(code(create("docs", "blank", staff_)), "slug_reserved");
  EXPECT_EQ(code(create("event-site", "blank", staff_)), "slug_taken");
  EXPECT_EQ(calls().size(), before);

  // The CLI prints the receipt with the credentials block.
  auto out =
      cli({"wp", "create", "cli-site", "--blueprint", "meetup", "--title", "Pelo CLI"}, staff_);
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_NE(
      out.out.find("Pelo CLI is live at https://cli-site.wp.test (WordPress, blueprint meetup)."),
      std::string::npos)
      << out.out;
  EXPECT_NE(out.out.find("  application password (shown once): "), std::string::npos);
  EXPECT_NE(out.out.find("  next: Edit content with wp-cli: quorvane wp cli-site.wp.test -- post "
                         "list --post_type=page"),
            std::string::npos);
}

TEST_F(WordPress, FailedCreationKeepsTheRowOnlyWhenTheSubSiteExists) {
  start();
  // Nested brace pairs become JSON objects, so this writes {"fail": {"user set-role": "the
  // database went away"}}: the command to break and the message it fails with, which comes back
  // after "Error: " in the answer.
  control({{"fail", {{"user set-role", "the database went away"}}}});
  auto late = create("late", "event", staff_);
  EXPECT_EQ(late.status, 500) << late.body;
  EXPECT_EQ(json::parse(late.body)["error"]["message"],
            "WordPress could not finish creating the site: granting admin: wp user set-role "
            "anauser administrator: Error: the database went away");
  // Granting the role comes after the sub-site has been made, so the record stays and the existing
  // sub-site can still be reached through the gateway.
  EXPECT_EQ(call("GET", "/v1/sites/late.wp.test", staff_).status, 200);

  control({{"fail", {{"site create", "no space"}}}});
  EXPECT_EQ(create("early", "blank", staff_).status, 500);
  // Here the sub-site itself was not made. A record left behind would point at nothing and hold
  // the slug, so it must be gone; the last create proves that the name is free again.
  EXPECT_EQ(call("GET", "/v1/sites/early.wp.test", staff_).status, 404);
  control(json::object());
  EXPECT_EQ(create("early", "blank", staff_).status, 201);
}

TEST_F(WordPress, RunsWhatThePolicyAllowsAndNothingElse) {
  start();
  ASSERT_EQ(create("news", "blank", staff_).status, 201);
  const std::string host = "news.wp.test";

  // refused is compared with the whole message, so a changed wording fails the test as well as a
  // changed decision.
  struct Case {
    std::vector<std::string> args;
    std::string refused;  // empty: allowed
  };
  const Case cases[] = {
      {{"post", "list", "--post_type=page", "--format=json"}, ""},
      {{"option", "update", "blogdescription", "Comunidade PHP"}, ""},
      {{"plugin", "activate", "akismet"}, ""},
      {{"search-replace", "old", "new"}, ""},
      {{"post", "list", "--url=https://wp.test"},
       "flag --url is not allowed: the site is fixed by the gateway"},
      {{"post", "list", "--user=admin"},
       "flag --user is not allowed: you always act as your own WordPress user"},
      {{"post", "list", "--exec=echo 1;"},
       "flag --exec is not allowed: running PHP code is not allowed"},
      {{"user", "list", "--no-blog_id"},
       "flag --no-blog_id is not allowed: only this site may be addressed"},
      {{"eval", "echo 1;"}, "wp eval is not allowed: running PHP is not allowed"},
      {{"shell"}, "wp shell is not allowed: the PHP shell is not allowed"},
      {{"db", "export"},
       "wp db is not allowed: direct database access is not available through quorvane; the "
       "administrator does this on the server"},
      {{"config", "list"},
       "wp config is not allowed: wp-config.php is not available through quorvane; the "
       "administrator does this on the server"},
      {{"plugin", "activate", "hello-dolly"},
       "plugin \"hello-dolly\" is not on the allowed list for this site"},
      {{"option", "update", "active_plugins", "x"},
       "option active_plugins cannot be changed directly"},
      {{"user", "list", "--fields=user_login,user_pass"},
       "the field user_pass is not available: it holds password data"},
      {{"media", "import", "http://127.0.0.1/secret"},
       "media import http://127.0.0.1/secret: addresses on this server or its private network "
       "cannot be fetched"},
  };
  for (const auto& c : cases) {
    size_t before = calls().size();
    auto r = run(host, c.args, staff_);
    std::string what = Join(c.args, " ");
    if (c.refused.empty()) {
      ASSERT_EQ(r.status, 200) << what << ": " << r.body;
      json j = json::parse(r.body);
      EXPECT_EQ(j["exit_code"], 0) << what;
      // The account check, then the command itself.
      ASSERT_EQ(calls().size(), before + 2) << what;
      json last = calls().back();
      EXPECT_EQ(last["url"], "https://" + host);
      EXPECT_EQ(last["actor"], "anauser");
    } else {
      ASSERT_EQ(r.status, 403) << what << ": " << r.body;
      EXPECT_EQ(code(r), "wp_refused");
      EXPECT_EQ(json::parse(r.body)["error"]["message"], c.refused) << what;
      EXPECT_EQ(calls().size(), before) << what;
    }
  }
  // search-replace is pinned to the site's tables.
  auto pinned = run(host, {"search-replace", "old", "new"}, staff_);
  // The gateway appends the table pattern itself. The first site made in a network gets blog id 2,
  // as 1 is the main site, and its tables begin with wp_2_.
  EXPECT_EQ(json::parse(pinned.body)["args"].back(), "wp_2_*");

  // Role changes act on an id that wp-cli resolved, never on a super admin.
  auto demote = run(host, {"user", "set-role", "admin", "subscriber"}, staff_);
  // admin is the network administrator, so staff cannot lower that account's role. The next call
  // changes the caller's own role and is allowed, with the login replaced by its id.
  EXPECT_EQ(demote.status, 403) << demote.body;
  auto self = run(host, {"user", "set-role", "anauser", "editor"}, staff_);
  ASSERT_EQ(self.status, 200) << self.body;
  EXPECT_EQ(json::parse(self.body)["args"],
            json({"user", "set-role", std::to_string(state()["users"]["anauser"]["ID"].get<int>()),
                  "editor"}));

  // A failing command is an answer with its exit code; the CLI passes it on.
  control({{"fail", {{"post get", "Could not find the post"}}}});
  auto failed = run(host, {"post", "get", "99"}, staff_);
  // The HTTP status says whether the command could be run; the command's own failure is in
  // exit_code and stderr. A 403, by contrast, means that it was refused by the policy.
  ASSERT_EQ(failed.status, 200);
  EXPECT_EQ(json::parse(failed.body)["exit_code"], 1);
  EXPECT_EQ(json::parse(failed.body)["stderr"], "Error: Could not find the post\n");
  auto cli_failed = cli({"wp", "news", "--", "post", "get", "99"}, staff_);
  EXPECT_EQ(cli_failed.status, 1);
  EXPECT_EQ(cli_failed.err, "Error: Could not find the post\n");
  auto cli_ok = cli({"wp", "news", "--", "option", "get", "blogdescription"}, staff_);
  EXPECT_EQ(cli_ok.status, 0) << cli_ok.err;
  EXPECT_EQ(cli_ok.out, "Comunidade PHP\n");
  auto cli_refused = cli({"wp", "news", "--", "eval", "phpinfo();"}, staff_);
  EXPECT_EQ(cli_refused.status, 1);
  EXPECT_NE(cli_refused.err.find("error (wp_refused): wp eval is not allowed"), std::string::npos);
  // The token is empty on purpose: a missing command is reported before a login is asked for.
  auto nothing = cli({"wp", "news"}, "");
  EXPECT_EQ(nothing.status, 1);
  EXPECT_NE(nothing.err.find("error (invalid_request): nothing to run"), std::string::npos);

  // Refusals and runs are audited, without secrets.
  auto audit = json::parse(call("GET", "/v1/admin/audit?lines=200", owner_).body)["entries"];
  int refused = 0;
  for (auto& e : audit) {
    if (e["action"] == "wp.run" && e["result"] == "refused") ++refused;
  }
  // The table above has twelve refused cases. The later refused calls may add entries, hence a
  // lower bound and not an exact count.
  EXPECT_GE(refused, 12);

  // Static sites are not WordPress sites, and the plugin list is the owner's.
  EXPECT_EQ(code(call("GET", "/v1/admin/sites/news.wp.test/wp-plugins", staff_)), "forbidden");
  auto set = cli({"admin", "wp-plugins", "news.wp.test", "--allow", "hello-dolly"}, owner_);
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "news.wp.test may activate: hello-dolly\n");
  EXPECT_EQ(run(host, {"plugin", "activate", "hello-dolly"}, staff_).status, 200);
  // A site's own list replaces the network list and does not extend it: akismet, which
  // --wp-plugins allows and the table above activated, is now refused.
  EXPECT_EQ(run(host, {"plugin", "activate", "akismet"}, staff_).status, 403);
  auto cleared = cli({"admin", "wp-plugins", "news.wp.test", "--clear"}, owner_);
  EXPECT_EQ(cleared.out, "news.wp.test has no plugin list of its own; the network list applies.\n");
}

TEST_F(WordPress, PasswordsAreShownOnceAndNowhereElse) {
  start();
  ASSERT_EQ(create("keys", "blank", staff_).status, 201);
  auto creds = call("POST", "/v1/sites/keys/wp/credentials", staff_);
  ASSERT_EQ(creds.status, 201) << creds.body;
  std::string app_password = json::parse(creds.body)["app_password"];
  auto reset = call("POST", "/v1/sites/keys.wp.test/wp/password", staff_);
  ASSERT_EQ(reset.status, 201) << reset.body;
  json rj = json::parse(reset.body);
  std::string password = rj["password"];
  EXPECT_EQ(password.size(), 24u);
  EXPECT_EQ(rj["wp_login"], "anauser");
  EXPECT_EQ(state()["users"]["anauser"]["user_pass"], password);

  // A password in wp run arguments is redacted in the audit detail.
  auto set =
      run("keys.wp.test",
          {"user", "create", "bob", "bob@example.org", "--user_pass=Hunter2Hunter2"}, staff_);
  EXPECT_EQ(set.status, 200) << set.body;

  auto via_cli = cli({"wp", "password", "keys"}, staff_);
  ASSERT_EQ(via_cli.status, 0) << via_cli.err;
  EXPECT_NE(via_cli.out.find("  password (shown once): "), std::string::npos);
  // The reset concerns the account's login password. The longer label would mean that the other
  // kind of credential had been issued.
  EXPECT_EQ(via_cli.out.find("application password"), std::string::npos);

  // Stopping first makes the log and the store final before they are searched. TearDown then finds
  // nothing left to stop.
  stop();
  std::string log = *ReadFile(logPath());
  std::string store = db();
  for (const std::string& secret : {app_password, password, std::string("Hunter2Hunter2")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(store.find(secret), std::string::npos) << secret;
  }
  // The entry must exist with its value replaced; had the run not been recorded at all, the
  // searches above would pass without showing anything.
  EXPECT_NE(store.find("--user_pass=[redacted]"), std::string::npos);
}

TEST_F(WordPress, DeleteRestoreAndPurgeFollowTheSubSite) {
  start();
  ASSERT_EQ(create("gone", "blank", staff_).status, 201);
  const std::string blog = "2";
  ASSERT_EQ(state()["sites"][blog]["url"], "https://gone.wp.test");

  auto del = call("DELETE", "/v1/sites/gone", staff_);
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(json::parse(del.body)["status"], "deleted");
  // Deleting archives the sub-site and keeps its content, which is what makes the restore below
  // possible. Meanwhile the gateway answers as if the site did not exist.
  EXPECT_EQ(state()["sites"][blog]["archived"], true);
  EXPECT_EQ(code(run("gone.wp.test", {"post", "list"}, staff_)), "not_found");

  auto restore = call("POST", "/v1/sites/gone/restore", staff_);
  ASSERT_EQ(restore.status, 200) << restore.body;
  EXPECT_EQ(state()["sites"][blog]["archived"], false);

  // A failing archive leaves the site as it was.
  control({{"fail", {{"site archive", "locked"}}}});
  auto failed = call("DELETE", "/v1/sites/gone", staff_);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(json::parse(failed.body)["error"]["message"],
            "could not archive the WordPress site: wp site archive 2: Error: locked");
  // The fault stays in force until it is cleared, and the next delete would run into it. That
  // delete succeeding also shows that the failed one left the site live.
  control(json::object());

  ASSERT_EQ(call("DELETE", "/v1/sites/gone", staff_).status, 200);
  // Purging is for owners: even the staff member who created the site is turned away, and the
  // sub-site is still there for the owner's call.
  EXPECT_EQ(code(call("DELETE", "/v1/admin/sites/gone.wp.test", staff_)), "forbidden");
  auto purge = call("DELETE", "/v1/admin/sites/gone.wp.test", owner_);
  ASSERT_EQ(purge.status, 200) << purge.body;
  EXPECT_FALSE(state()["sites"].contains(blog));
  EXPECT_EQ(call("GET", "/v1/sites/gone.wp.test", owner_).status, 404);
  // After a purge neither the record nor the sub-site holds the slug, so it can be used again.
  EXPECT_EQ(create("gone", "blank", staff_).status, 201);
}

TEST_F(WordPress, AccountsForOthersAndLoginCollisions) {
  start();
  // The returned token is not needed. The call makes bob known to the gateway, without which
  // wp-account would answer as it does for nobody below.
  token("bob", "staff");
  // A WordPress account made outside the service pushes the new login on.
  auto outside = RunProgram(runner(), {"https://wp.test", "-", "user", "create", "bobuser",
                                       "other@example.org", "--porcelain"});
  ASSERT_EQ(outside.status, 0) << outside.err;
  auto made = cli({"admin", "wp-account", "bob", "--email", "bob@example.org"}, owner_);
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out,
            "WordPress account ready for bob: login bobuser2, email bob@example.org. They can run "
            "quorvane wp create without --email.\n");
  EXPECT_EQ(state()["users"]["bobuser2"]["user_email"], "bob@example.org");
  // The account has no role anywhere until a site grants one.
  EXPECT_TRUE(state()["users"]["bobuser2"]["roles"].empty());

  auto missing = cli({"admin", "wp-account", "nobody", "--email", "n@example.org"}, owner_);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("no user \"nobody\"; they must log in once first"), std::string::npos);
  for (std::string bad : {"Bob <bob@example.org>", "-x@example.org", "\"b b\"@example.org"}) {
    auto r = cli({"admin", "wp-account", "bob", "--email=" + bad}, owner_);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is not a valid email address"), std::string::npos) << bad << r.err;
  }
  auto staff = cli({"admin", "wp-account", "bob"}, staff_);
  EXPECT_NE(staff.err.find("owner role required"), std::string::npos);

  // A first use without any e-mail is refused with the hint.
  auto first = call("POST", "/v1/wp/sites", owner_, {{"slug", "owners"}});
  EXPECT_EQ(first.status, 400);
  EXPECT_EQ(json::parse(first.body)["error"]["message"],
            "an email address is required the first time you use the WordPress lane");
}

// Password hashes and reset keys never leave, however the field is named.
TEST_F(WordPress, UserFieldsAreOnlyTheListedOnes) {
  start();
  ASSERT_EQ(create("team", "blank", staff_).status, 201);
  // Sets a password first, so that the account has a stored value to look for in the answers
  // below.
  ASSERT_EQ(call("POST", "/v1/sites/team.wp.test/wp/password", staff_).status, 201);
  const std::string hash = state()["users"]["anauser"]["user_pass"];
  ASSERT_FALSE(hash.empty());
  // Short names are tried beside the full column name: pass stands for user_pass and
  // activation_key for user_activation_key. A check for the full names alone would let the first
  // three through.
  const std::vector<std::vector<std::string>> leaks = {
      {"user", "list", "--field=pass", "--format=json"},
      {"user", "list", "--fields=login,pass", "--format=csv"},
      {"user", "list", "--field=activation_key"},
      {"user", "list", "--fields=ID,user_pass"},
  };
  for (const auto& args : leaks) {
    size_t before = calls().size();
    auto r = run("team.wp.test", args, staff_);
    EXPECT_EQ(r.status, 403) << Join(args, " ") << ": " << r.body;
    EXPECT_EQ(r.body.find(hash), std::string::npos);
    EXPECT_EQ(calls().size(), before) << Join(args, " ");
  }
  auto listed =
      run("team.wp.test", {"user", "list", "--fields=ID,login,roles", "--format=json"}, staff_);
  ASSERT_EQ(listed.status, 200) << listed.body;
  // stdout is a JSON text inside the JSON answer, hence two parses. Comparing parsed values leaves
  // key order and spacing out of it.
  EXPECT_EQ(json::parse(json::parse(listed.body)["stdout"].get<std::string>()),
            json::parse(R"([{"ID":2,"login":"anauser","roles":"administrator"}])"));
}

// A role change names one account and wp-cli acts on exactly that one: the
// name is resolved by wp-cli to an id first, and the id runs.
TEST_F(WordPress, RoleChangesActOnTheResolvedAccount) {
  start();
  ASSERT_EQ(create("club", "blank", staff_).status, 201);
  const std::string host = "club.wp.test";
  const std::string blog = "2";
  token("bob", "staff");
  // bob now has a WordPress account but no role on this site, which the joining step further down
  // depends on.
  ASSERT_EQ(cli({"admin", "wp-account", "bob", "--email", "bob@example.org"}, owner_).status, 0);

  // A member whose login reads as a number would stand for user 1.
  ASSERT_EQ(
      run(host, {"user", "create", "1e00", "z@example.org", "--role=subscriber"}, staff_).status,
      200);
  const size_t before = calls().size();
  struct Case {
    std::string user;
    std::string refused;
  };
  // 1e00 is 1 times ten to the power 0, so it reads as 1, the administrator's id. The other rows
  // name that same account by login, id and address, and the last one names nobody.
  const Case refusals[] = {
      {"1e00", "user \"1e00\" is not allowed: wp-cli would read it as a user id"},
      {"admin",
       "user \"admin\" is a network administrator; their roles are not changed through "
       "quorvane"},
      {"1", "user \"1\" is a network administrator; their roles are not changed through quorvane"},
      {"admin@wp.test",
       "user \"admin@wp.test\" is a network administrator; their roles are not changed through "
       "quorvane"},
      {"ghost", "no WordPress user \"ghost\" on this network"},
  };
  for (const auto& c : refusals) {
    auto r = run(host, {"user", "set-role", c.user, "administrator"}, staff_);
    ASSERT_EQ(r.status, 403) << c.user << ": " << r.body;
    EXPECT_EQ(json::parse(r.body)["error"]["message"], c.refused);
  }
  EXPECT_FALSE(state()["users"]["admin"]["roles"].contains(blog));
  // The call count cannot be used here, since a refusal may follow a lookup by wp-cli. What must
  // not appear is the change itself: in {"user", "set-role", ...} the subcommand is at index 1.
  for (size_t i = before; i < calls().size(); ++i) {
    EXPECT_NE(calls()[i]["args"][1], "set-role") << calls()[i].dump();
  }

  // A network user who is not yet a member joins the site under their id.
  const std::string bob_id = std::to_string(state()["users"]["bobuser"]["ID"].get<int>());
  auto joined = run(host, {"user", "set-role", "bobuser", "editor"}, staff_);
  ASSERT_EQ(joined.status, 200) << joined.body;
  // The last recorded call is the change, and it carries the id and not the login, so wp-cli has
  // no name left to interpret.
  EXPECT_EQ(calls().back()["args"], json({"user", "set-role", bob_id, "editor"}));
  EXPECT_EQ(state()["users"]["bobuser"]["roles"][blog], "editor");
  // An address leads to the same account as the login did, and the same id is run.
  auto by_mail = run(host, {"user", "remove-role", "bob@example.org"}, staff_);
  ASSERT_EQ(by_mail.status, 200) << by_mail.body;
  EXPECT_EQ(calls().back()["args"], json({"user", "remove-role", bob_id}));
  EXPECT_FALSE(state()["users"]["bobuser"]["roles"].contains(blog));
}

// Names under the WordPress network are its sites, never custom domains,
// also when the network is not one of the static zones.
TEST_F(WordPress, NetworkNamesAreNotCustomDomains) {
  start({}, "z1.test");
  ASSERT_EQ(call("POST", "/v1/sites", staff_, {{"slug", "meetup"}}).status, 201);
  // The second value is the form expected in the message: "WP.test." loses its capitals and its
  // final dot, so neither spelling gets past the comparison with the network name.
  const std::pair<std::string, std::string> cases[] = {{"foo.wp.test", "foo.wp.test"},
                                                       {"WP.test.", "wp.test"}};
  for (const auto& [domain, normalised] : cases) {
    auto r = call("POST", "/v1/sites/meetup.z1.test/domains", staff_, {{"domain", domain}});
    ASSERT_EQ(r.status, 400) << domain << ": " << r.body;
    json e = json::parse(r.body)["error"];
    EXPECT_EQ(e["message"], normalised + " is under wp.test, which this gateway already serves");
    EXPECT_EQ(e["hint"],
              "names under our zones are sites, not custom domains: quorvane wp create <slug>");
  }
  EXPECT_EQ(
      call("POST", "/v1/sites/meetup.z1.test/domains", staff_, {{"domain", "a.z1.test"}}).status,
      400);
  // What counts is the end of the name: a leading wp label under a foreign domain is accepted,
  // which also shows that the refusals above are not due to the site itself.
  auto fine =
      call("POST", "/v1/sites/meetup.z1.test/domains", staff_, {{"domain", "wp.example.org"}});
  EXPECT_EQ(fine.status, 201) << fine.body;
}

// True once `pid` has ended (a zombie that nobody reaped counts as ended).
bool ended(pid_t pid) {
  // 300 rounds of 50 ms give the process about 15 seconds to end.
  for (int i = 0; i < 300; ++i) {
    auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat.ok()) return true;
    // The line reads "412 (python3) Z 1 ...". The program name may itself hold spaces or brackets,
    // so the last ")" is the reliable mark; the state letter is two characters after it.
    size_t close = stat->rfind(')');
    if (close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST_F(WordPress, HungRunnerIsKilledAtTheLimitWithItsChildren) {
  // The limit covers ordinary runs too, so it must be long enough for the calls that create the
  // site.
  start({"--runner-timeout", "8s"});
  ASSERT_EQ(create("slow", "blank", staff_).status, 201);
  control({{"hang", "post list"}});
  auto r = run("slow.wp.test", {"post", "list"}, staff_);
  ASSERT_EQ(r.status, 200) << r.body;
  json j = json::parse(r.body);
  // A run cut off by the limit is still a 200 answer. -1 marks that there is no exit code of its
  // own, and the output received before the kill is kept.
  EXPECT_EQ(j["exit_code"], -1);
  EXPECT_EQ(j["stdout"], "hanging\n");
  auto pid = ReadFile(runner_dir_ + "/hang.pid");
  ASSERT_TRUE(pid.ok());
  // The answer alone does not show that the process is gone, so the recorded pid is looked up in
  // /proc.
  EXPECT_TRUE(ended(std::stoi(*pid)));
}

// Peak resident memory of `pid` in KiB.
long peakKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (StartsWith(line, "VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(WordPress, FloodingRunnerKeepsTheGatewayFlat) {
  start();
  ASSERT_EQ(create("loud", "blank", staff_).status, 201);
  // Growth, not the absolute peak: sanitizer builds start far higher.
  const long before = peakKiB(gw_->pid());
  ASSERT_GT(before, 0);
  // 256 << 20 is 268435456, which is 256 MiB counted in bytes.
  control({{"flood", {{"post list", 256 << 20}}}});
  auto r = run("loud.wp.test", {"post", "list"}, staff_);
  ASSERT_EQ(r.status, 200);
  json j = json::parse(r.body);
  // The answer carries 1048576 bytes, 1 MiB, of the flood. Exit code 0 shows that the runner could
  // write to the end and was not stopped for saying too much.
  EXPECT_EQ(j["stdout"].get<std::string>().size(), 1048576u);
  EXPECT_EQ(j["exit_code"], 0);
  const long peak = peakKiB(gw_->pid());
  // Both sides are in KiB: 64 * 1024 is 64 MiB, a quarter of the flood, so a gateway that held the
  // whole output in memory would exceed it.
  EXPECT_LT(peak - before, 64 * 1024)
      << "the gateway's peak grew from " << before << " to " << peak << " KiB";
}

}  // namespace
}  // namespace quorvane::e2e
