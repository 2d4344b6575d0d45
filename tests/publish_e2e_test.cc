// Publishing end to end: the real `quorvane serve` in live mode drives a real
// nginx on loopback (through the sudo stand-in), uploads go over HTTP with
// curl, and every step is checked by asking nginx what it serves.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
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

using Served = std::pair<int, std::string>;

// One site is carried through its whole life on one gateway, and each step starts from the state
// the last one left, so steps cannot be reordered or dropped alone. The numbers run on: 1 to 3 go
// live, 4 fails, 5 is refused. ASSERT guards the steps that later ones build on.
TEST(PublishE2E, SiteLifecycleAsNginxServesIt) {
  SKIP_WITHOUT_NGINX();
  Gateway g;
  ASSERT_TRUE(g.nginx);
  g.start({"--versions-retained", "2"});
  std::string owner = g.token("olivia", "owner");
  std::string staff = g.token("sam", "staff");
  const std::string host = "meetup.z1.test";

  // The slug is sent with a capital, while the paths and the host below use "meetup", so this also
  // checks that the gateway folds it to lower case.
  auto created = g.call(staff, "POST", "/v1/sites", R"({"slug": "Meetup", "title": "Meetup"})");
  ASSERT_EQ(created.first, 201) << created.second.dump();
  EXPECT_EQ(created.second["status"], "empty");

  auto v1 = g.publish(staff, "meetup", g.site(1), "", "first");
  ASSERT_EQ(v1.first, 201) << v1.second.dump() << ReadFileText(g.log);
  EXPECT_EQ(v1.second["version"]["num"], 1);
  EXPECT_EQ(v1.second["version"]["message"], "first");
  EXPECT_FALSE(v1.second.contains("warnings")) << v1.second.dump();
  // The wanted version is passed in and then compared again together with the status, so the right
  // version under a wrong status still fails.
  EXPECT_EQ(g.servedSoon(host, "1"), Served(200, "1"));

  ASSERT_EQ(g.publish(staff, host, g.site(2)).first, 201);
  EXPECT_EQ(g.servedSoon(host, "2"), Served(200, "2"));

  auto back = g.call(staff, "POST", "/v1/sites/meetup/rollback", R"({"version": 1})");
  ASSERT_EQ(back.first, 200) << back.second.dump();
  EXPECT_EQ(g.servedSoon(host, "1"), Served(200, "1"));

  // With two versions retained, 3 going live drops the files of 1 (the oldest).
  ASSERT_EQ(g.publish(staff, host, g.site(3)).first, 201);
  EXPECT_EQ(g.servedSoon(host, "3"), Served(200, "3"));
  // Version 1 was serving until 3 replaced it, so this 404 shows that retention goes by version
  // number and not by which version was live last.
  auto pruned = g.call(staff, "POST", "/v1/sites/meetup/rollback", R"({"version": 1})");
  EXPECT_EQ(pruned.first, 404);
  EXPECT_EQ(errMessage(pruned.second), "the files of version 1 are no longer retained");

  // nginx refuses its configuration: the new version fails, the old one stays.
  const std::string broken = g.root + "/nginx/000-broken.conf";
  // The file lies beside the site blocks the gateway writes, so nginx rejects the configuration as
  // a whole although nothing is wrong with the site's own block.
  ASSERT_TRUE(WriteFileAtomic(broken, "this is not nginx configuration\n").ok());
  auto failed = g.publish(staff, host, g.site(4));
  EXPECT_EQ(failed.first, 500);
  // rfind with position 0 can match only at the start, so this is a prefix test; whatever detail
  // follows the fixed wording is left open.
  EXPECT_EQ(errMessage(failed.second)
                .rfind("the site could not be activated and the previous version was kept: nginx "
                       "config test failed",
                       0),
            0u)
      << failed.second.dump();
  // This has to go before the next steps, because nginx's config test would go on failing while
  // the file is there.
  ASSERT_TRUE(RemoveAll(broken).ok());
  EXPECT_EQ(g.servedSoon(host, "3"), Served(200, "3"));
  auto versions = g.call(staff, "GET", "/v1/sites/meetup/versions");
  ASSERT_EQ(versions.first, 200);
  // The list runs from newest to oldest. The failed publish keeps number 4 and its row, so the
  // live version 3 comes second.
  EXPECT_EQ(versions.second["versions"][0]["num"], 4);
  EXPECT_EQ(versions.second["versions"][0]["status"], "failed");
  EXPECT_EQ(versions.second["versions"][1]["status"], "live");

  // Deletion serves the tombstone.
  auto del = g.call(staff, "DELETE", "/v1/sites/meetup");
  ASSERT_EQ(del.first, 200) << del.second.dump();
  EXPECT_EQ(del.second["status"], "deleted");
  EXPECT_EQ(g.servedSoon(host, "offline"), Served(410, "offline"));
  auto late = g.publish(staff, host, g.site(5));
  EXPECT_EQ(late.first, 404);
  EXPECT_EQ(errMessage(late.second), "meetup.z1.test was deleted");
  // Asked again after the refused upload, to show that the attempt did not bring the site back.
  EXPECT_EQ(g.servedSoon(host, "offline"), Served(410, "offline"));

  // Restoring returns to version 3, the one live at deletion, and not to the highest number, 4,
  // which failed.
  auto restored = g.call(staff, "POST", "/v1/sites/meetup/restore");
  ASSERT_EQ(restored.first, 200) << restored.second.dump();
  EXPECT_EQ(restored.second["status"], "live");
  EXPECT_EQ(g.servedSoon(host, "3"), Served(200, "3"));

  // Purge: owners only, deleted sites only; the host is free afterwards.
  ASSERT_EQ(g.call(staff, "DELETE", "/v1/sites/meetup").first, 200);
  // The site is already deleted at this point, so the role is the only thing left to refuse; the
  // same request from the owner then succeeds.
  auto refused = g.call(staff, "DELETE", "/v1/admin/sites/meetup");
  EXPECT_EQ(refused.first, 403);
  EXPECT_EQ(errMessage(refused.second), "owner role required");
  auto purged = g.call(owner, "DELETE", "/v1/admin/sites/meetup");
  ASSERT_EQ(purged.first, 200) << purged.second.dump();
  EXPECT_EQ(purged.second, json({{"status", "purged"}}));
  EXPECT_EQ(g.servedSoon(host, ""), Served(404, ""));  // the harness's default server
  EXPECT_EQ(g.call(staff, "POST", "/v1/sites", R"({"slug": "meetup"})").first, 201);
  EXPECT_TRUE(g.tmpFiles().empty());
}

