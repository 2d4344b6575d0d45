// Core's site, publishing and reconciliation operations against a real store
// and a dry-run lane (files are written, no program runs).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "api/error.h"
#include "archive/manifest.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/fs.h"
#include "gateway/core.h"
#include "lanes/static_sites/lane.h"
#include "store/store.h"
#include "testing/principals.h"
#include "testing/zip_builder.h"

namespace quorvane::gateway {
namespace {

Context bg() { return Context::Background(); }

// Uses lstat, so a symbolic link counts as existing even when its target is gone. An lstat failure
// of another kind also reads as "not there".
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// What a test may vary. The Fixture constructor spreads these values over the lane's config and
// the Core's config, so a test names just the fields it cares about, in the order they are
// declared here, as designated initializers require.
struct Options {
  int64_t max_sites = 20;
  // How many versions that did not fail keep their files. With 2, publishing versions 1, 2 and 3
  // leaves the directories of 2 and 3.
  int64_t retained = 20;
  bool previews = false;
  int64_t max_archive = 0;  // 0: the default
  std::string hestia = "";  // machine-wide host list text; "" for none
};

// One complete gateway for one test: a store, a dry-run lane and a Core, with their files under
// one temporary directory, plus four callers. The Core gets raw pointers to the store, the lane
// and the logger, so the fixture owns these and must keep them until the Core is gone. Tests call
// the Core's operations and then look at the store, the lane's directories and the log file to see
// what really happened.
struct Fixture {
  TempDir dir = std::move(*TempDir::Create("/tmp", "qv-core-"));
  std::unique_ptr<store::Store> db;
  std::unique_ptr<static_sites::Lane> lane;
  std::unique_ptr<Core> core;
  std::unique_ptr<Logger> logger;
  std::string log_path;
  int log_fd = -1;
  Principal owner, staff, other, reader;

