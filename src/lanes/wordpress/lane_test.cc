// The runner's calling convention and capture (through a recording runner and
// through real child processes), and the account, credential and sub-site
// operations built on it.
#include "lanes/wordpress/lane.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "base/format.h"
#include "base/fs.h"
#include "testing/recording_runner.h"

namespace quorvane::wordpress {
namespace {

using testing::RecordingRunner;

using testing::Exited;

// The wp-cli arguments of a run (after the URL and the acting user).
std::vector<std::string> wpArgs(const ProcessSpec& s) {
  // With sudo the vector is "-n", runner, URL, actor and then the wp-cli arguments, so 4 entries
  // go; without it only URL and actor, so 2. A shorter vector would put the start iterator past
  // the end, so this suits only specs that a Lane built.
  size_t skip = s.args.size() >= 2 && s.args[0] == "-n" ? 4 : 2;
  return std::vector<std::string>(s.args.begin() + skip, s.args.end());
}

// The least that makes a lane Enabled. `sudo` stays empty, so in specs from this config args[0] is
// the URL and args[1] the acting user, which the tests below index directly.
Config config() {
  Config c;
  c.network = "wp.test";
  c.runner = "/opt/wp-runner";
  return c;
}

// Drives a lane against a runner that starts no process: the test sets what a run answers and
// afterwards reads back the specs that the lane handed over.
class LaneTest : public ::testing::Test {
 protected:
  // Answers by the joined wp-cli arguments; anything unlisted exits 0.
  void answer(std::map<std::string, ProcessResult> by_args) {
    // `by_args` is captured by value because the function outlives this call. A second call
    // replaces the earlier answers instead of adding to them.
    runner_.answer = [by_args](const ProcessSpec& s) {
      auto it = by_args.find(Join(wpArgs(s), " "));
      return it == by_args.end() ? Exited(0) : it->second;
    };
  }
  std::vector<std::string> ran() {
    std::vector<std::string> out;
    // Joining with blanks hides argument boundaries: "--display_name=Ann Lee" is a single
    // argument, though it reads like two in the expected text.
    for (const auto& s : runner_.Specs()) out.push_back(Join(wpArgs(s), " "));
    return out;
  }

