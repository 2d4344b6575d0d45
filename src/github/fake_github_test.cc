// The stand-in's own behaviour that gateway tests lean on beyond what the
// client's tests show: the browser's stop at GitHub and GitHub's habit of
// answering form-encoded text to a request that did not ask for JSON.
#include "testing/fake_github.h"

#include <gtest/gtest.h>

#include "github/github.h"
#include "github/transport.h"

namespace quorvane::github {
namespace {

class FakeGitHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Status s = fake_.Start();
    ASSERT_TRUE(s.ok()) << s.error().Text();
  }

  internal::HttpAnswer get(const std::string& url) {
    internal::HttpCall call;
    call.url = url;
    auto a = internal::Perform(Context::Background(), call);
    EXPECT_TRUE(a.ok()) << a.error().Text();
    return a.ok() ? *a : internal::HttpAnswer{};
  }

  FakeGitHub fake_;
};

TEST_F(FakeGitHubTest, AuthorizeRedirectsBackWithCodeOrError) {
  Client client(FakeGitHub::kClientID, FakeGitHub::kClientSecret, fake_.URL(), fake_.URL());
  const std::string cb = "http://gw.example.test/auth/callback";

  // Nobody configured to sign in: the page lets a person pick an account,
  // and the code behind each link signs in as that account.
  fake_.AddUser("gho_<x>", {5, "x<y", "", ""});
  auto page = get(client.AuthorizeURL(cb, "s1"));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(
      page.body.find("data-login=\"x&lt;y\" href=\"" + cb + "?code=fake-code-1&amp;state=s1\""),
      std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find("class=\"cancel\" href=\"" + cb + "?error=access_denied&amp;"),
            std::string::npos);
  auto token = client.ExchangeCode(Context::Background(), "fake-code-1", cb);
  ASSERT_TRUE(token.ok()) << token.error().Text();
  EXPECT_EQ(*token, "gho_<x>");

  fake_.AuthorizeAs("gho_a");
  auto ok = get(client.AuthorizeURL(cb, "a b&c"));
  EXPECT_EQ(ok.status, 302);
  EXPECT_EQ(ok.redirect_url, cb + "?code=fake-code-2&state=a+b%26c");
  auto again = get(client.AuthorizeURL(cb + "?next=%2Fme", "s2"));
  EXPECT_EQ(again.redirect_url, cb + "?next=%2Fme&code=fake-code-3&state=s2");

  fake_.AuthorizeError("access_denied", "The user has denied your application access.");
  auto denied = get(client.AuthorizeURL(cb, "s3"));
  EXPECT_EQ(denied.status, 302);
  EXPECT_EQ(denied.redirect_url,
            cb + "?error=access_denied&error_description=The+user+has+denied+your+application+"
                 "access.&state=s3");

  fake_.AuthorizeByChoice();
  EXPECT_EQ(get(client.AuthorizeURL(cb, "s5")).status, 200);

  Client stranger("Iv1.someone-else", "x", fake_.URL(), fake_.URL());
  EXPECT_EQ(get(stranger.AuthorizeURL(cb, "s4")).status, 404);
}

TEST_F(FakeGitHubTest, AnswersFormTextUnlessJSONIsAsked) {
  FakeDeviceGrant g;
  g.device_code = "dc-fixed";
  fake_.SetDeviceGrant(g);
  internal::HttpCall call;
  call.method = "POST";
  call.url = fake_.URL() + "/login/device/code";
  call.headers = {"Content-Type: application/x-www-form-urlencoded"};
  call.body = std::string("client_id=") + FakeGitHub::kClientID;
  auto a = internal::Perform(Context::Background(), call);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "device_code=dc-fixed&user_code=WDJB-MJHT&verification_uri=" +
                         http::QueryEscape(fake_.URL() + "/login/device") +
                         "&expires_in=900&interval=5");

  // The client asks for JSON, so the same grant decodes.
  Client client(FakeGitHub::kClientID, "", fake_.URL(), fake_.URL());
  auto d = client.StartDevice(Context::Background());
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ(d->device_code, "dc-fixed");

  // An unknown application gets no device code.
  Client stranger("Iv1.someone-else", "", fake_.URL(), fake_.URL());
  auto refused = stranger.StartDevice(Context::Background());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), R"(github: HTTP 404: {"error":"Not Found"})");
}

}  // namespace
}  // namespace quorvane::github
