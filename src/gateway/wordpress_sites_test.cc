// Core's WordPress operations against a real store and a recording runner in
// place of wp-cli: the checks and bookkeeping around the lane.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "api/error.h"
#include "base/format.h"
#include "base/fs.h"
#include "gateway/core.h"
#include "lanes/static_sites/lane.h"
#include "lanes/wordpress/lane.h"
#include "store/store.h"
#include "testing/principals.h"
#include "testing/recording_runner.h"

namespace quorvane::gateway {
namespace {

Context bg() { return Context::Background(); }

using testing::Answer;

// The wp-cli arguments of a run (after the URL and the acting user).
std::string wpArgs(const ProcessSpec& s) {
  // Relies on the lane putting the URL and the acting user in front of every command. With fewer
  // than two arguments the start of the range would lie past its end.
  return Join(std::vector<std::string>(s.args.begin() + 2, s.args.end()), " ");
}

// The order of the members matters, because they are destroyed in reverse: core goes before the
// lanes, the runner and the store it works with, and the directory goes last, once the database in
// it is closed.
struct Fixture {
  TempDir dir = std::move(*TempDir::Create("/tmp", "qv-wpcore-"));
  std::unique_ptr<store::Store> db;
  std::unique_ptr<static_sites::Lane> lane;
  testing::RecordingRunner runner;
  std::unique_ptr<wordpress::Lane> wp;
  std::unique_ptr<Core> core;
  Principal owner, staff;
  // WordPress accounts that exist; "user get" answers from it.
  std::map<std::string, bool> accounts;
  // Makes every "user get" succeed whatever accounts holds, so that no candidate login is ever
  // free.
  bool everyone_exists = false;

  explicit Fixture(int64_t max_sites = 20) {
    db = std::move(*store::Store::Open(dir.path() + "/quorvane.db"));
    static_sites::Config lcfg;
    lcfg.root = dir.path() + "/root";
    lcfg.mode = "dryrun";
    lcfg.logger = &NullLogger();
    lcfg.zones = {"wp.test"};
    lane = std::move(*static_sites::Lane::New(lcfg));
    wordpress::Config wcfg;
    // Network and runner must both be set, or wpEnabled would turn each call away. The runner path
    // is not executed, since the recording runner takes the place of the process.
    wcfg.network = "wp.test";
    wcfg.runner = "/opt/wp-runner";
    wp = std::make_unique<wordpress::Lane>(wcfg, &runner);
    // The lambda holds this, so the fixture has to stay where it was built. A command it does not
    // recognise gets exit code 0 and empty output, which is enough for post list but not for
    // making a sub-site.
    runner.answer = [this](const ProcessSpec& s) {
      ProcessResult r;
      r.exit_code = 0;
      std::string a = wpArgs(s);
      if (StartsWith(a, "user get ")) {
        // Index 4 because the URL and the acting user come first, followed by "user", "get" and
        // the login.
        std::string login = s.args[4];
        bool found = everyone_exists || accounts.count(login);
        r.exit_code = found ? 0 : 1;
        (found ? r.out : r.err) = found ? "7\n" : "Error: Invalid user\n";
      } else if (StartsWith(a, "user create ")) {
        // Remembers the new account, so a later "user get" for the same login finds it, as it
        // would in WordPress.
        accounts[s.args[4]] = true;
        r.out = "8\n";
      }
      return r;
    };
    Config cfg;
    cfg.public_url = "https://gw.test";
    cfg.docs_url = "https://gw.test/docs";
    cfg.zones = {"wp.test"};
    cfg.max_sites_per_user = max_sites;
    core = std::make_unique<Core>(db.get(), lane.get(), nullptr, cfg, &NullLogger(), nullptr,
                                  wp.get());
    owner = principal("olivia", "owner");
    staff = principal("sam", "staff");
  }

