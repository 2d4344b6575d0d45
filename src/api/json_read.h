// Reading wire records from JSON: the definitions behind FromJson and
// FromJsonMember of api/records.h, for any record with a field list.
// records.cc instantiates them once for the records of records.h; the .cc of a
// record declared elsewhere includes this header and calls api::FromJson.
// Includes nlohmann/json: never include this from a header.
//
// Every reader takes the parsed value and, when known, the exact text it was
// parsed from. The text lets raw JSON fields keep their original bytes; with
// empty text they are re-encoded compactly from the parsed value instead.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api/json_scan.h"
#include "api/records.h"
#include "base/error.h"
#include "base/format.h"

namespace quorvane::api {

using Json = nlohmann::json;

// One record (see the reading rules in records.h).
template <WireRecord T>
Status FromJsonValue(const Json& v, std::string_view text, T* out, ReadFailure* failure = nullptr);

// Without the source text (raw fields are re-encoded).
template <typename T>
Status FromJsonValue(const Json& v, T* out) {
  return FromJsonValue(v, std::string_view(), out);
}

// A JSON array of strings; null empties the list and a null element reads as "".
Status FromJsonValue(const Json& v, std::string_view text, std::vector<std::string>* out,
                     ReadFailure* failure = nullptr);

// A JSON array of records; null empties the list.
template <typename T>
Status FromJsonValue(const Json& v, std::string_view text, std::vector<T>* out,
                     ReadFailure* failure = nullptr) {
  out->clear();
  if (v.is_null()) return OkStatus();
  if (!v.is_array()) {
    if (failure != nullptr) failure->stage = ReadFailure::Stage::kShape;
    return Error::Plain("want an array, got " + std::string(v.type_name()));
  }
  std::optional<std::vector<std::string_view>> texts;
  if (!text.empty()) texts = JsonElementTexts(text);
  if (texts && texts->size() != v.size()) texts.reset();
  out->reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    T item{};
    Status s = FromJsonValue(v[i], texts ? (*texts)[i] : std::string_view(), &item, failure);
    if (!s.ok()) return s.WithContext("element " + std::to_string(i));
    out->push_back(std::move(item));
  }
  return OkStatus();
}

// Parses one JSON document (see Trailing in records.h). On success *value
// holds it and *text the exact text of its value (blanks and trailing data
// cut off). Parser errors are returned as plain errors with the parser's text.
Status ParseJson(std::string_view input, Trailing trailing, Json* value, std::string_view* text);
// As above, for input that may hold a secret and so must never be quoted:
// on failure *error_byte is where the parser stopped (1 for the first byte,
// 0 when unknown), for the caller to report instead of the parser's text.
Status ParseJson(std::string_view input, Trailing trailing, Json* value, std::string_view* text,
                 size_t* error_byte);

// Reads the fields of one record from a parsed JSON object, keeping the first
// failure (and describing it in `failure` when one is given). Used as a chain:
//   ObjectReader r(v, text, "Site");
//   r.Int("id", &s->id).Str("slug", &s->slug);
//   return r.Done();
// A null value reads as an object without keys. Any other non-object fails.
class ObjectReader {
 public:
  ObjectReader(const Json& v, std::string_view text, std::string_view record,
               ReadFailure* failure = nullptr);

  ObjectReader& Int(std::string_view key, int64_t* out);
  ObjectReader& OptInt(std::string_view key, std::optional<int64_t>* out);
  ObjectReader& Bool(std::string_view key, bool* out);
  ObjectReader& Str(std::string_view key, std::string* out);
  // A string as it is, or an integer as its decimal text.
  ObjectReader& StrOrInt(std::string_view key, std::string* out);
  ObjectReader& Strings(std::string_view key, std::vector<std::string>* out);
  ObjectReader& Time(std::string_view key, quorvane::Time* out);
  ObjectReader& OptTime(std::string_view key, std::optional<quorvane::Time>* out);
  // The member's JSON text exactly as it stood in the input.
  ObjectReader& Raw(std::string_view key, std::string* out);

