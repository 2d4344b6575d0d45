/*
 * Compares whole output strings, so commas, blanks and line breaks are checked along with the
 * values. One sample record is written in both indented and compact form, while tables of small
 * cases cover omission and escaping.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

// Mixes kept and omitted fields: title and deleted must vanish along with their commas. The raw
// value has a blank after its colon, which must survive even in compact output.
void writeSite(JsonWriter& w) {
  w.BeginObject();
  w.Field("host", "blog.z1.test");
  w.Field("title", "", Omit::kEmpty);
  w.Field("current_version", 3);
  w.Field("deleted", false, Omit::kEmpty);
  w.Field("aliases", std::vector<std::string>{"a.test", "b.test"});
  w.Field("warnings", std::vector<std::string>{});
  w.Key("meta").BeginObject().EndObject();
  w.Key("extra").Raw(R"({"k": [1,2]})");
  w.EndObject();
}

TEST(JsonWriter, IndentedLikeMarshalIndent) {
  JsonWriter w;
  writeSite(w);
  EXPECT_EQ(w.Take(), R"({
  "host": "blog.z1.test",
  "current_version": 3,
  "aliases": [
    "a.test",
    "b.test"
  ],
  "warnings": [],
  "meta": {},
  "extra": {"k": [1,2]}
})");
}

TEST(JsonWriter, Compact) {
  JsonWriter w(0);
  writeSite(w);
  EXPECT_EQ(w.Take(), R"({"host":"blog.z1.test","current_version":3,"aliases":["a.test","b.test"],)"
                      R"("warnings":[],"meta":{},"extra":{"k": [1,2]}})");
}

TEST(JsonWriter, OmitRules) {
  struct Case {
    const char* name;
    void (*write)(JsonWriter&);
    const char* want;
  };
  // Some cases also pin the overload taken: 18446744073709551615 is the largest uint64_t and would
  // come out as -1 if it went through int64_t.
  const Case cases[] = {
      {"empty string", [](JsonWriter& w) { w.Field("k", "", Omit::kEmpty); }, "{}"},
      {"zero int", [](JsonWriter& w) { w.Field("k", 0, Omit::kEmpty); }, "{}"},
      {"false", [](JsonWriter& w) { w.Field("k", false, Omit::kEmpty); }, "{}"},
      {"empty list", [](JsonWriter& w) { w.Field("k", std::vector<std::string>{}, Omit::kEmpty); },
       "{}"},
      {"empty list as null",
       [](JsonWriter& w) { w.Field("k", std::vector<std::string>{}, Omit::kNever, true); },
       R"({"k":null})"},
      {"kept when set", [](JsonWriter& w) { w.Field("k", int64_t{-1}, Omit::kEmpty); },
       R"({"k":-1})"},
      {"zero size", [](JsonWriter& w) { w.Field("k", std::string().size(), Omit::kEmpty); }, "{}"},
      {"large unsigned", [](JsonWriter& w) { w.Field("k", uint64_t{18446744073709551615u}); },
       R"({"k":18446744073709551615})"},
      {"kNever keeps empties",
       [](JsonWriter& w) { w.Field("s", "").Field("i", 0).Field("b", false); },
       R"({"s":"","i":0,"b":false})"},
      {"raw empty is null", [](JsonWriter& w) { w.Key("r").Raw(""); }, R"({"r":null})"},
  };
  for (const Case& c : cases) {
    JsonWriter w(0);
    w.BeginObject();
    // The object is already open, so a dropped field must leave exactly {}.
    c.write(w);
    w.EndObject();
    EXPECT_EQ(w.str(), c.want) << c.name;
  }
}

TEST(JsonWriter, NestedArraysIndent) {
  JsonWriter w;
  // The inner array ends with count 0 and stays [], while the object has one member and puts its
  // brace on a new line at the outer array's depth.
  w.BeginArray().Int(1).BeginArray().EndArray().BeginObject().Field("a", true).EndObject();
  w.Null().EndArray();
  EXPECT_EQ(w.str(), "[\n  1,\n  [],\n  {\n    \"a\": true\n  },\n  null\n]");
}

TEST(JsonString, Escapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The explicit length 4 keeps the leading NUL in the input. The a/b literal is split because a
  // hex escape takes in every hex digit that follows, so b would join \xA8.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<script>&amp;", R"("\u003cscript\u003e\u0026amp;")"},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
      {"ação 日本 \xF0\x9F\x98\x80", "\"ação 日本 \xF0\x9F\x98\x80\""},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonWriter, KeysAreEscapedToo) {
  JsonWriter w(0);
  w.BeginObject().Field("a\"<", "v").EndObject();
  EXPECT_EQ(w.str(), R"({"a\"\u003c":"v"})");
}

}  // namespace
}  // namespace quorvane
