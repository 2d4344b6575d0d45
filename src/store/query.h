// Small helpers shared by the store's operations (private to src/store).
// Rows are read through the column list of their record (store/columns.h);
// `sql` selects exactly those columns, in that order (Select builds its start).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/columns.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace quorvane::store::internal {

// Reads one row into a T through `columns`, then lets `finish` derive what
// the row does not hold; ErrNotFound when there is no row.
template <typename T, typename Columns>
Result<T> ReadOne(Conn& c, std::string_view sql, std::initializer_list<Arg> args,
                  const Columns& columns, void (*finish)(T*) = nullptr) {
  T out{};
  TRY_ASSIGN(found,
             c.QueryRow(sql, args, [&](const Row& r) { return ReadColumns(r, columns, &out); }));
  if (!found) return Error::Sentinel(ErrNotFound);
  if (finish != nullptr) finish(&out);
  return out;
}

// Reads every row as ReadOne does, into a list.
template <typename T, typename Columns>
Result<std::vector<T>> ReadAll(Conn& c, std::string_view sql, std::initializer_list<Arg> args,
                               const Columns& columns, void (*finish)(T*) = nullptr) {
  std::vector<T> out;
  TRY(c.Query(sql, args, [&](const Row& r) -> Status {
    T item{};
    TRY(ReadColumns(r, columns, &item));
    if (finish != nullptr) finish(&item);
    out.push_back(std::move(item));
    return {};
  }));
  return out;
}

// The number a query of one row and one column answers (COUNT(*), MAX(...) + 1).
inline Result<int64_t> ReadInt(Conn& c, std::string_view sql, std::initializer_list<Arg> args) {
  int64_t out = 0;
  TRY_ASSIGN(found, c.QueryRow(sql, args, [&](const Row& r) -> Status {
    out = r.Int(0);
    return {};
  }));
  if (!found) return Error::Sentinel(ErrNotFound);
  return out;
}

// The texts a query of one column answers, one per row.
inline Result<std::vector<std::string>> ReadTexts(Conn& c, std::string_view sql,
                                                  std::initializer_list<Arg> args) {
  std::vector<std::string> out;
  TRY(c.Query(sql, args, [&](const Row& r) -> Status {
    out.push_back(r.Text(0));
    return {};
  }));
  return out;
}

// True when the query answers a row.
inline Result<bool> RowExists(Conn& c, std::string_view sql, std::initializer_list<Arg> args) {
  return c.QueryRow(sql, args, [](const Row&) -> Status { return {}; });
}

// An update or delete that must touch a row: ErrNotFound when it touched none.
inline Status ChangedOne(Result<int64_t> changed) {
  if (!changed.ok()) return std::move(changed).error();
  if (*changed == 0) return Error::Sentinel(ErrNotFound);
  return {};
}

// The database error of a write, if any.
inline Status AsStatus(Result<int64_t> changed) {
  if (!changed.ok()) return std::move(changed).error();
  return {};
}

}  // namespace quorvane::store::internal
