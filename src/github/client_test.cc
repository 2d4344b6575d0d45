#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "github/github.h"
#include "github/transport.h"
#include "testing/fake_github.h"

namespace quorvane::github {
namespace {

using std::chrono::milliseconds;

// GoogleTest builds a new fixture object for each test, so queued replies, grants and recorded
// requests do not carry over from one test to the next.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Status s = fake_.Start();
    // A fatal failure in SetUp keeps the test body from running, so no test dereferences client_
    // while it is still null.
    ASSERT_TRUE(s.ok()) << s.error().Text();
    client_ = newClient(FakeGitHub::kClientSecret);
  }

  // The API address is given an extra final slash on purpose. The constructor has to trim it, or
  // the profile request would go to "//user" instead of the "/user" that the tests look up.
  std::unique_ptr<Client> newClient(std::string secret) {
    return std::make_unique<Client>(FakeGitHub::kClientID, std::move(secret), fake_.URL(),
                                    fake_.URL() + "/");
  }

  // A device code issued by the stand-in.
  std::string startDevice() {
    auto d = client_->StartDevice(ctx_);
    // ASSERT_TRUE cannot be used here because it returns without a value. EXPECT_TRUE records the
    // failure and the helper hands back an empty code.
    EXPECT_TRUE(d.ok()) << d.error().Text();
    return d.ok() ? d->device_code : "";
  }

  static std::string errText(const Error& e) { return e.Text(); }

  FakeGitHub fake_;
  std::unique_ptr<Client> client_;
  Context ctx_ = Context::Background();
};

TEST_F(ClientTest, StartDeviceSendsOnlyTheClientIdAndRaisesShortIntervals) {
  struct Case {
    int64_t announced;
    int64_t want;
  };
  // The announced values lie on both sides of the floor of 5: 1, 0 and -3 are raised to it, 5
  // stays as it is, and 12 passes through unchanged.
  for (Case c : {Case{1, 5}, Case{0, 5}, Case{-3, 5}, Case{5, 5}, Case{12, 12}}) {
    FakeDeviceGrant g;
    g.interval = c.announced;
    g.verification_uri_complete = "https://github.example/login/device?user_code=WDJB-MJHT";
    fake_.SetDeviceGrant(g);
    auto d = client_->StartDevice(ctx_);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    EXPECT_EQ(d->interval, c.want) << "announced " << c.announced;
    EXPECT_FALSE(d->device_code.empty());
    // The loop never sets the user code or the lifetime, so this value and the 900 below come from
    // FakeDeviceGrant's defaults.
    EXPECT_EQ(d->user_code, "WDJB-MJHT");
    EXPECT_EQ(d->verification_uri, fake_.URL() + "/login/device");
    EXPECT_EQ(d->verification_uri_complete, g.verification_uri_complete);
    EXPECT_EQ(d->expires_in, 900);
  }

  auto reqs = fake_.Requests("/login/device/code");
  ASSERT_FALSE(reqs.empty());
  const FakeRequest& r = reqs.back();
  EXPECT_EQ(r.method, "POST");
  // Comparing the whole body, rather than looking for one field, also proves that no scope or
  // other field is sent.
  EXPECT_EQ(r.body, std::string("client_id=") + FakeGitHub::kClientID);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r.headers.Get("Accept"), "application/json");
  // postForm sets no User-Agent; only the profile request names one.
  EXPECT_FALSE(r.headers.Has("User-Agent"));
}

TEST_F(ClientTest, StartDeviceFailures) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::string want;
  };
  // The cases fail at different stages. The 401 is refused by postForm before any JSON is read,
  // the next three are refused by decode, and the first decodes well but lacks the one member
  // StartDevice insists on.
  const Case cases[] = {
      {"no device code",
       {200, "application/json", R"({"user_code":"AB-CD","interval":5})"},
       "github: empty device code response"},
      {"http error", {401, "text/plain", "  Bad client\n"}, "github: HTTP 401: Bad client"},
      {"not json",
       {200, "text/html", "<html>busy</html>"},
       "github: answer is not valid JSON (at byte 1)"},
      {"not an object", {200, "application/json", "[1,2]"}, "github: answer is not a JSON object"},
      {"interval as text",
       {200, "application/json", R"({"device_code":"d","interval":"5"})"},
       "github: answer member \"interval\" is not an integer"},
  };
  for (const Case& c : cases) {
    fake_.QueueReply("/login/device/code", c.reply);
    auto d = client_->StartDevice(ctx_);
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_EQ(errText(d.error()), c.want) << c.name;
  }
}

