/*
 * Drives the device login and the choice of gateway and token against fake gateways on real client
 * calls. In the login tests FakeClock and DeviceGateway write to one shared log, so the order of
 * showing, sleeping and polling can be compared as a whole and no time really passes. One test
 * uses the system clock to check that a cancel cuts a wait short. The SessionTest cases keep their
 * credentials file in a temporary directory and look at the headers that reach each gateway.
 */
#include "client/session.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "testing/fake_gateway.h"

namespace quorvane::client {
namespace {

using namespace std::chrono_literals;
using testing::FakeGateway;
using testing::Reply;
using testing::Seen;

// A clock that only moves when the loop sleeps, logging what happens.
class FakeClock : public LoginClock {
 public:
  explicit FakeClock(std::vector<std::string>* log) : log_(log) {}
  TimePoint Now() override { return now_; }
  Status Sleep(const Context& ctx, std::chrono::seconds d) override {
    log_->push_back("sleep " + std::to_string(d.count()));
    // Counts this sleep first, so 1 means the first one and the default 0 matches none. The cancel
    // comes before the check below, so the chosen sleep itself fails and time stands still: with
    // 2, the first sleep passes, one poll is sent, and the second sleep ends the login.
    if (cancel_on_sleep_ == ++sleeps_) ctx.Cancel();
    if (ctx.Done()) return ctx.Err();
    now_ += d;
    return OkStatus();
  }
  int cancel_on_sleep_ = 0;

 private:
  // Not owned; the test's log must outlive the clock.
  std::vector<std::string>* log_;
  TimePoint now_{};
  int sleeps_ = 0;
};

// A gateway whose device routes answer from a script; other answers repeat
// the last one.
class DeviceGateway {
 public:
  DeviceGateway(Reply start, std::deque<Reply> polls, std::vector<std::string>* log)
      : start_(std::move(start)), polls_(std::move(polls)), log_(log) {
    // The handler keeps `this`, so the object has to stay where it was built while the gateway
    // serves.
    gw_.Answer([this](const Seen& s) { return answer(s); });
  }
  std::unique_ptr<Client> client() {
    ClientOptions o;
    o.base_url = gw_.url();
    return std::make_unique<Client>(o);
  }

 private:
  Reply answer(const Seen& s) {
    // Guards the script and the order of log entries should requests be answered on more than one
    // thread.
    std::lock_guard<std::mutex> l(mu_);
    // The start request is not logged, so the poll count in a test holds polls alone.
    if (s.target == "/v1/auth/device") return start_;
    log_->push_back("poll " + s.body);
    Reply r = polls_.front();
    // The last reply stays in the queue, which keeps front() valid for any number of polls. The
    // script needs at least one reply to begin with.
    if (polls_.size() > 1) polls_.pop_front();
    return r;
  }

