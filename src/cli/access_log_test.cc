/*
 * Feeds sample log lines through parsing, filtering and JSON output. Two well-formed lines, one
 * from a visitor and one from the gateway's verifier, are shared by the tests. They differ in
 * time, status and user agent, so each filter can be seen to keep one and drop the other.
 */
#include "cli/access_log.h"

#include <gtest/gtest.h>

namespace quorvane::cli {
namespace {

const char kVisitor[] =
    "203.0.113.9 - - [01/Mar/2026:14:05:09 +0000] \"meetup.z1.test\" \"GET /about.html "
    "HTTP/1.1\" 404 153 \"https://ex.test/\" \"Mozilla/5.0 (X11)\"";
// The user agent has to equal api::kVerifierUserAgent, otherwise the default filter would show
// this line.
const char kVerifier[] =
    "127.0.0.1 - - [01/Mar/2026:14:06:00 +0000] \"meetup.z1.test\" \"GET / HTTP/1.1\" 200 12 "
    "\"-\" \"quorvane-verifier\"";

TEST(ParseAccessLine, ReadsEveryField) {
  auto e = ParseAccessLine(kVisitor);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(FormatTime(e->time), "2026-03-01T14:05:09Z");
  EXPECT_EQ(e->address, "203.0.113.9");
  EXPECT_EQ(e->host, "meetup.z1.test");
  EXPECT_EQ(e->method, "GET");
  EXPECT_EQ(e->path, "/about.html");
  EXPECT_EQ(e->status, 404);
  EXPECT_EQ(e->bytes, 153);
  EXPECT_EQ(e->referer, "https://ex.test/");
  EXPECT_EQ(e->user_agent, "Mozilla/5.0 (X11)");

  // The zone offset is applied; "-" fields are empty; a junk request keeps
  // what it has.
  auto off =
      ParseAccessLine("::1 - bob [31/Dec/2025:23:30:00 -0230] \"h.test\" \"-\" 400 0 \"-\" \"-\"");
  ASSERT_TRUE(off.has_value());
  // 23:30 at -0230 is two and a half hours earlier than UTC, which carries the entry into the next
  // day and year.
  EXPECT_EQ(FormatTime(off->time), "2026-01-01T02:00:00Z");
  EXPECT_EQ(off->method, "");
  EXPECT_EQ(off->user_agent, "");
  EXPECT_EQ(off->status, 400);
}

TEST(ParseAccessLine, RefusesWhatIsNotALogLine) {
  // After the empty and the junk text, each line breaks one thing: no user agent, an unknown
  // month, hour 25, a status in letters, a negative size, text after the last quote.
  const char* bad[] = {
      "",
      "garbage",
      "1.2.3.4 - - [01/Mar/2026:14:05:09 +0000] \"h\" \"GET / HTTP/1.1\" 200 12 \"-\"",
      "1.2.3.4 - - [01/Foo/2026:14:05:09 +0000] \"h\" \"GET / HTTP/1.1\" 200 12 \"-\" \"-\"",
      "1.2.3.4 - - [01/Mar/2026:25:05:09 +0000] \"h\" \"GET / HTTP/1.1\" 200 12 \"-\" \"-\"",
      "1.2.3.4 - - [01/Mar/2026:14:05:09 +0000] \"h\" \"GET / HTTP/1.1\" OK 12 \"-\" \"-\"",
      "1.2.3.4 - - [01/Mar/2026:14:05:09 +0000] \"h\" \"GET / HTTP/1.1\" 200 -1 \"-\" \"-\"",
      "1.2.3.4 - - [01/Mar/2026:14:05:09 +0000] \"h\" \"GET / HTTP/1.1\" 200 1 \"-\" \"-\" x",
  };
  for (const char* line : bad) EXPECT_FALSE(ParseAccessLine(line).has_value()) << line;
}

TEST(LogFilter, HidesTheVerifierAndFiltersByTimeAndStatus) {
  const Time now = *ParseTime("2026-03-01T14:10:00Z");
  // An empty `since` or `status` means the option is not given. The last three fields say whether
  // each kind of line is expected to be shown.
  struct Case {
    const char* name;
    bool all;
    const char* since;
    const char* status;
    bool visitor, verifier, unparsable;
  };
  // With `now` at 14:10:00, "4m" puts the limit at 14:06:00, exactly the verifier's time, so that
  // row also shows that the limit is inclusive; the visitor at 14:05:09 falls before it. The
  // status rows set `all`, so a hidden verifier line is the work of the status filter and not of
  // the user agent check.
  const Case cases[] = {
      {"default", false, "", "", true, false, true},
      {"--all", true, "", "", true, true, true},
      {"--since 4m", true, "4m", "", false, true, false},
      {"--since 10m", false, "10m", "", true, false, false},
      {"--since RFC 3339", true, "2026-03-01T14:05:30Z", "", false, true, false},
      {"--status 4xx", true, "", "4xx", true, false, false},
      {"--status 2XX", true, "", "2XX", false, true, false},
      {"--status 404", true, "", "404", true, false, false},
      {"--status 500", true, "", "500", false, false, false},
  };
  auto visitor = ParseAccessLine(kVisitor), verifier = ParseAccessLine(kVerifier);
  for (const auto& c : cases) {
    // A fresh filter for each row, because the parsers set only their own fields and would leave
    // earlier limits in place.
    LogFilter f;
    f.all = c.all;
    if (*c.since) {
      ASSERT_EQ(ParseSince(c.since, now, &f), "") << c.name;
    }
    if (*c.status) {
      ASSERT_EQ(ParseStatus(c.status, &f), "") << c.name;
    }
    EXPECT_EQ(f.Keeps(visitor), c.visitor) << c.name;
    EXPECT_EQ(f.Keeps(verifier), c.verifier) << c.name;
    EXPECT_EQ(f.Keeps(std::nullopt), c.unparsable) << c.name;
  }
}

TEST(LogFilter, RefusesValuesItCannotRead) {
  LogFilter f;
  // "-5m" and "0s" are not positive, and a bare date is not a full RFC 3339 time.
  for (const char* bad : {"", "soon", "-5m", "0s", "2026-03-01"}) {
    EXPECT_NE(ParseSince(bad, Now(), &f), "") << bad;
  }
  // "4044" is too long, "099" is a number below 100, and "6xx" is outside the classes 1 to 5.
  for (const char* bad : {"", "4x", "6xx", "40", "4044", "099", "abc"}) {
    EXPECT_NE(ParseStatus(bad, &f), "") << bad;
  }
  // The same filter went through all the refusals, so this shows that a refused value leaves no
  // limit behind.
  EXPECT_FALSE(f.Narrows());
}

TEST(WriteAccessJson, ParsedFieldsOrTheLineAlone) {
  JsonWriter w(0);
  w.BeginArray();
  WriteAccessJson(w, kVisitor, ParseAccessLine(kVisitor));
  WriteAccessJson(w, "garbage", std::nullopt);
  w.EndArray();
  std::string quoted;
  // The sample holds no backslash or control character, so quotes are the only thing JSON has to
  // escape in it.
  for (char c : std::string_view(kVisitor))
    quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
  // Compares the whole text, so the order of the fields is pinned along with their values, and the
  // unparsed line must carry nothing but "line".
  EXPECT_EQ(w.Take(),
            std::string("[{\"time\":\"2026-03-01T14:05:09Z\",\"address\":\"203.0.113.9\","
                        "\"method\":\"GET\",\"path\":\"/about.html\",\"status\":404,\"bytes\":153,"
                        "\"host\":\"meetup.z1.test\",\"referer\":\"https://ex.test/\","
                        "\"user_agent\":\"Mozilla/5.0 (X11)\",\"line\":") +
                "\"" + quoted + "\"}," + "{\"line\":\"garbage\"}]");
}

}  // namespace
}  // namespace quorvane::cli