TEST_F(ClientTest, PollDeviceMapsGitHubAnswers) {
  struct Case {
    FakeDeviceState state;
    bool (*is)(const Error&);
    const char* text;
  };
  const Case cases[] = {
      {FakeDeviceState::kPending, IsAuthorizationPending, "authorization_pending"},
      {FakeDeviceState::kSlowDown, IsSlowDown, "slow_down"},
      {FakeDeviceState::kExpired, IsExpiredToken, "expired_token"},
      {FakeDeviceState::kDenied, IsAccessDenied, "access_denied"},
  };
  for (const Case& c : cases) {
    // Every case gets a newly issued code, so the state set for one cannot affect the next.
    std::string code = startDevice();
    fake_.SetDeviceState(code, c.state);
    auto token = client_->PollDevice(ctx_, code);
    ASSERT_FALSE(token.ok()) << c.text;
    EXPECT_TRUE(c.is(token.error())) << errText(token.error());
    EXPECT_EQ(errText(token.error()), c.text);
    // Each sentinel is only itself.
    for (const Case& other : cases) {
      // The predicate's address identifies the case, so each error is checked against the three
      // predicates that must not match it.
      if (other.is != c.is) {
        EXPECT_FALSE(other.is(token.error())) << c.text << " vs " << other.text;
      }
    }
  }

  std::string code = startDevice();
  fake_.Approve(code, "gho_devicetoken");
  auto token = client_->PollDevice(ctx_, code);
  ASSERT_TRUE(token.ok()) << token.error().Text();
  EXPECT_EQ(*token, "gho_devicetoken");

  const FakeRequest r = fake_.Requests("/login/oauth/access_token").back();
  // The fields appear in key order, and each ':' of the grant type is escaped as %3A.
  EXPECT_EQ(r.body, std::string("client_id=") + FakeGitHub::kClientID + "&device_code=" + code +
                        "&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
  EXPECT_EQ(r.headers.Get("Accept"), "application/json");
  // The fixture's client does have a secret, so this shows that the device flow leaves it out.
  EXPECT_FALSE(r.HasForm("client_secret"));
}

TEST_F(ClientTest, PollDeviceAnswersGitHubMightGive) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::string want_token;  // "" when an error is expected
    std::string want_error;
  };
  // The interval of 10 in the first case is not reported: TokenAnswer has no such member, so a
  // caller learns only that it must slow down. The last two cases show that unknown members are
  // skipped and that a null error counts as no error.
  const Case cases[] = {
      {"slow_down with 200",
       {200, "application/json", R"({"error":"slow_down","interval":10})"},
       "",
       "slow_down"},
      {"no error, no token",
       {200, "application/json", R"({"token_type":"bearer"})"},
       "",
       "github: no access token in response"},
      {"empty object", {200, "application/json", "{}"}, "", "github: no access token in response"},
      {"other error",
       {200, "application/json", R"({"error":"incorrect_device_code","error_description":"bad"})"},
       "",
       "github: incorrect_device_code: bad"},
      {"http 401",
       {401, "text/plain", "Bad credentials\n"},
       "",
       "github: HTTP 401: Bad credentials"},
      {"token of the wrong type",
       {200, "application/json", R"({"access_token":42})"},
       "",
       "github: answer member \"access_token\" is not text"},
      {"unknown members ignored",
       {200, "application/json", R"({"access_token":"gho_x","scope":"","extra":{"a":[1]}})"},
       "gho_x",
       ""},
      {"null members ignored",
       {200, "application/json", R"({"access_token":"gho_y","error":null})"},
       "gho_y",
       ""},
  };
  for (const Case& c : cases) {
    fake_.QueueReply("/login/oauth/access_token", c.reply);
    auto token = client_->PollDevice(ctx_, "some-device-code");
    // An empty want_token selects the error branch, so a case that expects success must name a
    // non-empty token.
    if (c.want_token.empty()) {
      ASSERT_FALSE(token.ok()) << c.name;
      EXPECT_EQ(errText(token.error()), c.want_error) << c.name;
    } else {
      ASSERT_TRUE(token.ok()) << c.name << ": " << token.error().Text();
      EXPECT_EQ(*token, c.want_token) << c.name;
    }
  }
  // The table compares texts only. This repeats its first reply to show that the error also
  // satisfies the predicate callers use.
  fake_.QueueReply("/login/oauth/access_token",
                   {200, "application/json", R"({"error":"slow_down","interval":10})"});
  auto slow = client_->PollDevice(ctx_, "x");
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(IsSlowDown(slow.error()));
}

