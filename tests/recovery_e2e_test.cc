// Crash safety end to end: the real gateway is stopped dead at each named
// step of publish, rollback, delete and domain activation, started again, and
// must then serve one whole version with the store, the `current` link and
// nginx in agreement. Also the machine's own faults: a database held by
// another process during a go-live, and a full disk.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "base/fs.h"
#include "e2e_util.h"
#include "live_gateway.h"
#include "testing/nginx_harness.h"
#include "testing/zip_builder.h"

namespace quorvane::e2e {
namespace {

using nlohmann::json;

const std::string kHost = "crash.z1.test";
const std::string kAlias = "crash.example.org";

// The files of version n: enough of them that a crash mid-unpack leaves a
// release half written.
testzip::Files versionFiles(int n) {
  const std::string v = std::to_string(n);
  testzip::Files files = {{"index.html", "<h1>version " + v + "</h1>"}};
  for (int i = 0; i < 8; ++i) {
    files.push_back({"assets/file" + std::to_string(i) + ".txt",
                     "version " + v + " file " + std::to_string(i) + "\n"});
  }
  return files;
}

std::string readLink(const std::string& path) {
  char buf[512];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(name);
    }
    ::closedir(d);
  }
  return out;
}

// What a restarted gateway shows, in one line, or why it is not whole.
struct Found {
  bool whole = false;
  std::string text;
};

// The invariants: the store's live version is the one `current` points at
// and nginx serves (every file of it, with its content, on the site's host
// and every custom domain); no version is left "uploading"; no upload or
// staging leftovers; the files of failed versions are gone. A deleted site
// answers with its tombstone.
Found inspect(Gateway& g, const std::string& tok) {
  Found f;
  auto site = g.call(tok, "GET", "/v1/sites/" + kHost);
  auto versions = g.call(tok, "GET", "/v1/sites/" + kHost + "/versions");
  auto domains = g.call(tok, "GET", "/v1/sites/" + kHost + "/domains");
  if (site.first != 200 || versions.first != 200 || domains.first != 200) {
    f.text = "API: " + site.second.dump();
    return f;
  }
  const bool deleted = site.second.contains("deleted_at");
  const int64_t current = site.second.value("current_version", int64_t{0});
  std::vector<std::string> problems;
  int live = 0;
  std::string states;
  for (const json& v : versions.second["versions"]) {
    const int64_t num = v["num"].get<int64_t>();
    const std::string status = v["status"];
    states += " v" + std::to_string(num) + ":" + status;
    if (status == "live") ++live;
    if (status == "live" && num != current) problems.push_back("live version is not current");
    if (status == "uploading") problems.push_back("a version is still uploading");
    if (status == "failed" &&
        ::access((g.root + "/sites/" + kHost + "/releases/" + std::to_string(num)).c_str(), F_OK) ==
            0) {
      problems.push_back("a failed version kept its files");
    }
  }
  if (live != 1) problems.push_back(std::to_string(live) + " live versions");
  const std::string link = readLink(g.root + "/sites/" + kHost + "/current");
  if (link != "releases/" + std::to_string(current)) problems.push_back("current -> " + link);
  if (!g.tmpFiles().empty()) problems.push_back("tmp/ holds " + g.tmpFiles().front());
  if (!entries(g.root + "/sites/" + kHost + "/staging").empty()) {
    problems.push_back("staging leftovers");
  }

  std::vector<std::string> hosts = {kHost};
  for (const json& d : domains.second["domains"]) hosts.push_back(d["host"]);
  const std::string want = deleted ? "offline" : std::to_string(current);
  for (const std::string& host : hosts) {
    auto served = g.served(host);
    if (served.second != want) {
      problems.push_back(host + " serves " + served.second + ", not " + want);
      continue;
    }
    if (deleted) continue;
    for (const auto& [path, content] : versionFiles(static_cast<int>(current))) {
      auto got = g.nginx->Get(host, "/" + path, "X-Quorvane-Version");
      if (!got.ok() || got->status != 200 || got->body != content) {
        problems.push_back(host + "/" + path + " is not whole");
        break;
      }
    }
  }
  f.whole = problems.empty();
  f.text = (deleted ? "deleted, " : "") + std::string("live v") + std::to_string(current) +
           ", current -> " + link + ", served " + want + " on " + std::to_string(hosts.size()) +
           " host(s);" + states;
  for (const std::string& p : problems) f.text += "; PROBLEM: " + p;
  return f;
}