  // Declared before lane_, which keeps a pointer to it: members are built in this order and
  // destroyed in reverse, so the runner outlives the lane.
  RecordingRunner runner_;
  Lane lane_{config(), &runner_};
  Context ctx_ = Context::Background();
};

TEST_F(LaneTest, CallingConvention) {
  struct Case {
    std::string sudo;
    std::string actor;
    std::string path;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"/usr/bin/sudo",
       "alice",
       "/usr/bin/sudo",
       {"-n", "/opt/wp-runner", "https://a.wp.test", "alice", "post", "list"}},
      {"", "alice", "/opt/wp-runner", {"https://a.wp.test", "alice", "post", "list"}},
      {"", "", "/opt/wp-runner", {"https://a.wp.test", "-", "post", "list"}},
  };
  for (const auto& c : cases) {
    // A runner of its own for each case, so that exactly one spec is expected whatever ran before.
    RecordingRunner runner;
    Config cfg = config();
    cfg.sudo = c.sudo;
    Lane lane(cfg, &runner);
    ASSERT_TRUE(lane.Run(ctx_, "https://a.wp.test", c.actor, {"post", "list"}).ok());
    auto specs = runner.Specs();
    ASSERT_EQ(specs.size(), 1u);
    const ProcessSpec& s = specs[0];
    EXPECT_EQ(s.path, c.path);
    EXPECT_EQ(s.args, c.args);
    // Compares the whole environment, so handing the child any variable besides PATH fails here.
    EXPECT_EQ(s.env, std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin"});
    // This limit and the output cap are the defaults of Config, which config() leaves alone;
    // changing either default in lane.h means changing it here.
    EXPECT_EQ(s.timeout, std::chrono::milliseconds(200000));
    EXPECT_EQ(s.max_output, 1u << 20);
  }
}

TEST_F(LaneTest, OffWithoutRunnerOrNetwork) {
  // Each pair blanks one of the two settings, which shows that either one alone is enough to
  // switch the lane off.
  for (auto [network, runner] : {std::pair{"", "/opt/r"}, std::pair{"wp.test", ""}}) {
    Config c = config();
    c.network = network;
    c.runner = runner;
    Lane lane(c, &runner_);
    EXPECT_FALSE(lane.Enabled());
    auto r = lane.Run(ctx_, "https://x", "", {"post", "list"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "the WordPress lane is not enabled on this gateway");
  }
  // Being off must be noticed before a child is started, not reported after a failed start.
  EXPECT_TRUE(runner_.Specs().empty());
}

TEST_F(LaneTest, WPLoginFor) {
  const std::pair<std::string, std::string> cases[] = {
      {"Web.Dev_01", "webdev01"},
      {"x", "xuser"},
      {"12345", "12345user"},
      {"", "user"},
      {"ab", "abuser"},
      {"2024", "2024user"},
      {std::string(70, 'a'), std::string(60, 'a')},
  };
  // "2024" has the 4 characters required but is digits only, so it still gets "user"; "ab" gets it
  // for its length. The 70 letters are cut to 60.
  for (const auto& [in, want] : cases) EXPECT_EQ(WPLoginFor(in), want) << in;
}

TEST_F(LaneTest, FailureTextIsTheLastLineAndHidesSecrets) {
  // The run leaves standard error empty, so the failure text has to come from standard output: of
  // "a\nb\n" only the last line, "b", may appear.
  answer({{"user update bob --user_email=b@x.test --skip-email", Exited(1, "a\nb\n")}});
  Status s = lane_.UpdateEmail(ctx_, "bob", "b@x.test");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "wp user update bob --user_email=b@x.test --skip-email: b");

  // Set directly rather than through answer(), since the command line holds a random password and
  // cannot be listed in advance.
  runner_.answer = [](const ProcessSpec&) { return Exited(1, "", "Error: nope\n"); };
  auto pw = lane_.ResetPassword(ctx_, "https://a.wp.test", "bob");
  ASSERT_FALSE(pw.ok());
  EXPECT_EQ(pw.error().Text(),
            "wp user update bob --user_pass=[redacted] --skip-email: Error: nope");
}

TEST_F(LaneTest, ResetPasswordSetsAndFlushes) {
  auto pw = lane_.ResetPassword(ctx_, "https://a.wp.test", "bob");
  ASSERT_TRUE(pw.ok()) << pw.error().Text();
  ASSERT_EQ(pw->size(), 24u);
  EXPECT_EQ(
      pw->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  // Building the expected command from the returned password proves that the caller gets the one
  // that was set. The flush has to come second, after the change.
  EXPECT_EQ(ran(), (std::vector<std::string>{"user update bob --user_pass=" + *pw + " --skip-email",
                                             "cache flush"}));
  // The reset runs on the site passed in, unlike the account operations, which go to the main
  // site.
  EXPECT_EQ(runner_.Specs()[0].args[0], "https://a.wp.test");
}

TEST_F(LaneTest, UserExists) {
  struct Case {
    ProcessResult answer;
    std::optional<bool> want;  // nullopt: an error
  };
  // Exit code 1 alone does not settle the question: the same code means "no such user" or a
  // refusal by sudo, and only the error text tells them apart. A blank answer with exit code 0
  // counts as "no", and a run ended by a signal is an error.
  const Case cases[] = {
      {Exited(0, "12\n"), true},
      {Exited(0, "\n"), false},
      {Exited(1, "", "Error: Invalid user ID, email or login: 'bob'\n"), false},
      {Exited(1, "", "sudo: a password is required\n"), std::nullopt},
      {Exited(-1), std::nullopt},
  };
  for (const auto& c : cases) {
    runner_.answer = [&](const ProcessSpec&) { return c.answer; };
    auto got = lane_.UserExists(ctx_, "bob");
    if (!c.want) {
      EXPECT_FALSE(got.ok()) << c.answer.err;
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, *c.want) << c.answer.out << c.answer.err;
    }
  }
  EXPECT_EQ(ran().front(), "user get bob --field=ID");
}

TEST_F(LaneTest, CreateUserTakesOnlyPlainAddresses) {
  // The address is passed positionally, so one starting with "-" could be taken for a flag. The
  // others are quoted, commented, named, listed or malformed forms, which must be refused before
  // anything runs.
  for (std::string bad : {"-x@y.test", "\"a b\"@y.test", "a(c)@y.test", "Ann <a@y.test>",
                          "a@y.test,b@z.test", "a@-y.test", "a..b@y.test", "a@y..test", "ab"}) {
    EXPECT_FALSE(lane_.CreateUser(ctx_, "ann", bad, "Ann").ok()) << bad;
  }
  EXPECT_TRUE(runner_.Specs().empty());

  ASSERT_TRUE(lane_.CreateUser(ctx_, "ann", "ann+wp@mail.y.test", "Ann Lee").ok());
  // Creation gives a role on the main site, and the second command takes it away: on a multisite,
  // wp-cli's user delete without --network removes the user from that site and keeps the network
  // account.
  EXPECT_EQ(ran(), (std::vector<std::string>{"user create ann ann+wp@mail.y.test --role=subscriber "
                                             "--display_name=Ann Lee --porcelain",
                                             "user delete ann --yes"}));
  EXPECT_EQ(runner_.Specs()[0].args[0], "https://wp.test");
}

TEST_F(LaneTest, SubSitesOfTheMainSiteAreRefused) {
  // Covers both sides of the boundary: 0, 1 and -4 are refused with no run at all, while 7 further
  // down goes through.
  for (int64_t id : {0, 1, -4}) {
    EXPECT_EQ(lane_.Archive(ctx_, id).error().Text(), "refusing to archive the main site");
    EXPECT_EQ(lane_.Unarchive(ctx_, id).error().Text(), "refusing to unarchive the main site");
    EXPECT_EQ(lane_.DeleteSite(ctx_, id).error().Text(), "refusing to delete the main site");
  }
  EXPECT_TRUE(runner_.Specs().empty());
  ASSERT_TRUE(lane_.Archive(ctx_, 7).ok());
  ASSERT_TRUE(lane_.Unarchive(ctx_, 7).ok());
  ASSERT_TRUE(lane_.DeleteSite(ctx_, 7).ok());
  // Only delete carries --yes, because wp-cli asks for confirmation there and no one could answer
  // it.
  EXPECT_EQ(ran(), (std::vector<std::string>{"site archive 7", "site unarchive 7",
                                             "site delete 7 --yes"}));
}

TEST_F(LaneTest, ResolveUserAsksWpCliAndFlagsNetworkAdmins) {
  const std::string get = "user get ann --fields=ID,user_login --format=json";
  struct Case {
    ProcessResult answer;
    std::string want;  // "id login admin?", "none", or "error"
  };
  // An answer with exit code 0 must still be a JSON object with a usable id: a bare "3", the id
  // "1e0" and the id 0 are errors, not "none". The "root" case shows that the administrator flag
  // follows the login wp-cli returned, not the "ann" that was asked for.
  const Case cases[] = {
      {Exited(0, R"({"ID":3,"user_login":"ann"})"
                 "\n"),
       "3 ann no"},
      {Exited(0, R"({"ID":1,"user_login":"root"})"), "1 root admin"},
      {Exited(1, "", "Error: Invalid user ID, email or login: 'ann'\n"), "none"},
      {Exited(1, "", "sudo: a password is required\n"), "error"},
      {Exited(-1), "error"},
      {Exited(0, "3\n"), "error"},
      {Exited(0, R"({"ID":"1e0","user_login":"x"})"), "error"},
      {Exited(0, R"({"ID":0,"user_login":"x"})"), "error"},
  };
  for (const auto& c : cases) {
    // Forgets the runs of the previous case, so that ran().front() below is the first command of
    // this one.
    runner_.Clear();
    runner_.answer = [&](const ProcessSpec& s) {
      return Join(wpArgs(s), " ") == "super-admin list" ? Exited(0, "admin\nroot\n") : c.answer;
    };
    auto got = lane_.ResolveUser(ctx_, "ann");
    std::string seen = !got.ok()         ? "error"
                       : got->id.empty() ? "none"
                                         : got->id + " " + got->login + " " +
                                               (got->network_admin ? "admin" : "no");
    EXPECT_EQ(seen, c.want) << c.answer.out << c.answer.err;
    EXPECT_EQ(ran().front(), get);
    // Every call runs on the network's main site with no acting user.
    for (const auto& s : runner_.Specs()) {
      EXPECT_EQ(s.args[0], "https://wp.test");
      EXPECT_EQ(s.args[1], "-");
    }
  }
}

// ---- Real children ----------------------------------------------------------

class LaneProcessTest : public ::testing::Test {
 protected:
  // Each test gets a directory of its own for its runner scripts.
  void SetUp() override {
    auto d = TempDir::Create("/tmp", "wplane-test-");
    ASSERT_TRUE(d.ok());
    dir_ = std::make_unique<TempDir>(std::move(*d));
  }
  // A runner script whose body runs after the URL and actor are shifted off.
  Lane lane(const std::string& body, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    // The counter gives every lane its own script, so making a second lane in a test does not
    // rewrite the first one's runner.
    std::string path = dir_->path() + "/runner" + std::to_string(++n_);
    EXPECT_TRUE(WriteFileAtomic(path, "#!/bin/sh\nshift 2\n" + body + "\n", 0755).ok());
    Config c = config();
    c.runner = path;
    c.timeout = timeout;
    // Lane can be neither copied nor moved; this compiles because C++17 builds the returned
    // temporary directly in the caller's object.
    return Lane(c, &spawn_);
  }