TEST_F(ClientTest, PollDeviceAgainstGitHubsOwnRules) {
  // A code GitHub never issued.
  auto unknown = client_->PollDevice(ctx_, "never-issued");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(errText(unknown.error()),
            "github: incorrect_device_code: The device_code provided is not valid.");

  // A code past its lifetime.
  FakeDeviceGrant g;
  // With a lifetime of 0 the code has already expired when it is issued, so the very first poll
  // reports expiry and the test needs no sleep.
  g.expires_in = 0;
  fake_.SetDeviceGrant(g);
  auto late = client_->PollDevice(ctx_, startDevice());
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(IsExpiredToken(late.error()));

  // Polling sooner than the interval earns slow_down and a longer interval.
  fake_.SetDeviceGrant(FakeDeviceGrant{});
  fake_.SetEnforceInterval(true);
  std::string code = startDevice();
  auto first = client_->PollDevice(ctx_, code);
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(IsAuthorizationPending(first.error()));
  auto second = client_->PollDevice(ctx_, code);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(IsSlowDown(second.error()));
  EXPECT_EQ(fake_.DeviceInterval(code), 10);

  // A device code yields its token once.
  fake_.SetEnforceInterval(false);
  fake_.Approve(code, "gho_once");
  ASSERT_TRUE(client_->PollDevice(ctx_, code).ok());
  EXPECT_FALSE(client_->PollDevice(ctx_, code).ok());
}

TEST_F(ClientTest, UserReadsTheProfileWithTheBearerToken) {
  // The id is larger than 4,294,967,295, so it would not survive being read into 32 bits.
  fake_.AddUser("gho_profile", {123456789012, "Octo-Cat", "Octo Cat", "octo@example.test"});
  auto u = client_->User(ctx_, "gho_profile");
  ASSERT_TRUE(u.ok()) << u.error().Text();
  EXPECT_EQ(u->login, "Octo-Cat");
  EXPECT_EQ(u->id, 123456789012);
  EXPECT_EQ(u->name, "Octo Cat");
  EXPECT_EQ(u->email, "octo@example.test");

  const FakeRequest r = fake_.Requests("/user").back();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.headers.Get("Authorization"), "Bearer gho_profile");
  EXPECT_EQ(r.headers.Get("Accept"), "application/vnd.github+json");
  EXPECT_EQ(r.headers.Get("User-Agent"), "quorvane-gateway");

  // GitHub sends null for a profile without name or public e-mail.
  fake_.AddUser("gho_plain", {7, "plain", "", ""});
  auto plain = client_->User(ctx_, "gho_plain");
  ASSERT_TRUE(plain.ok()) << plain.error().Text();
  // The null members leave the strings at their defaults, so a missing name or e-mail reads as
  // empty and is not an error.
  EXPECT_EQ(plain->name, "");
  EXPECT_EQ(plain->email, "");
}

