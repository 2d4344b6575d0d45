/*
 * Builds JSON text by appending to one string, with no tree in between. A value or key first goes
 * through beforeValue, which works out from the stack of open levels whether a comma and a line
 * break are due. Begin calls push a level, End calls pop it, and the level's count tells End
 * whether the closing bracket gets its own line. Callers must close what they open and follow a
 * Key with exactly one value.
 */
#include "base/json_writer.h"

#include "base/utf8_internal.h"

namespace quorvane {

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t plain_from = 0;  // start of the run of bytes copied unchanged
  // Leaves plain_from alone, so a caller that goes on must move it past the escaped bytes, or they
  // would be copied as well.
  auto flush = [&](size_t upto) { out.append(s.substr(plain_from, upto - plain_from)); };
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      const char* esc = nullptr;
      switch (b) {
        case '"':
          esc = "\\\"";
          break;
        case '\\':
          esc = "\\\\";
          break;
        case '\n':
          esc = "\\n";
          break;
        case '\r':
          esc = "\\r";
          break;
        case '\t':
          esc = "\\t";
          break;
        case '\b':
          esc = "\\b";
          break;
        case '\f':
          esc = "\\f";
          break;
        default:
          break;
      }
      if (esc != nullptr || b < 0x20 || b == '<' || b == '>' || b == '&') {
        flush(i);
        if (esc != nullptr) {
          out += esc;
        } else {
          // Control bytes without a short form and the HTML characters fit in two hex digits: '<'
          // is 0x3c, so 3 and c follow the zeros.
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
        }
        plain_from = ++i;
      } else {
        ++i;
      }
      continue;
    }
    size_t width;
    const int32_t r = internal::DecodeRune(s, i, width);
    if (r < 0 || r == 0x2028 || r == 0x2029) {
      flush(i);
      out += r < 0 ? "\\ufffd" : (r == 0x2028 ? "\\u2028" : "\\u2029");
      plain_from = i + width;
    }
    i += width;
  }
  flush(s.size());
  out.push_back('"');
}

JsonWriter::JsonWriter(int indent) : indent_(indent) {}

void JsonWriter::newline() {
  if (indent_ <= 0) return;
  out_.push_back('\n');
  out_.append(stack_.size() * static_cast<size_t>(indent_), ' ');
}

// A key takes the comma, count and line break for its pair; the value after it only clears the
// flag. So count is the number of members, not keys plus values.
void JsonWriter::beforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (top.count > 0) out_.push_back(',');
  ++top.count;
  newline();
}

JsonWriter& JsonWriter::BeginObject() {
  beforeValue();
  out_.push_back('{');
  stack_.push_back({false, 0});
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  // Read before the pop, while newline runs after it, so the closing brace lines up with the
  // parent's depth: with indent 2, closing a second-level object writes two spaces.
  const bool had_members = !stack_.empty() && stack_.back().count > 0;
  if (!stack_.empty()) stack_.pop_back();
  if (had_members) newline();
  out_.push_back('}');
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  beforeValue();
  out_.push_back('[');
  stack_.push_back({true, 0});
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  const bool had_members = !stack_.empty() && stack_.back().count > 0;
  if (!stack_.empty()) stack_.pop_back();
  if (had_members) newline();
  out_.push_back(']');
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view k) {
  beforeValue();
  AppendJsonString(out_, k);
  out_.push_back(':');
  if (indent_ > 0) out_.push_back(' ');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  beforeValue();
  AppendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  beforeValue();
  // A key needs some value after it, so empty text can't be written as nothing.
  if (json.empty()) {
    out_ += "null";
  } else {
    out_.append(json);
  }
  return *this;
}

JsonWriter& JsonWriter::Field(std::string_view k, std::string_view v, Omit omit) {
  // Must come before Key, which would already have written the comma and the name.
  if (omit == Omit::kEmpty && v.empty()) return *this;
  return Key(k).String(v);
}

JsonWriter& JsonWriter::Field(std::string_view k, int64_t v, Omit omit) {
  if (omit == Omit::kEmpty && v == 0) return *this;
  return Key(k).Int(v);
}

JsonWriter& JsonWriter::Field(std::string_view k, uint64_t v, Omit omit) {
  if (omit == Omit::kEmpty && v == 0) return *this;
  return Key(k).Uint(v);
}

JsonWriter& JsonWriter::Field(std::string_view k, bool v, Omit omit) {
  if (omit == Omit::kEmpty && !v) return *this;
  return Key(k).Bool(v);
}

JsonWriter& JsonWriter::Field(std::string_view k, const std::vector<std::string>& v, Omit omit,
                              bool null_when_empty) {
  if (v.empty()) {
    // Omission wins over null_when_empty.
    if (omit == Omit::kEmpty) return *this;
    if (null_when_empty) return Key(k).Null();
  }
  Key(k).BeginArray();
  for (const std::string& s : v) String(s);
  return EndArray();
}

}  // namespace quorvane
