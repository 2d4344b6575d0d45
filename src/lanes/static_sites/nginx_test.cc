// The lane against a real nginx on loopback, driven through the sudo stand-in
// exactly as on the hosting machine: configuration test, reload, and the
// served version header.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "archive/archive.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/process.h"
#include "lanes/static_sites/lane.h"
#include "lanes/static_sites/nginx_workers.h"
#include "lanes/static_sites/render.h"
#include "testing/nginx_harness.h"

namespace quorvane::static_sites {
namespace {

using quorvane::testing::NginxHarness;

const Site kMeetup{"meetup.z1.test", "meetup", "z1.test", {"meetup.example.org"}};
const Site kShadow{"shadow.z1.test", "shadow", "z1.test", {}};

// Another vhost of the machine that already answers for shadow.z1.test; nginx
// keeps it and ignores the lane's block for that name.
constexpr const char* kShadowServer = R"(
    server {
        listen 127.0.0.1:{port};
        server_name shadow.z1.test;
        add_header X-Quorvane-Version "shadow" always;
        return 200 'another site';
    }
)";

// Runs the real programs and counts the configuration tests and reloads.
class CountingRunner : public ProcessRunner {
 public:
  Result<ProcessResult> Run(const Context& ctx, const ProcessSpec& spec) override {
    if (!spec.args.empty() && spec.args.back() == "-t") ++tests;
    if (!spec.args.empty() && spec.args.back() == "nginx") ++reloads;
    return real_.Run(ctx, spec);
  }
  std::atomic<int> tests{0};
  std::atomic<int> reloads{0};

 private:
  SpawnRunner real_;
};

std::string readLinkOrEmpty(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class NginxLaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NginxHarness::Available()) GTEST_SKIP() << "nginx is not installed";
    auto dir = TempDir::Create("/tmp", "hotsite-nginx-");
    ASSERT_TRUE(dir.ok());
    dir_ = std::make_unique<TempDir>(std::move(*dir));
    root_ = dir_->path() + "/data";
    ASSERT_TRUE(MakeDirs(root_ + "/nginx").ok());

    quorvane::testing::NginxOptions opts;
    opts.data_root = root_;
    opts.extra_http = kShadowServer;
    auto h = NginxHarness::Start(opts);
    ASSERT_TRUE(h.ok()) << h.error().Text();
    nginx_ = std::move(*h);
    lane_ = newLane(nginx_->Listen());
  }

  std::unique_ptr<Lane> newLane(const std::string& listen, bool previews = false,
                                ProcessRunner* runner = nullptr) {
    Config cfg;
    cfg.root = root_;
    cfg.listen = listen;
    cfg.mode = "live";
    cfg.sudo = nginx_->SudoPath();
    cfg.previews = previews;
    cfg.logger = &NullLogger();
    cfg.runner = runner;
    cfg.nginx_pid_file = nginx_->Dir() + "/nginx.pid";
    auto lane = Lane::New(cfg);
    EXPECT_TRUE(lane.ok()) << lane.error().Text();
    return lane.ok() ? std::move(*lane) : nullptr;
  }

  void makeRelease(const Site& site, int64_t num, const std::map<std::string, std::string>& files) {
    std::string dir = root_ + "/sites/" + site.host + "/releases/" + std::to_string(num);
    for (const auto& [path, text] : files) {
      ASSERT_TRUE(MakeDirs(dir).ok());
      ASSERT_TRUE(WriteFileAtomic(dir + "/" + path, text, 0644).ok());
    }
  }

  std::string current(const Site& s) { return root_ + "/sites/" + s.host + "/current"; }
  std::string conf(const Site& s) { return root_ + "/nginx/" + s.host + ".conf"; }

  NginxHarness::Answer get(const std::string& host, const std::string& path = "/") {
    auto a = nginx_->Get(host, path, "X-Quorvane-Version");
    EXPECT_TRUE(a.ok()) << a.error().Text();
    return a.ok() ? *a : NginxHarness::Answer{};
  }

  // The first answer carrying `version`: after a reload, old workers may
  // answer a moment longer, whatever the lane already verified.
  NginxHarness::Answer settled(const std::string& host, const std::string& version,
                               const std::string& path = "/") {
    NginxHarness::Answer a;
    eventually([&] {
      a = get(host, path);
      return a.header == version;
    });
    return a;
  }

  // nginx applies a reload a moment after the signal.
  bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 100; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::unique_ptr<TempDir> dir_;
  std::string root_;
  std::unique_ptr<NginxHarness> nginx_;
  std::unique_ptr<Lane> lane_;
};

