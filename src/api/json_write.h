// Writing wire records as JSON: the definitions behind WriteJson (and so
// ToJson and WriteJsonMember) and WriteJsonWithout of api/records.h, for any
// record with a field list. records.cc instantiates it once for the records of records.h; the .cc
// of a record declared elsewhere includes this header and calls api::ToJson.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "api/records.h"
#include "base/json_writer.h"
#include "base/timetext.h"

namespace quorvane::api {
namespace internal {

// Times and nested records have no empty form to leave out.
template <typename M>
constexpr bool kAlwaysWritten = std::is_same_v<M, Time> || WireRecord<M>;

template <typename R, typename M>
constexpr bool omitFits(const FieldSpec<R, M>& f) {
  return !kAlwaysWritten<M> || f.omit == Omit::kNever;
}

// A value that JsonWriter::Field cannot take: a time or a nested record.
template <typename M>
void writeValue(JsonWriter& w, const M& v) {
  if constexpr (std::is_same_v<M, Time>) {
    w.String(FormatTime(v));
  } else if constexpr (std::is_same_v<M, int64_t>) {
    w.Int(v);
  } else {
    WriteJson(w, v);
  }
}

template <typename R, typename M>
void writeField(JsonWriter& w, const FieldSpec<R, M>& f, const R& record) {
  const M& v = record.*f.member;
  if constexpr (std::is_same_v<M, std::string>) {
    if (f.form == TextForm::kRawJson) {
      if (f.omit == Omit::kEmpty && v.empty()) return;
      w.Key(f.key).Raw(v);  // empty text writes null
      return;
    }
  }
  if constexpr (kIsOptional<M>) {
    if (v) {
      w.Key(f.key);
      writeValue(w, *v);
    } else if (f.omit == Omit::kNever) {
      w.Key(f.key).Null();
    }
  } else if constexpr (kAlwaysWritten<M>) {
    w.Key(f.key);
    writeValue(w, v);
  } else {
    w.Field(f.key, v, f.omit);
  }
}

}  // namespace internal

template <WireRecord T>
void WriteJson(JsonWriter& w, const T& v) {
  static_assert(
      std::apply([](const auto&... f) { return (internal::omitFits(f) && ...); }, T::kWireFields),
      "times and nested records are always written: give them no Omit");
  w.BeginObject();
  std::apply([&](const auto&... f) { (internal::writeField(w, f, v), ...); }, T::kWireFields);
  w.EndObject();
}

template <WireRecord T>
void WriteJsonWithout(JsonWriter& w, const T& v, const std::vector<std::string_view>& skip) {
  auto skipped = [&](std::string_view key) {
    for (std::string_view s : skip) {
      if (s == key) return true;
    }
    return false;
  };
  w.BeginObject();
  std::apply(
      [&](const auto&... f) { ((skipped(f.key) ? void() : internal::writeField(w, f, v)), ...); },
      T::kWireFields);
  w.EndObject();
}

}  // namespace quorvane::api
