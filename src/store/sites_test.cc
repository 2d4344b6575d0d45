// Sites, versions and aliases.
#include "testing/store_fixture.h"

namespace quorvane::store {
namespace {

using std::chrono::hours;

// Gives each test a store with one user, alice, who owns the sites that MakeSite creates. The
// store, context and clock come from StoreTest.
class SiteTest : public StoreTest {
 protected:
  void SetUp() override {
    // Has to run first, because making the user needs the store that the base class sets up.
    StoreTest::SetUp();
    owner_ = MakeUser("alice");
  }

  Site MakeSite(const std::string& slug, const std::string& kind = "static") {
    auto s = store_->CreateSite(ctx_, slug, "z1.test", slug + ".z1.test", kind, "", owner_.id);
    // ASSERT_TRUE returns from the function without a value, so it cannot be used in one that
    // returns a Site. On failure the test is marked failed and goes on with an empty Site of id 0.
    EXPECT_TRUE(s.ok()) << s.error().Text();
    return s.ok() ? *s : Site{};
  }

  User owner_;
};

TEST_F(SiteTest, CreateSiteReadsBackTheStoredForm) {
  auto s = store_->CreateSite(ctx_, "meetup", "z1.test", "meetup.z1.test", "static", "Meetup",
                              owner_.id);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_GT(s->id, 0);
  EXPECT_EQ(s->owner, "alice");
  EXPECT_EQ(s->owner_id, owner_.id);
  EXPECT_EQ(s->live_url, "https://meetup.z1.test");
  EXPECT_EQ(s->status, "empty");
  EXPECT_EQ(s->title, "Meetup");
  EXPECT_FALSE(s->current_version);
  EXPECT_FALSE(s->deleted_at);
  EXPECT_TRUE(s->wp_plugins.empty());
  // Exact equality works because the test clock stands still until Advance is called.
  EXPECT_EQ(s->created_at, Clock());

  // Another case than the one stored, to show that lookup ignores it.
  auto by_host = store_->GetSiteByHost(ctx_, "MEETUP.z1.test");
  ASSERT_TRUE(by_host.ok());
  EXPECT_EQ(by_host->id, s->id);
  EXPECT_TRUE(IsNotFound(store_->GetSiteByHost(ctx_, "other.z1.test").error()));
  EXPECT_TRUE(IsNotFound(store_->GetSiteByID(ctx_, 999).error()));
}

TEST_F(SiteTest, HostStaysTakenInAnyCaseEvenWhenDeleted) {
  Site s = MakeSite("meetup");
  ASSERT_TRUE(store_->SoftDeleteSite(ctx_, s.id).ok());
  // Differs from the stored host only in case, and the row holding that host is soft-deleted;
  // either way the host must still count as taken.
  auto dup =
      store_->CreateSite(ctx_, "meetup", "z1.test", "Meetup.Z1.test", "static", "", owner_.id);
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(IsConflict(dup.error())) << dup.error().Text();

  // Other insert failures are not conflicts.
  auto orphan = store_->CreateSite(ctx_, "x", "z1.test", "x.z1.test", "static", "", 999);
  // Owner 999 does not exist, so the insert breaks the foreign key and not the unique constraint.
  ASSERT_FALSE(orphan.ok());
  EXPECT_FALSE(IsConflict(orphan.error())) << orphan.error().Text();
}

TEST_F(SiteTest, StatusFollowsVersionBlogIdAndDeletion) {
  Site stat = MakeSite("page");
  Site wp = MakeSite("blog", "wp");
  EXPECT_EQ(wp.status, "empty");  // blog id 0

  // No version row is needed, as current_version is a plain number without a foreign key.
  ASSERT_TRUE(store_->SetCurrentVersion(ctx_, stat.id, 1).ok());
  ASSERT_TRUE(store_->SetWPBlogID(ctx_, wp.id, 5).ok());
  ASSERT_TRUE(store_->SetSitePlugins(ctx_, wp.id, {"akismet", "jetpack"}).ok());
  EXPECT_EQ(store_->GetSiteByID(ctx_, stat.id)->status, "live");
  auto wp_now = store_->GetSiteByID(ctx_, wp.id);
  ASSERT_TRUE(wp_now.ok());
  EXPECT_EQ(wp_now->status, "live");
  EXPECT_EQ(wp_now->wp_blog_id, 5);
  EXPECT_EQ(wp_now->wp_plugins, (std::vector<std::string>{"akismet", "jetpack"}));

  Time deleted = Clock();
  ASSERT_TRUE(store_->SoftDeleteSite(ctx_, stat.id).ok());
  // Moves the clock so that a second deletion, if it overwrote the time, would store a different
  // one.
  Advance(hours(1));
  ASSERT_TRUE(store_->SoftDeleteSite(ctx_, stat.id).ok());  // keeps the first time
  auto gone = store_->GetSiteByID(ctx_, stat.id);
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone->status, "deleted");
  EXPECT_EQ(gone->deleted_at, deleted);