  std::mutex mu_;
  Reply start_;
  std::deque<Reply> polls_;
  std::vector<std::string>* log_;
  FakeGateway gw_;  // last: stops serving before the script goes away
};

// Ten seconds to expiry and three between polls: the limit is not a multiple of the interval, so
// tests can see what happens around the deadline.
const Reply kStart{
    200,
    R"({"device_code":"dc","user_code":"ABCD-1234","verification_uri":"https://gh.test/device",)"
    R"("expires_in":10,"interval":3})",
    {}};
const Reply kPending{202, R"({"status":"pending"})", {}};
const Reply kApproved{200,
                      R"({"status":"approved","token":"qvt_new","user":{"id":1,"login":"alice",)"
                      R"("role":"staff","created_at":"2026-12-16T05:00:00Z"},"scopes":["read"]})",
                      {}};

TEST(DeviceLoginTest, PollsOneIntervalApartUntilApproved) {
  std::vector<std::string> log;
  DeviceGateway gw(kStart, {kPending, kPending, kApproved}, &log);
  FakeClock clock(&log);
  auto c = gw.client();
  std::string shown;
  auto r = DeviceLogin(Context::Background(), *c, "cli@box", clock,
                       [&](const api::DeviceStartResponse& s) {
                         shown = s.user_code;
                         log.push_back("show");
                       });
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->token, "qvt_new");
  EXPECT_EQ(shown, "ABCD-1234");
  const std::string poll = R"(poll {"device_code":"dc"})";
  // Comparing the full log shows that the code appears before the first wait and that no poll goes
  // out without a sleep before it.
  EXPECT_EQ(log,
            (std::vector<std::string>{"show", "sleep 3", poll, "sleep 3", poll, "sleep 3", poll}));
}

TEST(DeviceLoginTest, Outcomes) {
  struct Case {
    const char* name;
    Reply start;
    std::deque<Reply> polls;
    int cancel_on_sleep;
    std::string want_error;  // code, or the text of an uncoded error
    int want_polls;
  };
  Reply no_interval = kStart;
  // The interval is left out, so the default of 5 seconds applies. With expiry at 12, the checks
  // at 0, 5 and 10 pass and polls come at 5, 10 and 15, three in all.
  no_interval.body =
      R"({"device_code":"dc","user_code":"U","verification_uri":"v","expires_in":12})";
  const Case cases[] = {
      // Deadline 10 s, interval 3 s: polls at 3, 6, 9 and 12 seconds.
      {"nobody answers", kStart, {kPending}, 0, "device_expired", 4},
      {"denied",
       kStart,
       {kPending, Reply{403, R"({"error":{"code":"device_denied","message":"denied"}})", {}}},
       0,
       "device_denied",
       2},
      {"interrupted while waiting", kStart, {kPending}, 2, "context canceled", 1},
      {"no interval means five seconds", no_interval, {kPending}, 0, "device_expired", 3},
      {"approved without token",
       kStart,
       {Reply{200, R"({"status":"approved"})", {}}},
       0,
       "internal",
       1},
      {"login unavailable",
       Reply{503, R"({"error":{"code":"login_unavailable","message":"x"}})", {}},
       {kPending},
       0,
       "login_unavailable",
       0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> log;
    DeviceGateway gw(k.start, k.polls, &log);
    FakeClock clock(&log);
    clock.cancel_on_sleep_ = k.cancel_on_sleep;
    auto c = gw.client();
    bool shown = false;
    // The context must be cancellable for the clock to stop it, and each case gets its own so that
    // one cancel does not reach the next case.
    auto r = DeviceLogin(Context::Background().WithCancel(), *c, "cli@", clock,
                         [&](const api::DeviceStartResponse&) { shown = true; });
    ASSERT_FALSE(r.ok());
    const Error& e = r.error();
    EXPECT_EQ(e.coded() ? e.code() : e.Text(), k.want_error) << e.Text();
    // The code is shown once the start succeeds. Only the refused start has zero for both values,
    // and there nothing may be shown.
    EXPECT_EQ(shown, k.want_polls > 0 || k.cancel_on_sleep > 0);
    int polls = 0;
    // rfind with position 0 tests for a prefix; the comparison adds 1 for a poll line and 0 for a
    // sleep line.
    for (const std::string& line : log) polls += line.rfind("poll", 0) == 0;
    EXPECT_EQ(polls, k.want_polls);
    if (k.want_error == "device_expired") {
      EXPECT_EQ(e.message(), "login timed out");
      // The deadline is checked before a sleep, so a timed-out login ends right after a poll and
      // not after a wasted wait.
      EXPECT_EQ(log.back().rfind("poll", 0), 0u);
    }
  }
}

TEST(DeviceLoginTest, RealClockStopsAtOnceWhenCancelled) {
  const Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  Status s = SystemLoginClock().Sleep(ctx, 30s);
  // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(kCanceled));
  // A wide margin for slow machines: the cancel comes after 100 ms, and an uninterrupted wait
  // would take 30 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// ---- Building the CLI's client ----

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = TempDir::Create("/tmp", "qv-session-");
    ASSERT_TRUE(d.ok());
    tmp_ = std::make_unique<TempDir>(std::move(d).value());
    // config_dir wins over the other locations in config::Dir, so the user's own credentials file
    // is neither read nor changed. The remaining members stay empty, which means no gateway or
    // token override.
    env_.config_dir = tmp_->path();
  }
  std::unique_ptr<TempDir> tmp_;
  config::Environment env_;
};

TEST_F(SessionTest, SavedTokenGoesOnlyToItsGateway) {
  FakeGateway home, other;
  ASSERT_TRUE(config::Save({home.url(), "file-token", "alice", {"read"}}, env_).ok());
  const Context ctx = Context::Background();

  // Default choice: the file's gateway with its token. A flag naming the same
  // gateway with a trailing slash sends no double slash.
  for (std::string flag : {std::string(), home.url() + "/"}) {
    auto c = AuthedClientFor(flag, "0.6.1", env_);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    ASSERT_TRUE((*c)->Me(ctx).ok());
    const Seen got = home.Requests().back();
    EXPECT_EQ(got.target, "/v1/me");
    EXPECT_EQ(got.headers.Get("Authorization"), "Bearer file-token");
    EXPECT_EQ(got.headers.Get("User-Agent"), "quorvane-cli/0.6.1");
  }

  // Another gateway by flag or environment: no token, so no authed client.
  for (bool by_env : {false, true}) {
    SCOPED_TRACE(by_env ? "QUORVANE_GATEWAY" : "--gateway");
    // A copy for each round, so the gateway override does not leak into env_, which is used again
    // below.
    config::Environment env = env_;
    if (by_env) env.gateway = other.url();
    auto c = AuthedClientFor(by_env ? "" : other.url(), "0.6.1", env);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().code(), api::kUnauthorized);
    EXPECT_EQ(c.error().message(), "not logged in");
    EXPECT_EQ(c.error().hint(), "run: quorvane login --gateway " + other.url());

    // The unauthenticated client (login, logout) carries no token there.
    auto plain = ClientFor(by_env ? "" : other.url(), "0.6.1", env);
    ASSERT_TRUE(plain.ok());
    // A request has to be sent for its headers to be recorded; the loop below checks them.
    ASSERT_TRUE((*plain)->Zones(ctx).ok());
  }
  // Has to run before the QUORVANE_TOKEN part, which does send an Authorization header to this
  // gateway.
  for (const Seen& s : other.Requests()) EXPECT_FALSE(s.headers.Has("Authorization"));

