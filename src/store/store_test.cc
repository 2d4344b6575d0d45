// Opening, the file format and its upgrades, file modes and the time text.
#include "store/store.h"

#include <sys/stat.h>

#include <set>

#include "testing/store_fixture.h"

namespace quorvane::store {
namespace {

using std::chrono::milliseconds;

// Lists what the file itself holds, through a separate read-only connection, so the answer does
// not depend on store_. The name filter drops SQLite's own objects, such as the automatic indexes
// behind UNIQUE columns. `type` is pasted into the SQL, so pass only literals. If the query cannot
// run, the loop ends at once and the set is empty, which fails the caller's comparison.
std::set<std::string> names(const std::string& path, const std::string& type) {
  std::set<std::string> out;
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  std::string sql =
      "SELECT name FROM sqlite_master WHERE type = '" + type + "' AND name NOT LIKE 'sqlite_%'";
  sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    out.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// The mask strips the file type bits: a regular file's 0100600 becomes 0600. A missing file gives
// -1, which equals no real mode, so the caller's check fails.
int modeOf(const std::string& path) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return -1;
  return static_cast<int>(sb.st_mode & 0777);
}

// The schema as files had it before the e-mail, WordPress login, blog id and
// plugin columns existed.
constexpr const char* kOldSchema = R"sql(
CREATE TABLE users (id INTEGER PRIMARY KEY, login TEXT NOT NULL UNIQUE COLLATE NOCASE,
  github_id INTEGER, name TEXT NOT NULL DEFAULT '', role TEXT NOT NULL,
  created_at TEXT NOT NULL, disabled_at TEXT);
CREATE TABLE sites (id INTEGER PRIMARY KEY, slug TEXT NOT NULL, zone TEXT NOT NULL,
  host TEXT NOT NULL UNIQUE COLLATE NOCASE, kind TEXT NOT NULL, title TEXT NOT NULL DEFAULT '',
  owner_id INTEGER NOT NULL REFERENCES users(id), current_version INTEGER,
  created_at TEXT NOT NULL, deleted_at TEXT);
INSERT INTO users (login, github_id, name, role, created_at)
  VALUES ('Old', 7, 'Old Timer', 'owner', '2024-05-01T10:00:00Z');
INSERT INTO sites (slug, zone, host, kind, owner_id, created_at)
  VALUES ('blog', 'z1.test', 'blog.z1.test', 'wp', 1, '2024-05-02T10:00:00Z');
)sql";

TEST_F(StoreTest, NewFileHasEveryTableIndexAndUpgradeColumn) {
  EXPECT_EQ(
      names(path_, "table"),
      (std::set<std::string>{"users", "invites", "tokens", "device_codes", "sites", "versions",
                             "audit", "web_sessions", "approvals", "site_aliases", "oauth_clients",
                             "oauth_codes", "oauth_refresh", "app_members"}));
  EXPECT_EQ(names(path_, "index"),
            (std::set<std::string>{"audit_at", "approvals_status", "oauth_refresh_token"}));
  for (const char* col : {"email", "wp_login"}) {
    EXPECT_EQ(Query(std::string("SELECT COUNT(*) FROM pragma_table_info('users') WHERE name='") +
                    col + "'"),
              "1")
        << col;
  }
  for (const char* col : {"wp_blog_id", "wp_plugins"}) {
    EXPECT_EQ(Query(std::string("SELECT COUNT(*) FROM pragma_table_info('sites') WHERE name='") +
                    col + "'"),
              "1")
        << col;
  }
  EXPECT_EQ(Query("SELECT COUNT(*) FROM pragma_table_info('oauth_refresh') WHERE name='family'"),
            "1");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM pragma_table_info('oauth_codes') WHERE name='resource'"),
            "1");
  // WAL mode is recorded in the database file, so it outlasts the connection that set it.
  EXPECT_EQ(Query("PRAGMA journal_mode"), "wal");
}

TEST_F(StoreTest, OldFileIsUpgradedOnceWithDefaults) {
  // The store goes first so that no open handle keeps the deleted file in use and no leftover -wal
  // file is applied to its replacement.
  store_.reset();
  ::unlink(path_.c_str());
  ExecRaw(path_, kOldSchema);

  Reopen();
  // The login column is NOCASE, so "old" finds the row, while the result keeps the stored spelling
  // "Old".
  auto user = store_->GetUserByLogin(ctx_, "old");
  ASSERT_TRUE(user.ok()) << user.error().Text();
  EXPECT_EQ(user->login, "Old");
  EXPECT_EQ(user->github_id, 7);
  EXPECT_EQ(user->email, "");
  EXPECT_EQ(user->wp_login, "");
  auto site = store_->GetSiteByHost(ctx_, "blog.z1.test");
  ASSERT_TRUE(site.ok()) << site.error().Text();
  // The row was inserted before these columns existed, so the values come from the upgrade's
  // defaults.
  EXPECT_EQ(site->wp_blog_id, 0);
  EXPECT_TRUE(site->wp_plugins.empty());
  EXPECT_EQ(site->status, "empty");  // a WordPress site without a blog id

  // ALTER TABLE bumps the schema cookie; a second open must leave it alone.
  store_.reset();
  std::string cookie = Query("PRAGMA schema_version");
  Reopen();
  store_.reset();
  EXPECT_EQ(Query("PRAGMA schema_version"), cookie);
}

