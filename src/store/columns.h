// The column list of a store record (private to src/store): each kind of row
// names its columns once, in SELECT order, and that one list drives both the
// SELECT's column list (Select) and the reader that fills the record
// (ReadColumns), so the two cannot drift apart. It follows the field lists of
// the wire records (api/wire_fields.h).
//
//   constexpr auto kInviteColumns = std::tuple{
//       Column("login", &Invite::login),
//       Column("role", &Invite::role),
//       Column("created_at", &Invite::created_at),
//   };
//   const std::string kSelectInvites = Select(kInviteColumns, "invites");
//   ...
//   ReadOne<Invite>(c, kSelectInvites + "WHERE login = ?", {Text(login)}, kInviteColumns);
//
// A column is the SQL expression that yields it: a column name, qualified
// when the query joins ("s.host"), or an expression ("COALESCE(u.login, '')").
// Its member may be
//   int64_t, std::string     null reads as 0 or ""
//   std::optional<int64_t>   null reads as absent
//   Time                     text that does not parse reads as the zero time
//   std::optional<Time>      null or "" reads as absent
// or a list of strings kept in one text column, declared with ListColumn and
// the form of its text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/timetext.h"
#include "store/sqlite.h"

namespace quorvane::store::internal {

// How a text column holds a list of strings.
enum class ListText {
  kCommas,           // "a,b"; "" is the empty list
  kCommasEmptyName,  // "a,b"; "" is one empty name (pieces are kept as Split gives them)
  kJson,             // a JSON array of strings; any other text fails the read
};

// One entry of a column list: the SQL expression and the member of record R
// it fills.
template <typename R, typename M>
struct ColumnSpec {
  std::string_view sql;
  M R::*member;
  ListText list = ListText::kCommas;  // only for a list member
};

template <typename R, typename M>
constexpr ColumnSpec<R, M> Column(std::string_view sql, M R::*member) {
  static_assert(!std::is_same_v<M, std::vector<std::string>>,
                "a list is kept as text: say how with ListColumn");
  return {sql, member};
}

template <typename R>
constexpr ColumnSpec<R, std::vector<std::string>> ListColumn(std::string_view sql,
                                                             std::vector<std::string> R::*member,
                                                             ListText list) {
  return {sql, member, list};
}

// "a, b, c": the columns of a list as a SELECT names them.
template <typename Columns>
std::string ColumnNames(const Columns& columns) {
  std::string out;
  auto add = [&](const auto& c) {
    if (!out.empty()) out += ", ";
    out += c.sql;
  };
  std::apply([&](const auto&... c) { (add(c), ...); }, columns);
  return out;
}

// "SELECT <the columns> FROM <from> ", ready for a WHERE or ORDER BY.
template <typename Columns>
std::string Select(const Columns& columns, std::string_view from) {
  return "SELECT " + ColumnNames(columns) + " FROM " + std::string(from) + " ";
}

// Fills *out from the list `text` of the given form. A JSON list that does not
// decode fails with the decoder's message.
Status ReadList(const std::string& text, ListText list, std::vector<std::string>* out);

// Reads column `col` of the row into the member `c` names.
template <typename T, typename R, typename M>
Status ReadColumn(const Row& r, int col, const ColumnSpec<R, M>& c, T* out) {
  M& m = out->*c.member;
  if constexpr (std::is_same_v<M, int64_t>) {
    m = r.Int(col);
  } else if constexpr (std::is_same_v<M, std::string>) {
    m = r.Text(col);
  } else if constexpr (std::is_same_v<M, std::optional<int64_t>>) {
    m = r.OptInt(col);
  } else if constexpr (std::is_same_v<M, Time>) {
    m = r.TimeAt(col);
  } else if constexpr (std::is_same_v<M, std::optional<Time>>) {
    m = r.OptTime(col);
  } else {
    static_assert(std::is_same_v<M, std::vector<std::string>>, "no reader for this member type");
    return ReadList(r.Text(col), c.list, &m).WithContext(c.sql);
  }
  return {};
}

// Fills *out from the row's columns, the first of them at `first` (a row that
// joins two records reads the second after the first one's columns). Stops at
// the first column that fails.
template <typename T, typename Columns>
Status ReadColumns(const Row& r, const Columns& columns, T* out, int first = 0) {
  Status status;
  int col = first;
  auto read = [&](const auto& c) {
    if (status.ok()) status = ReadColumn(r, col, c, out);
    ++col;
  };
  std::apply([&](const auto&... c) { (read(c), ...); }, columns);
  return status;
}

// How many columns a list has.
template <typename Columns>
constexpr int ColumnCount(const Columns&) {
  return static_cast<int>(std::tuple_size_v<Columns>);
}

}  // namespace quorvane::store::internal