// Version 1 is the baseline. Each bad upload must be refused with its own status and code, leave
// no temporary files and leave version 1 being served.
TEST(PublishE2E, OversizedAndHostileUploadsAreRefused) {
  SKIP_WITHOUT_NGINX();
  Gateway g;
  ASSERT_TRUE(g.nginx);
  g.start({"--max-archive-mb", "1"});
  std::string staff = g.token("sam", "staff");
  ASSERT_EQ(g.call(staff, "POST", "/v1/sites", R"({"slug": "s"})").first, 201);
  const std::string host = "s.z1.test";
  ASSERT_EQ(g.publish(staff, host, g.site(1)).first, 201);

  // Random bytes do not compress: the archive is over 1 MiB.
  std::mt19937 rng(7);
  std::string noise;
  // This makes 1200 * 1024 = 1,228,800 bytes against a limit of 1,048,576. The fixed seed gives
  // the same bytes on each run.
  for (int i = 0; i < 1200 * 1024; ++i) noise += static_cast<char>(rng());
  std::string big = g.zip("big", {{"blob.bin", noise}});
  std::string small = g.site(2);
  struct Case {
    const char* name;
    std::string path;
    // The size claimed for the upload, with an empty string for no claim. The small archive
    // claimed as 2000000 is refused on the claim alone, while the big one claimed as 1000 shows
    // that the claim is not relied on.
    std::string declared;
    long status;
    std::string code;
  } cases[] = {
      {"declared over the limit", small, "2000000", 413, "archive_too_large"},
      {"undeclared over the limit", big, "", 413, "archive_too_large"},
      {"understated", big, "1000", 413, "archive_too_large"},
      {"escaping name", g.zip("escape", {{"../../etc/evil.html", "x"}}), "", 400,
       "archive_invalid"},
      {"absolute name", g.zip("absolute", {{"/etc/evil.html", "x"}}), "", 400, "archive_invalid"},
      {"credentials", g.zip("creds", {{"index.html", "x"}, {".ssh/id_rsa", "x"}, {".env", "A=1"}}),
       "", 400, "archive_forbidden_file"},
      {"server-side code", g.zip("code", {{"index.php", "<?php"}}), "", 400,
       "archive_forbidden_file"},
      {"not a zip", g.dir.path() + "/plain.txt", "", 400, "archive_invalid"},
  };
  // The table above holds only the path of this file, so it is enough to write it before the loop
  // publishes it.
  ASSERT_TRUE(WriteFileAtomic(g.dir.path() + "/plain.txt", "plain text, not an archive").ok());
  for (auto& c : cases) {
    auto r = g.publish(staff, host, c.path, c.declared);
    EXPECT_EQ(r.first, c.status) << c.name << ": " << r.second.dump();
    EXPECT_EQ(r.second["error"].value("code", ""), c.code) << c.name;
    EXPECT_TRUE(g.tmpFiles().empty()) << c.name;
    EXPECT_EQ(g.servedSoon(host, "1"), Served(200, "1")) << c.name;
  }
  // The refusals before unpacking left no version rows; the others failed theirs.
  auto versions = g.call(staff, "GET", "/v1/sites/s/versions");
  int failed = 0;
  for (const auto& v : versions.second["versions"]) failed += v["status"] == "failed";
  // Of the eight cases, the three answered with 413 add no row and the five answered with 400 add
  // one failed row each. With the live version 1 that makes six rows.
  EXPECT_EQ(failed, 5);
  EXPECT_EQ(versions.second["versions"].size(), 6u);
}

