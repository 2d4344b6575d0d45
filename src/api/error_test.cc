/*
 * Pins the wire form of errors: the status of each code, the exact JSON text of the envelope, and
 * what a client makes of good and bad answers. The write tests compare whole strings, so a change
 * in member order, spacing or escaping fails them. The last test joins both directions by parsing
 * what ErrorEnvelopeJson wrote.
 */
#include "api/error.h"

#include <gtest/gtest.h>

namespace quorvane::api {
namespace {

TEST(StatusFor, FollowsTheCodeTable) {
  // The statuses are spelled out again rather than taken from the table in error.cc, so a changed
  // status there fails here. The last row covers the fallback for an unlisted code.
  const std::pair<const char*, int> table[] = {
      {kUnauthorized, 401},
      {kForbidden, 403},
      {kNotInvited, 403},
      {kLoginUnavailable, 503},
      {kDeviceDenied, 403},
      {kDeviceExpired, 410},
      {kRateLimited, 429},
      {kInvalidRequest, 400},
      {kInvalidSlug, 400},
      {kSlugReserved, 409},
      {kSlugTaken, 409},
      {kZoneUnknown, 400},
      {kQuotaExceeded, 429},
      {kNotFound, 404},
      {kArchiveTooLarge, 413},
      {kArchiveInvalid, 400},
      {kArchiveForbiddenFile, 400},
      {kPublishFailed, 500},
      {kInsufficientStorage, 507},
      {kWPUnavailable, 503},
      {kWPRefused, 403},
      {kArtisanUnavailable, 503},
      {kArtisanRefused, 403},
      {kUsage, 400},
      {kInternal, 500},
      {"no_such_code", 500},
  };
  for (const auto& [code, status] : table) EXPECT_EQ(StatusFor(code), status) << code;
}

// Indent 0 gives the compact one-line form. The quotes that %q puts around blog must come out
// escaped in the JSON.
TEST(ErrorEnvelope, WithoutHintOrDocsHasOnlyCodeAndMessage) {
  Error e = Errorf(kNotFound, "no site named %q", {"blog"});
  EXPECT_EQ(e.status(), 404);
  EXPECT_EQ(ErrorEnvelopeJson(e, 0),
            R"({"error":{"code":"not_found","message":"no site named \"blog\""}})");
}

TEST(ErrorEnvelope, WritesHintAndDocsButNeverTheStatus) {
  Error e = Error::Coded(kRateLimited, 429, "too many requests; slow down", "retry in 3 seconds",
                         "https://q.test/docs/errors.html#rate_limited");
  EXPECT_EQ(ErrorEnvelopeJson(e),
            "{\n  \"error\": {\n    \"code\": \"rate_limited\",\n"
            "    \"message\": \"too many requests; slow down\",\n"
            "    \"hint\": \"retry in 3 seconds\",\n"
            "    \"docs_url\": \"https://q.test/docs/errors.html#rate_limited\"\n  }\n}");
  // Neither the message, the hint nor the link contains 429, so finding it would mean the status
  // was written.
  EXPECT_EQ(ErrorEnvelopeJson(e).find("429"), std::string::npos);
}

TEST(ErrorEnvelope, UncodedFailuresBecomeInternalWithoutTheirText) {
  // The path stands for private detail that must not reach the caller.
  Error plain = Error::Plain("open /srv/secret.db: permission denied");
  std::string text = ErrorEnvelopeJson(plain, 0);
  EXPECT_EQ(text, R"({"error":{"code":"internal","message":"internal error"}})");
  EXPECT_EQ(WireError(plain).status(), 500);
}

TEST(WireError, FindsAWrappedCodedErrorAndDropsTheChain) {
  Error coded = NewError(kSlugTaken, "slug taken", "try another");
  // The added context puts the coded error one level down, so WireError and IsCode must walk the
  // chain to find it.
  Error wrapped = coded.WithContext("create site");
  Error wire = WireError(wrapped);
  EXPECT_EQ(wire.code(), kSlugTaken);
  EXPECT_EQ(wire.status(), 409);
  EXPECT_EQ(wire.hint(), "try another");
  EXPECT_EQ(wire.cause(), nullptr);
  EXPECT_TRUE(IsCode(wrapped, kSlugTaken));
  EXPECT_FALSE(IsCode(wrapped, kNotFound));

  // A coded error without a status travels as 500.
  EXPECT_EQ(WireError(Error::Coded("custom", 0, "m")).status(), 500);
}

TEST(ParseErrorEnvelope, TakesTheStatusFromTheAnswer) {
  // The body claims status 200 but the call passes 403, and 403 must win. The unknown member "x"
  // and the trailing newline must not cause a refusal.
  std::optional<Error> e = ParseErrorEnvelope(
      R"({"error": {"code": "forbidden", "message": "owners only", "hint": "ask an owner",
          "docs_url": "https://q.test/docs/errors.html#forbidden", "status": 200, "x": 1}})"
      "\n",
      403);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->code(), kForbidden);
  EXPECT_EQ(e->message(), "owners only");
  EXPECT_EQ(e->hint(), "ask an owner");
  EXPECT_EQ(e->docs_url(), "https://q.test/docs/errors.html#forbidden");
  EXPECT_EQ(e->status(), 403);
  EXPECT_EQ(e->Text(), "forbidden: owners only");
}

TEST(ParseErrorEnvelope, RefusesWhatIsNotAnEnvelope) {
  // In order: not JSON, empty, a null error, no error member, an error that is a string, one
  // without a code, an array around the envelope, and a code that is not a string.
  for (std::string body : {"<html>Not Found</html>", "", R"({"error": null})", R"({})",
                           R"({"error": "boom"})", R"({"error": {"message": "no code"}})",
                           R"([{"error": {"code": "x"}}])", R"({"error": {"code": 5}})"}) {
    EXPECT_FALSE(ParseErrorEnvelope(body, 400).has_value()) << body;
  }
}

TEST(ErrorFromResponse, FallsBackToInternalWithTheStatus) {
  Error e = ErrorFromResponse("<html>404</html>", 404);
  EXPECT_EQ(e.code(), kInternal);
  EXPECT_EQ(e.status(), 404);
  EXPECT_EQ(e.message(), "gateway returned HTTP 404");

  // With a readable envelope the body's own code and message replace the fallback.
  Error f = ErrorFromResponse(R"({"error":{"code":"not_found","message":"m"}})", 404);
  EXPECT_EQ(f.code(), kNotFound);
  EXPECT_EQ(f.message(), "m");
}

TEST(ErrorEnvelope, SurvivesAWriteAndRead) {
  Error e = NewError(kInvalidRequest, "invalid JSON body: unexpected end of JSON input");
  std::optional<Error> back = ParseErrorEnvelope(ErrorEnvelopeJson(e), 400);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->code(), e.code());
  EXPECT_EQ(back->message(), e.message());
  // The empty hint is omitted when written and must read back as empty.
  EXPECT_EQ(back->hint(), "");
  EXPECT_EQ(back->status(), 400);
}

}  // namespace
}  // namespace quorvane::api
