/*
 * Pins down the scanner's contract: end positions for each kind of value, byte-exact member and
 * element texts, and npos or nullopt for broken input. Raw string literals keep the JSON's own
 * quotes and backslashes readable.
 */
#include "api/json_scan.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::api {
namespace {

TEST(SkipJsonValue, FindsTheEndOfEachKindOfValue) {
  struct Case {
    std::string text;
    size_t end;
  };
  // In the first case the quote at index 3 is escaped, so the string closes at index 6 and the end
  // is 7.
  const Case cases[] = {
      {R"("a\"b}" tail)", 7},
      {R"({"a": "}", "b": [1, {"c": "]"}]} x)", 32},
      {"[] ,", 2},
      {"  -12.5e+3,", 10},
      {"true]", 4},
      {"null", 4},
      {R"("\\")", 4},
  };
  for (const Case& c : cases) EXPECT_EQ(SkipJsonValue(c.text), c.end) << c.text;

  for (std::string bad : {"", "   ", "{\"a\": 1", "\"open", "}", "nul", "@"}) {
    EXPECT_EQ(SkipJsonValue(bad), std::string_view::npos) << bad;
  }
}

TEST(SkipJsonValue, DeepNestingDoesNotRecurse) {
  // One call frame per level would mean 200,000 frames here; the scanner keeps a depth counter
  // instead.
  std::string deep(200000, '[');
  deep.append(200000, ']');
  EXPECT_EQ(SkipJsonValue(deep), deep.size());
}

TEST(JsonMemberText, ReturnsTheExactBytesOfTheValue) {
  const std::string obj = R"( { "a" : 1, "payload" :  { "z": [1,  2], "s": "}\"" } , "b": null } )";
  EXPECT_EQ(JsonMemberText(obj, "payload").value(), R"({ "z": [1,  2], "s": "}\"" })");
  EXPECT_EQ(JsonMemberText(obj, "b").value(), "null");
  EXPECT_FALSE(JsonMemberText(obj, "z").has_value());  // only top-level keys count
  EXPECT_FALSE(JsonMemberText(obj, "missing").has_value());
}

TEST(JsonMemberText, MatchesEscapedKeysAndTakesTheLastDuplicate) {
  EXPECT_EQ(JsonMemberText(R"({"pay\u006coad": [1]})", "payload").value(), "[1]");
  EXPECT_EQ(JsonMemberText(R"({"k": 1, "k": {"x":2}})", "k").value(), R"({"x":2})");
}

TEST(JsonMemberText, RefusesWhatIsNotAnObject) {
  // The last two inputs do contain "a", yet fail: one never closes, the other has a comma with no
  // key after it.
  for (std::string bad : {"[1]", "\"s\"", "{}", "{\"a\" 1}", "{\"a\": 1", "{\"a\": 1,}x"}) {
    EXPECT_FALSE(JsonMemberText(bad, "a").has_value()) << bad;
  }
}

TEST(JsonElementTexts, SplitsAnArray) {
  auto parts = JsonElementTexts(R"([ {"a": [1, 2]} , "x,y",3 ,null])");
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->size(), 4u);
  EXPECT_EQ((*parts)[0], R"({"a": [1, 2]})");
  EXPECT_EQ((*parts)[1], R"("x,y")");
  EXPECT_EQ((*parts)[2], "3");
  EXPECT_EQ((*parts)[3], "null");
  // Calling through the optional also relies on it being set: an empty array is a result, not a
  // refusal.
  EXPECT_TRUE(JsonElementTexts(" [ ] ")->empty());
  EXPECT_FALSE(JsonElementTexts("{}").has_value());
  EXPECT_FALSE(JsonElementTexts("[1,").has_value());
}

}  // namespace
}  // namespace quorvane::api