  ASSERT_TRUE(store_->RestoreSite(ctx_, stat.id).ok());
  auto back = store_->GetSiteByID(ctx_, stat.id);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->status, "live");
  // Deleting and restoring must leave the version number alone, since status is worked out from
  // it.
  EXPECT_EQ(back->current_version, 1);
  EXPECT_FALSE(back->deleted_at);

  ASSERT_TRUE(store_->SetCurrentVersion(ctx_, stat.id, std::nullopt).ok());
  EXPECT_EQ(store_->GetSiteByID(ctx_, stat.id)->status, "empty");
}

TEST_F(SiteTest, ListAndCountSites) {
  User bob = MakeUser("bob");
  // Created before alpha, so that the sorted lists below cannot be right by insertion order alone.
  Site b = MakeSite("bravo");
  Site a = MakeSite("alpha");
  ASSERT_TRUE(store_->CreateSite(ctx_, "c", "z1.test", "c.z1.test", "static", "", bob.id).ok());
  ASSERT_TRUE(store_->SoftDeleteSite(ctx_, b.id).ok());

  // Leaves out bravo as deleted and bob's site as another owner's.
  auto live = store_->ListSites(ctx_, owner_.id, false);
  ASSERT_TRUE(live.ok());
  ASSERT_EQ(live->size(), 1u);
  EXPECT_EQ((*live)[0].host, "alpha.z1.test");

  // Owner 0 means all owners, so bob's site and the deleted one both appear.
  auto all = store_->ListSites(ctx_, 0, true);
  ASSERT_TRUE(all.ok());
  std::vector<std::string> hosts;
  for (const auto& s : *all) hosts.push_back(s.host);
  EXPECT_EQ(hosts, (std::vector<std::string>{"alpha.z1.test", "bravo.z1.test", "c.z1.test"}));

  EXPECT_EQ(*store_->CountSitesByOwner(ctx_, owner_.id), 1);
  EXPECT_EQ(*store_->CountSitesByOwner(ctx_, bob.id), 1);
  (void)a;
}

TEST_F(SiteTest, ListAllHostsCoversTombstonesButNotDeletedAliases) {
  Site live = MakeSite("live");
  Site gone_static = MakeSite("gone");
  Site gone_wp = MakeSite("oldblog", "wp");
  ASSERT_TRUE(store_->AddAlias(ctx_, live.id, "www.example.test").ok());
  ASSERT_TRUE(store_->AddAlias(ctx_, gone_static.id, "gone.example.test").ok());
  ASSERT_TRUE(store_->SoftDeleteSite(ctx_, gone_static.id).ok());
  ASSERT_TRUE(store_->SoftDeleteSite(ctx_, gone_wp.id).ok());

  auto hosts = store_->ListAllHosts(ctx_);
  ASSERT_TRUE(hosts.ok());
  // The deleted static site still holds its own host but not its alias, and the deleted WordPress
  // site is gone altogether. The alias sorts in among the site hosts.
  EXPECT_EQ(*hosts, (std::vector<std::string>{"gone.z1.test", "live.z1.test", "www.example.test"}));
}

TEST_F(SiteTest, DeleteSiteRowOnlyWhileNothingWentLive) {
  Site never = MakeSite("never", "wp");
  Site went = MakeSite("went");
  ASSERT_TRUE(store_->SetCurrentVersion(ctx_, went.id, 1).ok());
  ASSERT_TRUE(store_->DeleteSiteRow(ctx_, never.id).ok());
  // The call succeeds without deleting anything, so only the lookups below tell the two cases
  // apart.
  ASSERT_TRUE(store_->DeleteSiteRow(ctx_, went.id).ok());
  EXPECT_TRUE(IsNotFound(store_->GetSiteByID(ctx_, never.id).error()));
  EXPECT_TRUE(store_->GetSiteByID(ctx_, went.id).ok());
}

TEST_F(SiteTest, PurgeSiteRemovesVersionsAliasesAndRowButKeepsAudit) {
  Site s = MakeSite("meetup");
  ASSERT_TRUE(store_->CreateVersion(ctx_, s.id, owner_.id, "one").ok());
  ASSERT_TRUE(store_->AddAlias(ctx_, s.id, "meetup.example.test").ok());
  store_->Audit(ctx_, AuditEntry{owner_.id, 0, "site.purge", s.host, "ok", "", ""});
  ASSERT_TRUE(store_->PurgeSite(ctx_, s.id).ok());
  ASSERT_TRUE(store_->PurgeSite(ctx_, s.id).ok());  // unknown id is no error
  EXPECT_EQ(Query("SELECT COUNT(*) FROM versions"), "0");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM site_aliases"), "0");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM sites"), "0");
  // Audit rows have no foreign key to sites; they outlast the site they name.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM audit"), "1");
  // The host is free again.
  EXPECT_TRUE(
      store_->CreateSite(ctx_, "meetup", "z1.test", "meetup.z1.test", "static", "", owner_.id)
          .ok());
}

