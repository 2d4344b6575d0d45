// A store on a real database file in a temporary directory, with a clock the
// test moves by hand, and a second raw connection to look at the file.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/fs.h"
#include "base/timetext.h"
#include "store/store.h"

namespace quorvane::store {

// Opens a second connection to `path` and answers the first column of the
// first row of `sql` as text ("" for no row or null).
inline std::string QueryText(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr) {
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      }
    } else {
      ADD_FAILURE() << "prepare " << sql << ": " << sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// Runs SQL text on a second connection; fails the test on error.
inline void ExecRaw(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  std::string msg = err != nullptr ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::Create("/tmp", "store-test-");
    ASSERT_TRUE(dir.ok()) << dir.error().Text();
    dir_ = std::make_unique<TempDir>(std::move(dir).value());
    path_ = dir_->path() + "/quorvane.db";
    now_ = FromUnix(1767225600).unix_nanos;  // 2026-01-01T00:00:00Z
    Reopen();
  }

  void Reopen() {
    store_.reset();
    StoreOptions opts;
    opts.clock = [this] { return Time{now_.load()}; };
    auto s = Store::Open(path_, std::move(opts));
    ASSERT_TRUE(s.ok()) << s.error().Text();
    store_ = std::move(s).value();
  }

  Time Clock() const { return Time{now_.load()}; }
  void Advance(std::chrono::nanoseconds d) { now_ += d.count(); }
  void SetClock(Time t) { now_ = t.unix_nanos; }

  std::string Query(const std::string& sql) const { return QueryText(path_, sql); }

  // A user made through the store; fails the test when that fails.
  User MakeUser(const std::string& login, const std::string& role = "staff") {
    auto u = store_->CreateUser(ctx_, login, 0, "", role);
    EXPECT_TRUE(u.ok()) << u.error().Text();
    return u.ok() ? *u : User{};
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<TempDir> dir_;
  std::string path_;
  std::atomic<int64_t> now_{0};
  std::unique_ptr<Store> store_;
};

}  // namespace quorvane::store