TEST_F(NginxLaneTest, ActivateServesEachVersionAndItsRules) {
  makeRelease(kMeetup, 1, {{"index.html", "one"}});
  auto w = lane_->Activate(Context::Background(), kMeetup, 1, {});
  ASSERT_TRUE(w.ok()) << w.error().Text() << "\n" << nginx_->ErrorLog();
  EXPECT_TRUE(w->empty());
  auto a = settled("meetup.z1.test", "1");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "one");
  EXPECT_EQ(settled("meetup.example.org", "1").body, "one");  // the alias

  makeRelease(kMeetup, 2,
              {{"index.html", "two"}, {"_redirects", "/old /new 302\n"}, {"new.html", "n"}});
  ASSERT_TRUE(lane_->Activate(Context::Background(), kMeetup, 2, {}).ok()) << nginx_->ErrorLog();
  EXPECT_EQ(settled("meetup.z1.test", "2").body, "two");
  EXPECT_EQ(settled("meetup.z1.test", "2", "/old").status, 302);
  EXPECT_EQ(get("meetup.z1.test", "/_redirects").status, 404);
  EXPECT_EQ(get("meetup.z1.test", "/new").body, "n");

  // With previews every retained version keeps its own host.
  auto previews = newLane(nginx_->Listen(), true);
  const std::vector<int64_t> both = {2, 1};
  ASSERT_TRUE(previews->Activate(Context::Background(), kMeetup, 2, both).ok())
      << nginx_->ErrorLog();
  // The live host already served 2, so its check may pass before the reload lands.
  EXPECT_EQ(settled("meetup--v1.z1.test", "1").body, "one");
  EXPECT_EQ(get("meetup.z1.test").header, "2");
}

TEST_F(NginxLaneTest, RefusedConfigKeepsTheLiveFilesByteForByte) {
  makeRelease(kMeetup, 1, {{"index.html", "one"}});
  makeRelease(kMeetup, 2, {{"index.html", "two"}});
  ASSERT_TRUE(lane_->Activate(Context::Background(), kMeetup, 1, {}).ok()) << nginx_->ErrorLog();
  std::string block = *ReadFile(conf(kMeetup));
  std::string link = readLinkOrEmpty(current(kMeetup));

  // nginx refuses this listen port, so the new block fails the test.
  auto bad = newLane("127.0.0.1:99999");
  auto result = bad->Activate(Context::Background(), kMeetup, 2, {});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(ActivateStep(result.error()), "nginx config test");
  EXPECT_TRUE(StartsWith(result.error().Text(), "nginx config test failed: exit status 1\n"))
      << result.error().Text();
  EXPECT_NE(result.error().Text().find("invalid port"), std::string::npos) << result.error().Text();
  EXPECT_EQ(*ReadFile(conf(kMeetup)), block);
  EXPECT_EQ(readLinkOrEmpty(current(kMeetup)), link);
  EXPECT_EQ(settled("meetup.z1.test", "1").body, "one");

  // A first activation that fails leaves no link and no block.
  const Site fresh{"fresh.z1.test", "fresh", "z1.test", {}};
  makeRelease(fresh, 1, {{"index.html", "f"}});
  ASSERT_FALSE(bad->Activate(Context::Background(), fresh, 1, {}).ok());
  EXPECT_FALSE(exists(current(fresh)));
  EXPECT_FALSE(exists(conf(fresh)));
}

