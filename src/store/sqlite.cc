/*
 * Runs SQL on a single SQLite connection that one caller at a time may hold. Open creates the
 * handle and installs one progress handler; Lock takes the connection and points active_ at the
 * lease's context, which that handler reads while statements run. Parameterised statements go
 * through prepare, which caches them by SQL text, then step, which binds, runs and resets them;
 * lastError turns their failures into tagged errors. There is no locking per statement, so once
 * the database is open the handle, the cache and active_ may be touched only between acquire and
 * release.
 */
#include "store/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace quorvane::store::internal {

const ErrorTag kUniqueViolation{"unique constraint violated"};
const ErrorTag kBusy{"database is busy"};
const ErrorTag kFull{"database or disk is full"};

namespace {

// How many virtual-machine steps run between two looks at the caller's context.
constexpr int kProgressSteps = 1000;
// How long a waiter sleeps on the lock before it looks at its context again.
constexpr auto kLockPoll = std::chrono::milliseconds(20);

// The argument is the address of active_, not its value, so the handler installed once in Open
// follows every change of lease. A non-zero answer makes SQLite stop the running statement with
// SQLITE_INTERRUPT.
int onProgress(void* arg) {
  auto* active = static_cast<const Context* const*>(arg);
  return (*active != nullptr && (*active)->Done()) ? 1 : 0;
}

}  // namespace

void DbCloser::operator()(sqlite3* db) const { sqlite3_close_v2(db); }
void StmtFinalizer::operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }

// ---- Row ----

bool Row::IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

int64_t Row::Int(int col) const { return sqlite3_column_int64(st_, col); }

std::optional<int64_t> Row::OptInt(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int(col);
}

std::string Row::Text(int col) const {
  // The text is fetched before the byte count because fetching may convert the value, and the
  // count must describe the converted form. Using that count keeps text with embedded NUL bytes
  // whole.
  const auto* p = sqlite3_column_text(st_, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st_, col));
}

Time Row::TimeAt(int col) const { return ParseTimeOrZero(Text(col)); }

std::optional<Time> Row::OptTime(int col) const {
  if (IsNull(col)) return std::nullopt;
  std::string t = Text(col);
  if (t.empty()) return std::nullopt;
  return ParseTimeOrZero(t);
}

// ---- Database ----

Result<std::unique_ptr<Database>> Database::Open(const std::string& path) {
  // Create a missing file ourselves so it starts private: SQLite gives the
  // -wal and -shm files the mode of the database file. A failure here is left
  // for SQLite to report in its own words.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);  // in case the umask was wider than usual
    ::close(fd);
  }

  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite usually hands back a handle even when opening fails, so it is owned before rc is
  // checked and gets closed on the error path too.
  DbHandle handle(raw);
  if (rc != SQLITE_OK) {
    std::string msg = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return Error::Plain(msg);
  }
  sqlite3_extended_result_codes(raw, 1);
  std::unique_ptr<Database> db(new Database());
  db->db_ = std::move(handle);
  sqlite3_progress_handler(raw, kProgressSteps, onProgress, &db->active_);
  return db;
}

Database::~Database() { (void)Close(); }

// Waits for the current lease to end. A second call finds db_ empty and succeeds, which lets the
// destructor run after an explicit Close.
Status Database::Close() {
  if (!acquire(Context::Background()).ok()) return {};
  struct Release {
    Database* db;
    ~Release() { db->release(); }
  } release{this};
  if (!db_) return {};
  cache_.clear();  // statements must be finalised before the handle closes
  sqlite3* raw = db_.release();
  int rc = sqlite3_close(raw);
  if (rc != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(raw);
    sqlite3_close_v2(raw);
    return Error::Plain(msg);
  }
  return {};
}

// A free connection is taken without looking at ctx, which is why Lock checks the context first.
Status Database::acquire(const Context& ctx) {
  std::unique_lock<std::mutex> l(mu_);
  while (held_) {
    TRY(ctx.Err());
    // Deadlines are noticed only when looked at, so wake up now and then.
    free_.wait_until(l, std::chrono::system_clock::now() + kLockPoll);
  }
  held_ = true;
  return {};
}

void Database::release() {
  {
    std::lock_guard<std::mutex> l(mu_);
    held_ = false;
  }
  free_.notify_one();
}

Result<std::unique_ptr<Lease>> Database::Lock(const Context& ctx) {
  TRY(ctx.Err());
  TRY(acquire(ctx));
  if (!db_) {
    release();
    return Error::Plain("sql: database is closed");
  }
  std::unique_ptr<Lease> lease(new Lease(this, ctx));
  active_ = &lease->ctx_;
  return lease;
}

Lease::Lease(Database* db, const Context& ctx) : db_(db), ctx_(ctx), conn_(db) {}

Lease::~Lease() {
  // Cleared while the lock is still held: after release the next holder may already have stored
  // its own context here.
  db_->active_ = nullptr;
  db_->release();
}

// The function must work through the Conn it is given; calling Lock on this database from inside
// it would wait for the lease held here.
Status Database::WithTx(const Context& ctx, const std::function<Status(Conn&)>& fn) {
  TRY_ASSIGN(lease, Lock(ctx));
  return lease->conn().Tx(fn);
}