TEST_F(ClientTest, UserFailures) {
  auto bad = client_->User(ctx_, "gho_unknown");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(errText(bad.error()), "github: user lookup HTTP 401");

  struct Case {
    const char* name;
    FakeReply reply;
    std::string want;
  };
  // An empty login and an absent one end in the same error, because decode leaves an absent member
  // empty. The truncated answer is 19 bytes long, so the error is placed at byte 20, where the
  // closing brace was due.
  const Case cases[] = {
      {"empty login",
       {200, "application/json", R"({"login":"","id":5})"},
       "github: user has no login"},
      {"no login",
       {200, "application/json", R"({"id":5,"name":"x"})"},
       "github: user has no login"},
      {"redirect is not followed",
       {301, "application/json", R"({"message":"Moved Permanently","url":"https://x.test/"})"},
       "github: user lookup HTTP 301"},
      {"server error", {502, "text/html", "<html/>"}, "github: user lookup HTTP 502"},
      {"id as text",
       {200, "application/json", R"({"login":"a","id":"5"})"},
       "github: answer member \"id\" is not an integer"},
      {"truncated json",
       {200, "application/json", R"({"login":"a","id":5)"},
       "github: answer is not valid JSON (at byte 20)"},
  };
  for (const Case& c : cases) {
    fake_.QueueReply("/user", c.reply);
    auto u = client_->User(ctx_, "gho_any");
    ASSERT_FALSE(u.ok()) << c.name;
    EXPECT_EQ(errText(u.error()), c.want) << c.name;
  }

  // A token that would break the header line never leaves the process.
  size_t before = fake_.Requests("/user").size();
  // The tokens cover the edges of the accepted range: empty, with CR and LF, with a space (0x20,
  // just below it) and with 0x7f, just above it. The request count taken before the loop must not
  // change.
  for (const char* token : {"", "gho_a\r\nX-Injected: 1", "gho a", "gho_\x7f"}) {
    auto u = client_->User(ctx_, token);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(errText(u.error()), "github: malformed access token");
  }
  EXPECT_EQ(fake_.Requests("/user").size(), before);
}

TEST(AuthorizeURL, EscapesTheQueryInKeyOrder) {
  // The final slash of the first address must be trimmed before the path is added. The space in
  // the client id shows that client_id is escaped like the other fields.
  Client c("Iv1.a b", "secret", "https://ghe.example.test/", "https://ghe.example.test/api/v3");
  // A space becomes '+', so a real '+' has to become %2B to stay distinct. The characters '~',
  // '_', '-' and '.' stay as they are, while '&' and '#' are escaped and cannot end the value
  // early.
  EXPECT_EQ(c.AuthorizeURL("https://gw.example.test/auth/callback?x=1&y=a b", "s+/=~_-.&#"),
            "https://ghe.example.test/login/oauth/authorize?client_id=Iv1.a+b"
            "&redirect_uri=https%3A%2F%2Fgw.example.test%2Fauth%2Fcallback%3Fx%3D1%26y%3Da+b"
            "&state=s%2B%2F%3D~_-.%26%23");
  EXPECT_EQ(c.api_url(), "https://ghe.example.test/api/v3");
}

TEST(WebEnabled, NeedsBothClientIdAndSecret) {
  struct Case {
    const char* id;
    const char* secret;
    bool web;
    bool device;
  };
  // The device flow needs only the client id, while the web flow needs the secret as well; a
  // secret without an id enables neither.
  for (Case c : {Case{"id", "secret", true, true}, Case{"id", "", false, true},
                 Case{"", "secret", false, false}, Case{"", "", false, false}}) {
    // The two-argument form falls back to the default addresses, which must come through the
    // constructor's trimming unchanged.
    Client client(c.id, c.secret);
    EXPECT_EQ(client.WebEnabled(), c.web) << c.id << "/" << c.secret;
    EXPECT_EQ(client.DeviceEnabled(), c.device) << c.id << "/" << c.secret;
    EXPECT_EQ(client.base_url(), kDefaultBaseURL);
    EXPECT_EQ(client.api_url(), kDefaultAPIURL);
  }
}

TEST_F(ClientTest, WebSignInRoundTrip) {
  // The browser's visit to GitHub: a redirect back to the gateway with a
  // code and the state, then the gateway's exchange and profile read.
  fake_.AddUser("gho_web", {42, "webber", "Web Ber", ""});
  fake_.AuthorizeAs("gho_web");
  const std::string callback = "http://gw.example.test/auth/callback";
  // Perform plays the browser here. It does not follow the redirect, so the test can read the 302
  // and its target, which holds the code and the unchanged state.
  internal::HttpCall visit;
  visit.url = client_->AuthorizeURL(callback, "st4te");
  auto page = internal::Perform(ctx_, visit);
  ASSERT_TRUE(page.ok()) << page.error().Text();
  EXPECT_EQ(page->status, 302);
  EXPECT_EQ(page->redirect_url, callback + "?code=fake-code-1&state=st4te");
  const FakeRequest authorize = fake_.Requests("/login/oauth/authorize").back();
  EXPECT_EQ(authorize.query, std::string("client_id=") + FakeGitHub::kClientID +
                                 "&redirect_uri=http%3A%2F%2Fgw.example.test%2Fauth%2Fcallback"
                                 "&state=st4te");

  // The callback has to be the same one given to AuthorizeURL; ExchangeCodeFailures shows that a
  // different one is refused.
  auto token = client_->ExchangeCode(ctx_, "fake-code-1", callback);
  ASSERT_TRUE(token.ok()) << token.error().Text();
  EXPECT_EQ(*token, "gho_web");
  const FakeRequest r = fake_.Requests("/login/oauth/access_token").back();
  // Unlike the device poll, the exchange sends the secret, and it sends it in the body.
  EXPECT_EQ(r.body, std::string("client_id=") + FakeGitHub::kClientID +
                        "&client_secret=" + FakeGitHub::kClientSecret +
                        "&code=fake-code-1&redirect_uri=http%3A%2F%2Fgw.example.test%2Fauth%2F"
                        "callback");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r.headers.Get("Accept"), "application/json");

  auto u = client_->User(ctx_, *token);
  ASSERT_TRUE(u.ok()) << u.error().Text();
  EXPECT_EQ(u->login, "webber");
}