  explicit Fixture(Options o = {}) {
    db = std::move(*store::Store::Open(dir.path() + "/quorvane.db"));
    log_path = dir.path() + "/gateway.log";
    log_fd = ::open(log_path.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    logger = std::make_unique<Logger>(log_fd);
    static_sites::Config lcfg;
    lcfg.root = dir.path() + "/root";
    lcfg.mode = "dryrun";
    lcfg.previews = o.previews;
    // The lane's own messages are dropped, so gateway.log holds what is logged through the Core's
    // logger. The reconciliation test relies on this when it requires that certain words are
    // absent from the log.
    lcfg.logger = &NullLogger();
    lcfg.zones = {"z1.test", "z2.test"};
    // Starts from the default limits and overrides the archive size alone. Without the first
    // assignment the config would carry whatever its other limits hold by default. With 0 the
    // lane's config is left as it was constructed.
    if (o.max_archive > 0) {
      lcfg.limits = archive::DefaultLimits();
      lcfg.limits.max_archive_bytes = o.max_archive;
    }
    lane = std::move(*static_sites::Lane::New(lcfg));
    Config cfg;
    cfg.public_url = "https://gw.test";
    cfg.docs_url = "https://gw.test/docs";
    cfg.zones = {"z1.test", "z2.test"};
    cfg.max_sites_per_user = o.max_sites;
    cfg.versions_retained = o.retained;
    // The list is written before the Core is built from a config that names it. Without a text the
    // path stays unset, so those tests run with no machine-wide list.
    if (!o.hestia.empty()) {
      cfg.hestia_allowlist = dir.path() + "/allowed-domains.txt";
      EXPECT_TRUE(WriteFileAtomic(cfg.hestia_allowlist, o.hestia).ok());
    }
    core = std::make_unique<Core>(db.get(), lane.get(), nullptr, cfg, logger.get());
    // The four callers cover the access rules. The owner reaches other people's sites. Two staff
    // users with equal rights let one be the stranger to the other's sites. The reader has no
    // publish scope, which is what yields "this token is read-only".
    owner = principal("olivia", "owner", {"read", "publish"});
    staff = principal("sam", "staff", {"read", "publish"});
    other = principal("tess", "staff", {"read", "publish"});
    reader = principal("rita", "staff", {"read"});
  }

  ~Fixture() {
    // The Core holds a raw pointer to the logger, and the logger is declared after it, so by
    // member order the logger would be destroyed first. Resetting the Core here ends it while the
    // logger, the lane, the store and the log descriptor are still usable.
    core.reset();
    ::close(log_fd);
  }

  Principal principal(const std::string& login, const std::string& role,
                      std::vector<std::string> scopes) {
    return testing::NewPrincipal(*db, login, role, std::move(scopes));
  }

  // Goes through the real CreateSite with nothing but a slug, so the site lands in the first zone:
  // "site" becomes site.z1.test. A refusal is reported as a test failure, and an empty record is
  // returned so that the caller does not dereference an error.
  api::Site create(const Principal& p, const std::string& slug) {
    api::CreateSiteRequest req;
    req.slug = slug;
    auto s = core->sites.CreateSite(Context::Background(), p, req);
    EXPECT_TRUE(s.ok()) << s.error().Text();
    return s.ok() ? *s : api::Site{};
  }

  std::string zip(const testzip::Files& files) { return testzip::Bytes(dir.path(), files); }
  // A one-page archive whose content depends on the number, so two different numbers give two
  // different contents. site(2) holds an index.html with "<h1>version 2</h1>".
  std::string site(int n) {
    return zip({{"index.html", "<h1>version " + std::to_string(n) + "</h1>"}});
  }

  // Publishes from memory. A declared size of 0 means that the caller announced none, so an
  // oversized archive can then be noticed only while it is read.
  Result<api::PublishReceipt> publish(const Principal& p, const std::string& host,
                                      const std::string& bytes, int64_t declared = 0,
                                      const std::string& message = "") {
    api::StringByteSource src(bytes);
    return core->publishing.Publish(Context::Background(), p, host, src, declared, message);
  }

  // The directory with one subdirectory per version, named by its number. A test appends "/2" to
  // look for the files of version 2.
  std::string releases(const std::string& host) const {
    return lane->SitesDir() + "/" + host + "/releases";
  }
  // The versions of a site as "number:status", in the order the store lists them, which the tests
  // expect to be newest first, for example "2:live", "1:archived". The host must exist, since the
  // lookup is dereferenced without a test. Deleted sites work too.
  std::vector<std::string> statuses(const std::string& host) {
    auto s = db->GetSiteByHost(bg(), host);
    std::vector<std::string> out;
    auto versions = db->ListVersions(bg(), s->id);
    for (const auto& v : *versions) {
      out.push_back(std::to_string(v.num) + ":" + v.status);
    }
    return out;
  }
  // Counts the entries of one action among at most 1000. The result of an entry is not looked at,
  // so a failed publish counts like a successful one.
  int auditRows(const std::string& action) {
    int n = 0;
    auto entries = db->ListAudit(bg(), 0, 1000);
    for (const auto& e : *entries) n += e.action == action;
    return n;
  }
  // The names left in the lane's upload directory, without "." and "..". Tests use it to prove
  // that a publish, refused or not, cleans up its upload. A directory that cannot be opened gives
  // an empty list as well.
  std::vector<std::string> tmpFiles() const {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(lane->TmpDir().c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
      }
      ::closedir(d);
    }
    return out;
  }
  // Reads the file anew on each call, so a test can compare the log before and after a step. An
  // unreadable log gives an empty text.
  std::string logText() const { return ReadFile(log_path).ok() ? *ReadFile(log_path) : ""; }
};

using testing::Answer;

// The input is trimmed and lowercased, and a name without a point gets the first configured zone.
// "blog.other.test" comes back unchanged although that zone is not configured: resolving a name
// does not check its zone, and an unknown host is left to the later lookup.
TEST(ResolveHost, BareSlugsGetTheFirstZoneAndNamesWithAPointStay) {
  Fixture f;
  const std::pair<const char*, const char*> cases[] = {
      {"blog", "blog.z1.test"},
      {" BLOG ", "blog.z1.test"},
      {"blog.z1.test", "blog.z1.test"},
      {"Blog.Z2.Test", "blog.z2.test"},
      {"blog.other.test", "blog.other.test"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(f.core->access.ResolveHost(in), want) << in;
}

// Several cases break more than one rule at once, and the answer shows which check came first.
// "docs" with the zone "nowhere" must be refused as reserved, not for its zone. Changing the order
// of the checks in CreateSite changes these answers.
TEST(CreateSite, RefusalsComeInOrderAndWriteNothing) {
  // The limit of 1 binds staff but not owners: the owner creates two sites below without a
  // refusal. The host list has a comment line, stray spaces and capitals, so the "shop2" case also
  // proves that its entries are normalised before they are compared.
  Fixture f({.max_sites = 1, .hestia = "# machine\n  Shop2.Z1.test \nother.z1.test\n"});
  f.create(f.other, "mine");  // other reaches its limit of 1
  f.create(f.owner, "taken");
  f.create(f.owner, "gone");  // deleted: held for restore
  ASSERT_TRUE(f.core->sites.DeleteSite(Context::Background(), f.owner, "gone.z1.test").ok());
  // 63 characters is the longest slug accepted. The case below adds one more to reach 64, and the
  // next test shows that 63 pass.
  const std::string long63(63, 'a');
  struct Case {
    const char* name;
    Principal* who;
    api::CreateSiteRequest req;
    std::string want;
  } cases[] = {
      {"read-only first",
       &f.reader,
       {"--bad", "nowhere", "wp", ""},
       "403 forbidden this token is read-only"},
      {"kind before slug",
       &f.staff,
       {"--bad", "nowhere", "wp", ""},
       "400 invalid_request site kind \"wp\" is not available yet; only \"static\" is"},
      {"slug before reserved",
       &f.staff,
       {"a--b", "nowhere", "", ""},
       "400 invalid_slug slug \"a--b\" is invalid"},
      {"leading hyphen", &f.staff, {"-ab", "", "", ""}, "400 invalid_slug slug \"-ab\" is invalid"},
      {"trailing hyphen",
       &f.staff,
       {"ab-", "", "", ""},
       "400 invalid_slug slug \"ab-\" is invalid"},
      {"64 characters",
       &f.staff,
       {long63 + "a", "", "", ""},
       "400 invalid_slug slug \"" + long63 + "a\" is invalid"},
      {"reserved before zone",
       &f.staff,
       {"docs", "nowhere", "", ""},
       "409 slug_reserved slug \"docs\" is reserved"},
      {"unknown zone",
       &f.staff,
       {"fresh", "nowhere.test", "", ""},
       "400 zone_unknown zone \"nowhere.test\" is not served here; choose one of z1.test, "
       "z2.test"},
      {"quota before taken",
       &f.other,
       {"taken", "", "", ""},
       "429 quota_exceeded you already have 1 sites, the limit; delete one or ask the owner for "
       "more"},
      {"taken", &f.owner, {"taken", "", "", ""}, "409 slug_taken taken.z1.test already exists"},
      {"held for restore",
       &f.owner,
       {"gone", "", "", ""},
       "409 slug_taken gone.z1.test was deleted recently and is held for restore; pick another "
       "slug"},
      {"machine-wide list",
       &f.owner,
       {"shop2", "", "", ""},
       "409 slug_taken shop2.z1.test is already in use by another site on this server"},
  };
  auto before = f.db->ListSites(bg(), 0, true)->size();
  // The last three cases use the owner because a staff user at the limit would be stopped by the
  // quota and not reach the checks for taken hosts.
  for (auto& c : cases) {
    auto r = f.core->sites.CreateSite(Context::Background(), *c.who, c.req);
    EXPECT_EQ(Answer(r), c.want) << c.name;
  }
  EXPECT_EQ(f.db->ListSites(bg(), 0, true)->size(), before);
  // The three rows come from the sites created at the top. The twelve refusals add none.
  EXPECT_EQ(f.auditRows("site.create"), 3);
}

TEST(CreateSite, NormalisesAndAcceptsTheLongestSlug) {
  Fixture f;
  // Padding and capitals go, giving the slug "meetup-2026" and the title "Meetup". The empty zone
  // and kind fall back to the first zone and a static site.
  api::CreateSiteRequest req{"  MeetUp-2026 ", "", "", "  Meetup  "};
  auto s = f.core->sites.CreateSite(Context::Background(), f.staff, req);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->host, "meetup-2026.z1.test");
  EXPECT_EQ(s->title, "Meetup");
  EXPECT_EQ(s->status, "empty");
  EXPECT_FALSE(s->current_version.has_value());
  // A site without a version has no nginx block. The first publish writes it.
  EXPECT_FALSE(exists(f.lane->NginxDir() + "/meetup-2026.z1.test.conf"));
  EXPECT_TRUE(f.core->sites
                  .CreateSite(Context::Background(), f.staff,
                              {std::string(63, 'b'), "z2.test", "static", ""})
                  .ok());
  // The allowlist lists the new hosts.
  std::string allow = *ReadFile(f.lane->AllowlistPath());
  // The line break is part of the search text, so the host must end its line and a longer name
  // that merely starts with it would not match.
  EXPECT_NE(allow.find("meetup-2026.z1.test\n"), std::string::npos) << allow;
}

// Staff must not learn from an answer that somebody else's host exists. The replies for a missing
// site and for a foreign one therefore have to be the same sentence, differing in the name alone.
TEST(Sites, StaffSeeOnlyTheirOwnAndForeignSitesLookMissing) {
  Fixture f;
  f.create(f.staff, "a");
  f.create(f.other, "b");
  EXPECT_EQ(f.core->sites.ListSites(Context::Background(), f.staff)->size(), 1u);
  EXPECT_EQ(f.core->sites.ListSites(Context::Background(), f.owner)->size(), 2u);
  EXPECT_EQ(Answer(f.core->sites.GetSite(Context::Background(), f.staff, "nope.z1.test")),
            "404 not_found no site named \"nope.z1.test\"");
  EXPECT_EQ(Answer(f.core->sites.GetSite(Context::Background(), f.staff, "b.z1.test")),
            "404 not_found no site named \"b.z1.test\"");
  EXPECT_TRUE(f.core->sites.GetSite(Context::Background(), f.owner, "b.z1.test").ok());
  // b.z1.test is not deleted, so a permitted caller would get a 400 from the restore. The 404
  // shows that ownership is checked before the state of the site. The owner's lookup above proves
  // that the site is really there.
  for (auto r : {f.core->sites.DeleteSite(Context::Background(), f.staff, "b.z1.test"),
                 f.core->sites.RestoreSite(Context::Background(), f.staff, "b.z1.test")}) {
    EXPECT_EQ(Answer(r), "404 not_found no site named \"b.z1.test\"");
  }
}

// These refusals come before a version number is reserved, so they leave no version row, no audit
// entry and no temporary file. An archive that is accepted as an upload but turns out to be bad
// takes a number, as the next test shows.
TEST(Publish, RefusalsBeforeAnyVersionRow) {
  Fixture f({.max_archive = 4096});
  f.create(f.staff, "site");
  f.create(f.staff, "gone");
  ASSERT_TRUE(f.core->sites.DeleteSite(Context::Background(), f.staff, "gone.z1.test").ok());
  // Written straight into the store, because CreateSite refuses every kind but "static".
  ASSERT_TRUE(
      f.db->CreateSite(bg(), "press", "z1.test", "press.z1.test", "wp", "", f.staff.user.id).ok());
  std::string ok = f.site(1);
  // A valid archive, so in the cases that send it the refusal must come from the token, the site
  // or the declared size and not from the content.
  std::string big(5000, 'x');
  struct Case {
    const char* name;
    Principal* who;
    std::string host;
    std::string bytes;
    int64_t declared;
    std::string want;
  } cases[] = {
      {"read-only", &f.reader, "nope.z1.test", ok, 0, "403 forbidden this token is read-only"},
      {"unknown", &f.staff, "nope.z1.test", ok, 0, "404 not_found no site named \"nope.z1.test\""},
      {"foreign", &f.other, "site.z1.test", ok, 0, "404 not_found no site named \"site.z1.test\""},
      {"wordpress", &f.staff, "press.z1.test", ok, 0,
       "400 invalid_request press.z1.test is a WordPress site; it has no versions"},
      {"deleted", &f.staff, "gone.z1.test", ok, 0, "404 not_found gone.z1.test was deleted"},
      {"declared over", &f.staff, "site.z1.test", ok, 4097,
       "413 archive_too_large archive is 4097 bytes, over the limit of 4096"},
      {"one byte over, undeclared", &f.staff, "site.z1.test", std::string(4097, 'x'), 0,
       "413 archive_too_large archive is over the limit of 4096 bytes"},
      {"understated", &f.staff, "site.z1.test", big, 10,
       "413 archive_too_large archive is over the limit of 4096 bytes"},
  };
  // Both size checks are needed. A declared 4097 is refused although the real archive is small,
  // whereas 4097 undeclared bytes, or 5000 bytes declared as 10, are caught by counting what
  // arrives. The message names the exact size only when it was declared.
  for (auto& c : cases) {
    EXPECT_EQ(Answer(f.publish(*c.who, c.host, c.bytes, c.declared)), c.want) << c.name;
  }
  auto s = f.db->GetSiteByHost(bg(), "site.z1.test");
  EXPECT_TRUE(f.db->ListVersions(bg(), s->id)->empty());
  EXPECT_EQ(f.auditRows("site.publish"), 0);
  EXPECT_TRUE(f.tmpFiles().empty());
  // Exactly the limit is accepted as far as the upload goes (the bytes are no zip).
  EXPECT_EQ(Answer(f.publish(f.staff, "site.z1.test", std::string(4096, 'x'))).substr(0, 28),
            "400 archive_invalid invalid ");
}

// Once the upload has been received, a bad archive fails as a version: its number is used up, its
// row stays as "failed", the attempt is audited, and neither a release directory nor a temporary
// file remains.
TEST(Publish, BadArchivesFailTheirVersion) {
  Fixture f;
  f.create(f.staff, "site");
  const std::string host = "site.z1.test";
  struct Case {
    const char* name;
    std::string bytes;
    std::string want_prefix;
  } cases[] = {
      {"not a zip", "this is not a zip", "400 archive_invalid invalid archive: "},
      {"escaping name", f.zip({{"../evil.html", "x"}}), "400 archive_invalid invalid archive: "},
      {"forbidden", f.zip({{"index.html", "x"}, {".env", "SECRET=1"}, {"cgi/run.php", "<?php"}}),
       "400 archive_forbidden_file 2 file(s) cannot be published:\n  .env ("},
      {"bad redirects", f.zip({{"index.html", "x"}, {"_redirects", "/a\n"}}),
       "400 archive_invalid invalid archive: _redirects has invalid lines:"},
  };
  // Runs in step with the version numbers: the first bad archive takes 1, the fourth takes 4. It
  // is used to check that releases/<n> was not left behind.
  int n = 0;
  for (auto& c : cases) {
    ++n;
    std::string got = Answer(f.publish(f.staff, host, c.bytes));
    // Compares the start of the answer only, since the rest gives details of the archive error.
    // The forbidden case also checks the count: .env and cgi/run.php make "2 file(s)".
    EXPECT_EQ(got.substr(0, c.want_prefix.size()), c.want_prefix) << c.name << ": " << got;
    EXPECT_FALSE(exists(f.releases(host) + "/" + std::to_string(n))) << c.name;
  }
  EXPECT_EQ(f.statuses(host),
            (std::vector<std::string>{"4:failed", "3:failed", "2:failed", "1:failed"}));
  EXPECT_EQ(f.auditRows("site.publish"), 4);
  EXPECT_TRUE(f.tmpFiles().empty());
  // A failed number is never reused.
  auto r = f.publish(f.staff, host, f.site(5));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->version.num, 5);
}

TEST(Publish, ReceiptInDryRunMode) {
  // Previews give each retained version a host of its own, made from the slug and the number:
  // meetup--v1.z1.test. Without them the lane is configured not to offer such addresses.
  Fixture f({.previews = true});
  api::CreateSiteRequest req{"meetup", "", "", "Meetup Fortaleza"};
  ASSERT_TRUE(f.core->sites.CreateSite(Context::Background(), f.staff, req).ok());
  auto r = f.publish(f.staff, "meetup.z1.test", f.site(1), 0, "  first cut \n");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->site.current_version, 1);
  EXPECT_EQ(r->site.status, "live");
  EXPECT_EQ(r->version.status, "live");
  EXPECT_EQ(r->version.message, "first cut");
  EXPECT_EQ(r->version.created_by, "sam");
  // Nothing was live before, so the whole site counts as changed: its one file and all its bytes.
  EXPECT_EQ(r->changed.files, 1);
  EXPECT_EQ(r->changed.bytes, r->version.size_bytes);
  // A SHA-256 digest has 32 bytes, which makes 64 hexadecimal digits.
  EXPECT_EQ(r->version.sha256.size(), 64u);
  EXPECT_EQ(r->live_url, "https://meetup.z1.test");
  EXPECT_EQ(r->version_url, "https://meetup--v1.z1.test");
  EXPECT_EQ(r->share_blurb, "Meetup Fortaleza is live at https://meetup.z1.test (version 1).");
  EXPECT_EQ(r->next_steps,
            (std::vector<std::string>{
                "Open https://meetup.z1.test to confirm the result; the first HTTPS visit may "
                "take a few seconds while the certificate is issued.",
                "Publish again to the same site to update it.",
                "Version 1 keeps its own address for as long as it is retained: "
                "https://meetup--v1.z1.test"}));
  EXPECT_EQ(r->warnings, (std::vector<std::string>{"dry-run mode: nginx was not reloaded"}));
  EXPECT_TRUE(f.tmpFiles().empty());

