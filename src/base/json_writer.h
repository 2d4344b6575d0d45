// A streaming JSON writer that keeps the order in which fields are written.
//
//   JsonWriter w;                       // indent 2 (the gateway's form); 0 = compact
//   w.BeginObject();
//   w.Key("id").Int(7);
//   w.Field("name", site.title, Omit::kEmpty);   // left out when empty
//   w.Key("payload").Raw(raw_json);     // copied through unchanged
//   w.EndObject();
//   std::string text = w.Take();        // no trailing newline; add one for HTTP bodies
//
// Strings are escaped as JSON requires; invalid UTF-8 is replaced by U+FFFD.
// '<', '>' and '&' are escaped as \u003c, \u003e, \u0026, and U+2028/U+2029 as
// \u2028/\u2029, so a record is safe to embed in HTML.
// Empty objects and arrays are written as {} and [] on one line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

enum class Omit { kNever, kEmpty };

class JsonWriter {
 public:
  explicit JsonWriter(int indent = 2);

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view k);

  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Writes `json` as is (it must be one valid JSON value). Empty text writes null.
  JsonWriter& Raw(std::string_view json);

  // Key plus value, skipped when `omit` is kEmpty and the value is empty/zero/false.
  JsonWriter& Field(std::string_view k, std::string_view v, Omit omit = Omit::kNever);
  JsonWriter& Field(std::string_view k, const char* v, Omit omit = Omit::kNever) {
    return Field(k, std::string_view(v), omit);
  }
  JsonWriter& Field(std::string_view k, const std::string& v, Omit omit = Omit::kNever) {
    return Field(k, std::string_view(v), omit);
  }
  JsonWriter& Field(std::string_view k, int64_t v, Omit omit = Omit::kNever);
  JsonWriter& Field(std::string_view k, int v, Omit omit = Omit::kNever) {
    return Field(k, static_cast<int64_t>(v), omit);
  }
  // Unsigned counts and sizes (size_t) without a cast at every call.
  JsonWriter& Field(std::string_view k, uint64_t v, Omit omit = Omit::kNever);
  JsonWriter& Field(std::string_view k, bool v, Omit omit = Omit::kNever);
  // A list of strings; with kNever an empty list is written as [] unless
  // `null_when_empty` asks for null.
  JsonWriter& Field(std::string_view k, const std::vector<std::string>& v, Omit omit = Omit::kNever,
                    bool null_when_empty = false);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline();
  struct Level {
    bool array;
    int count;
  };
  std::string out_;
  std::vector<Level> stack_;
  int indent_;
  bool after_key_ = false;
};

// Appends `s` as a JSON string literal (with quotes) to `out`.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace quorvane