TEST_F(SiteTest, PurgeSiteRollsBackAsAWhole) {
  Site s = MakeSite("meetup");
  ASSERT_TRUE(store_->CreateVersion(ctx_, s.id, owner_.id, "").ok());
  // A row that still refers to the site makes the last delete fail.
  ExecRaw(path_,
          "CREATE TABLE pins (site_id INTEGER REFERENCES sites(id)); "
          "INSERT INTO pins VALUES (" +
              std::to_string(s.id) + ")");
  // The versions are deleted before the site row, so the failure comes when part of the work is
  // already done.
  Status st = store_->PurgeSite(ctx_, s.id);
  ASSERT_FALSE(st.ok());
  // The version is back, which shows that the transaction was rolled back and not just stopped.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM versions"), "1");
  EXPECT_TRUE(store_->GetSiteByID(ctx_, s.id).ok());
}

// ---- Versions ----

TEST_F(SiteTest, VersionsAreNumberedPerSiteAndNeverReused) {
  Site a = MakeSite("a");
  Site b = MakeSite("b");
  for (int i = 1; i <= 3; ++i) {
    auto v = store_->CreateVersion(ctx_, a.id, owner_.id, "msg " + std::to_string(i));
    ASSERT_TRUE(v.ok()) << v.error().Text();
    EXPECT_EQ(v->num, i);
    EXPECT_EQ(v->status, "uploading");
    EXPECT_EQ(v->created_by, "alice");
    EXPECT_EQ(v->created_id, owner_.id);
    EXPECT_EQ(v->site_id, a.id);
    // Fails the highest number, to show that it is not handed out again.
    if (i == 3) ASSERT_TRUE(store_->SetVersionStatus(ctx_, v->id, "failed").ok());
  }
  // Site a goes on from 3 to 4, while b starts its own count at 1.
  EXPECT_EQ(store_->CreateVersion(ctx_, a.id, owner_.id, "")->num, 4);
  EXPECT_EQ(store_->CreateVersion(ctx_, b.id, owner_.id, "")->num, 1);

  auto list = store_->ListVersions(ctx_, a.id);
  ASSERT_TRUE(list.ok());
  std::vector<int64_t> nums;
  for (const auto& v : *list) nums.push_back(v.num);
  EXPECT_EQ(nums, (std::vector<int64_t>{4, 3, 2, 1}));
  EXPECT_EQ((*list)[1].status, "failed");
}

TEST_F(SiteTest, UpdateAndFetchVersion) {
  Site s = MakeSite("a");
  auto v = store_->CreateVersion(ctx_, s.id, owner_.id, "hello");
  ASSERT_TRUE(v.ok());
  ASSERT_TRUE(store_->UpdateVersion(ctx_, v->id, "live", 2048, 3, std::string(64, 'f')).ok());
  auto got = store_->GetVersion(ctx_, s.id, 1);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->id, v->id);
  EXPECT_EQ(got->status, "live");
  EXPECT_EQ(got->size_bytes, 2048);
  EXPECT_EQ(got->file_count, 3);
  EXPECT_EQ(got->sha256, std::string(64, 'f'));
  EXPECT_EQ(got->message, "hello");
  // No selected column feeds url, so it stays empty until a caller fills it.
  EXPECT_TRUE(got->url.empty());
  EXPECT_TRUE(IsNotFound(store_->GetVersion(ctx_, s.id, 2).error()));
  EXPECT_TRUE(IsNotFound(store_->GetVersionByID(ctx_, 999).error()));
}

