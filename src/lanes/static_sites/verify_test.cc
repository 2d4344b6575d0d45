#include "lanes/static_sites/verify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "http/http.h"

namespace quorvane::static_sites {
namespace {

TEST(ConnectTargetFor, EveryListenForm) {
  struct Case {
    std::string listen;
    std::string address;  // empty: refused
  };
  const Case cases[] = {
      {"10.0.0.5:80", "10.0.0.5:80"},
      {"10.0.0.5", "10.0.0.5:80"},
      {"localhost:8080", "localhost:8080"},
      {":8080", "127.0.0.1:8080"},
      {"8080", "127.0.0.1:8080"},
      {"*:8080", "127.0.0.1:8080"},
      {"0.0.0.0:8080", "127.0.0.1:8080"},
      {"[::1]:8080", "[::1]:8080"},
      {"[2001:db8::5]", "[2001:db8::5]:80"},
      {"[::]:8080", "[::1]:8080"},
      {"", ""},
      {"::1:80", ""},  // an IPv6 address needs brackets
      {"[::1]8080", ""},
      {"10.0.0.5:", ""},
      {"10.0.0.5:http", ""},
      {"10.0.0.5:70000", ""},
      {"10.0.0.5:0", ""},
      {"[]:80", ""},
  };
  for (const Case& c : cases) {
    auto t = ConnectTargetFor(c.listen);
    if (c.address.empty()) {
      EXPECT_FALSE(t.ok()) << c.listen;
      continue;
    }
    ASSERT_TRUE(t.ok()) << c.listen << ": " << t.error().Text();
    EXPECT_EQ(t->address, c.address) << c.listen;
    EXPECT_TRUE(t->unix_path.empty());
  }
}

TEST(ConnectTargetFor, UnixSocket) {
  auto t = ConnectTargetFor("unix:/run/nginx/sites.sock");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->unix_path, "/run/nginx/sites.sock");
  EXPECT_TRUE(t->address.empty());
  EXPECT_FALSE(ConnectTargetFor("unix:").ok());
}

// A site host whose n-th answer carries the version header `served(n)`, as
// nginx's old and new workers answer for a moment after a reload.
class ReloadingHost {
 public:
  explicit ReloadingHost(std::function<std::string(int)> served) : served_by_(std::move(served)) {
    http::ServerOptions opts;
    opts.listen = "127.0.0.1:0";
    server_ =
        std::make_unique<http::Server>(opts, [this](http::ResponseWriter& w, http::Request& r) {
          {
            std::lock_guard<std::mutex> lock(mu_);
            agents_.insert(r.Header("User-Agent"));
          }
          w.headers().Set("X-Quorvane-Version", served_by_(served_.fetch_add(1)));
          (void)w.Write("site");
        });
    EXPECT_TRUE(server_->Listen().ok());
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~ReloadingHost() {
    server_->Close();
    thread_.join();
    server_->WaitIdle(std::chrono::seconds(5));
  }
  ConnectTarget Target() const { return *ConnectTargetFor(server_->Addr()); }
  int Served() const { return served_.load(); }
  std::set<std::string> Agents() {
    std::lock_guard<std::mutex> lock(mu_);
    return agents_;
  }

 private:
  std::mutex mu_;
  std::set<std::string> agents_;
  const std::function<std::string(int)> served_by_;
  std::atomic<int> served_{0};
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

TEST(VerifyServedVersion, WaitsForTheReloadBeforeTheFirstAttempt) {
  // Any backoff would outlast the context: only an attempt that passes the
  // first time lets this succeed.
  ReloadingHost host([](int n) { return n < 3 ? "1" : "2"; });
  VerifyOptions opts;
  opts.backoff = std::chrono::hours(1);
  opts.settle_for = std::chrono::seconds(20);
  opts.settle_every = std::chrono::milliseconds(1);
  opts.settle_streak = std::chrono::milliseconds(0);
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(30));
  Status s = VerifyServedVersion(ctx, host.Target(), "a.z1.test", "2", opts);
  EXPECT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(host.Served(), 5);  // three stale answers, the one awaited, the attempt
  // Every request says who asks, so the site's log can leave them out.
  EXPECT_EQ(host.Agents(), std::set<std::string>{"quorvane-verifier"});
}

TEST(VerifyServedVersion, ANewAnswerAmongOldOnesIsNotYetTheReload) {
  // Old and new workers answer in turn for a while: one new answer must not
  // end the wait, or the first attempt may still reach an old worker.
  ReloadingHost host([](int n) { return n < 8 && n % 2 == 0 ? "1" : "2"; });
  VerifyOptions opts;
  opts.backoff = std::chrono::hours(1);
  opts.settle_for = std::chrono::seconds(20);
  opts.settle_every = std::chrono::milliseconds(1);
  opts.settle_streak = std::chrono::milliseconds(30);
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(30));
  Status s = VerifyServedVersion(ctx, host.Target(), "a.z1.test", "2", opts);
  EXPECT_TRUE(s.ok()) << s.error().Text();
  EXPECT_GT(host.Served(), 9);  // past the alternating answers, then the attempt
}

TEST(VerifyServedVersion, AHostThatNeverServesTheVersionFailsAfterEveryAttempt) {
  ReloadingHost host([](int) { return "shadow"; });
  VerifyOptions opts;
  opts.attempts = 2;
  opts.backoff = std::chrono::milliseconds(1);
  opts.settle_for = std::chrono::milliseconds(50);
  Status s = VerifyServedVersion(Context::Background(), host.Target(), "a.z1.test", "2", opts);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "served version header \"shadow\", expected \"2\" (status 200)");
  EXPECT_GE(host.Served(), 3);  // at least one wait for the reload, then both attempts
}

TEST(VerifyServedVersion, NoAnswerGivesTheTransportErrorAfterEveryAttempt) {
  // Port 1 on loopback refuses at once.
  auto target = ConnectTargetFor("127.0.0.1:1");
  ASSERT_TRUE(target.ok());
  VerifyOptions opts;
  opts.attempts = 2;
  opts.backoff = std::chrono::milliseconds(1);
  opts.settle_for = std::chrono::milliseconds(0);
  Status s = VerifyServedVersion(Context::Background(), *target, "a.z1.test", "1", opts);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Text().find("GET http://a.z1.test/: "), std::string::npos)
      << s.error().Text();
}

}  // namespace
}  // namespace quorvane::static_sites