Error Database::lastError(int rc) const {
  if (rc == SQLITE_INTERRUPT && active_ != nullptr && active_->Done()) {
    return active_->Err().error();
  }
  std::string msg = sqlite3_errmsg(db_.get());
  int ext = sqlite3_extended_errcode(db_.get());
  if (ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_PRIMARYKEY) {
    return Error::Sentinel(kUniqueViolation, msg);
  }
  // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff is 5, SQLITE_BUSY.
  if ((ext & 0xff) == SQLITE_BUSY || (ext & 0xff) == SQLITE_LOCKED) {
    return Error::Sentinel(kBusy, msg);
  }
  if ((ext & 0xff) == SQLITE_FULL || (ext & 0xff) == SQLITE_IOERR) {
    // An I/O error counts as full only when the system error behind it is ENOSPC; other I/O errors
    // end as plain errors.
    if ((ext & 0xff) == SQLITE_FULL || sqlite3_system_errno(db_.get()) == ENOSPC) {
      return Error::Sentinel(kFull, msg);
    }
  }
  return Error::Plain(msg);
}

// The cache keeps ownership of the returned statement. A row callback must not run the same SQL
// text again, because it would get the very statement that is being stepped.
Result<sqlite3_stmt*> Database::prepare(std::string_view sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) return it->second.get();
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  if (rc != SQLITE_OK) return lastError(rc);
  cache_.emplace(std::string(sql), StmtHandle(raw));
  return raw;
}

namespace {

// Resets a cached statement and drops its bindings when one use ends.
struct StmtUse {
  sqlite3_stmt* st;
  ~StmtUse() {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }
};

int bindArg(sqlite3_stmt* st, int idx, const Arg& a) {
  if (std::holds_alternative<std::nullptr_t>(a)) return sqlite3_bind_null(st, idx);
  if (const auto* v = std::get_if<int64_t>(&a)) return sqlite3_bind_int64(st, idx, *v);
  auto s = std::get<std::string_view>(a);
  return sqlite3_bind_text64(st, idx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

Status Database::step(sqlite3_stmt* st, std::initializer_list<Arg> args, const RowFn* fn,
                      bool* got_row) {
  // Every exit resets the statement for its next use. Error returns build their value before this
  // destructor runs, so the reset cannot change the message they read.
  StmtUse use{st};
  int idx = 1;
  for (const Arg& a : args) {
    int rc = bindArg(st, idx++, a);
    if (rc != SQLITE_OK) return lastError(rc);
  }
  while (true) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return lastError(rc);
    if (got_row != nullptr) *got_row = true;
    if (fn != nullptr) TRY((*fn)(Row(st)));
  }
}

// ---- Conn ----

Result<int64_t> Conn::Exec(std::string_view sql, std::initializer_list<Arg> args) {
  TRY_ASSIGN(st, db_->prepare(sql));
  TRY(db_->step(st, args, nullptr, nullptr));
  // SQLite keeps this count from the latest INSERT, UPDATE or DELETE, so the result has no meaning
  // after other statements such as BEGIN.
  return static_cast<int64_t>(sqlite3_changes64(db_->db_.get()));
}

Status Conn::Query(std::string_view sql, std::initializer_list<Arg> args, const RowFn& fn) {
  TRY_ASSIGN(st, db_->prepare(sql));
  return db_->step(st, args, &fn, nullptr);
}

Result<bool> Conn::QueryRow(std::string_view sql, std::initializer_list<Arg> args,
                            const RowFn& fn) {
  TRY_ASSIGN(st, db_->prepare(sql));
  bool got = false;
  bool first = true;
  // Later rows are stepped over without reaching the callback, so the statement still runs to its
  // end and an error there is still returned.
  RowFn once = [&](const Row& r) -> Status {
    if (!first) return {};
    first = false;
    return fn(r);
  };
  TRY(db_->step(st, args, &once, &got));
  return got;
}

// IMMEDIATE takes the write lock at the start, so contention shows up before the function has run.
// If BEGIN fails there is nothing to roll back. Calls cannot nest, since SQLite refuses BEGIN
// inside a transaction.
Status Conn::Tx(const std::function<Status(Conn&)>& fn) {
  TRY(Exec("BEGIN IMMEDIATE"));
  Status st = fn(*this);
  if (st.ok()) {
    auto done = Exec("COMMIT");
    if (done.ok()) return {};
    st = std::move(done).error();
  }
  // The rollback must run even when the caller's context is what failed.
  const Context* active = db_->active_;
  // With no active context the progress handler lets ROLLBACK finish; a cancelled one could
  // interrupt it and leave the transaction open for the next lease.
  db_->active_ = nullptr;
  (void)Exec("ROLLBACK");
  db_->active_ = active;
  return st;
}

// The value belongs to the connection, so read it under the same lease as the insert, before
// another insert replaces it.
int64_t Conn::LastInsertId() const { return sqlite3_last_insert_rowid(db_->db_.get()); }

Status Conn::ExecScript(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_->db_.get(), sql, nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return {};
  std::string msg = err != nullptr ? err : sqlite3_errstr(rc);
  sqlite3_free(err);
  if (rc == SQLITE_INTERRUPT && db_->active_ != nullptr && db_->active_->Done()) {
    return db_->active_->Err();
  }
  return Error::Plain(msg);
}

}  // namespace quorvane::store::internal