  SpawnRunner spawn_;
  std::unique_ptr<TempDir> dir_;
  int n_ = 0;
  Context ctx_ = Context::Background();
};

TEST_F(LaneProcessTest, CapturesCappedOutputAndExitCodes) {
  // Writes 3 MiB against the 1 MiB cap. Exit code 0 shows that the surplus is still read, as a
  // full pipe would otherwise block the child; "done" shows that standard error has a cap of its
  // own.
  auto flood = lane("head -c 3145728 /dev/zero; echo done >&2").Run(ctx_, "https://x", "", {});
  ASSERT_TRUE(flood.ok()) << flood.error().Text();
  EXPECT_EQ(flood->stdout_text.size(), 1048576u);
  EXPECT_EQ(flood->stderr_text, "done\n");
  EXPECT_EQ(flood->exit_code, 0);

  auto three = lane("echo \"$@\"; exit 3").Run(ctx_, "https://x", "", {"post", "list"});
  ASSERT_TRUE(three.ok());
  EXPECT_EQ(three->stdout_text, "post list\n");
  EXPECT_EQ(three->exit_code, 3);

  // $$ is the script's own process id, so the runner itself dies by a signal and has no exit code
  // to report.
  auto killed = lane("kill -9 $$").Run(ctx_, "https://x", "", {});
  ASSERT_TRUE(killed.ok());
  EXPECT_EQ(killed->exit_code, -1);
  EXPECT_FALSE(killed->duration.empty());
}

// The group kill itself is the process runner's; here the lane's answer.
TEST_F(LaneProcessTest, TimeLimitReportsMinusOneWithTheOutputSoFar) {
  // The limit is 300 milliseconds and the sleep 300 seconds, so only the time limit can end this
  // run. What was written before then must be kept.
  auto hung = lane("echo started; sleep 300", std::chrono::milliseconds(300))
                  .Run(ctx_, "https://x", "", {});
  ASSERT_TRUE(hung.ok()) << hung.error().Text();
  EXPECT_EQ(hung->exit_code, -1);
  EXPECT_EQ(hung->stdout_text, "started\n");
}

TEST_F(LaneProcessTest, MissingRunnerCannotStart) {
  Config c = config();
  c.runner = dir_->path() + "/missing";
  auto r = Lane(c, &spawn_).Run(ctx_, "https://x", "", {});
  ASSERT_FALSE(r.ok());
  // Only the lane's own prefix is compared, since the rest depends on the system's error text.
  EXPECT_TRUE(StartsWith(r.error().Text(), "wp-cli could not be started: ")) << r.error().Text();
}

}  // namespace
}  // namespace quorvane::wordpress
