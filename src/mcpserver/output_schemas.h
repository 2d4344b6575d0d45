// The output schemas of the tools: JSON Schemas of the wire records that the
// tools return as structured content, made from the records' field lists so
// that a record and its schema cannot drift apart. Fields that a record
// leaves out when empty are optional; every other field is required. Further
// properties are allowed, so a record that grows a field stays valid for a
// client holding an older schema.
//
//   OutputSchema<api::Site>()               one record
//   OutputSchema<std::vector<api::Site>>()  {"sites": [Site]}, by the record's kListKey
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "api/records.h"
#include "base/json_writer.h"

namespace quorvane::mcpserver::internal {

template <typename M>
void WriteSchema(JsonWriter& w);

namespace schema_detail {

template <typename M>
constexpr bool kIsVector = false;
template <typename M>
constexpr bool kIsVector<std::vector<M>> = true;

inline void typeOnly(JsonWriter& w, std::string_view type) {
  w.BeginObject().Field("type", type).EndObject();
}

template <typename R, typename M>
void writeFieldSchema(JsonWriter& w, const api::FieldSpec<R, M>& f) {
  w.Key(f.key);
  if constexpr (std::is_same_v<M, std::string>) {
    if (f.form == api::TextForm::kRawJson) {
      w.BeginObject().EndObject();  // any one JSON value
      return;
    }
  }
  if constexpr (api::internal::kIsOptional<M>) {
    if (f.omit == Omit::kNever) {  // written as null when absent
      w.BeginObject().Key("anyOf").BeginArray();
      WriteSchema<typename M::value_type>(w);
      typeOnly(w, "null");
      w.EndArray().EndObject();
      return;
    }
    WriteSchema<typename M::value_type>(w);
  } else {
    WriteSchema<M>(w);
  }
}

template <typename R>
void writeRecordSchema(JsonWriter& w) {
  w.BeginObject().Field("type", "object").Key("properties").BeginObject();
  std::apply([&](const auto&... f) { (writeFieldSchema(w, f), ...); }, R::kWireFields);
  w.EndObject();
  std::vector<std::string> required;
  auto requiredIfKept = [&](const auto& f) {
    if (f.omit == Omit::kNever) required.emplace_back(f.key);
  };
  std::apply([&](const auto&... f) { (requiredIfKept(f), ...); }, R::kWireFields);
  if (!required.empty()) w.Field("required", required);
  w.EndObject();
}

}  // namespace schema_detail

// The schema of one value of type M, as a record's field would hold it.
template <typename M>
void WriteSchema(JsonWriter& w) {
  using namespace schema_detail;
  if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, Time>) {
    typeOnly(w, "string");
  } else if constexpr (std::is_same_v<M, bool>) {
    typeOnly(w, "boolean");
  } else if constexpr (std::is_integral_v<M>) {
    typeOnly(w, "integer");
  } else if constexpr (kIsVector<M>) {
    w.BeginObject().Field("type", "array").Key("items");
    WriteSchema<typename M::value_type>(w);
    w.EndObject();
  } else {
    static_assert(api::WireRecord<M>, "a member type without a schema");
    writeRecordSchema<M>(w);
  }
}

// The schema of a tool's structured content, as compact JSON text: a record,
// or a list of records under its kListKey.
template <typename T>
std::string OutputSchema() {
  JsonWriter w(0);
  if constexpr (schema_detail::kIsVector<T>) {
    using Item = typename T::value_type;
    w.BeginObject().Field("type", "object").Key("properties").BeginObject().Key(Item::kListKey);
    WriteSchema<T>(w);
    w.EndObject().Key("required").BeginArray().String(Item::kListKey).EndArray().EndObject();
  } else {
    WriteSchema<T>(w);
  }
  return w.Take();
}

}  // namespace quorvane::mcpserver::internal
