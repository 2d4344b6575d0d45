// The store's thin layer over SQLite's C API (private to src/store).
//
// `Database` owns the one connection and a cache of prepared statements keyed
// by SQL text. Work happens through a `Conn`, which exists only while the
// caller holds the connection lock (see `Database::Lock`): every statement of
// one operation, and every statement of a transaction, runs under one lock.
// Cancelling the Context given to `Lock` interrupts only the statements of
// that lease, through a progress handler installed for the lease.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "base/context.h"
#include "base/error.h"
#include "base/timetext.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvane::store::internal {

// A unique or primary-key violation; the message is SQLite's
// ("UNIQUE constraint failed: sites.host").
extern const ErrorTag kUniqueViolation;
extern const ErrorTag kBusy;
extern const ErrorTag kFull;

struct DbCloser {
  void operator()(sqlite3* db) const;
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* st) const;
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;
using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// One bound parameter. Text is copied by SQLite when bound.
using Arg = std::variant<std::nullptr_t, int64_t, std::string_view>;

inline Arg Null() { return nullptr; }
inline Arg Int(int64_t v) { return v; }
inline Arg Text(std::string_view v) { return v; }
// Null when the id is 0 (absent optional numbers are stored as null).
inline Arg IntOrNull(int64_t v) { return v == 0 ? Arg(nullptr) : Arg(v); }
inline Arg IntOrNull(std::optional<int64_t> v) { return v ? Arg(*v) : Arg(nullptr); }

// A row of the statement being stepped; valid only inside the row callback.
class Row {
 public:
  explicit Row(sqlite3_stmt* st) : st_(st) {}
  bool IsNull(int col) const;
  int64_t Int(int col) const;  // null reads as 0
  std::optional<int64_t> OptInt(int col) const;
  std::string Text(int col) const;  // null reads as ""
  // A time column; text that does not parse reads as the zero time.
  quorvane::Time TimeAt(int col) const;
  // A nullable time column; null or "" reads as absent.
  std::optional<quorvane::Time> OptTime(int col) const;

 private:
  sqlite3_stmt* st_;
};

using RowFn = std::function<Status(const Row&)>;

class Database;

// The connection while one caller holds it.
class Conn {
 public:
  // Runs one statement and returns the number of rows it changed.
  Result<int64_t> Exec(std::string_view sql, std::initializer_list<Arg> args = {});
  // Runs a query, calling `fn` for every row; stops at the first error.
  Status Query(std::string_view sql, std::initializer_list<Arg> args, const RowFn& fn);
  // Runs a query expected to give one row: false when it gave none.
  Result<bool> QueryRow(std::string_view sql, std::initializer_list<Arg> args, const RowFn& fn);
  int64_t LastInsertId() const;
  // Runs SQL text of any number of statements (no parameters, no cache).
  Status ExecScript(const char* sql);
  // Runs `fn` inside BEGIN IMMEDIATE ... COMMIT; any error of `fn` or of the
  // commit rolls back (even when the caller's context was cancelled) and is
  // returned.
  Status Tx(const std::function<Status(Conn&)>& fn);

 private:
  friend class Database;
  friend class Lease;
  explicit Conn(Database* db) : db_(db) {}
  Database* db_;
};

// The connection lock held by one caller; clears that caller's progress
// handler on release.
class Lease {
 public:
  Lease(Lease&&) = delete;
  ~Lease();
  Conn& conn() { return conn_; }

 private:
  friend class Database;
  Lease(Database* db, const Context& ctx);
  Database* db_;
  Context ctx_;
  Conn conn_;
};

class Database {
 public:
  // Opens (creating when missing) the file at `path`; a new file is created
  // with mode 0600 so the journal files SQLite derives from it get 0600 too.
  static Result<std::unique_ptr<Database>> Open(const std::string& path);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Waits for the connection; fails with the context's error when it is
  // cancelled first. While the lease lives, the context's cancellation
  // interrupts its statements (and no one else's).
  Result<std::unique_ptr<Lease>> Lock(const Context& ctx);

  // Conn::Tx under a lease of its own.
  Status WithTx(const Context& ctx, const std::function<Status(Conn&)>& fn);

  // Finalises the statements and closes the connection; returns SQLite's error.
  Status Close();

 private:
  friend class Conn;
  friend class Lease;
  Database() = default;
  Result<sqlite3_stmt*> prepare(std::string_view sql);
  Error lastError(int rc) const;
  Status step(sqlite3_stmt* st, std::initializer_list<Arg> args, const RowFn* fn, bool* got_row);

  // Waits until the connection is free (or `ctx` ends) and takes it.
  Status acquire(const Context& ctx);
  void release();

  // The connection lock: `held_` under `mu_`, waited for on `free_`. A plain
  // flag rather than a timed mutex so waiters can look at their context.
  std::mutex mu_;
  std::condition_variable free_;
  bool held_ = false;
  DbHandle db_;
  const Context* active_ = nullptr;  // the lease holder's context
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, StmtHandle, Hash, std::equal_to<>> cache_;
};

}  // namespace quorvane::store::internal