// Polls until the restarted gateway has reconciled (or 15 seconds pass).
Found inspectSoon(Gateway& g, const std::string& tok) {
  Found f = inspect(g, tok);
  for (int i = 0; i < 75 && !f.whole; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    f = inspect(g, tok);
  }
  return f;
}

struct CrashCase {
  std::string op;     // publish (v3), rollback (to v1), delete, domain (approve kAlias)
  std::string point;  // where the gateway stops dead
  int64_t live;       // the version live after the restart; 0: the site is deleted
};

TEST(RecoveryE2E, EveryCrashPointLeavesOneWholeVersionServed) {
  SKIP_WITHOUT_NGINX();
  const CrashCase cases[] = {
      {"publish", "publish.after-upload", 2},        {"publish", "unpack.after-first-file", 2},
      {"publish", "stage.after-rename", 2},          {"publish", "publish.after-staging", 2},
      {"publish", "activate.after-link-swap", 2},    {"publish", "activate.after-block-write", 2},
      {"publish", "activate.after-reload", 2},       {"publish", "golive.before-store-write", 2},
      {"publish", "golive.after-store-write", 3},    {"rollback", "activate.after-link-swap", 2},
      {"rollback", "activate.after-block-write", 2}, {"rollback", "activate.after-reload", 2},
      {"rollback", "golive.before-store-write", 2},  {"rollback", "golive.after-store-write", 1},
      {"delete", "deactivate.after-block-write", 2}, {"delete", "deactivate.after-reload", 2},
      {"delete", "delete.before-store-write", 2},    {"delete", "delete.after-store-write", 0},
      {"domain", "domain.after-store-write", 2},     {"domain", "activate.after-link-swap", 2},
      {"domain", "activate.after-block-write", 2},   {"domain", "activate.after-reload", 2},
      {"publish", "prune.before-sweep", 3},
  };
  for (const CrashCase& c : cases) {
    SCOPED_TRACE(c.op + " at " + c.point);
    Gateway g;
    ASSERT_TRUE(g.nginx);
    g.start({"--edge-ip", "203.0.113.7"});
    const std::string owner = g.token("olivia", "owner");
    const std::string staff = g.token("sam", "staff");
    ASSERT_EQ(g.call(staff, "POST", "/v1/sites", R"({"slug": "crash"})").first, 201);
    for (int n = 1; n <= 2; ++n) {
      auto v = g.publish(staff, kHost, g.zip("v" + std::to_string(n), versionFiles(n)));
      ASSERT_EQ(v.first, 201) << v.second.dump();
    }
    int64_t approval = 0;
    if (c.op == "domain") {
      auto filed = g.call(staff, "POST", "/v1/sites/" + kHost + "/domains",
                          json({{"domain", kAlias}}).dump());
      ASSERT_EQ(filed.first, 201) << filed.second.dump();
      approval = filed.second["approval"]["id"].get<int64_t>();
    }
    const std::string v3 = g.zip("v3", versionFiles(3));
    g.stop();

    g.env = {{"QUORVANE_CRASH_AT", c.point}};
    g.start({"--edge-ip", "203.0.113.7"});
    if (c.op == "publish") {
      g.publish(staff, kHost, v3);
    } else if (c.op == "rollback") {
      g.call(staff, "POST", "/v1/sites/" + kHost + "/rollback", R"({"version": 1})");
    } else if (c.op == "delete") {
      g.call(staff, "DELETE", "/v1/sites/" + kHost);
    } else {
      g.call(owner, "POST", "/v1/approvals/" + std::to_string(approval) + "/approve");
    }
    ASSERT_EQ(g.proc->Wait(std::chrono::seconds(30)), 137) << ReadFileText(g.log);
    g.proc.reset();

    g.env.clear();
    g.start({"--edge-ip", "203.0.113.7"});
    Found f = inspectSoon(g, staff);
    std::printf("[ crash    ] %-8s at %-28s -> %s\n", c.op.c_str(), c.point.c_str(),
                f.text.c_str());
    EXPECT_TRUE(f.whole) << f.text << "\n" << ReadFileText(g.log);
    auto site = g.call(staff, "GET", "/v1/sites/" + kHost);
    if (c.live == 0) {
      EXPECT_TRUE(site.second.contains("deleted_at")) << f.text;
    } else {
      EXPECT_EQ(site.second["current_version"], c.live) << f.text;
    }
  }
}