TEST_F(SiteTest, GoLiveIsRecordedWhollyOrNotAtAll) {
  Site s = MakeSite("a");
  auto v1 = store_->CreateVersion(ctx_, s.id, owner_.id, "");
  auto v2 = store_->CreateVersion(ctx_, s.id, owner_.id, "");
  ASSERT_TRUE(v1.ok() && v2.ok());
  const std::string id = std::to_string(s.id);
  // Puts the status of each version and the site's current number in one string, so that a single
  // comparison catches any partial change. A NULL current version shows as a dash.
  auto statuses = [&] {
    return Query(
               "SELECT group_concat(x, ' ') FROM (SELECT num || ':' || status AS x FROM "
               "versions WHERE site_id = " +
               id + " ORDER BY num)") +
           " current=" + Query("SELECT IFNULL(current_version, '-') FROM sites WHERE id = " + id);
  };
  const VersionFiles files{2048, 3, std::string(64, 'a')};
  ASSERT_TRUE(store_->RecordGoLive(ctx_, s.id, v1->id, 1, files).ok());
  EXPECT_EQ(statuses(), "1:live 2:uploading current=1");
  EXPECT_EQ(store_->GetVersion(ctx_, s.id, 1)->size_bytes, 2048);

  ASSERT_TRUE(store_->RecordGoLive(ctx_, s.id, v2->id, 2, files).ok());
  EXPECT_EQ(statuses(), "1:archived 2:live current=2");
  // A rollback keeps the totals it has.
  ASSERT_TRUE(store_->RecordGoLive(ctx_, s.id, v1->id, 1, std::nullopt).ok());
  EXPECT_EQ(statuses(), "1:live 2:archived current=1");
  EXPECT_EQ(store_->GetVersion(ctx_, s.id, 1)->file_count, 3);

  // A version of another site (or none) changes nothing at all.
  Site other = MakeSite("b");
  auto foreign = store_->CreateVersion(ctx_, other.id, owner_.id, "");
  ASSERT_TRUE(foreign.ok());
  // Version 1 has already been archived inside the transaction when the foreign id matches no row,
  // so an unchanged string proves the rollback.
  EXPECT_FALSE(store_->RecordGoLive(ctx_, s.id, foreign->id, 1, files).ok());
  EXPECT_FALSE(store_->RecordGoLive(ctx_, s.id, 999, 3, files).ok());
  EXPECT_EQ(statuses(), "1:live 2:archived current=1");
  // The other site's version must not have been marked live either.
  EXPECT_EQ(store_->GetVersionByID(ctx_, foreign->id)->status, "uploading");
}

TEST_F(SiteTest, AWriteHeldElsewhereIsBusyNotAFailureOfItsOwn) {
  Site s = MakeSite("a");
  auto v = store_->CreateVersion(ctx_, s.id, owner_.id, "");
  ASSERT_TRUE(v.ok());
  // Another process holds a write transaction past the busy timeout.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
  // Closes the second connection when the test ends, also when an assertion returns early.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> holder(raw, sqlite3_close);
  // IMMEDIATE takes the write lock at once; a plain BEGIN would take none until the first
  // statement and block nobody.
  ASSERT_EQ(sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // The 30 second limit has to outlast the store's busy timeout, so that the error comes from the
  // lock and not from the context expiring.
  Status st = store_->RecordGoLive(Context::Background().WithTimeout(std::chrono::seconds(30)),
                                   s.id, v->id, 1, std::nullopt);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(IsBusy(st.error())) << st.error().Text();
  ASSERT_EQ(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  // Nothing of the refused write remains, and the same call succeeds once the lock is released.
  EXPECT_EQ(Query("SELECT status FROM versions"), "uploading");
  ASSERT_TRUE(store_->RecordGoLive(ctx_, s.id, v->id, 1, std::nullopt).ok());
}

// ---- Aliases ----

TEST_F(SiteTest, AliasesAreUniqueAcrossSitesAndRemovedOnlyByTheirSite) {
  Site a = MakeSite("a");
  Site b = MakeSite("b");
  auto alias = store_->AddAlias(ctx_, a.id, "www.example.test");
  ASSERT_TRUE(alias.ok()) << alias.error().Text();
  EXPECT_EQ(alias->host, "www.example.test");
  EXPECT_EQ(alias->site, "a.z1.test");
  EXPECT_EQ(alias->site_id, a.id);

  // Differs in both site and case, and must still conflict.
  auto dup = store_->AddAlias(ctx_, b.id, "WWW.example.test");
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(IsConflict(dup.error()));

  // Site b does not own this alias, so it gets not found and the alias stays.
  Status wrong = store_->RemoveAlias(ctx_, b.id, "www.example.test");
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(IsNotFound(wrong.error()));

  // Added after the www alias but expected first, which shows the sorting by host.
  ASSERT_TRUE(store_->AddAlias(ctx_, a.id, "apex.example.test").ok());
  auto list = store_->ListAliases(ctx_, a.id);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].host, "apex.example.test");

  ASSERT_TRUE(store_->SoftDeleteSite(ctx_, a.id).ok());
  // Soft deletion keeps the alias row, so it can still be looked up although ListAllHosts no
  // longer reports it.
  auto found = store_->GetAlias(ctx_, "Www.Example.Test");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->site, "a.z1.test");

  // Removal ignores case like the lookup does, and works while the site is deleted.
  ASSERT_TRUE(store_->RemoveAlias(ctx_, a.id, "WWW.EXAMPLE.TEST").ok());
  EXPECT_TRUE(IsNotFound(store_->GetAlias(ctx_, "www.example.test").error()));
}

}  // namespace
}  // namespace quorvane::store