  EXPECT_TRUE(r->live_changed);
  EXPECT_EQ(r->previous_version, std::nullopt);

  auto second = f.publish(f.staff, "meetup.z1.test", f.site(2));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->previous_version, 1);
  // The rollback hint appears from the second publish on, because only then is there a previous
  // version to name. The first receipt above has the same step without it.
  EXPECT_EQ(second->next_steps.at(1),
            "Publish again to the same site to update it. Roll back to the previous version "
            "with: quorvane rollback meetup.z1.test 1");
  EXPECT_EQ(f.statuses("meetup.z1.test"), (std::vector<std::string>{"2:live", "1:archived"}));
  auto versions = f.core->publishing.ListVersions(Context::Background(), f.staff, "meetup.z1.test");
  ASSERT_TRUE(versions.ok());
  EXPECT_EQ((*versions)[0].url, "https://meetup--v2.z1.test");
  EXPECT_EQ((*versions)[1].url, "https://meetup--v1.z1.test");
  // The block has to name version 2 as the live one and still have a server for version 1, or the
  // old preview address would stop working after an update.
  std::string conf = *ReadFile(f.lane->NginxDir() + "/meetup.z1.test.conf");
  EXPECT_NE(conf.find("X-Quorvane-Version \"2\""), std::string::npos);
  EXPECT_NE(conf.find("server_name meetup--v1.z1.test;"), std::string::npos);
}