// nginx only warns about a second block for a name and passes its test; the
// lane treats the warning as a refused configuration, for the site's own host
// and for a custom domain alike.
TEST_F(NginxLaneTest, ANameThatAnotherBlockServesFailsTheConfigTest) {
  const std::string refused =
      "nginx config test failed: another server block already answers for shadow.z1.test\n";
  makeRelease(kShadow, 1, {{"index.html", "mine"}});
  auto result = lane_->Activate(Context::Background(), kShadow, 1, {});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(ActivateStep(result.error()), "nginx config test");
  EXPECT_TRUE(StartsWith(result.error().Text(), refused)) << result.error().Text();
  EXPECT_NE(result.error().Text().find("conflicting server name"), std::string::npos);
  EXPECT_FALSE(exists(current(kShadow)));
  EXPECT_FALSE(exists(conf(kShadow)));
  EXPECT_EQ(get("shadow.z1.test").body, "another site");

  // A tombstone for that name is taken back as well.
  Status off = lane_->Deactivate(Context::Background(), kShadow, {});
  ASSERT_FALSE(off.ok());
  EXPECT_TRUE(StartsWith(off.error().Text(), refused)) << off.error().Text();
  EXPECT_FALSE(exists(conf(kShadow)));

  // A live site gaining that name as a custom domain keeps its block.
  makeRelease(kMeetup, 1, {{"index.html", "one"}});
  ASSERT_TRUE(lane_->Activate(Context::Background(), kMeetup, 1, {}).ok()) << nginx_->ErrorLog();
  std::string block = *ReadFile(conf(kMeetup));
  Site grabbing = kMeetup;
  grabbing.aliases.push_back("shadow.z1.test");
  result = lane_->Activate(Context::Background(), grabbing, 1, {});
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(StartsWith(result.error().Text(), refused)) << result.error().Text();
  EXPECT_EQ(*ReadFile(conf(kMeetup)), block);
  EXPECT_EQ(get("shadow.z1.test").body, "another site");
}