// A block nginx refuses (a custom domain too long for its name table) that a
// crash left in place, before the cycle could put the previous one back:
// after the restart every other site still goes live, and the refusing site
// serves its previous block. The crash comes in the approval's own cycle, or
// in the search for the refused block among the blocks of every site, which
// a settings change sends to nginx in one cycle at start-up.
TEST(RecoveryE2E, ARefusedBlockLeftByACrashFailsNoOtherSite) {
  SKIP_WITHOUT_NGINX();
  const std::string long_host = "big.z1.test";
  const std::string long_alias =
      std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + ".org";
  struct Case {
    std::string name;
    std::string approval_crash;  // where the approval stops dead
    std::string start_crash;     // then, where the next start stops dead ("": none)
  };
  const Case cases[] = {
      {"the approval's cycle", "activate.after-block-write", ""},
      {"the culprit search at start-up", "domain.after-store-write", "culprits.after-trial-write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway g;
    ASSERT_TRUE(g.nginx);
    g.start({"--edge-ip", "203.0.113.7"});
    const std::string owner = g.token("olivia", "owner");
    const std::string staff = g.token("sam", "staff");
    // The refusing site sorts first, so that its block is the first one tried.
    for (const std::string slug : {"big", "crash"}) {
      ASSERT_EQ(g.call(staff, "POST", "/v1/sites", json({{"slug", slug}}).dump()).first, 201);
    }
    ASSERT_EQ(g.publish(staff, long_host, g.zip("l1", versionFiles(1))).first, 201);
    for (int n = 1; n <= 2; ++n) {
      auto v = g.publish(staff, kHost, g.zip("v" + std::to_string(n), versionFiles(n)));
      ASSERT_EQ(v.first, 201) << v.second.dump();
    }
    auto filed = g.call(staff, "POST", "/v1/sites/" + long_host + "/domains",
                        json({{"domain", long_alias}}).dump());
    ASSERT_EQ(filed.first, 201) << filed.second.dump();
    const int64_t approval = filed.second["approval"]["id"].get<int64_t>();
    g.stop();

    g.env = {{"QUORVANE_CRASH_AT", c.approval_crash}};
    g.start({"--edge-ip", "203.0.113.7"});
    g.call(owner, "POST", "/v1/approvals/" + std::to_string(approval) + "/approve");
    ASSERT_EQ(g.proc->Wait(std::chrono::seconds(30)), 137) << ReadFileText(g.log);
    g.proc.reset();

    // Every block changes with the trusted proxy's address.
    const std::vector<std::string> flags = {"--edge-ip", "203.0.113.7", "--real-ip-from",
                                            "127.0.0.2"};
    if (!c.start_crash.empty()) {
      g.env = {{"QUORVANE_CRASH_AT", c.start_crash}};
      g.start(flags, /*wait=*/false);
      ASSERT_EQ(g.proc->Wait(std::chrono::seconds(30)), 137) << ReadFileText(g.log);
      g.proc.reset();
    }

    g.env.clear();
    g.start(flags);
    // The start-up reconciliation tries the refused block again, with the
    // others, and puts it back alone.
    const std::string tried = "msg=\"reconcile re-render\" host=" + long_host;
    for (int i = 0; i < 150 && ReadFileText(g.log).find(tried) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(ReadFileText(g.log).find(tried), std::string::npos) << ReadFileText(g.log);
    Found f = inspect(g, staff);
    std::printf("[ crash    ] %-31s -> %s\n", c.name.c_str(), f.text.c_str());
    EXPECT_TRUE(f.whole) << f.text << "\n" << ReadFileText(g.log);
    auto v3 = g.publish(staff, kHost, g.zip("v3", versionFiles(3)));
    EXPECT_EQ(v3.first, 201) << v3.second.dump() << "\n" << ReadFileText(g.log);
    EXPECT_EQ(g.served(kHost).second, "3");
    EXPECT_EQ(g.served(long_host).second, "1");
  }
}

// Releases made before the content store are linked into it at start-up; a
// start that dies half way leaves every release whole, and the next one
// finishes the work.
TEST(RecoveryE2E, LinkingOldReleasesSurvivesACrash) {
  SKIP_WITHOUT_NGINX();
  Gateway g;
  ASSERT_TRUE(g.nginx);
  g.start({"--edge-ip", "203.0.113.7"});
  const std::string staff = g.token("sam", "staff");
  ASSERT_EQ(g.call(staff, "POST", "/v1/sites", R"({"slug": "crash"})").first, 201);
  for (int n = 1; n <= 2; ++n) {
    auto v = g.publish(staff, kHost, g.zip("v" + std::to_string(n), versionFiles(n)));
    ASSERT_EQ(v.first, 201) << v.second.dump();
  }
  g.stop();
  // As an older gateway left them: every release file its own copy, no store.
  const std::string releases = g.root + "/sites/" + kHost + "/releases";
  auto copied =
      RunProgram("/bin/sh", {"-c", "set -e; cd " + releases +
                                       "; find . -type f | while read f; do cp -p \"$f\" \"$f.c\"; "
                                       "mv \"$f.c\" \"$f\"; done; rm -rf " +
                                       g.root + "/content"});
  ASSERT_EQ(copied.status, 0) << copied.err;

  g.env = {{"QUORVANE_CRASH_AT", "content.after-first-link"}};
  g.start({"--edge-ip", "203.0.113.7"}, /*wait=*/false);
  ASSERT_EQ(g.proc->Wait(std::chrono::seconds(30)), 137) << ReadFileText(g.log);
  g.proc.reset();

  g.env.clear();
  g.start({"--edge-ip", "203.0.113.7"});
  Found f = inspectSoon(g, staff);
  EXPECT_TRUE(f.whole) << f.text << "\n" << ReadFileText(g.log);
  EXPECT_NE(ReadFileText(g.log).find("content store: existing releases linked"), std::string::npos);
  // Every file of both releases is now one of the store's links.
  for (int n = 1; n <= 2; ++n) {
    for (const auto& [path, content] : versionFiles(n)) {
      struct stat st {};
      const std::string file = releases + "/" + std::to_string(n) + "/" + path;
      ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
      EXPECT_EQ(st.st_nlink, 2u) << file;
      EXPECT_EQ(ReadFileText(file), content) << file;
    }
  }
}

TEST(RecoveryE2E, OnlyWholeVersionsCanBeRolledBackTo) {
  SKIP_WITHOUT_NGINX();
  Gateway g;
  ASSERT_TRUE(g.nginx);
  g.start();
  const std::string staff = g.token("sam", "staff");
  ASSERT_EQ(g.call(staff, "POST", "/v1/sites", R"({"slug": "crash"})").first, 201);
  ASSERT_EQ(g.publish(staff, kHost, g.zip("v1", versionFiles(1))).first, 201);
  // Version 2 is still arriving: its row says so, and some of its files are
  // on disk where an older layout unpacked them.
  g.sql(
      "INSERT INTO versions (site_id, num, status, message, created_by, created_at) "
      "SELECT id, 2, 'uploading', '', owner_id, '2026-01-01T00:00:00Z' FROM sites");
  ASSERT_TRUE(MakeDirs(g.root + "/sites/" + kHost + "/releases/2").ok());
  ASSERT_TRUE(
      WriteFileAtomic(g.root + "/sites/" + kHost + "/releases/2/index.html", "half", 0644).ok());
  auto back = g.call(staff, "POST", "/v1/sites/" + kHost + "/rollback", R"({"version": 2})");
  EXPECT_EQ(back.first, 409) << back.second.dump();
  EXPECT_EQ(back.second["error"]["code"], "invalid_request");
  EXPECT_EQ(errMessage(back.second),
            "version 2 is uploading: it is still being published and cannot be restored yet");
  EXPECT_EQ(g.served(kHost).second, "1");
}

TEST(RecoveryE2E, ADatabaseHeldDuringGoLiveIsWaitedForOrPutBack) {
  SKIP_WITHOUT_NGINX();
  Gateway g;
  ASSERT_TRUE(g.nginx);
  // Every go-live pauses for 3 seconds just before its record, so the test
  // can take the database exactly there.
  g.env = {{"QUORVANE_STALL_AT", "golive.before-store-write"}};
  g.start();
  const std::string staff = g.token("sam", "staff");
  ASSERT_EQ(g.call(staff, "POST", "/v1/sites", R"({"slug": "crash"})").first, 201);
  ASSERT_EQ(g.publish(staff, kHost, g.zip("v1", versionFiles(1))).first, 201);

  // Publishes version n while another process holds a write transaction for
  // `hold`, taken once the go-live is paused.
  auto publishWhileHeld = [&](int n, int hold_seconds) {
    const std::string zip = g.zip("v" + std::to_string(n), versionFiles(n));
    const std::string stalled = "stall point reached: golive.before-store-write";
    auto stalls = [&] {
      std::string log = ReadFileText(g.log);
      int count = 0;
      for (size_t at = log.find(stalled); at != std::string::npos; at = log.find(stalled, at + 1)) {
        ++count;
      }
      return count;
    };
    const int before = stalls();
    std::pair<long, json> answer;
    std::thread publisher([&] { answer = g.publish(staff, kHost, zip); });
    for (int i = 0; i < 500 && stalls() == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GT(stalls(), before);
    auto held = RunProgram(
        "/bin/sh", {"-c", "(echo 'BEGIN IMMEDIATE;'; sleep " + std::to_string(hold_seconds) +
                              "; echo 'COMMIT;') | sqlite3 " + g.root + "/quorvane.db"});
    EXPECT_EQ(held.status, 0) << held.err;
    publisher.join();
    return answer;
  };

  // Held for less than the record's deadline: the go-live waits and holds.
  auto waited = publishWhileHeld(2, 8);
  ASSERT_EQ(waited.first, 201) << waited.second.dump() << ReadFileText(g.log);
  EXPECT_EQ(waited.second["version"]["status"], "live");
  Found f = inspect(g, staff);
  EXPECT_TRUE(f.whole) << f.text;
  EXPECT_EQ(g.served(kHost).second, "2");

  // Held past it: nginx is put back and the publish fails; never a 201 for a
  // state the store does not hold.
  auto refused = publishWhileHeld(3, 28);
  EXPECT_EQ(refused.first, 500) << refused.second.dump();
  EXPECT_EQ(refused.second["error"]["code"], "publish_failed");
  auto site = g.call(staff, "GET", "/v1/sites/" + kHost);
  EXPECT_EQ(site.second["current_version"], 2);
  EXPECT_EQ(g.servedSoon(kHost, "2").second, "2");
  EXPECT_EQ(readLink(g.root + "/sites/" + kHost + "/current"), "releases/2");
}

// A tmpfs of `megabytes` mounted over `dir` for the test's length; needs root.
struct SmallDisk {
  std::string dir;
  bool mounted = false;
  SmallDisk(std::string d, int megabytes) : dir(std::move(d)) {
    (void)MakeDirs(dir);
    const std::string opts = "size=" + std::to_string(megabytes) + "m";
    mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
  }
};

TEST(RecoveryE2E, AFullDiskIsTheGatewaysFaultAndLeavesNothingHalfWritten) {
  SKIP_WITHOUT_NGINX();
  Gateway g;
  ASSERT_TRUE(g.nginx);
  SmallDisk disk(g.root, 4);
  if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  g.start();
  const std::string staff = g.token("sam", "staff");
  ASSERT_EQ(g.call(staff, "POST", "/v1/sites", R"({"slug": "crash"})").first, 201);
  ASSERT_EQ(g.publish(staff, kHost, g.zip("v1", versionFiles(1))).first, 201);

  std::mt19937 rng(7);
  std::string noise(6 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  struct Case {
    std::string name;
    testzip::Files files;
  } cases[] = {
      // Too big to be kept while it arrives.
      {"upload", {{"index.html", "x"}, {"noise.bin", noise}}},
      // Small to upload, too big once unpacked.
      {"unpack", {{"index.html", "x"}, {"big.txt", std::string(6 << 20, 'a')}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto full = g.publish(staff, kHost, g.zip(c.name, c.files));
    EXPECT_EQ(full.first, 507) << full.second.dump();
    EXPECT_EQ(full.second["error"]["code"], "insufficient_storage");
    EXPECT_EQ(errMessage(full.second),
              "the gateway's disk is full, so the upload could not be kept; nothing was changed");
    Found f = inspect(g, staff);
    EXPECT_TRUE(f.whole) << f.text;
  }

  // Almost nothing left: still the disk's fault, never a bare 500.
  const std::string filler = g.root + "/filler";
  auto r = RunProgram("/bin/sh", {"-c", "cat /dev/zero > " + filler + " 2>/dev/null; true"});
  ASSERT_EQ(r.status, 0);
  auto starved = g.publish(staff, kHost, g.zip("v9", versionFiles(9)));
  EXPECT_EQ(starved.first, 507) << starved.second.dump();
  ::unlink(filler.c_str());
  EXPECT_EQ(g.served(kHost).second, "1");
  auto after = g.publish(staff, kHost, g.zip("v2", versionFiles(2)));
  EXPECT_EQ(after.first, 201) << after.second.dump();
  g.stop();
}

}  // namespace
}  // namespace quorvane::e2e