TEST(Publish, RetentionKeepsTheNewestThatDidNotFail) {
  Fixture f({.retained = 2});
  f.create(f.staff, "site");
  const std::string host = "site.z1.test";
  // With 2 retained, the third publish removes the files of version 1 and keeps those of 2 and 3.
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(f.publish(f.staff, host, f.site(i)).ok());
  EXPECT_FALSE(exists(f.releases(host) + "/1"));
  EXPECT_TRUE(exists(f.releases(host) + "/2"));
  // The row of version 1 is still there, but a rollback needs the files, so it is answered as not
  // found with its own text instead of "has no version 1".
  EXPECT_EQ(Answer(f.core->publishing.Rollback(Context::Background(), f.staff, host, 1)),
            "404 not_found the files of version 1 are no longer retained");
  // 4 fails; 5 keeps 3 and 5 (2 is third among those that did not fail).
  EXPECT_FALSE(f.publish(f.staff, host, "junk").ok());
  ASSERT_TRUE(f.publish(f.staff, host, f.site(5)).ok());
  EXPECT_FALSE(exists(f.releases(host) + "/2"));
  EXPECT_TRUE(exists(f.releases(host) + "/3"));
  EXPECT_TRUE(exists(f.releases(host) + "/5"));
  // Rolling back to 3 keeps 3 and 5; an older one stays retained as the one going live.
  ASSERT_TRUE(f.core->publishing.Rollback(Context::Background(), f.staff, host, 3).ok());
  // Pruning removes directories, not history: versions 1 and 2 are still listed as archived
  // although their files are gone.
  EXPECT_EQ(f.statuses(host), (std::vector<std::string>{"5:archived", "4:failed", "3:live",
                                                        "2:archived", "1:archived"}));
}

TEST(Publish, PruningSparesAVersionStillUploading) {
  Fixture f({.retained = 1});
  f.create(f.staff, "site");
  const std::string host = "site.z1.test";
  ASSERT_TRUE(f.publish(f.staff, host, f.site(1)).ok());
  // Another publish has reserved number 2 and is unpacking it right now.
  auto s = f.db->GetSiteByHost(bg(), host);
  // Creating the row directly in the store, without publishing, leaves it "uploading" as a publish
  // under way would. It takes number 2, so the next publish becomes 3.
  auto uploading = f.db->CreateVersion(bg(), s->id, f.staff.user.id, "");
  ASSERT_TRUE(MakeDirs(f.releases(host) + "/2").ok());
  // With 1 retained, version 3 pushes out version 1. Directory 2 is not among the retained ones
  // either, but removing it would pull the files away from under the publish that is writing them.
  ASSERT_TRUE(f.publish(f.staff, host, f.site(3)).ok());
  EXPECT_TRUE(exists(f.releases(host) + "/2"));
  EXPECT_FALSE(exists(f.releases(host) + "/1"));
  EXPECT_EQ(uploading->status, "uploading");
}

// Recover has to tell leftovers from good data: the interrupted version becomes "failed" and its
// files, the staging directory and the partial upload go, while the live version 1 stays
// untouched.
TEST(Publish, StartUpSettlesWhatADeadRunLeftHalfDone) {
  Fixture f;
  f.create(f.staff, "site");
  const std::string host = "site.z1.test";
  ASSERT_TRUE(f.publish(f.staff, host, f.site(1)).ok());
  // The run died while version 2 was unpacking and an upload was arriving.
  auto s = f.db->GetSiteByHost(bg(), host);
  ASSERT_TRUE(f.db->CreateVersion(bg(), s->id, f.staff.user.id, "").ok());
  ASSERT_TRUE(MakeDirs(f.releases(host) + "/2").ok());
  ASSERT_TRUE(MakeDirs(f.lane->SitesDir() + "/" + host + "/staging/3").ok());
  ASSERT_TRUE(WriteFileAtomic(f.lane->TmpDir() + "/upload-abc", "partial", 0644).ok());
  // Recover is given the current time. The pause makes the leftovers clearly older than that
  // moment, even where file times are coarse.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  f.core->publishing.Recover(Context::Background(), std::chrono::system_clock::now());
  EXPECT_EQ(f.statuses(host), (std::vector<std::string>{"2:failed", "1:live"}));
  EXPECT_FALSE(exists(f.releases(host) + "/2"));
  EXPECT_TRUE(exists(f.releases(host) + "/1"));
  EXPECT_FALSE(exists(f.lane->SitesDir() + "/" + host + "/staging/3"));
  EXPECT_TRUE(f.tmpFiles().empty());
  // Asks for a single entry, which is expected to be the one that Recover just wrote for version
  // 2.
  auto audit = f.db->ListAudit(bg(), 0, 1);
  ASSERT_EQ(audit->size(), 1u);
  EXPECT_EQ((*audit)[0].result, "failed");
  EXPECT_EQ((*audit)[0].detail,
            "version 2 was interrupted: the gateway stopped before it went live");
}