  Principal principal(const std::string& login, const std::string& role) {
    return testing::NewPrincipal(*db, login, role);
  }
  // A WordPress site row without touching the lane.
  store::Site row(const Principal& p, const std::string& slug, int64_t blog_id) {
    // Goes straight to the store and so skips the quota, the slug rules and the WordPress account.
    // A blog id of 0 leaves the site without a recorded sub-site.
    auto s = db->CreateSite(bg(), slug, "wp.test", slug + ".wp.test", "wp", "", p.user.id);
    EXPECT_TRUE(s.ok());
    if (blog_id > 0) {
      EXPECT_TRUE(db->SetWPBlogID(bg(), s->id, blog_id).ok());
    }
    // Read again, because the row from the insert does not have the blog id yet.
    return *db->GetSiteByID(bg(), s->id);
  }
  std::vector<std::string> ran() {
    std::vector<std::string> out;
    for (const auto& s : runner.Specs()) out.push_back(wpArgs(s));
    return out;
  }
};

TEST(WPIdentity, LoginsAvoidOtherUsersAndExistingAccounts) {
  Fixture f;
  // All three names reduce to the same base, webdev, so the three calls below compete for it.
  for (const char* login : {"Web.Dev", "webdev", "web-dev"}) f.principal(login, "staff");
  f.accounts["webdev3"] = true;  // made outside the service
  auto wa = f.core->wordpress.ProvisionWPAccount(bg(), f.owner, "Web.Dev", "a@example.org");
  auto wb = f.core->wordpress.ProvisionWPAccount(bg(), f.owner, "webdev", "b@example.org");
  auto wc = f.core->wordpress.ProvisionWPAccount(bg(), f.owner, "web-dev", "c@example.org");
  ASSERT_TRUE(wa.ok() && wb.ok() && wc.ok());
  EXPECT_EQ(wa->wp_login, "webdev");
  EXPECT_EQ(wb->wp_login, "webdev2");
  // The third user finds webdev and webdev2 recorded in the store for the others and webdev3
  // existing in WordPress only, which shows that both places are consulted.
  EXPECT_EQ(wc->wp_login, "webdev4");
  EXPECT_EQ(wc->email, "c@example.org");
  // The login must be in the store as well as in the answer, since later calls take it from there
  // instead of searching again.
  EXPECT_EQ(f.db->GetUserByLogin(bg(), "web-dev")->wp_login, "webdev4");
}

TEST(WPIdentity, GivesUpAfterAThousandTakenLogins) {
  Fixture f;
  f.everyone_exists = true;
  auto got = f.core->wordpress.ProvisionWPAccount(bg(), f.owner, "sam", "s@example.org");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(Answer(got.error()),
            "502 internal could not prepare your WordPress account: no free WordPress login among "
            "1000 candidates starting at samuser");
  // One lookup for each candidate and nothing else: no "user create" follows a search that failed.
  EXPECT_EQ(f.ran().size(), 1000u);
  // The first candidate has no number and the second ends in 2, so the thousandth ends in 1000.
  // This pins the upper bound as inclusive.
  EXPECT_EQ(f.ran().back(), "user get samuser1000 --field=ID");
  // The address is kept for next time all the same.
  EXPECT_EQ(f.db->GetUserByLogin(bg(), "sam")->email, "s@example.org");
}

TEST(WPSites, ChecksBeforeTheLane) {
  // A limit of 1 against one WordPress and one static site: the message speaks of 2 sites, which
  // shows that both kinds count.
  Fixture f(1);
  f.row(f.staff, "mine", 5);
  ASSERT_TRUE(
      f.db->CreateSite(bg(), "plain", "wp.test", "plain.wp.test", "static", "", f.staff.user.id)
          .ok());
  api::CreateWPSiteRequest req{"fresh-one", "", "blank", "s@example.org"};
  // A generic lambda, because the operations below return results of different types.
  auto failure = [](const auto& r) { return r.ok() ? std::string("ok") : Answer(r.error()); };
  EXPECT_EQ(failure(f.core->wordpress.CreateWPSite(Context::Background(), f.staff, req)),
            "429 quota_exceeded you already have 2 sites, the limit");
  EXPECT_EQ(failure(f.core->wordpress.WPRun(bg(), f.staff, "plain.wp.test", {"post", "list"})),
            "400 invalid_request plain.wp.test is a static site, not a WordPress site");
  // The site belongs to staff, yet the answer is about the role, since the owner check comes
  // before the site is looked up.
  EXPECT_EQ(failure(f.core->wordpress.WPPlugins(Context::Background(), f.staff, "mine.wp.test")),
            "403 forbidden owner role required");
  EXPECT_EQ(failure(f.core->wordpress.SetWPPlugins(Context::Background(), f.owner, "mine.wp.test",
                                                   {"Jetpack"})),
            "400 invalid_request \"Jetpack\" is not a plugin slug");
  // Blueprint names are matched with their case, unlike slugs, which are lowercased first. The
  // owner is used here because no quota applies to that role.
  req.blueprint = "Event";
  EXPECT_EQ(failure(f.core->wordpress.CreateWPSite(Context::Background(), f.owner, req)),
            "400 invalid_request unknown blueprint \"Event\"; see quorvane wp blueprints");
  req.blueprint = "";
  req.slug = "a--b";
  EXPECT_EQ(failure(f.core->wordpress.CreateWPSite(Context::Background(), f.owner, req)),
            "400 invalid_slug slug \"a--b\" is invalid");
  // None of the refusals above may have reached wp-cli.
  EXPECT_TRUE(f.ran().empty());
}

TEST(WPSites, PluginListsAreNormalised) {
  Fixture f;
  f.row(f.staff, "mine", 5);
  auto none = f.core->wordpress.WPPlugins(Context::Background(), f.owner, "mine.wp.test");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(api::ToJson(*none, 0), R"({"host":"mine.wp.test","plugins":[]})");
  // Covers trimming, a repeat and a blank entry at once; what remains keeps the order of first
  // mention.
  auto set = f.core->wordpress.SetWPPlugins(Context::Background(), f.owner, "mine.wp.test",
                                            {" jetpack ", "jetpack", "", "akismet"});
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set->plugins, (std::vector<std::string>{"jetpack", "akismet"}));
  // Setting an empty list is how a site goes back to the network's list, so it must be accepted
  // and not taken for missing input.
  ASSERT_TRUE(
      f.core->wordpress.SetWPPlugins(Context::Background(), f.owner, "mine.wp.test", {}).ok());
  EXPECT_TRUE(
      f.core->wordpress.WPPlugins(Context::Background(), f.owner, "mine.wp.test")->plugins.empty());
}

TEST(WPSites, UnrecordedSubSitesAreNeverArchivedOrDeleted) {
  Fixture f;
  f.row(f.staff, "unknown", 0);
  // Delete, restore, delete again and purge each have to succeed on the gateway's side, although
  // there is no blog id to act on in WordPress.
  ASSERT_TRUE(f.core->sites.DeleteSite(Context::Background(), f.staff, "unknown.wp.test").ok());
  ASSERT_TRUE(f.core->sites.RestoreSite(Context::Background(), f.staff, "unknown.wp.test").ok());
  ASSERT_TRUE(f.core->sites.DeleteSite(Context::Background(), f.staff, "unknown.wp.test").ok());
  ASSERT_TRUE(f.core->sites.PurgeSite(Context::Background(), f.owner, "unknown.wp.test").ok());
  EXPECT_TRUE(f.ran().empty());

  // Without a blog id search-replace has no tables to pin to; the rest runs.
  f.row(f.staff, "fresh", 0);
  auto sr = f.core->wordpress.WPRun(bg(), f.staff, "fresh.wp.test", {"search-replace", "a", "b"});
  EXPECT_EQ(Answer(sr.error()),
            "403 wp_refused search-replace is not available for this site: its table prefix is "
            "unknown");
  // WPRun passes no address, so ensureWPIdentity falls back to the one in the principal. Without
  // it the first use would end in the request for an e-mail address.
  f.staff.user.email = "s@example.org";
  auto list = f.core->wordpress.WPRun(bg(), f.staff, "fresh.wp.test", {"post", "list"});
  ASSERT_TRUE(list.ok()) << list.error().Text();
  EXPECT_EQ(f.ran().back(), "post list");
  // The first run also created the account: the command is carried out as the new WordPress login,
  // not as the gateway login sam.
  EXPECT_EQ(f.runner.Specs().back().args[1], "samuser");
}

// A caller who gave up before the first change changes nothing; one who
// watches hears the long steps (here up to the sub-site that the stand-in
// runner cannot make).
TEST(WPSites, CreationReportsItsStepsAndHonoursAnEarlyCancel) {
  Fixture f;
  api::CreateWPSiteRequest req{"fresh-one", "", "blank", "s@example.org"};
  // Cancelled before the call starts, so creation has to stop at its last check of the caller's
  // context, ahead of the account setup.
  Context gone = bg().WithCancel();
  gone.Cancel();
  auto cancelled = f.core->wordpress.CreateWPSite(gone, f.owner, req);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().Is(kCanceled)) << cancelled.error().Text();
  EXPECT_TRUE(f.ran().empty());
  // No row either, so the host stays free, and the second attempt below can use the same request.
  EXPECT_FALSE(f.db->GetSiteByHost(bg(), "fresh-one.wp.test").ok());

  std::vector<std::string> steps;
  Context watched = bg().WithProgress([&](const ProgressNote& n) {
    EXPECT_EQ(n.total, 4);
    // Progress is a floating-point number, so it is cast to an integer for %d.
    steps.push_back(Format("%d %s", {static_cast<int64_t>(n.progress), n.message}));
  });
  (void)f.core->wordpress.CreateWPSite(watched, f.owner, req);
  // At least two, because the test depends only on the steps up to the creation of the sub-site;
  // the result of the call itself is ignored.
  ASSERT_GE(steps.size(), 2u);
  EXPECT_EQ(steps[0], "1 setting up your WordPress account");
  EXPECT_EQ(steps[1], "2 creating fresh-one.wp.test from the blank blueprint");
}

}  // namespace
}  // namespace quorvane::gateway
