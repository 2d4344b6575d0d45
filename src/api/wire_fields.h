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
// Two other forms of a std::string member:
// - RawField: the member holds one JSON value as text. It is copied into the
//   output as is (empty text as null, unless omitted), and the reader keeps
//   the value's bytes exactly as they stood in the input.
// - TextOrIntField: an identifier that other programs send as a string or as
//   a number (wp-cli's "ID"). The reader takes a string as it is and an
//   integer as its decimal text; the writer writes a string.
//
// A record declared outside records.h works the same way: its .cc includes
// api/json_read.h (reading) or api/json_write.h (writing).
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/json_writer.h"

namespace quorvane::api {

// How a std::string member stands in JSON.
enum class TextForm {
  kString,       // a JSON string (Field)
  kRawJson,      // any one JSON value, kept as its text (RawField)
  kStringOrInt,  // a string, or an integer read as its decimal text (TextOrIntField)
};

// One entry of a field list: the JSON key and the member of record R it
// carries.
template <typename R, typename M>
struct FieldSpec {
  std::string_view key;
  M R::*member;
  Omit omit = Omit::kNever;
  TextForm form = TextForm::kString;  // only std::string members take another form
};

template <typename R, typename M>
constexpr FieldSpec<R, M> Field(std::string_view key, M R::*member, Omit omit = Omit::kNever) {
  return {key, member, omit, TextForm::kString};
}

template <typename R>
constexpr FieldSpec<R, std::string> RawField(std::string_view key, std::string R::*member,
                                             Omit omit = Omit::kNever) {
  return {key, member, omit, TextForm::kRawJson};
}

template <typename R>
constexpr FieldSpec<R, std::string> TextOrIntField(std::string_view key, std::string R::*member,
                                                   Omit omit = Omit::kNever) {
  return {key, member, omit, TextForm::kStringOrInt};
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
  }
  (std::index_sequence_for<Args...>{});
  return record;
}

namespace internal {

template <typename M>
constexpr bool kIsOptional = false;
template <typename M>
constexpr bool kIsOptional<std::optional<M>> = true;

}  // namespace internal

}  // namespace quorvane::api
