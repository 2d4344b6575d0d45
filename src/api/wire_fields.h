// The field list of a wire record: each record names its JSON keys once, in
// the order they are written, and that one list drives both the writer
// (WriteJson) and the reader (FromJson) of api/records.h.
//
//   struct Changed {
//     int64_t files = 0;
//     std::string note;
//
//     static constexpr std::string_view kWireName = "Changed";  // in reader errors
//     static constexpr auto kWireFields = std::tuple{
//         Field("files", &Changed::files),
//         Field("note", &Changed::note, Omit::kEmpty),
//     };
//   };
//
// A member may be int64_t, bool, std::string, std::vector<std::string>, Time,
// another record, or std::optional of int64_t, Time or a record.
//
// Omit::kEmpty leaves the key out when the value is "", 0, false, an empty
// list or an absent optional. Without it every key is written: an empty list
// as [], an absent optional as null. Times and nested records are always
// written, so they take no Omit.
//
// RawField marks a std::string that holds one JSON value as text: it is
// copied into the output as is (empty text as null, unless omitted), and the
// reader keeps the value's bytes exactly as they stood in the input.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/json_writer.h"

namespace quorvane::api {

// One entry of a field list: the JSON key and the member of record R it
// carries.
template <typename R, typename M>
struct FieldSpec {
  std::string_view key;
  M R::*member;
  Omit omit = Omit::kNever;
  bool raw = false;  // the member holds JSON text (only for std::string)
};

template <typename R, typename M>
constexpr FieldSpec<R, M> Field(std::string_view key, M R::*member, Omit omit = Omit::kNever) {
  return {key, member, omit, false};
}

template <typename R>
constexpr FieldSpec<R, std::string> RawField(std::string_view key, std::string R::*member,
                                             Omit omit = Omit::kNever) {
  return {key, member, omit, true};
}

// A struct with a field list.
template <typename T>
concept WireRecord = requires {
  { T::kWireName } -> std::convertible_to<std::string_view>;
  std::tuple_size<std::remove_cvref_t<decltype(T::kWireFields)>>::value;
};

// Calls f(key, member) for every field of `record`, in field-list order
// (member is a const reference for a const record).
template <typename R, typename F>
  requires WireRecord<std::remove_const_t<R>>
void ForEachField(R& record, F&& f) {
  std::apply([&](const auto&... spec) { (f(spec.key, record.*(spec.member)), ...); },
             std::remove_const_t<R>::kWireFields);
}

namespace detail {
template <typename M, typename A>
void AssignField(M& member, A&& value) {
  if constexpr (std::is_constructible_v<M, A&&>) {
    member = M(std::forward<A>(value));
  } else {
    member = std::forward<A>(value);
  }
}
}  // namespace detail

// The record whose fields, in field-list order, take `args` one each: the
// positional form of a request (MakeRecord<LogsQuery>(host, 200)).
template <WireRecord R, typename... Args>
R MakeRecord(Args&&... args) {
  static_assert(sizeof...(Args) == std::tuple_size_v<std::remove_cvref_t<decltype(R::kWireFields)>>,
                "one argument per field of the record, in its field-list order");
  R record{};
  auto values = std::forward_as_tuple(std::forward<Args>(args)...);
  [&]<size_t... I>(std::index_sequence<I...>) {
    (detail::AssignField(record.*(std::get<I>(R::kWireFields).member),
                         std::get<I>(std::move(values))),
     ...);
  }(std::index_sequence_for<Args...>{});
  return record;
}

}  // namespace quorvane::api