  // QUORVANE_TOKEN goes wherever the user sends it.
  config::Environment with_token = env_;
  // Choose takes this token before it compares gateways, so it reaches `other` although the file
  // belongs to `home`.
  with_token.token = "env-token";
  auto c = AuthedClientFor(other.url(), "0.6.1", with_token);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->Me(ctx).ok());
  EXPECT_EQ(other.Requests().back().headers.Get("Authorization"), "Bearer env-token");
}

// A missing file gives the default gateway and an empty token. The chosen gateway then equals the
// file's, so the hint has no --gateway part.
TEST_F(SessionTest, NotLoggedInWithoutFile) {
  auto c = AuthedClientFor("", "0.6.1", env_);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().code(), api::kUnauthorized);
  EXPECT_EQ(c.error().hint(), "run: quorvane login");
}

TEST_F(SessionTest, LoginSavesTheClientsGatewayAndTheNewToken) {
  auto client = ClientFor("https://gw.test///", "0.6.1", env_);
  ASSERT_TRUE(client.ok());
  // The old gateway and token differ from the approved ones, so a value that LoggedIn failed to
  // replace would show in the comparison.
  config::Credentials loaded{"https://old.test", "token-from-env", "", {}};
  api::DevicePollResponse approved;
  approved.status = "approved";
  approved.token = "qvt_new";
  // The user is optional and needs a value before its login can be set.
  approved.user = api::User{};
  approved.user->login = "alice";
  approved.scopes = {"read", "publish"};
  EXPECT_EQ(LoggedIn(loaded, **client, approved),
            (config::Credentials{"https://gw.test", "qvt_new", "alice", {"read", "publish"}}));
}

}  // namespace
}  // namespace quorvane::client