  template <typename T>
  ObjectReader& Record(std::string_view key, T* out) {
    const Json* m = member(key);
    if (m != nullptr && !m->is_null()) {
      check(key, FieldKind::kRecord, FromJsonValue(*m, memberText(key), out));
    }
    return *this;
  }

  template <typename T>
  ObjectReader& OptRecord(std::string_view key, std::optional<T>* out) {
    const Json* m = member(key);
    if (m == nullptr) return *this;
    if (m->is_null()) {
      out->reset();
      return *this;
    }
    T value{};
    if (check(key, FieldKind::kRecord, FromJsonValue(*m, memberText(key), &value))) {
      *out = std::move(value);
    }
    return *this;
  }

  // The first failure, if any.
  Status Done() { return std::move(status_); }

 private:
  // The member `key`, or null when it is missing or an earlier field failed.
  const Json* member(std::string_view key);
  // The member's source text, empty when unknown.
  std::string_view memberText(std::string_view key) const;
  void fail(std::string_view key, FieldKind kind, std::string message);
  bool check(std::string_view key, FieldKind kind, Status s);

  const Json& v_;
  std::string_view text_;
  std::string_view record_;
  ReadFailure* failure_;
  Status status_;
};

// ---- The definitions behind FromJson ----

namespace internal {

// Reads one field of a field list (wire_fields.h) with the reader call its
// member's type asks for.
template <typename R, typename M>
void readField(ObjectReader& r, const FieldSpec<R, M>& f, R* record) {
  M* out = &(record->*f.member);
  if constexpr (std::is_same_v<M, std::string>) {
    switch (f.form) {
      case TextForm::kString:
        r.Str(f.key, out);
        break;
      case TextForm::kRawJson:
        r.Raw(f.key, out);
        break;
      case TextForm::kStringOrInt:
        r.StrOrInt(f.key, out);
        break;
    }
  } else if constexpr (std::is_same_v<M, int64_t>) {
    r.Int(f.key, out);
  } else if constexpr (std::is_same_v<M, bool>) {
    r.Bool(f.key, out);
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    r.Strings(f.key, out);
  } else if constexpr (std::is_same_v<M, Time>) {
    r.Time(f.key, out);
  } else if constexpr (std::is_same_v<M, std::optional<int64_t>>) {
    r.OptInt(f.key, out);
  } else if constexpr (std::is_same_v<M, std::optional<Time>>) {
    r.OptTime(f.key, out);
  } else if constexpr (kIsOptional<M>) {
    r.OptRecord(f.key, out);
  } else {
    static_assert(WireRecord<M>, "no reader for this member type");
    r.Record(f.key, out);
  }
}

}  // namespace internal

template <WireRecord T>
Status FromJsonValue(const Json& v, std::string_view text, T* out, ReadFailure* failure) {
  ObjectReader r(v, text, T::kWireName, failure);
  std::apply([&](const auto&... f) { (internal::readField(r, f, out), ...); }, T::kWireFields);
  return r.Done();
}

template <typename T>
Status FromJson(std::string_view text, T* out, Trailing trailing, ReadFailure* failure) {
  Json value;
  std::string_view value_text;
  size_t error_byte = 0;
  Status parsed = ParseJson(text, trailing, &value, &value_text, &error_byte);
  if (!parsed.ok()) {
    if (failure != nullptr) *failure = {ReadFailure::Stage::kSyntax, error_byte, "", {}};
    return parsed;
  }
  return FromJsonValue(value, value_text, out, failure);
}

template <typename T>
Status FromJsonMember(std::string_view text, std::string_view key, std::vector<T>* out) {
  out->clear();
  Json value;
  std::string_view value_text;
  TRY(ParseJson(text, Trailing::kReject, &value, &value_text));
  if (value.is_null()) return OkStatus();
  if (!value.is_object()) {
    return Error::Plain("want an object, got " + std::string(value.type_name()));
  }
  auto it = value.find(key);
  if (it == value.end()) return OkStatus();
  std::string_view list_text = JsonMemberText(value_text, key).value_or(std::string_view());
  return FromJsonValue(*it, list_text, out).WithContext(Format("member %q", {key}));
}

}  // namespace quorvane::api