TEST(Rollback, RefusalsAndRollingBackToTheLiveVersion) {
  Fixture f;
  f.create(f.staff, "site");
  const std::string host = "site.z1.test";
  ASSERT_TRUE(f.publish(f.staff, host, f.site(1)).ok());
  // The bad archive uses up number 2, which leaves a failed version between the two good ones for
  // the cases below.
  EXPECT_FALSE(f.publish(f.staff, host, "junk").ok());
  ASSERT_TRUE(f.publish(f.staff, host, f.site(3)).ok());
  // Another publish has reserved number 4 and is unpacking it right now.
  auto s = f.db->GetSiteByHost(bg(), host);
  ASSERT_TRUE(f.db->CreateVersion(bg(), s->id, f.staff.user.id, "").ok());
  ASSERT_TRUE(MakeDirs(f.releases(host) + "/4").ok());
  // A number that does not exist is a 404. A version that exists but is in the wrong state is a
  // 409, with a different text for one that failed and one that may still succeed.
  const std::pair<int64_t, std::string> cases[] = {
      {9, "404 not_found site.z1.test has no version 9"},
      {2, "409 invalid_request version 2 failed to publish and cannot be restored"},
      {4,
       "409 invalid_request version 4 is uploading: it is still being published and cannot be "
       "restored yet"},
  };
  for (const auto& [num, want] : cases)
    EXPECT_EQ(Answer(f.core->publishing.Rollback(Context::Background(), f.staff, host, num)), want);
  EXPECT_EQ(Answer(f.core->publishing.Rollback(Context::Background(), f.reader, host, 1)),
            "403 forbidden this token is read-only");
  // To the live version: nothing changes, and the receipt says so.
  const std::string conf_before = *ReadFile(f.lane->NginxDir() + "/" + host + ".conf");
  auto again = f.core->publishing.Rollback(Context::Background(), f.staff, host, 3);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(again->version.num, 3);
  EXPECT_FALSE(again->live_changed);
  EXPECT_EQ(again->previous_version, std::nullopt);
  EXPECT_EQ(again->next_steps,
            (std::vector<std::string>{"Version 3 was already live, so nothing changed. See the "
                                      "other versions with: quorvane versions site.z1.test"}));
  EXPECT_EQ(*ReadFile(f.lane->NginxDir() + "/" + host + ".conf"), conf_before);
  EXPECT_EQ(f.statuses(host),
            (std::vector<std::string>{"4:uploading", "3:live", "2:failed", "1:archived"}));
  // A real rollback names the way back.
  auto back = f.core->publishing.Rollback(Context::Background(), f.staff, host, 1);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->site.current_version, 1);
  EXPECT_TRUE(back->live_changed);
  // The version that was live before the rollback. The undo command in the next steps is built
  // with the same number, so following it leads back to version 3.
  EXPECT_EQ(back->previous_version, 3);
  EXPECT_EQ(back->next_steps.at(1), "Undo this rollback with: quorvane rollback site.z1.test 3");
  EXPECT_EQ(f.statuses(host),
            (std::vector<std::string>{"4:uploading", "3:archived", "2:failed", "1:live"}));
  // Two rows: the rollback to the version already live and the real one to version 1. The four
  // refused attempts are not recorded here.
  EXPECT_EQ(f.auditRows("site.rollback"), 2);
}

// Walks one site through its whole life. The order matters: restore and purge are first refused on
// a site that is not deleted, then the site is deleted, restored, deleted again and purged, after
// which its name can be taken anew.
TEST(Lifecycle, DeleteRestorePurge) {
  Fixture f({.max_sites = 1});
  f.create(f.staff, "site");
  const std::string host = "site.z1.test";
  const std::string conf = f.lane->NginxDir() + "/" + host + ".conf";
  ASSERT_TRUE(f.publish(f.staff, host, f.site(1)).ok());

  EXPECT_EQ(Answer(f.core->sites.RestoreSite(Context::Background(), f.staff, host)),
            "400 invalid_request site.z1.test is not deleted; there is nothing to restore");
  EXPECT_EQ(Answer(f.core->sites.PurgeSite(Context::Background(), f.owner, host)),
            "400 invalid_request site.z1.test is still live; delete it first");
  auto del = f.core->sites.DeleteSite(Context::Background(), f.staff, host);
  ASSERT_TRUE(del.ok());
  EXPECT_EQ(del->status, "deleted");
  // After a deletion the block is still there but answers as "offline". The release files are kept
  // as well, since a restore needs them.
  EXPECT_NE(ReadFile(conf)->find("X-Quorvane-Version \"offline\""), std::string::npos);
  EXPECT_TRUE(exists(f.releases(host) + "/1"));
  // A second delete answers the site unchanged and writes nothing.
  ASSERT_TRUE(f.core->sites.DeleteSite(Context::Background(), f.staff, host).ok());
  EXPECT_EQ(f.auditRows("site.delete"), 1);
  EXPECT_EQ(Answer(f.core->publishing.ListVersions(Context::Background(), f.staff, host)), "ok");

  // Quota on restore: the staff user filled the limit meanwhile; an owner may restore.
  f.create(f.staff, "other");
  // Creating "other" worked at a limit of 1 because a deleted site does not count towards it.
  // Restoring the first one would make two, so staff are refused. Only the first 18 characters,
  // "429 quota_exceeded", are compared.
  EXPECT_EQ(Answer(f.core->sites.RestoreSite(Context::Background(), f.staff, host)).substr(0, 18),
            "429 quota_exceeded");
  // The same restore passes for the owner, to whom the limit does not apply, although the site
  // still belongs to the staff user.
  auto back = f.core->sites.RestoreSite(Context::Background(), f.owner, host);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->status, "live");
  EXPECT_NE(ReadFile(conf)->find("X-Quorvane-Version \"1\""), std::string::npos);

  ASSERT_TRUE(f.core->sites.DeleteSite(Context::Background(), f.staff, host).ok());
  // The site is deleted and belongs to this user, so the role is the one reason left for a
  // refusal.
  EXPECT_EQ(Answer(f.core->sites.PurgeSite(Context::Background(), f.staff, host)),
            "403 forbidden owner role required");
  ASSERT_TRUE(f.core->sites.PurgeSite(Context::Background(), f.owner, host).ok());
  EXPECT_FALSE(exists(conf));
  EXPECT_FALSE(exists(f.lane->SitesDir() + "/" + host));
  // The host is free again.
  f.create(f.owner, "site");
}

