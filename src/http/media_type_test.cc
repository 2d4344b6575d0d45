/*
 * Checks media type parsing and Accept matching on literal header values. The Accept table tries
 * each header against a JSON type and an event stream type, so a row shows both what a range lets
 * in and what it leaves out.
 */
#include "http/media_type.h"

#include <gtest/gtest.h>

namespace quorvane::http {
namespace {

TEST(MediaType, ParsesTypeAndParameters) {
  MediaType m =
      ParseMediaType(R"( Multipart/Form-Data ; Boundary="a;b\"c" ; junk ; charset=UTF-8)");
  EXPECT_EQ(m.type, "multipart/form-data");
  ASSERT_EQ(m.params.size(), 2u);
  EXPECT_EQ(m.params[0], (std::pair<std::string, std::string>{"boundary", "a;b\"c"}));
  EXPECT_EQ(m.params[1], (std::pair<std::string, std::string>{"charset", "UTF-8"}));
  EXPECT_EQ(ParseMediaType("").type, "");
}

TEST(MediaType, AcceptAdmits) {
  struct Case {
    std::string accept;
    bool json;
    bool sse;
  } cases[] = {
      {"application/json, text/event-stream", true, true},
      {"Application/JSON;q=0.9,TEXT/EVENT-STREAM", true, true},
      {"*/*", true, true},
      {"application/*, text/*", true, true},
      {"application/json", true, false},
      {"text/event-stream", false, true},
      {"application/json, text/event-stream;q=0", true, false},
      {"*/*;q=0.0, application/json", true, false},
      {"application/json;q=0, */*", false, true},
      {"application/jsonx, text/event-streams", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AcceptAdmits(c.accept, "application/json"), c.json) << c.accept;
    EXPECT_EQ(AcceptAdmits(c.accept, "text/event-stream"), c.sse) << c.accept;
  }
}

}  // namespace
}  // namespace quorvane::http
