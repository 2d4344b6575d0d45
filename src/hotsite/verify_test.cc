/*
 * Covers how listen settings become connect targets, and what the verification reports when
 * nothing answers. The cases need no running server: parsing is pure string work, and the one
 * network case relies on a refused connection.
 */
#include "hotsite/verify.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::hotsite {
namespace {

TEST(ConnectTargetFor, EveryListenForm) {
  struct Case {
    std::string listen;
    std::string address;  // empty: refused
  };
  const Case cases[] = {
      {"10.0.0.5:80", "10.0.0.5:80"},
      {"10.0.0.5", "10.0.0.5:80"},
      {"localhost:8080", "localhost:8080"},
      {":8080", "127.0.0.1:8080"},
      {"8080", "127.0.0.1:8080"},
      {"*:8080", "127.0.0.1:8080"},
      {"0.0.0.0:8080", "127.0.0.1:8080"},
      {"[::1]:8080", "[::1]:8080"},
      {"[2001:db8::5]", "[2001:db8::5]:80"},
      {"[::]:8080", "[::1]:8080"},
      {"", ""},
      {"::1:80", ""},  // an IPv6 address needs brackets
      {"[::1]8080", ""},
      {"10.0.0.5:", ""},
      {"10.0.0.5:http", ""},
      {"10.0.0.5:70000", ""},
      {"10.0.0.5:0", ""},
      {"[]:80", ""},
  };
  // Refused forms are checked only for failing, not for their message. ASSERT_TRUE ends the whole
  // table at the first unexpected refusal, because the lines after it read `*t`.
  for (const Case& c : cases) {
    auto t = ConnectTargetFor(c.listen);
    if (c.address.empty()) {
      EXPECT_FALSE(t.ok()) << c.listen;
      continue;
    }
    ASSERT_TRUE(t.ok()) << c.listen << ": " << t.error().Text();
    EXPECT_EQ(t->address, c.address) << c.listen;
    EXPECT_TRUE(t->unix_path.empty());
  }
}

TEST(ConnectTargetFor, UnixSocket) {
  auto t = ConnectTargetFor("unix:/run/nginx/sites.sock");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->unix_path, "/run/nginx/sites.sock");
  EXPECT_TRUE(t->address.empty());
  // The prefix without a path is refused.
  EXPECT_FALSE(ConnectTargetFor("unix:").ok());
}

TEST(VerifyServedVersion, NoAnswerGivesTheTransportErrorAfterEveryAttempt) {
  // Port 1 on loopback refuses at once.
  auto target = ConnectTargetFor("127.0.0.1:1");
  ASSERT_TRUE(target.ok());
  VerifyOptions opts;
  opts.attempts = 2;
  // Keeps the pauses between attempts to a few milliseconds.
  opts.backoff = std::chrono::milliseconds(1);
  Status s = VerifyServedVersion(Context::Background(), *target, "a.z1.test", "1", opts);
  ASSERT_FALSE(s.ok());
  // The error names the requested host, not the address connected to; libcurl's wording after it
  // is left unchecked.
  EXPECT_NE(s.error().Text().find("GET http://a.z1.test/: "), std::string::npos)
      << s.error().Text();
}

}  // namespace
}  // namespace quorvane::hotsite
