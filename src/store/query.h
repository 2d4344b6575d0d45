// Small helpers shared by the store's operations (private to src/store).
#pragma once

#include <initializer_list>
#include <string_view>
#include <utility>

#include "store/sqlite.h"
#include "store/store.h"

namespace quorvane::store::internal {

// Reads one row with `read`, answering ErrNotFound when there is none.
template <typename T, typename Read>
Result<T> ReadOne(Conn& c, std::string_view sql, std::initializer_list<Arg> args, Read read) {
  T out{};
  TRY_ASSIGN(found, c.QueryRow(sql, args, [&](const Row& r) -> Status {
    out = read(r);
    return {};
  }));
  if (!found) return Error::Sentinel(ErrNotFound);
  return out;
}

// Reads every row with `read` into a list.
template <typename T, typename Read>
Result<std::vector<T>> ReadAll(Conn& c, std::string_view sql, std::initializer_list<Arg> args,
                               Read read) {
  std::vector<T> out;
  TRY(c.Query(sql, args, [&](const Row& r) -> Status {
    out.push_back(read(r));
    return {};
  }));
  return out;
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