TEST_F(StoreTest, FilesAreCreatedPrivate) {
  // With a permissive umask a plain create would give 0666.
  std::string path = dir_->path() + "/private.db";
  // The umask belongs to the whole process, so it is put back right after Open, before an
  // assertion can leave the test. At 0 it hides nothing: the mode seen is the mode asked for.
  mode_t old = ::umask(0);
  auto s = Store::Open(path);
  ::umask(old);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  // Writing through the open store ensures that the -wal and -shm files exist; `s` must stay alive
  // until the loop ends, since SQLite removes them when the last connection closes.
  ASSERT_TRUE((*s)->CreateUser(ctx_, "writer", 0, "", "staff").ok());
  for (const std::string& p : {path, path + "-wal", path + "-shm"}) {
    EXPECT_EQ(modeOf(p), 0600) << p;
  }
}

TEST(StoreOpen, FailsWithMigrateMessage) {
  auto dir = TempDir::Create("/tmp", "store-open-");
  ASSERT_TRUE(dir.ok());
  struct Case {
    const char* name;
    std::string path;
    std::string file_content;
  };
  // SQLite creates no parent directories, and 4096 bytes of 'x' lack its file header. Empty
  // content means that no file is written before Open.
  const Case cases[] = {
      {"missing directory", dir->path() + "/no/such/dir/quorvane.db", ""},
      {"not a database", dir->path() + "/junk.db", std::string(4096, 'x')},
  };
  for (const auto& c : cases) {
    if (!c.file_content.empty()) {
      ASSERT_TRUE(WriteFileAtomic(c.path, c.file_content, 0600).ok());
    }
    auto s = Store::Open(c.path);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_TRUE(s.error().Text().starts_with("migrate: ")) << c.name << ": " << s.error().Text();
  }

  // An upgrade that cannot run names its table and column.
  std::string odd = dir->path() + "/odd.db";
  // A view can hold the name "users", but SQLite cannot add a column to a view, so the upgrade
  // stops at users.email.
  ExecRaw(odd, "CREATE VIEW users AS SELECT 1 AS id, 'x' AS login");
  auto s = Store::Open(odd);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Text().starts_with("migrate users.email: ")) << s.error().Text();
}

TEST_F(StoreTest, TimesAreStoredAsShortestUtcText) {
  struct Case {
    int64_t extra_nanos;
    std::string want;
  };
  // Trailing zeros of the fraction are dropped: 120,000,000 ns is .12, 1 ns needs all nine digits,
  // and 0 leaves out the point as well.
  const Case cases[] = {
      {0, "2026-01-01T00:00:00Z"},
      {120'000'000, "2026-01-01T00:00:00.12Z"},
      {1, "2026-01-01T00:00:00.000000001Z"},
  };
  for (const auto& c : cases) {
    SetClock(Time{FromUnix(1767225600).unix_nanos + c.extra_nanos});
    // Logins are unique, so each case derives its own from the nanoseconds: u0, u120000000, u1.
    auto u = store_->CreateUser(ctx_, "u" + std::to_string(c.extra_nanos), 0, "", "staff");
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(Query("SELECT created_at FROM users WHERE id = " + std::to_string(u->id)), c.want);
    EXPECT_EQ(u->created_at, Clock());
  }
}

TEST_F(StoreTest, UnparsableTimeReadsAsZero) {
  User u = MakeUser("alice");
  // Raw SQL plants a text the store would not write itself. The lookup must still succeed, with
  // only this field reading as zero, so one bad time does not hide the whole user.
  ExecRaw(path_, "UPDATE users SET created_at = 'yesterday' WHERE id = " + std::to_string(u.id));
  auto got = store_->GetUserByID(ctx_, u.id);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_TRUE(got->created_at.IsZero());
}

TEST_F(StoreTest, ClosedStoreRefusesWork) {
  ASSERT_TRUE(store_->Close().ok());
  auto u = store_->GetUserByID(ctx_, 1);
  EXPECT_FALSE(u.ok());
  // A closed store must not look like a missing row, or callers would take the user for deleted.
  EXPECT_FALSE(IsNotFound(u.error()));
}

}  // namespace
}  // namespace quorvane::store