TEST(Lifecycle, RestoreOfPrunedFilesFailsAndLeavesTheSiteDeleted) {
  Fixture f;
  f.create(f.staff, "site");
  const std::string host = "site.z1.test";
  ASSERT_TRUE(f.publish(f.staff, host, f.site(1)).ok());
  ASSERT_TRUE(f.core->sites.DeleteSite(Context::Background(), f.staff, host).ok());
  // Removes the files behind the store's back. The row still names version 1, so the restore has
  // to look on disk to find out that it cannot serve the site.
  ASSERT_TRUE(RemoveAll(f.releases(host) + "/1").ok());
  auto r = f.core->sites.RestoreSite(Context::Background(), f.staff, host);
  EXPECT_EQ(Answer(r),
            "404 not_found the files of site.z1.test version 1 were pruned, so the site cannot be "
            "restored");
  EXPECT_EQ(r.error().hint(),
            "the owner can free the name with: quorvane admin purge-site " + host + " --yes");
  // The failed restore must not leave the site half restored. It is still "deleted", so the owner
  // can purge it as the hint says.
  EXPECT_EQ(f.core->sites.GetSite(Context::Background(), f.staff, host)->status, "deleted");
  // A never-published site restores to "empty" without touching nginx files.
  f.create(f.staff, "blank");
  ASSERT_TRUE(f.core->sites.DeleteSite(Context::Background(), f.staff, "blank.z1.test").ok());
  // Takes away a block the deletion may have written, so that the check at the end proves that the
  // restore itself writes none.
  ASSERT_TRUE(RemoveAll(f.lane->NginxDir() + "/blank.z1.test.conf").ok());
  auto blank = f.core->sites.RestoreSite(Context::Background(), f.staff, "blank.z1.test");
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(blank->status, "empty");
  EXPECT_FALSE(exists(f.lane->NginxDir() + "/blank.z1.test.conf"));
}

// The upload of a publish ends by deleting the site: the publish must not
// bring it back online.
class DeletingSource : public api::ByteSource {
 public:
  DeletingSource(std::string data, std::function<void()> at_end)
      : inner_(std::move(data)), at_end_(std::move(at_end)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    TRY_ASSIGN(k, inner_.Read(buf, n));
    // Zero bytes means the end of the data. The callback runs just before the reader is told so,
    // which places its effect after the upload and before the rest of the publish. It is cleared
    // before it is called, so another read at the end does not run it twice.
    if (k == 0 && at_end_) std::exchange(at_end_, nullptr)();
    return k;
  }

 private:
  api::StringByteSource inner_;
  std::function<void()> at_end_;
};

TEST(Publish, ASiteDeletedDuringTheUploadStaysDeleted) {
  Fixture f;
  f.create(f.staff, "site");
  const std::string host = "site.z1.test";
  ASSERT_TRUE(f.publish(f.staff, host, f.site(1)).ok());
  // The site exists when the publish starts and is deleted once the last byte has been read.
  // Checking the site only at the start would therefore put version 2 online over the tombstone.
  // The publish has to look again before it activates.
  DeletingSource src(f.site(2), [&] {
    ASSERT_TRUE(f.core->sites.DeleteSite(Context::Background(), f.owner, host).ok());
  });
  auto r = f.core->publishing.Publish(Context::Background(), f.staff, host, src, 0, "");
  EXPECT_EQ(Answer(r), "404 not_found site.z1.test was deleted");
  // Version 1 keeps the status "live" in its row while the site is deleted. The site's own status
  // and the offline block are what take it off the air.
  EXPECT_EQ(f.statuses(host), (std::vector<std::string>{"2:failed", "1:live"}));
  EXPECT_NE(ReadFile(f.lane->NginxDir() + "/" + host + ".conf")->find("\"offline\""),
            std::string::npos);
  EXPECT_FALSE(exists(f.releases(host) + "/2"));
}

// A caller that went away: reads and checks stop with its context and
// nothing changes; the sites and their served files stay as they were.
TEST(Cancellation, ACallerThatWentAwayChangesNothing) {
  Fixture f;
  f.create(f.staff, "site");
  const std::string host = "site.z1.test";
  ASSERT_TRUE(f.publish(f.staff, host, f.site(1)).ok());
  // Cancelled before the first call, so each operation meets a dead context from its very start.
  // The checks at the end use a background context, because reads with this one would fail too.
  Context gone = Context::Background().WithCancel();
  gone.Cancel();
  api::CreateSiteRequest fresh;
  fresh.slug = "fresh";
  api::StringByteSource upload(f.site(2));
  // Reduces results of different types to a plain Status, so that they fit into one table.
  auto status = [](const auto& r) -> Status {
    if (r.ok()) return {};
    return r.error();
  };
  // The calls run while the table is being built, in the order written. The loop below only
  // examines what they returned.
  const std::vector<std::pair<std::string, Status>> calls = {
      {"create", status(f.core->sites.CreateSite(gone, f.staff, fresh))},
      {"publish", status(f.core->publishing.Publish(gone, f.staff, host, upload, 0, ""))},
      {"rollback", status(f.core->publishing.Rollback(gone, f.staff, host, 1))},
      {"delete", status(f.core->sites.DeleteSite(gone, f.staff, host))},
      {"list", status(f.core->sites.ListSites(gone, f.staff))},
      {"versions", status(f.core->publishing.ListVersions(gone, f.staff, host))},
  };
  for (const auto& [name, st] : calls) {
    ASSERT_FALSE(st.ok()) << name;
    EXPECT_TRUE(st.error().Is(kCanceled)) << name << ": " << st.error().Text();
  }
  EXPECT_EQ(f.statuses(host), (std::vector<std::string>{"1:live"}));
  EXPECT_EQ(f.core->sites.GetSite(bg(), f.staff, host)->status, "live");
  EXPECT_FALSE(f.db->GetSiteByHost(bg(), "fresh.z1.test").ok());
}

// The caller goes away once its upload was read: no version is reserved.
TEST(Cancellation, ACallerGoneAfterTheUploadLeavesNoVersion) {
  Fixture f;
  f.create(f.staff, "site");
  const std::string host = "site.z1.test";
  Context ctx = Context::Background().WithCancel();
  // The cancellation falls between the end of the upload and the reservation of a version number.
  // The bytes have arrived in full, yet neither a row nor a temporary file may remain.
  DeletingSource src(f.site(1), [&] { ctx.Cancel(); });
  auto r = f.core->publishing.Publish(ctx, f.staff, host, src, 0, "");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(kCanceled)) << r.error().Text();
  EXPECT_TRUE(f.statuses(host).empty());
  EXPECT_TRUE(f.tmpFiles().empty());
}