TEST_F(ClientTest, ExchangeCodeFailures) {
  const std::string cb = "https://gw.example.test/auth/callback";
  fake_.AddCode("used", cb, "gho_used");
  // Spends the code, so that the "spent code" case below can try it a second time.
  ASSERT_TRUE(client_->ExchangeCode(ctx_, "used", cb).ok());
  fake_.AddCode("fresh", cb, "gho_fresh");
  fake_.AddCode("fresh2", cb, "gho_fresh2");

  // A refused secret must leave the code unspent: the "other callback" case uses "fresh" again and
  // expects a redirect mismatch, not a bad code.
  auto wrong_secret = newClient("not-the-secret")->ExchangeCode(ctx_, "fresh", cb);
  ASSERT_FALSE(wrong_secret.ok());
  EXPECT_EQ(errText(wrong_secret.error()),
            "github: incorrect_client_credentials: The client_id and/or client_secret passed "
            "are incorrect.");

  struct Case {
    const char* name;
    std::string code;
    std::string redirect;
    std::string want;
  };
  const Case cases[] = {
      {"spent code", "used", cb,
       "github: bad_verification_code: The code passed is incorrect or expired."},
      {"unknown code", "nope", cb,
       "github: bad_verification_code: The code passed is incorrect or expired."},
      {"other callback", "fresh", "https://evil.example.test/cb",
       "github: redirect_uri_mismatch: The redirect_uri MUST match the registered callback URL "
       "for this application."},
  };
  for (const Case& c : cases) {
    auto token = client_->ExchangeCode(ctx_, c.code, c.redirect);
    ASSERT_FALSE(token.ok()) << c.name;
    EXPECT_EQ(errText(token.error()), c.want) << c.name;
  }

  // Case is reused with another meaning: code now holds the JSON body to queue, and redirect is
  // unused. The exchange itself sends "fresh2", a valid code, so the failure can come only from
  // the queued reply.
  const Case canned[] = {
      {"no token", R"({"token_type":"bearer"})", "", "github: no access token in response"},
      {"error wins over token", R"({"access_token":"t","error":"e","error_description":"d"})", "",
       "github: e: d"},
  };
  for (const Case& c : canned) {
    fake_.QueueReply("/login/oauth/access_token", {200, "application/json", c.code});
    auto token = client_->ExchangeCode(ctx_, "fresh2", cb);
    ASSERT_FALSE(token.ok()) << c.name;
    EXPECT_EQ(errText(token.error()), c.want) << c.name;
  }
  fake_.QueueReply("/login/oauth/access_token", {503, "text/plain", "\n unavailable \t\n"});
  auto down = client_->ExchangeCode(ctx_, "fresh2", cb);
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(errText(down.error()), "github: HTTP 503: unavailable");
}