// Six uploads race for one site. Which of them ends up live is not fixed, so the test reads the
// winner from the store and checks that the site record and nginx agree with it.
TEST(PublishE2E, ConcurrentPublishesLeaveOneLiveVersion) {
  SKIP_WITHOUT_NGINX();
  Gateway g;
  ASSERT_TRUE(g.nginx);
  g.start();
  std::string staff = g.token("sam", "staff");
  ASSERT_EQ(g.call(staff, "POST", "/v1/sites", R"({"slug": "busy"})").first, 201);
  const std::string host = "busy.z1.test";
  std::vector<std::string> zips;
  for (int i = 1; i <= 6; ++i) zips.push_back(g.site(i));
  // Sized before the threads start, so each one writes its own element and no lock is needed.
  std::vector<long> statuses(6);
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    // The index is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] { statuses[i] = g.publish(staff, host, zips[i]).first; });
  }
  for (auto& t : threads) t.join();
  for (long s : statuses) EXPECT_EQ(s, 201);

  auto site = g.call(staff, "GET", "/v1/sites/busy");
  auto versions = g.call(staff, "GET", "/v1/sites/busy/versions");
  int live = 0;
  int64_t live_num = 0;
  for (const auto& v : versions.second["versions"]) {
    if (v["status"] == "live") {
      ++live;
      live_num = v["num"].get<int64_t>();
    }
  }
  EXPECT_EQ(live, 1) << versions.second.dump();
  EXPECT_EQ(site.second["current_version"], live_num);
  // The number compared is the one the gateway assigned; archive i need not have become version i.
  EXPECT_EQ(g.servedSoon(host, std::to_string(live_num)), Served(200, std::to_string(live_num)));
  EXPECT_TRUE(g.tmpFiles().empty());
}

// Counts the lines of `text` holding `needle`.
int count(const std::string& text, const std::string& needle) {
  int n = 0;
  // The search resumes one character after each hit, so overlapping matches count too: "aaa" holds
  // "aa" twice.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The same gateway data goes through three starts: without previews, with them, and with them
// again. Site "one" gets two versions so that a preview of an older one can be told from the live
// site, and "never" stays unpublished.
TEST(PublishE2E, RestartReconcilesOnlyWhatChanged) {
  SKIP_WITHOUT_NGINX();
  Gateway g;
  ASSERT_TRUE(g.nginx);
  g.start();
  std::string staff = g.token("sam", "staff");
  for (const char* slug : {"one", "two", "never"}) {
    ASSERT_EQ(g.call(staff, "POST", "/v1/sites", json({{"slug", slug}}).dump()).first, 201);
  }
  ASSERT_EQ(g.publish(staff, "one", g.site(1)).first, 201);
  ASSERT_EQ(g.publish(staff, "one", g.site(2)).first, 201);
  ASSERT_EQ(g.publish(staff, "two", g.site(1)).first, 201);
  EXPECT_EQ(g.served("one--v1.z1.test").second, "");  // no preview hosts yet
  g.stop();

  // Previews switched on: every live site is re-rendered once.
  g.start({"--previews"});
  const std::string rerendered = "msg=\"reconcile: block re-rendered\"";
  // Waits at most 100 * 100 ms, or 10 seconds, and ends early once both live sites have been
  // logged. The exact counts are checked afterwards on a fresh read of the log.
  for (int i = 0; i < 100 && count(ReadFileText(g.log), rerendered) < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::string log = ReadFileText(g.log);
  EXPECT_EQ(count(log, rerendered + " host=one.z1.test"), 1) << log;
  EXPECT_EQ(count(log, rerendered + " host=two.z1.test"), 1) << log;
  // A site with no live version has no block to render, so its host must not appear in this run's
  // log at all.
  EXPECT_EQ(count(log, "never.z1.test"), 0) << log;
  // The preview host serves version 1 while the site's own host stays on version 2.
  EXPECT_EQ(g.servedSoon("one--v1.z1.test", "1"), Served(200, "1"))
      << ReadFileText(g.root + "/nginx/one.z1.test.conf");
  EXPECT_EQ(g.servedSoon("one.z1.test", "2"), Served(200, "2"));
  g.stop();

  // The same settings again: nothing to do, nothing logged.
  std::string conf_before = ReadFileText(g.root + "/nginx/one.z1.test.conf");
  g.start({"--previews"});
  // There is no event to poll for when nothing should happen, so a fixed pause gives a reconcile
  // the time to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  std::string quiet = ReadFileText(g.log);
  // This relies on the log holding only the latest run, since the start before it logged reconcile
  // lines of its own.
  EXPECT_EQ(count(quiet, "reconcile"), 0) << quiet;
  // Comparing the text shows that the block did not change; a rewrite with identical bytes would
  // pass here, which is why the log is checked as well.
  EXPECT_EQ(ReadFileText(g.root + "/nginx/one.z1.test.conf"), conf_before);
  EXPECT_EQ(g.servedSoon("one.z1.test", "2"), Served(200, "2"));
}

}  // namespace
}  // namespace quorvane::e2e