TEST(Publish, ConcurrentPublishesLeaveOneLiveVersion) {
  Fixture f;
  f.create(f.staff, "site");
  const std::string host = "site.z1.test";
  std::vector<std::string> zips;
  // The archives are built before the threads start, so the threads do nothing but publish.
  for (int i = 1; i <= 6; ++i) zips.push_back(f.site(i));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    // The index is captured by value because the loop changes it while earlier threads are still
    // running. Each thread then reads its own archive and shares the rest by reference.
    threads.emplace_back([&, i] {
      if (f.publish(f.staff, host, zips[i]).ok()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  // All six must succeed: a publish is not refused because another one for the same site is under
  // way.
  EXPECT_EQ(ok.load(), 6);
  auto s = f.db->GetSiteByHost(bg(), host);
  // Which version ends up live depends on timing, so no number is expected. What must hold is that
  // exactly one row is live, that the site points at that row, and that the nginx block names the
  // same number.
  int live = 0;
  auto versions = f.db->ListVersions(bg(), s->id);
  for (const auto& v : *versions) {
    if (v.status == "live") {
      ++live;
      EXPECT_EQ(v.num, s->current_version);
    }
  }
  EXPECT_EQ(live, 1);
  std::string conf = *ReadFile(f.lane->NginxDir() + "/" + host + ".conf");
  EXPECT_NE(conf.find(Format("X-Quorvane-Version \"%d\"", {*s->current_version})),
            std::string::npos);
}

// Runs one statement on the database through a connection of its own.
void sqlExec(const std::string& db_path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  // The store has the same database open. Waiting up to five seconds for its lock avoids a failure
  // when both touch the file at once.
  sqlite3_busy_timeout(db, 5000);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST(Publish, CustomDomainsThatCannotBeListedStopTheActivation) {
  Fixture f;
  f.create(f.staff, "site");
  const std::string host = "site.z1.test";
  const std::string conf = f.lane->NginxDir() + "/" + host + ".conf";
  ASSERT_TRUE(f.publish(f.staff, host, f.site(1)).ok());
  // The block of version 1 is the yardstick: after the failed publish the file must still be
  // identical to it.
  std::string v1 = *ReadFile(conf);
  // The custom domains become unreadable: a block without them would stop
  // serving them, so nothing is activated.
  sqlExec(f.dir.path() + "/quorvane.db", "ALTER TABLE site_aliases RENAME TO site_aliases_gone");
  auto r = f.publish(f.staff, host, f.site(2));
  const std::string want =
      "500 publish_failed the site could not be activated and the previous version was kept: "
      "list custom domains of site.z1.test: ";
  // A search at position 0 that returns 0 means "starts with". The answer goes on with the
  // database's own error text, which is not compared.
  EXPECT_EQ(Answer(r).rfind(want, 0), 0u) << Answer(r);
  EXPECT_EQ(*ReadFile(conf), v1);
  EXPECT_EQ(f.statuses(host), (std::vector<std::string>{"2:failed", "1:live"}));
  // Reconciliation leaves such a site alone, even when its block drifted.
  ASSERT_TRUE(WriteFileAtomic(conf, v1 + "# edited\n").ok());
  f.core->publishing.Reconcile(bg());
  EXPECT_EQ(*ReadFile(conf), v1 + "# edited\n");
  EXPECT_NE(f.logText().find("msg=\"reconcile re-render\" host=site.z1.test"), std::string::npos)
      << f.logText();
  sqlExec(f.dir.path() + "/quorvane.db", "ALTER TABLE site_aliases_gone RENAME TO site_aliases");
}

TEST(Logs, LinesOutsideTheRangeMeanTwoHundred) {
  Fixture f;
  f.create(f.staff, "site");
  std::string text;
  // 2500 lines are more than the highest count a caller can get, so a result of 2000 or 200 comes
  // from the limit and not from the end of the file.
  for (int i = 0; i < 2500; ++i) text += "line " + std::to_string(i) + "\n";
  ASSERT_TRUE(WriteFileAtomic(f.lane->LogsDir() + "/site.z1.test.access.log", text).ok());
  // The accepted range ends at 2000: asking for 2000 gives 2000, while 2001 falls back to 200
  // instead of being cut to 2000. Zero and negative counts give 200 as well, and 3 gives 3. The
  // newest line comes last.
  const std::pair<int64_t, size_t> cases[] = {{0, 200},    {-5, 200},    {5000, 200},
                                              {2001, 200}, {2000, 2000}, {3, 3}};
  for (const auto& [lines, want] : cases) {
    auto r = f.core->publishing.Logs(Context::Background(), f.staff, "site.z1.test", lines);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->lines.size(), want) << lines;
    EXPECT_EQ(r->lines.back(), "line 2499");
  }
  // A site that has no log file yet gives an empty list, not an error.
  f.create(f.staff, "quiet");
  EXPECT_TRUE(
      f.core->publishing.Logs(Context::Background(), f.staff, "quiet.z1.test", 10)->lines.empty());
}

// Covers the states a site can be in: live, deleted, not yet published, and a WordPress site
// entered directly into the store. Just the first two have a block that the reconciliation may
// repair.
TEST(Reconcile, RepairsOnlyWhatDrifted) {
  Fixture f;
  f.create(f.staff, "live");
  f.create(f.staff, "gone");
  f.create(f.staff, "blank");
  ASSERT_TRUE(
      f.db->CreateSite(bg(), "press", "z1.test", "press.z1.test", "wp", "", f.staff.user.id).ok());
  ASSERT_TRUE(f.publish(f.staff, "live.z1.test", f.site(1)).ok());
  ASSERT_TRUE(f.publish(f.staff, "gone.z1.test", f.site(1)).ok());
  ASSERT_TRUE(f.core->sites.DeleteSite(Context::Background(), f.staff, "gone.z1.test").ok());

  // A pass over sites in good order must be silent. This also proves that the log lines found
  // later come from the damage done below.
  f.core->publishing.Reconcile(bg());
  EXPECT_EQ(f.logText().find("reconcile"), std::string::npos) << f.logText();

  const std::string live_conf = f.lane->NginxDir() + "/live.z1.test.conf";
  std::string good = *ReadFile(live_conf);
  // Two kinds of drift: the live site's block was edited by hand, and the deleted site's tombstone
  // is missing. The first must be rendered again byte for byte, the second written anew.
  ASSERT_TRUE(WriteFileAtomic(live_conf, good + "# edited\n").ok());
  ASSERT_TRUE(RemoveAll(f.lane->NginxDir() + "/gone.z1.test.conf").ok());
  f.core->publishing.Reconcile(bg());
  std::string log = f.logText();
  EXPECT_NE(log.find("msg=\"reconcile: block re-rendered\" host=live.z1.test"), std::string::npos)
      << log;
  EXPECT_NE(log.find("msg=\"reconcile: tombstone written\" host=gone.z1.test"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("blank"), std::string::npos);
  EXPECT_EQ(*ReadFile(live_conf), good);
  // A missing block is right for these two sites. Treating it as drift would give an unpublished
  // site or a WordPress site a static block.
  EXPECT_FALSE(exists(f.lane->NginxDir() + "/blank.z1.test.conf"));
  EXPECT_FALSE(exists(f.lane->NginxDir() + "/press.z1.test.conf"));
  EXPECT_EQ(log.find("press"), std::string::npos);
}

// ---- Publishing by manifest --------------------------------------------------

// The manifest texts of `files` (path -> content).
std::vector<std::string> manifestOf(const testzip::Files& files) {
  std::vector<std::string> out;
  for (const auto& [path, text] : files) {
    // Digest and size are taken from the text given here, not from what is sent later. A test can
    // therefore promise one content and deliver another.
    out.push_back(archive::EntryText(
        {path, Sha256Hex(text), static_cast<int64_t>(text.size()), archive::kFileMode}));
  }
  return out;
}

// Publishes by manifest as the staff user unless another caller is given. The manifest and the
// files sent are separate, so a test can send a part of the site, nothing, or something that does
// not match.
Result<api::PublishReceipt> publishManifest(Fixture& f, const std::string& host,
                                            const std::vector<std::string>& manifest,
                                            const testzip::Files& sent, bool force = false,
                                            const Principal* who = nullptr) {
  const Principal& p = who != nullptr ? *who : f.staff;
  // With nothing to send, the source is a null pointer rather than an empty archive: the publish
  // has to rely on content the gateway already holds for the site.
  if (sent.empty()) {
    return f.core->publishing.PublishManifest(bg(), p, host, manifest, nullptr, 0, "", force);
  }
  api::StringByteSource src(f.zip(sent));
  return f.core->publishing.PublishManifest(bg(), p, host, manifest, &src, 0, "", force);
}

// Separates what the manifest alone can reveal from what needs the content. An unsafe path, too
// large a site and a forbidden file are refused before a version is reserved. A wrong digest or a
// file that nobody holds is found afterwards and leaves a failed version.
TEST(PublishManifest, TableOfManifests) {
  Fixture f({.max_archive = 1000});
  const std::string host = f.create(f.staff, "delta").host;
  const testzip::Files v1 = {{"index.html", "home"}, {"logo.png", "PNG"}};
  ASSERT_EQ(Answer(f.publish(f.staff, host, f.zip(v1))), "ok");

  // Promises the digest of "promised", while its case sends "delivered". Both words have their own
  // digest, so the mismatch must be noticed when the file is checked.
  auto lie = manifestOf({{"index.html", "promised"}, {"logo.png", "PNG"}});
  struct Case {
    const char* name;
    std::vector<std::string> manifest;
    testzip::Files sent;
    std::string want;
    bool makes_version;  // a version row is reserved (and then fails unless "ok")
  };
  // The first case sends only index.html. logo.png has the same digest as in version 1, so its
  // content is taken from there.
  const Case cases[] = {
      {"one file changed, only it sent",
       manifestOf({{"index.html", "new home"}, {"logo.png", "PNG"}}),
       {{"index.html", "new home"}},
       "ok",
       true},
      {"a digest that lies",
       lie,
       {{"index.html", "delivered"}},
       "400 archive_invalid invalid archive: index.html does not match its digest in the manifest",
       true},
      {"a path that escapes",
       manifestOf({{"../index.html", "home"}}),
       {},
       "400 archive_invalid invalid archive: unsafe path in manifest: ../index.html",
       false},
      {"a missing file",
       manifestOf({{"index.html", "home"}, {"extra.css", "never sent"}}),
       {},
       "400 archive_invalid invalid archive: extra.css was not uploaded and the gateway does not "
       "hold its content for this site",
       true},
      {"over the size bound",
       manifestOf({{"index.html", std::string(1001, 'x')}}),
       {},
       "400 archive_invalid invalid archive: site is 1001 bytes, over the limit of 1000",
       false},
      {"a forbidden file",
       manifestOf({{"index.html", "home"}, {"config.php", "<?php"}}),
       {},
       "400 archive_forbidden_file 1 file(s) cannot be published:\n  config.php (server-side "
       "code is never executed on the static lane)",
       false},
  };
  // Starts at 1 for the version published above. Three of the six cases reserve a number, so the
  // count ends at 4.
  int64_t versions = 1;
  for (const Case& c : cases) {
    const int failed_before = f.auditRows("site.publish");
    auto r = publishManifest(f, host, c.manifest, c.sent);
    EXPECT_EQ(Answer(r), c.want) << c.name;
    if (c.makes_version) ++versions;
    EXPECT_EQ(static_cast<int64_t>(f.statuses(host).size()), versions) << c.name;
    EXPECT_EQ(f.auditRows("site.publish"), failed_before + (c.makes_version ? 1 : 0)) << c.name;
    EXPECT_TRUE(f.tmpFiles().empty()) << c.name;
  }
  // Only the good one went live, and it serves both its files.
  EXPECT_EQ(f.statuses(host).front(), "4:failed");
  auto site = f.db->GetSiteByHost(bg(), host);
  // Version 2 is the one good case. The failures 3 and 4 came after it and must not have replaced
  // it.
  ASSERT_EQ(site->current_version, 2);
  const std::string live = f.releases(host) + "/2";
  EXPECT_EQ(*ReadFile(live + "/index.html"), "new home");
  EXPECT_EQ(*ReadFile(live + "/logo.png"), "PNG");
}

TEST(PublishManifest, PlansAndSkipsUnchangedContentUnlessForced) {
  Fixture f;
  const std::string host = f.create(f.staff, "same").host;
  const testzip::Files files = {{"index.html", "home"}, {"a.css", "css"}};

  // Nothing held yet: every content is missing; all files are changes.
  auto plan = f.core->publishing.PlanPublish(bg(), f.staff, host, manifestOf(files));
  ASSERT_TRUE(plan.ok()) << plan.error().Text();
  // The plan names contents, not paths: these are the digests still to be uploaded, here with that
  // of a.css before that of index.html.
  EXPECT_EQ(plan->missing, (std::vector<std::string>{Sha256Hex("css"), Sha256Hex("home")}));
  EXPECT_EQ(plan->files_changed, 2);
  EXPECT_FALSE(plan->live_version);
  ASSERT_EQ(Answer(publishManifest(f, host, manifestOf(files), files)), "ok");

  plan = f.core->publishing.PlanPublish(bg(), f.staff, host, manifestOf(files));
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(plan->missing.empty());
  EXPECT_TRUE(plan->unchanged);
  EXPECT_EQ(plan->live_version, 1);

  // Nothing is uploaded and nothing has changed, so the receipt answers with the existing version
  // 1 and no new row is written.
  auto same = publishManifest(f, host, manifestOf(files), {});
  ASSERT_TRUE(same.ok()) << same.error().Text();
  EXPECT_TRUE(same->unchanged);
  EXPECT_FALSE(same->live_changed);
  EXPECT_EQ(same->version.num, 1);
  EXPECT_EQ(f.statuses(host), (std::vector<std::string>{"1:live"}));
  ASSERT_FALSE(same->next_steps.empty());
  EXPECT_EQ(same->next_steps.front(),
            "Nothing changed since version 1, so no new version was made. To make one anyway, "
            "publish again with force (--force, or force=true in publish_site).");

  // Force makes version 2 from the same manifest, again without an upload: the files come from
  // content already held for this site.
  auto forced = publishManifest(f, host, manifestOf(files), {}, true);
  ASSERT_TRUE(forced.ok()) << forced.error().Text();
  EXPECT_FALSE(forced->unchanged);
  EXPECT_EQ(forced->version.num, 2);
  EXPECT_EQ(f.statuses(host), (std::vector<std::string>{"2:live", "1:archived"}));

  // Another site cannot reach this one's content by its digests.
  const std::string other = f.create(f.other, "other").host;
  // The same digests are held for the first site, yet the plan calls both missing here, and a
  // publish without files fails. Otherwise a user who knew a digest could get hold of a stranger's
  // file.
  plan = f.core->publishing.PlanPublish(bg(), f.other, other, manifestOf(files));
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->missing.size(), 2u);
  EXPECT_EQ(Answer(publishManifest(f, other, manifestOf(files), {}, false, &f.other)),
            "400 archive_invalid invalid archive: a.css was not uploaded and the gateway does not "
            "hold its content for this site");
}

}  // namespace
}  // namespace quorvane::gateway
