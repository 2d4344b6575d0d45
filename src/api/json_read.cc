/*
 * Parses JSON text and copies object members into typed variables, with messages that name the
 * field and the record. ParseJson yields the value and the slice of input it came from; an
 * ObjectReader then takes both, and its readers are chained, one per member. The reader holds one
 * status: the first failure sets it, and later reads in the chain do nothing. A caller must
 * therefore check the status at the end, since fields read before the failure are already filled.
 */
#include "api/json_read.h"

#include <cstdint>
#include <limits>

#include "base/format.h"

namespace quorvane::api {
namespace {

// "string", "array", or "number 1.5" for numbers, whose value matters.
std::string describe(const Json& v) {
  if (v.is_number()) return "number " + v.dump();
  return v.type_name();
}

// nlohmann's messages start with "[json.exception.parse_error.101] ".
std::string parserMessage(const Json::exception& e) {
  std::string_view what = e.what();
  // Both the leading bracket and a "] " must be present; any other message is passed on whole.
  if (size_t end = what.find("] "); !what.empty() && what[0] == '[' && end != what.npos) {
    what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// A JSON array of strings into *out (null empties it, a null element reads as
// ""). False with *why when it is something else; *out is then unchanged.
bool readStrings(const Json& v, std::vector<std::string>* out, std::string* why) {
  if (v.is_null()) {
    out->clear();
    return true;
  }
  if (!v.is_array()) {
    *why = "want a list of strings, got " + describe(v);
    return false;
  }
  // Items are collected aside so a bad element cannot leave a half-filled list: for ["a", null, 3]
  // the items "a" and "" are dropped and *out keeps its old content.
  std::vector<std::string> items;
  items.reserve(v.size());
  for (const Json& item : v) {
    if (item.is_null()) {
      items.emplace_back();
    } else if (item.is_string()) {
      items.push_back(item.get_ref<const std::string&>());
    } else {
      *why = "want a list of strings, got an element of type " + describe(item);
      return false;
    }
  }
  *out = std::move(items);
  return true;
}

}  // namespace

// `failure` may be null; when given, it records that the value as a whole had the wrong shape.
Status FromJsonValue(const Json& v, std::string_view /*text*/, std::vector<std::string>* out,
                     ReadFailure* failure) {
  std::string why;
  if (readStrings(v, out, &why)) return OkStatus();
  if (failure != nullptr) failure->stage = ReadFailure::Stage::kShape;
  return Error::Plain(std::move(why));
}

Status ParseJson(std::string_view input, Trailing trailing, Json* value, std::string_view* text) {
  size_t error_byte = 0;
  return ParseJson(input, trailing, value, text, &error_byte);
}

// On success *text is a view into `input`, so it must not outlive that buffer. On failure *value
// and *text are left as they were.
Status ParseJson(std::string_view input, Trailing trailing, Json* value, std::string_view* text,
                 size_t* error_byte) {
  *error_byte = 0;
  const size_t start = SkipJsonBlanks(input, 0);
  if (start >= input.size()) {
    *error_byte = input.size() + 1;  // where the parser would have stopped
    return Error::Plain("unexpected end of JSON input");
  }
  const size_t end = SkipJsonValue(input, start);
  std::string_view doc = input;
  // With kIgnore the parser sees just the first value: for `{"a":1} x` the range is 0 to 7 and the
  // x is never parsed. When the scanner finds no end, the whole input goes to the parser, which
  // then words the error. With kReject the tail stays in and the parser refuses it.
  if (trailing == Trailing::kIgnore && end != std::string_view::npos) {
    doc = input.substr(start, end - start);
  }
  // The parser counts bytes from the start of `doc`, so the offset of `doc` within `input` is
  // added: a stop at byte 5 of a value starting at offset 3 is reported as 8. The parse_error
  // handler must come before the one for its base class.
  try {
    *value = Json::parse(doc.begin(), doc.end());
  } catch (const Json::parse_error& e) {
    *error_byte = e.byte + static_cast<size_t>(doc.data() - input.data());
    return Error::Plain(parserMessage(e));
  } catch (const Json::exception& e) {
    // Other failures, such as a number too large for a double (1e999), carry no position, so
    // *error_byte stays 0.
    return Error::Plain(parserMessage(e));
  }
  // The parser accepted the text, so the scanner's range is the value's.
  *text = end == std::string_view::npos ? std::string_view() : input.substr(start, end - start);
  return OkStatus();
}

ObjectReader::ObjectReader(const Json& v, std::string_view text, std::string_view record,
                           ReadFailure* failure)
    : v_(v), text_(text), record_(record), failure_(failure) {
  // Null is accepted and acts as an object without members, so the outputs keep their values.
  if (!v.is_null() && !v.is_object()) {
    status_ = Error::Plain(Format("%s: want an object, got %s", {record, describe(v)}));
    if (failure_ != nullptr) failure_->stage = ReadFailure::Stage::kShape;
  }
}

// Returning nullptr once the status has failed is what turns the rest of a chain into no-ops.
// Callers treat that the same as a missing member.
const Json* ObjectReader::member(std::string_view key) {
  if (!status_.ok() || !v_.is_object()) return nullptr;
  auto it = v_.find(key);
  return it == v_.end() ? nullptr : &*it;
}

std::string_view ObjectReader::memberText(std::string_view key) const {
  if (text_.empty()) return {};
  return JsonMemberText(text_, key).value_or(std::string_view());
}

void ObjectReader::fail(std::string_view key, FieldKind kind, std::string message) {
  // The first failure is kept; a later one must not replace its message or its ReadFailure.
  if (!status_.ok()) return;
  status_ = Error::Plain(Format("field %q of %s: %s", {key, record_, message}));
  if (failure_ != nullptr) *failure_ = {ReadFailure::Stage::kField, 0, std::string(key), kind};
}

// Turns another step's status into a failure of field `key`, and tells the caller whether to go
// on.
bool ObjectReader::check(std::string_view key, FieldKind kind, Status s) {
  if (s.ok()) return true;
  fail(key, kind, s.error().Text());
  return false;
}

ObjectReader& ObjectReader::Int(std::string_view key, int64_t* out) {
  const Json* m = member(key);
  // A missing member and a null both leave *out alone, so a default set by the caller survives.
  if (m == nullptr || m->is_null()) return *this;
  // The unsigned test must come first, because is_number_integer is also true for unsigned values.
  // 9223372036854775807 is accepted and 9223372036854775808 is refused; -5 takes the signed
  // branch.
  if (m->is_number_unsigned()) {
    // Non-negative integers arrive unsigned; the top half of the range does not fit.
    uint64_t u = m->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      fail(key, FieldKind::kInteger, "number " + m->dump() + " overflows a 64-bit integer");
    } else {
      *out = static_cast<int64_t>(u);
    }
  } else if (m->is_number_integer()) {
    *out = m->get<int64_t>();
  } else {
    // Floats (1.5, 1e3, and integers beyond the 64-bit range) are never rounded.
    fail(key, FieldKind::kInteger, "want an integer, got " + describe(*m));
  }
  return *this;
}

// Missing and null differ here: a missing member keeps *out, while null clears it.
ObjectReader& ObjectReader::OptInt(std::string_view key, std::optional<int64_t>* out) {
  const Json* m = member(key);
  if (m == nullptr) return *this;
  if (m->is_null()) {
    out->reset();
    return *this;
  }
  int64_t value = 0;
  Int(key, &value);
  // member() returned a value, so the status was good before Int ran; a failure now is Int's own,
  // and *out stays unchanged.
  if (status_.ok()) *out = value;
  return *this;
}

ObjectReader& ObjectReader::Bool(std::string_view key, bool* out) {
  const Json* m = member(key);
  if (m == nullptr || m->is_null()) return *this;
  if (!m->is_boolean()) {
    fail(key, FieldKind::kBool, "want true or false, got " + describe(*m));
  } else {
    *out = m->get<bool>();
  }
  return *this;
}

ObjectReader& ObjectReader::Str(std::string_view key, std::string* out) {
  const Json* m = member(key);
  if (m == nullptr || m->is_null()) return *this;
  if (!m->is_string()) {
    fail(key, FieldKind::kText, "want a string, got " + describe(*m));
  } else {
    *out = m->get_ref<const std::string&>();
  }
  return *this;
}

// Both "42" and 42 give the text 42, while 42.0 is a float and is refused.
ObjectReader& ObjectReader::StrOrInt(std::string_view key, std::string* out) {
  const Json* m = member(key);
  if (m == nullptr || m->is_null()) return *this;
  if (m->is_string()) {
    *out = m->get_ref<const std::string&>();
  } else if (m->is_number_integer()) {  // signed or unsigned, never a float
    *out = m->dump();
  } else {
    fail(key, FieldKind::kTextOrInteger, "want a string or an integer, got " + describe(*m));
  }
  return *this;
}

ObjectReader& ObjectReader::Strings(std::string_view key, std::vector<std::string>* out) {
  const Json* m = member(key);
  // Null is passed on, because readStrings empties the list for it; Str would leave its output
  // alone.
  if (m == nullptr) return *this;
  std::string why;
  if (!readStrings(*m, out, &why)) fail(key, FieldKind::kTextList, std::move(why));
  return *this;
}

ObjectReader& ObjectReader::Time(std::string_view key, quorvane::Time* out) {
  const Json* m = member(key);
  if (m == nullptr || m->is_null()) return *this;
  if (!m->is_string()) {
    fail(key, FieldKind::kTime, "want a time string, got " + describe(*m));
    return *this;
  }
  const std::string& s = m->get_ref<const std::string&>();
  // The text is parsed before *out is touched, so an invalid time leaves the old one in place.
  std::optional<quorvane::Time> t = ParseTime(s);
  if (!t) {
    fail(key, FieldKind::kTime, "want an RFC 3339 time, got " + Quote(s));
  } else {
    *out = *t;
  }
  return *this;
}

ObjectReader& ObjectReader::OptTime(std::string_view key, std::optional<quorvane::Time>* out) {
  const Json* m = member(key);
  if (m == nullptr) return *this;
  if (m->is_null()) {
    out->reset();
    return *this;
  }
  quorvane::Time t;
  Time(key, &t);
  // As in OptInt, the value is stored only if the inner read succeeded.
  if (status_.ok()) *out = t;
  return *this;
}

// Null is not skipped here: it is stored as the text null.
ObjectReader& ObjectReader::Raw(std::string_view key, std::string* out) {
  const Json* m = member(key);
  if (m == nullptr) return *this;
  // The member's own spelling is preferred, because dump() rewrites it: `{ "a": 1 }` would become
  // `{"a":1}`. The dump is used when the reader was given no source text or the member's text is
  // not found.
  std::string_view exact = memberText(key);
  *out = exact.empty() ? m->dump() : std::string(exact);
  return *this;
}

}  // namespace quorvane::api
