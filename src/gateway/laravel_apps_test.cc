// Core's Laravel operations against a real store, a real apps file and a
// recording process runner in place of the artisan wrapper.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "api/error.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/log.h"
#include "gateway/core.h"
#include "lanes/laravel/lane.h"
#include "store/store.h"
#include "testing/principals.h"
#include "testing/recording_runner.h"

namespace quorvane::gateway {
namespace {

Context bg() { return Context::Background(); }

// Each app line starts with its name and a comma-separated host list. "suite" has two hosts so
// that the tests can name it by the second one, and it stands before "cfp" so that file order
// differs from alphabetical order.
constexpr const char* kApps =
    "# the machine's Laravel apps\n"
    "suite suite.example.org,example.org suite /srv/suite /usr/bin/php\n"
    "cfp cfp.example.org cfp /srv/cfp /usr/bin/php\n";

// A whole gateway core on a temporary directory. The order of the members matters: the paths need
// `dir`, `logger` needs `log_fd`, and `core` is given pointers to `db`, `logger` and `lane`. It is
// declared after them, so it is destroyed before them.
struct Fixture {
  TempDir dir = std::move(*TempDir::Create("/tmp", "qv-laravel-"));
  std::string apps_path = dir.path() + "/artisan-apps.conf";
  std::string log_path = dir.path() + "/gateway.log";
  int log_fd = ::open(log_path.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
  Logger logger{log_fd};
  testing::RecordingRunner runner;
  std::unique_ptr<store::Store> db = std::move(*store::Store::Open(dir.path() + "/quorvane.db"));
  std::unique_ptr<laravel::Lane> lane;
  std::unique_ptr<Core> core;
  Principal owner, staff, other, reader;

  // An empty `runner_path` leaves the lane without a runner, which is how a test gets a disabled
  // lane.
  explicit Fixture(std::string runner_path = "/usr/local/bin/artisan-runner") {
    // EXPECT and not ASSERT, because ASSERT returns from the function and a constructor does not
    // allow that.
    EXPECT_TRUE(WriteFileAtomic(apps_path, kApps).ok());
    // The lane logs to the null logger, so what the tests find in gateway.log was written through
    // the core's logger. Commands go to `runner`, which records them and starts no process.
    lane = std::make_unique<laravel::Lane>(laravel::Config{
        .runner = runner_path, .apps = apps_path, .logger = &NullLogger(), .process = &runner});
    Config cfg;
    cfg.public_url = "https://gw.test";
    cfg.docs_url = "https://gw.test/docs";
    core = std::make_unique<Core>(db.get(), nullptr, nullptr, cfg, &logger, lane.get());
    owner = principal("olivia", "owner", {"read", "publish"});
    staff = principal("sam", "staff", {"read", "publish"});
    other = principal("tess", "staff", {"read", "publish"});
    // Lacks the publish scope, so that a run can pass the app lookup and still fail the write
    // check.
    reader = principal("rita", "staff", {"read"});
  }
  // The descriptor was opened by the fixture, so the fixture closes it.
  ~Fixture() { ::close(log_fd); }

  Principal principal(const std::string& login, const std::string& role,
                      std::vector<std::string> scopes) {
    return testing::NewPrincipal(*db, login, role, std::move(scopes));
  }

  void grant(const std::string& app, const Principal& p) {
    // Goes through the real operation as the owner, so a grant made here also writes an audit row.
    auto g = core->laravel.SetLaravelAccess(Context::Background(), owner, app, p.user.login, true);
    // A failed ASSERT leaves this helper but not the test that called it; the test runs on with
    // the failure recorded.
    ASSERT_TRUE(g.ok()) << g.error().Text();
  }

  // The newest audit row as "action target result detail".
  std::string lastAudit() {
    // Asks for one row as the owner. A failure gives an empty string, which then shows up as a
    // plain mismatch in the calling test.
    auto rows = core->accounts.Audit(Context::Background(), owner, 1);
    if (!rows.ok() || rows->empty()) return "";
    const api::AuditEntry& e = (*rows)[0];
    return e.action + " " + e.target + " " + e.result + " " + e.detail;
  }
};

// Falls back to the full text when the error carries no code, so a failed comparison shows what
// really happened.
std::string codeOf(const Error& e) { return e.FindCoded() ? e.FindCoded()->code() : e.Text(); }

std::vector<std::string> names(const std::vector<api::LaravelApp>& apps) {
  std::vector<std::string> out;
  for (const auto& a : apps) out.push_back(a.name);
  return out;
}

TEST(LaravelOpsTest, ListsOnlyUsableAppsAndMembersOnlyToOwners) {
  Fixture f;
  // A caller without grants gets a successful empty list, not an error.
  auto none = f.core->laravel.ListLaravelApps(Context::Background(), f.staff);
  ASSERT_TRUE(none.ok()) << none.error().Text();
  EXPECT_TRUE(none->empty());

  f.grant("cfp", f.staff);
  // Names the app by a host in mixed case; the grant must still land on "cfp", which the owner's
  // list below confirms.
  f.grant("CFP.example.org", f.other);

  auto mine = f.core->laravel.ListLaravelApps(Context::Background(), f.staff);
  ASSERT_TRUE(mine.ok());
  ASSERT_EQ(names(*mine), std::vector<std::string>{"cfp"});
  EXPECT_EQ((*mine)[0].url, "https://cfp.example.org");
  // The app has two members by now, but a caller who is not an owner is not shown them.
  EXPECT_TRUE((*mine)[0].members.empty());

  auto all = f.core->laravel.ListLaravelApps(Context::Background(), f.owner);
  ASSERT_TRUE(all.ok());
  // The owner was granted nothing and still sees both apps, in the order of the file.
  ASSERT_EQ(names(*all), (std::vector<std::string>{"suite", "cfp"}));
  EXPECT_EQ((*all)[0].hosts, (std::vector<std::string>{"suite.example.org", "example.org"}));
  EXPECT_TRUE((*all)[0].members.empty());
  EXPECT_EQ((*all)[1].members, (std::vector<std::string>{"sam", "tess"}));
  // An empty member list is left out of the JSON altogether and not written as an empty array.
  EXPECT_EQ(api::ToJson((*all)[0]).find("members"), std::string::npos);
}

TEST(LaravelOpsTest, ArtisanRunChecksAppScopeAndPolicyInThatOrder) {
  Fixture f;
  f.grant("suite", f.reader);
  f.grant("suite", f.staff);
  // Exit code 3 lets the test tell a failing command apart from a failing request; 850 ms must
  // come back as the text "850ms".
  f.runner.answer = [](const ProcessSpec&) {
    ProcessResult r;
    r.out = "routes\n";
    r.exit_code = 3;
    r.duration = std::chrono::milliseconds(850);
    return r;
  };

  // Unknown and ungranted apps look the same; a read-only token learns no more.
  for (auto [who, app] :
       {std::pair{&f.staff, "cfp"}, std::pair{&f.staff, "nope"}, std::pair{&f.reader, "cfp"}}) {
    // The first two cases are an app that exists without a grant and one that does not exist. In
    // the third the read-only caller must get the same 404: were the scope checked before the app,
    // the answer would be about the token instead.
    auto r = f.core->laravel.ArtisanRun(bg(), *who, app, {"about"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().FindCoded()->status(), 404);
    EXPECT_EQ(r.error().FindCoded()->message(), Format("no Laravel app named %q", {app}));
    EXPECT_EQ(r.error().FindCoded()->hint(),
              "quorvane artisan apps lists the apps you can use; the owner grants access");
  }
  auto ro = f.core->laravel.ArtisanRun(bg(), f.reader, "suite", {"about"});
  ASSERT_FALSE(ro.ok());
  // The reader has a grant for "suite", so the lookup succeeds and the write check is the one that
  // refuses.
  EXPECT_EQ(ro.error().FindCoded()->message(), "this token is read-only");

  // A refusal is audited with redacted arguments and starts nothing.
  auto refused = f.core->laravel.ArtisanRun(bg(), f.staff, "suite", {"tinker", "--token", "s3cr3t"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(codeOf(refused.error()), "artisan_refused");
  EXPECT_EQ(refused.error().FindCoded()->status(), 403);
  EXPECT_EQ(refused.error().FindCoded()->hint(),
            "see https://gw.test/docs/en/laravel.html#what-is-allowed");
  // The value after --token is replaced while the flag itself stays, so the audit row still shows
  // what was tried.
  EXPECT_EQ(f.lastAudit(), "artisan.run suite refused tinker --token [redacted]");
  // No earlier call in this test may have reached the runner either, since the recording is empty
  // at this point.
  EXPECT_TRUE(f.runner.Specs().empty());

  // The app may be named by a host in any case; a failing command is an answer.
  auto ran = f.core->laravel.ArtisanRun(bg(), f.staff, " EXAMPLE.org ", {"route:list", "--json"});
  ASSERT_TRUE(ran.ok()) << ran.error().Text();
  // The padded host resolves to the app name "suite", and that name is in the answer. The
  // arguments come back as they were sent.
  EXPECT_EQ(*ran, (api::ArtisanRunResponse{
                      "suite", {"route:list", "--json"}, "routes\n", "", 3, "850ms"}));
  // The wrapper is given the app's name, not the host the caller typed.
  EXPECT_EQ(f.runner.Commands(),
            std::vector<std::string>{"/usr/local/bin/artisan-runner suite route:list --json"});
  // Exit code 0 would be audited as "ok"; any other is written as "exit" and its number, here 3.
  EXPECT_EQ(f.lastAudit(), "artisan.run suite exit 3 route:list --json");
}

TEST(LaravelOpsTest, ArtisanRunReportsARunnerThatCannotStart) {
  Fixture f;
  // The real process runner this time, with a wrapper that is not there.
  laravel::Lane lane(
      {.runner = "/nonexistent/artisan-runner", .apps = f.apps_path, .logger = &NullLogger()});
  Config cfg;
  Core core(f.db.get(), nullptr, nullptr, cfg, &f.logger, &lane);
  // The owner needs no grant, and "about" has to pass the policy for the call to get as far as the
  // missing wrapper.
  auto r = core.laravel.ArtisanRun(bg(), f.owner, "suite", {"about"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(codeOf(r.error()), "internal");
  // The code is "internal", but the status is set separately to 502 to mark a failure behind the
  // gateway.
  EXPECT_EQ(r.error().FindCoded()->status(), 502);
  // Just the start is compared, because the rest is the runner's own text.
  EXPECT_TRUE(StartsWith(r.error().FindCoded()->message(), "artisan could not be started: "))
      << r.error().Text();
}

TEST(LaravelOpsTest, OwnersGrantAndRevokeAccess) {
  Fixture f;
  // The login is trimmed, loses one leading "@" and is trimmed again, so " @sam " finds the user
  // "sam".
  auto g = f.core->laravel.SetLaravelAccess(Context::Background(), f.owner, "suite", " @sam ", true);
  ASSERT_TRUE(g.ok()) << g.error().Text();
  EXPECT_EQ(g->members, std::vector<std::string>{"sam"});
  EXPECT_EQ(f.lastAudit(), "artisan.access suite ok grant sam");
  ASSERT_TRUE(f.core->laravel.SetLaravelAccess(Context::Background(), f.owner, "suite", "sam", true)
                  .ok());  // twice is fine

  // The app is named by a host this time, yet the audit row below has its name.
  auto r =
      f.core->laravel.SetLaravelAccess(Context::Background(), f.owner, "suite.example.org", "sam", false);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // The returned record is built after the change, so its member list already lacks sam.
  EXPECT_TRUE(r->members.empty());
  EXPECT_EQ(f.lastAudit(), "artisan.access suite ok revoke sam");

  // `status`, `message` and `hint` are what the caller sees; an empty `hint` means the error must
  // have none.
  struct Case {
    const Principal* caller;
    std::string app, login;
    bool grant;
    int status;
    std::string message, hint;
  };
  // The first case relies on the revoke above: sam has no grant left, so revoking again is a 404.
  // The ghost case shows that the message and hint use the login without its "@". In the last case
  // the caller's role is refused before the app or the user is looked up.
  const Case cases[] = {
      {&f.owner, "suite", "sam", false, 404, "sam has no access to suite", ""},
      {&f.owner, "suite", "olivia", true, 400,
       "olivia is an owner; owners can always use every app", ""},
      {&f.owner, "suite", "@ghost", true, 404, "no user \"ghost\"; they must log in once first",
       "quorvane admin invite ghost, then they run quorvane login"},
      {&f.owner, "nope", "sam", true, 404, "no Laravel app named \"nope\"",
       "quorvane artisan apps lists the apps you can use; the owner grants access"},
      {&f.staff, "suite", "tess", true, 403, "owner role required", ""},
  };
  for (const Case& c : cases) {
    auto res = f.core->laravel.SetLaravelAccess(Context::Background(), *c.caller, c.app, c.login, c.grant);
    ASSERT_FALSE(res.ok()) << c.message;
    const Error* e = res.error().FindCoded();
    // Stops here if the error has no code, since the checks below read through the pointer.
    ASSERT_NE(e, nullptr) << res.error().Text();
    EXPECT_EQ(e->status(), c.status) << c.message;
    EXPECT_EQ(e->message(), c.message);
    EXPECT_EQ(e->hint(), c.hint) << c.message;
  }
}

TEST(LaravelOpsTest, ABrokenOrMissingAppsFileClosesTheLane) {
  Fixture f;
  // Two rounds: the empty text stands for a missing file, the other is a line whose app name the
  // parser rejects. Both run on one fixture, which works because the file is read anew for each
  // operation.
  for (const char* text : {"", "Suite x.org u /d /p\n"}) {
    if (*text == '\0') {
      ASSERT_TRUE(RemoveAll(f.apps_path).ok());
    } else {
      ASSERT_TRUE(WriteFileAtomic(f.apps_path, text).ok());
    }
    // Collects the failures so that the count proves that all three operations failed, not just
    // some of them.
    std::vector<Error> errors;
    if (auto r = f.core->laravel.ListLaravelApps(Context::Background(), f.owner); !r.ok())
      errors.push_back(r.error());
    if (auto r = f.core->laravel.ArtisanRun(bg(), f.owner, "suite", {"about"}); !r.ok()) {
      errors.push_back(r.error());
    }
    if (auto r = f.core->laravel.SetLaravelAccess(Context::Background(), f.owner, "suite", "sam", true);
        !r.ok()) {
      errors.push_back(r.error());
    }
    ASSERT_EQ(errors.size(), 3u);
    // Both kinds of damage must give the caller the same words; the cause appears in the log
    // alone.
    for (const Error& e : errors) {
      EXPECT_EQ(codeOf(e), "artisan_unavailable");
      EXPECT_EQ(e.FindCoded()->message(), "the server's list of Laravel apps cannot be read");
      EXPECT_EQ(e.FindCoded()->hint(),
                "ask the administrator to check the apps file on the server");
    }
  }
  // Read after both rounds, so it must hold the cause of each: the missing file from the first and
  // the bad name from the second.
  const std::string log = *ReadFile(f.log_path);
  EXPECT_NE(log.find("msg=\"laravel apps file\""), std::string::npos) << log;
  EXPECT_NE(log.find("No such file or directory"), std::string::npos) << log;
  EXPECT_NE(log.find("not a valid app name"), std::string::npos) << log;
  EXPECT_TRUE(f.runner.Specs().empty());
}

TEST(LaravelOpsTest, WithoutARunnerEveryOperationIsUnavailable) {
  // Here a lane exists but has no runner, so it is not enabled.
  Fixture f("");
  auto r = f.core->laravel.ListLaravelApps(Context::Background(), f.owner);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(codeOf(r.error()), "artisan_unavailable");
  EXPECT_EQ(r.error().FindCoded()->message(), "the Laravel lane is not enabled on this gateway");
  // This core is built without the lane argument at all, and the operation must answer with the
  // same code as for a lane that is not enabled.
  Core bare(f.db.get(), nullptr, nullptr, Config{}, &f.logger);
  auto run = bare.laravel.ArtisanRun(bg(), f.owner, "suite", {"about"});
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(codeOf(run.error()), "artisan_unavailable");
}

}  // namespace
}  // namespace quorvane::gateway