TEST_F(ClientTest, KeepsAtMostOneMebibyteOfAnAnswer) {
  // The body is 3,145,728 bytes and only the first 1,048,576 may appear in the error. A 500 is
  // used because postForm puts the body into its message, which makes the cut visible.
  fake_.QueueReply("/login/device/code", {500, "text/plain", std::string(3 << 20, 'x')});
  auto d = client_->StartDevice(ctx_);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(errText(d.error()), "github: HTTP 500: " + std::string(1 << 20, 'x'));
}

TEST_F(ClientTest, CancellationAndTimeOut) {
  fake_.SetStall(true);

  Context cancel = Context::Background().WithCancel();
  // The lambda holds its own copy of the context, yet cancelling that copy must end the poll
  // running on the original, so copies share their state.
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(milliseconds(200));
    cancel.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto polled = client_->PollDevice(cancel, "code");
  // Joined before the next assertion, because a fatal failure returns from the test, and
  // destroying a thread that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(polled.ok());
  EXPECT_TRUE(polled.error().Is(kCanceled)) << polled.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // The token has to be well formed, or User would refuse it before any request and the deadline
  // would never be reached.
  auto deadline = client_->User(Context::Background().WithTimeout(milliseconds(200)), "gho_x");
  ASSERT_FALSE(deadline.ok());
  EXPECT_TRUE(deadline.error().Is(kDeadlineExceeded)) << deadline.error().Text();

  // This context is cancelled before the call, so the request must not be sent at all, which the
  // unchanged count proves.
  auto done = Context::Background().WithCancel();
  done.Cancel();
  size_t before = fake_.Requests().size();
  auto early = client_->StartDevice(done);
  ASSERT_FALSE(early.ok());
  EXPECT_TRUE(early.error().Is(kCanceled));
  EXPECT_EQ(fake_.Requests().size(), before);

  // The client's own limit is a transport error, not a cancellation.
  auto quick = newClient(FakeGitHub::kClientSecret);
  quick->set_timeout(milliseconds(200));
  auto timed_out = quick->ExchangeCode(ctx_, "code", "https://gw.example.test/cb");
  ASSERT_FALSE(timed_out.ok());
  EXPECT_FALSE(timed_out.error().Is(kCanceled));
  // rfind with position 0 matches only at the start, so this is a prefix test. The rest of the
  // text comes from the transport and is not fixed here.
  EXPECT_EQ(errText(timed_out.error())
                .rfind("github: POST " + fake_.URL() + "/login/oauth/access_token: ", 0),
            0u)
      << errText(timed_out.error());
  fake_.SetStall(false);
}

TEST(Transport, ConnectionFailureNamesTheRequest) {
  // The test counts on nothing listening on port 1, so the connection fails without a server. Only
  // the prefix naming the method and address is compared.
  Client c("id", "secret", "http://127.0.0.1:1", "http://127.0.0.1:1");
  auto d = c.StartDevice(Context::Background());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Text().rfind("github: POST http://127.0.0.1:1/login/device/code: ", 0), 0u)
      << d.error().Text();
}

TEST(CheckOrigin, AcceptsOriginsAndApiPrefixesOnly) {
  struct Case {
    const char* url;
    bool ok;
  };
  // A port and a path are allowed. The rejected addresses fail for different reasons: the scheme,
  // an empty host, user information, a query, a fragment, and a space or line break anywhere in
  // the text.
  const Case cases[] = {
      {"https://github.com", true},
      {"https://api.github.com", true},
      {"https://ghe.example.test/api/v3", true},
      {"http://127.0.0.1:8080", true},
      {"ftp://github.com", false},
      {"github.com", false},
      {"https://", false},
      {"https:///path", false},
      {"https://user:pw@github.com", false},
      {"https://github.com/?x=1", false},
      {"https://github.com/#frag", false},
      {"https://git hub.com", false},
      {"https://github.com\r\nX: y", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckOrigin(c.url).ok(), c.ok) << c.url;
  }
}

}  // namespace
}  // namespace quorvane::github
