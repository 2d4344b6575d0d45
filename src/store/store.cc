/*
 * Opens the store and supplies what its operations share: error tests, the clock and the database
 * handle. Open creates the connection, then under one lease applies the settings, runs the schema
 * and adds absent columns, and builds a Store only when all of that succeeded. The settings and
 * schema run on every open, so they must tolerate a file that is already set up.
 */
#include "store/store.h"

#include "store/query.h"
#include "store/schema.h"
#include "store/sqlite.h"

namespace quorvane::store {

using internal::Conn;
using internal::Database;

const ErrorTag ErrNotFound{"not found"};
const ErrorTag ErrConflict{"conflict"};
const ErrorTag ErrCodeUsed{"authorization code already used"};

bool IsNotFound(const Error& e) { return e.Is(ErrNotFound); }
bool IsConflict(const Error& e) { return e.Is(ErrConflict); }
bool IsCodeUsed(const Error& e) { return e.Is(ErrCodeUsed); }
bool IsUniqueViolation(const Error& e) { return e.Is(internal::kUniqueViolation); }
bool IsBusy(const Error& e) { return e.Is(internal::kBusy); }
bool IsFull(const Error& e) { return e.Is(internal::kFull); }

// A replayed code arrives as a successful result with its record; this turns the flag into an
// error for callers that want one.
Status ConsumedCode::Err() const {
  if (already_used) return Error::Sentinel(ErrCodeUsed);
  return {};
}

namespace {

// The connection settings, in the order they must be applied.
constexpr const char* kPragmas[] = {
    "PRAGMA busy_timeout = 5000",
    "PRAGMA journal_mode = WAL",
    "PRAGMA foreign_keys = ON",
    "PRAGMA synchronous = NORMAL",
};

// True when `table` has a column named exactly `column`; a failing query
// answers false, so the upgrade is attempted and reports its own error.
bool hasColumn(Conn& c, std::string_view table, std::string_view column) {
  auto found = internal::RowExists(c, "SELECT 1 FROM pragma_table_info(?) WHERE name = ?",
                                   {internal::Text(table), internal::Text(column)});
  return found.ok() && *found;
}

Status prepareFile(Conn& c) {
  // The busy timeout comes first so that the switch to WAL, which needs a lock, already waits for
  // other connections.
  for (const char* p : kPragmas) TRY(c.ExecScript(p));
  return c.ExecScript(internal::kSchema);
}

Status upgrade(Conn& c) {
  for (const auto& u : internal::kUpgrades) {
    // Skipping columns that exist makes a repeated run harmless. There is no surrounding
    // transaction, so after a failure the columns already added stay and the next open continues
    // from there.
    if (hasColumn(c, u.table, u.column)) continue;
    Status st = c.ExecScript(u.statement);
    if (!st.ok()) {
      return Error::Plain("migrate " + std::string(u.table) + "." + u.column + ": " +
                          st.error().Text());
    }
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, StoreOptions opts) {
  auto db = Database::Open(path);
  if (!db.ok()) return Error::Plain("migrate: " + db.error().Text());
  auto ctx = Context::Background();
  {
    // The lease is declared after db, so an early return frees the connection before the Database
    // destructor, whose Close takes the same lock.
    TRY_ASSIGN(lease, (*db)->Lock(ctx));
    Status st = prepareFile(lease->conn());
    if (!st.ok()) return Error::Plain("migrate: " + st.error().Text());
    // Passed on unchanged because upgrade has already put its own migrate prefix on the message.
    TRY(upgrade(lease->conn()));
  }
  return std::unique_ptr<Store>(new Store(std::move(db).value(), std::move(opts)));
}

Store::Store(std::unique_ptr<Database> db, StoreOptions opts)
    : db_(std::move(db)), opts_(std::move(opts)) {}

// Defined here because the header only forward-declares Database, and destroying db_ needs the
// complete type.
Store::~Store() = default;

Status Store::Close() { return db_->Close(); }

Time Store::now() const { return opts_.clock ? opts_.clock() : Now(); }

std::string Store::nowText() const { return FormatTime(now()); }

}  // namespace quorvane::store