TEST_F(NginxLaneTest, ReloadThatNginxCannotApplyKeepsTheLiveFiles) {
  makeRelease(kMeetup, 1, {{"index.html", "one"}});
  makeRelease(kMeetup, 2, {{"index.html", "two"}});
  ASSERT_TRUE(lane_->Activate(Context::Background(), kMeetup, 1, {}).ok()) << nginx_->ErrorLog();
  std::string block = *ReadFile(conf(kMeetup));

  // A port held by another socket: the test passes, the reload is signalled,
  // but nginx cannot bind it and keeps the old configuration.
  UniqueFd held(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(held.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto blocked = newLane("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));

  auto result = blocked->Activate(Context::Background(), kMeetup, 2, {});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(ActivateStep(result.error()), "post-reload verification") << result.error().Text();
  EXPECT_EQ(*ReadFile(conf(kMeetup)), block);
  EXPECT_EQ(readLinkOrEmpty(current(kMeetup)), "releases/1");
  EXPECT_EQ(settled("meetup.z1.test", "1").body, "one");
}

TEST_F(NginxLaneTest, DeactivateServesTheTombstoneAndPurgeRemovesTheSite) {
  makeRelease(kMeetup, 1, {{"index.html", "one"}});
  ASSERT_TRUE(lane_->Activate(Context::Background(), kMeetup, 1, {}).ok()) << nginx_->ErrorLog();

  Status off = lane_->Deactivate(Context::Background(), kMeetup, {});
  ASSERT_TRUE(off.ok()) << off.error().Text() << "\n" << nginx_->ErrorLog();
  auto a = settled("meetup.z1.test", "offline", "/any/page");
  EXPECT_EQ(a.status, 410);
  EXPECT_EQ(a.body, TombstonePage("meetup.z1.test"));
  EXPECT_EQ(settled("meetup.example.org", "").status, 404);  // the alias is no longer the site's
  EXPECT_EQ(readLinkOrEmpty(current(kMeetup)), "releases/1");

  ASSERT_TRUE(lane_->Purge(Context::Background(), kMeetup.host).ok()) << nginx_->ErrorLog();
  EXPECT_FALSE(exists(conf(kMeetup)));
  EXPECT_TRUE(eventually([&] {
    auto gone = get("meetup.z1.test");
    return gone.status == 404 && gone.header.empty();
  }));
  // Purging again (no block) still succeeds.
  EXPECT_TRUE(lane_->Purge(Context::Background(), kMeetup.host).ok());
}

// After a reload the old worker stops accepting; until then it may still
// answer with the old blocks.
TEST_F(NginxLaneTest, TheOldWorkersRetireAfterAReload) {
  auto before = ReadNginxWorkers(nginx_->Dir() + "/nginx.pid");
  ASSERT_TRUE(before.has_value());
  ASSERT_EQ(before->accepting.size(), 1u);  // worker_processes 1
  EXPECT_FALSE(ReadNginxWorkers(nginx_->Dir() + "/missing.pid").has_value());

  makeRelease(kMeetup, 1, {{"index.html", "one"}});
  ASSERT_TRUE(lane_->Activate(Context::Background(), kMeetup, 1, {}).ok()) << nginx_->ErrorLog();
  EXPECT_TRUE(AwaitOldWorkersRetired(Context::Background(), *before, std::chrono::seconds(10)));
  auto after = ReadNginxWorkers(nginx_->Dir() + "/nginx.pid");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->master, before->master);
  ASSERT_EQ(after->accepting.size(), 1u);
  EXPECT_NE(after->accepting.front(), before->accepting.front());
  // Settled: every new connection reaches the new worker at once.
  EXPECT_EQ(get("meetup.z1.test").header, "1");
}

// One member of a reload cycle and how it must end.
struct Member {
  std::string name;  // the site's slug is the row's number and this
  Lane::SiteChange::Kind kind = Lane::SiteChange::Kind::kActivate;
  // "": none; "refused": an alias too long for nginx's name hash (nginx -t
  // fails); "taken": an alias another server block answers for (nginx -t
  // warns); "gone": its caller is cancelled, so its check fails.
  std::string fault;
};

std::string expectedStep(const Member& m) {
  if (m.fault == "refused" || m.fault == "taken") return "nginx config test";
  if (m.fault == "gone") return "post-reload verification";
  return "";
}

// Changes of several sites that arrive while a cycle runs share the next
// one; each caller gets its own outcome, and a fault of one site (a block
// nginx refuses, a failed check) leaves every other site's change live.
TEST_F(NginxLaneTest, ChangesOfManySitesShareOneReloadCycle) {
  using Kind = Lane::SiteChange::Kind;
  const std::string long_alias =
      std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + ".org";
  struct Row {
    std::string name;
    std::vector<Member> members;
    int reloads;  // in the shared cycle, with the one after putting files back
  };
  const std::vector<Row> rows = {
      {"all good", {{"a"}, {"b"}, {"c"}, {"d"}}, 1},
      {"one refused block among several",
       {{"a"}, {"b", Kind::kActivate, "refused"}, {"c"}, {"d"}},
       1},
      {"two culprits of two kinds",
       {{"a"}, {"b", Kind::kActivate, "taken"}, {"c"}, {"d", Kind::kActivate, "refused"}, {"e"}},
       1},
      {"a deactivation and a publish", {{"a", Kind::kDeactivate}, {"b"}}, 1},
      {"a purge and a publish", {{"a", Kind::kPurge}, {"b"}}, 1},
      {"one site's check fails", {{"a"}, {"b", Kind::kActivate, "gone"}, {"c"}}, 2},
  };
  CountingRunner runner;
  auto lane = newLane(nginx_->Listen(), false, &runner);

  for (size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    SCOPED_TRACE(row.name);
    auto siteOf = [&](const Member& m) {
      const std::string slug = "r" + std::to_string(r) + m.name;
      Site s{slug + ".z1.test", slug, "z1.test", {}};
      if (m.fault == "refused") s.aliases = {long_alias};
      if (m.fault == "taken") s.aliases = {"shadow.z1.test"};
      return s;
    };
    // Version 1 of every site live, all in one call.
    std::vector<Lane::SiteChange> first;
    for (const Member& m : row.members) {
      Site s = siteOf(m);
      s.aliases.clear();
      makeRelease(s, 1, {{"index.html", "one"}});
      makeRelease(s, 2, {{"index.html", "two"}});
      first.push_back({Kind::kActivate, s, 1, {}, {}});
    }
    for (auto& out : lane->ApplyChanges(Context::Background(), first)) {
      ASSERT_TRUE(out.ok()) << out.error().Text() << "\n" << nginx_->ErrorLog();
    }
    std::vector<std::string> blocks;
    for (const Member& m : row.members) blocks.push_back(*ReadFile(conf(siteOf(m))));

    // A cycle that holds on until every member waits for the next one.
    const Site gate{
        "gate" + std::to_string(r) + ".z1.test", "gate" + std::to_string(r), "z1.test", {}};
    makeRelease(gate, 1, {{"index.html", "gate"}});
    std::atomic<bool> holding{false};
    std::thread holder([&] {
      auto held = lane->Activate(Context::Background(), gate, 1, {}, [&]() -> Status {
        holding = true;
        for (int i = 0; i < 1000 && lane->Waiting() < row.members.size(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        runner.tests = 0;
        runner.reloads = 0;
        return {};
      });
      EXPECT_TRUE(held.ok()) << held.error().Text();
    });
    while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::vector<Status> outcomes(row.members.size());
    std::vector<std::thread> callers;
    for (size_t i = 0; i < row.members.size(); ++i) {
      callers.emplace_back([&, i] {
        const Member& m = row.members[i];
        Context ctx = Context::Background().WithCancel();
        if (m.fault == "gone") ctx.Cancel();
        const Site s = siteOf(m);
        if (m.kind == Kind::kActivate) {
          auto on = lane->Activate(ctx, s, 2, {});
          outcomes[i] = on.ok() ? Status() : Status(on.error());
        } else if (m.kind == Kind::kDeactivate) {
          outcomes[i] = lane->Deactivate(ctx, s, {});
        } else {
          outcomes[i] = lane->Purge(ctx, s.host);
        }
      });
    }
    holder.join();
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(runner.reloads, row.reloads);

    for (size_t i = 0; i < row.members.size(); ++i) {
      const Member& m = row.members[i];
      const Site s = siteOf(m);
      SCOPED_TRACE(s.host);
      const std::string step = expectedStep(m);
      if (!step.empty()) {
        ASSERT_FALSE(outcomes[i].ok());
        EXPECT_EQ(ActivateStep(outcomes[i].error()), step) << outcomes[i].error().Text();
        if (m.fault == "refused") {
          EXPECT_NE(outcomes[i].error().Text().find("server_names_hash"), std::string::npos)
              << outcomes[i].error().Text();
        }
        // Its previous files are back and still served.
        EXPECT_EQ(*ReadFile(conf(s)), blocks[i]);
        EXPECT_EQ(readLinkOrEmpty(current(s)), "releases/1");
        EXPECT_EQ(settled(s.host, "1").body, "one");
        continue;
      }
      ASSERT_TRUE(outcomes[i].ok()) << outcomes[i].error().Text() << "\n" << nginx_->ErrorLog();
      if (m.kind == Kind::kActivate) {
        // Verified before the answer: no waiting for the new version here.
        auto a = get(s.host);
        EXPECT_EQ(a.header, "2");
        EXPECT_EQ(a.body, "two");
      } else if (m.kind == Kind::kDeactivate) {
        EXPECT_EQ(get(s.host).status, 410);
      } else {
        EXPECT_FALSE(exists(conf(s)));
        EXPECT_TRUE(eventually([&] { return get(s.host).header.empty(); }));
      }
    }
  }
}

// A publish of another site whose release is staging when a cycle is about
// to start joins that cycle rather than waiting for the next one.
TEST_F(NginxLaneTest, APublishOnItsWayJoinsTheCycleAboutToStart) {
  using Kind = Lane::SiteChange::Kind;
  CountingRunner runner;
  Config cfg;
  cfg.root = root_;
  cfg.listen = nginx_->Listen();
  cfg.mode = "live";
  cfg.sudo = nginx_->SudoPath();
  cfg.runner = &runner;
  cfg.nginx_pid_file = nginx_->Dir() + "/nginx.pid";
  cfg.logger = &NullLogger();
  cfg.staging_wait = std::chrono::seconds(20);  // long enough for any machine
  auto made = Lane::New(cfg);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  Lane& lane = **made;
  const Site a{"a.z1.test", "a", "z1.test", {}}, b{"b.z1.test", "b", "z1.test", {}};
  for (const Site& s : {a, b}) makeRelease(s, 1, {{"index.html", "one"}});
  makeRelease(a, 2, {{"index.html", "two"}});
  for (auto& out : lane.ApplyChanges(Context::Background(), {{Kind::kActivate, a, 1, {}, {}},
                                                             {Kind::kActivate, b, 1, {}, {}}})) {
    ASSERT_TRUE(out.ok()) << out.error().Text();
  }
  // a's change starts a cycle while b's next release is staged but not yet
  // handed over, or still being received.
  auto src = TempDir::Create("/tmp", "qv-nginx-test-src-");
  ASSERT_TRUE(src.ok());
  ASSERT_TRUE(WriteFileAtomic(src->path() + "/index.html", "two", 0644).ok());
  const std::string zip = src->path() + "/site.zip";
  {
    UniqueFd fd(::open(zip.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    archive::FdSink sink(fd.get());
    archive::PackOptions only_index;
    const std::set<std::string> index = {"index.html"};
    only_index.only = &index;
    ASSERT_TRUE(archive::Pack(src->path(), sink, archive::DefaultLimits(), only_index).ok());
  }
  for (const std::string way : {"staged", "being received"}) {
    SCOPED_TRACE(way);
    const int64_t num = way == "staged" ? 2 : 3;
    std::optional<Lane::Expected> expected;
    if (way == "staged") {
      ASSERT_TRUE(lane.Stage(b.host, num, zip).ok());
    } else {
      expected.emplace(lane.Expect(b.host));
      makeRelease(a, num, {{"index.html", "three"}});
      makeRelease(b, num, {{"index.html", "three"}});
    }
    runner.reloads = 0;
    std::thread first([&] { EXPECT_TRUE(lane.Activate(Context::Background(), a, num, {}).ok()); });
    for (int i = 0; i < 5000 && lane.Waiting() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(lane.Activate(Context::Background(), b, num, {}).ok());
    first.join();
    expected.reset();
    EXPECT_EQ(runner.reloads, 1);
    EXPECT_EQ(get(a.host).header, std::to_string(num));
    EXPECT_EQ(get(b.host).header, std::to_string(num));
  }
}

// An upload that has been arriving for long is not about to join a cycle: a
// change of another site goes live without waiting for it.
TEST_F(NginxLaneTest, ASlowUploadHoldsBackNoCycle) {
  Config cfg;
  cfg.root = root_;
  cfg.listen = nginx_->Listen();
  cfg.mode = "live";
  cfg.sudo = nginx_->SudoPath();
  cfg.nginx_pid_file = nginx_->Dir() + "/nginx.pid";
  cfg.logger = &NullLogger();
  cfg.staging_wait = std::chrono::seconds(60);  // far longer than the test may take
  cfg.staging_recent = std::chrono::milliseconds(50);
  auto made = Lane::New(cfg);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  Lane& lane = **made;
  const Site a{"a.z1.test", "a", "z1.test", {}};
  makeRelease(a, 1, {{"index.html", "one"}});
  Lane::Expected slow = lane.Expect("b.z1.test");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::promise<bool> done;
  std::thread publish([&] { done.set_value(lane.Activate(Context::Background(), a, 1, {}).ok()); });
  auto answered = done.get_future();
  // Held for the whole staging wait, it would not answer within it.
  const bool in_time = answered.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  slow.Done();  // lets a held cycle go, so the test ends either way
  publish.join();
  ASSERT_TRUE(in_time);
  EXPECT_TRUE(answered.get());
  EXPECT_EQ(get(a.host).header, "1");
}

TEST_F(NginxLaneTest, SudoStandInRefusesOtherCommands) {
  Config cfg;
  cfg.root = root_;
  cfg.listen = nginx_->Listen();
  cfg.sudo = nginx_->SudoPath();
  cfg.regen_allowlist = "/bin/true";
  cfg.logger = &NullLogger();
  auto lane = Lane::New(cfg);
  ASSERT_TRUE(lane.ok());
  Status s = (*lane)->WriteAllowlist(Context::Background(), std::vector<std::string>{"a.z1.test"});
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(StartsWith(s.error().Text(), "allowlist regeneration: exit status 1: sudo:"))
      << s.error().Text();
}

}  // namespace
}  // namespace quorvane::static_sites
