/*
 * Drives the client over HTTP against a FakeGateway and checks both ends of the exchange: what the
 * gateway recorded and what the caller got back. A test typically scripts an answer with Answer,
 * makes a call, then reads the outcome from the Result and the request from Requests or Count.
 * Tests that script nothing rely on the fake replying with a success that decodes. The publishing
 * tests also feed byte sources that generate their data, fail part-way or count what was read, so
 * that streaming, aborting and early refusal can be measured.
 */
#include "client/client.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "service/publish_dir.h"
#include "testing/fake_gateway.h"

namespace quorvane::client {
namespace {

using namespace std::chrono_literals;
using testing::FakeGateway;
using testing::Reply;
using testing::Seen;

// Client has a deleted copy constructor and no move constructor, so it is built directly in the
// caller's variable by returning a temporary. A named local Client could not be returned from
// here.
Client clientOf(const FakeGateway& gw, std::string token = "tok") {
  ClientOptions o;
  o.base_url = gw.url() + "/";  // a trailing slash must not double the path's
  o.token = std::move(token);
  o.user_agent = "quorvane-cli/test";
  return Client(std::move(o));
}

// ---- Request shapes ----

struct Shape {
  const char* name;
  // Yields a Status whatever record the operation answers with, so that calls with different
  // answer types fit in one table.
  std::function<Status(Client&, const Context&)> call;
  const char* method;
  // Path and query exactly as sent, so escaping and the parameter name are part of the comparison,
  // as in "/v1/sites/blog/logs?lines=50".
  const char* target;
  const char* body;  // exact JSON text, or null for no body
};

// Drops the record and passes the error on unchanged, which turns a Result of any record type into
// the Status that Shape::call returns.
template <typename T>
Status st(const Result<T>& r) {
  if (r.ok()) return OkStatus();
  return r.error();
}

// Only the rows listed here are exercised, so a new operation needs a row of its own. Some
// operations have two rows because an argument changes the request: DecideApproval picks "approve"
// or "deny" in the path by its flag, and SetLaravelAccess picks PUT or DELETE.
std::vector<Shape> shapes() {
  // The rows that use these words capture them by value, because the lambdas run after this
  // function has returned and a reference would dangle.
  const std::vector<std::string> args{"cache:clear", "--force"};
  return {
      {"Me", [](Client& c, const Context& x) { return st(c.Me(x)); }, "GET", "/v1/me", nullptr},
      {"Zones", [](Client& c, const Context& x) { return st(c.Zones(x)); }, "GET", "/v1/zones",
       nullptr},
      {"ListSites", [](Client& c, const Context& x) { return st(c.ListSites(x)); }, "GET",
       "/v1/sites", nullptr},
      {"CreateSite",
       [](Client& c, const Context& x) {
         // The fourth field is empty and must be left out of the body altogether, not sent as an
         // empty string: four values go in and three members come out.
         return st(c.CreateSite(x, {"blog", "z1.test", "static", ""}));
       },
       "POST", "/v1/sites", R"({"slug":"blog","zone":"z1.test","kind":"static"})"},
      {"GetSite", [](Client& c, const Context& x) { return st(c.GetSite(x, "blog.z1.test")); },
       "GET", "/v1/sites/blog.z1.test", nullptr},
      {"DeleteSite", [](Client& c, const Context& x) { return st(c.DeleteSite(x, "blog")); },
       "DELETE", "/v1/sites/blog", nullptr},
      {"RestoreSite", [](Client& c, const Context& x) { return st(c.RestoreSite(x, "blog")); },
       "POST", "/v1/sites/blog/restore", nullptr},
      {"ListVersions", [](Client& c, const Context& x) { return st(c.ListVersions(x, "blog")); },
       "GET", "/v1/sites/blog/versions", nullptr},
      {"Rollback", [](Client& c, const Context& x) { return st(c.Rollback(x, "blog", 3)); }, "POST",
       "/v1/sites/blog/rollback", R"({"version":3})"},
      {"Logs", [](Client& c, const Context& x) { return st(c.Logs(x, "blog", 50)); }, "GET",
       "/v1/sites/blog/logs?lines=50", nullptr},
      {"ListDomains", [](Client& c, const Context& x) { return st(c.ListDomains(x, "blog")); },
       "GET", "/v1/sites/blog/domains", nullptr},
      {"RequestDomain",
       [](Client& c, const Context& x) {
         // Both values are set here, so both appear in the body; the next row passes an empty
         // rationale and expects that member to be gone.
         return st(c.RequestDomain(x, "blog", "www.example.org", "launch"));
       },
       "POST", "/v1/sites/blog/domains", R"({"domain":"www.example.org","rationale":"launch"})"},
      {"RequestDomain without rationale",
       [](Client& c, const Context& x) { return st(c.RequestDomain(x, "blog", "a.org", "")); },
       "POST", "/v1/sites/blog/domains", R"({"domain":"a.org"})"},
      {"RemoveDomain",
       [](Client& c, const Context& x) { return st(c.RemoveDomain(x, "blog", "www.example.org")); },
       "DELETE", "/v1/sites/blog/domains/www.example.org", nullptr},
      {"ListApprovals", [](Client& c, const Context& x) { return st(c.ListApprovals(x)); }, "GET",
       "/v1/approvals", nullptr},
      {"DecideApproval approve",
       [](Client& c, const Context& x) { return st(c.DecideApproval(x, 12, true)); }, "POST",
       "/v1/approvals/12/approve", nullptr},
      {"DecideApproval deny",
       [](Client& c, const Context& x) { return st(c.DecideApproval(x, 12, false)); }, "POST",
       "/v1/approvals/12/deny", nullptr},
      {"Blueprints", [](Client& c, const Context& x) { return st(c.Blueprints(x)); }, "GET",
       "/v1/wp/blueprints", nullptr},
      {"CreateWPSite",
       [](Client& c, const Context& x) {
         // Only the slug is filled in. The three empty fields must vanish from the JSON, leaving
         // one member.
         return st(c.CreateWPSite(x, {"shop", "", "", ""}));
       },
       "POST", "/v1/wp/sites", R"({"slug":"shop"})"},
      {"WPRun", [args](Client& c, const Context& x) { return st(c.WPRun(x, "shop", args)); },
       "POST", "/v1/sites/shop/wp/run", R"({"args":["cache:clear","--force"]})"},
      {"WPCredentials", [](Client& c, const Context& x) { return st(c.WPCredentials(x, "shop")); },
       "POST", "/v1/sites/shop/wp/credentials", nullptr},
      {"WPResetPassword",
       [](Client& c, const Context& x) { return st(c.WPResetPassword(x, "shop")); }, "POST",
       "/v1/sites/shop/wp/password", nullptr},
      {"WPPlugins", [](Client& c, const Context& x) { return st(c.WPPlugins(x, "shop")); }, "GET",
       "/v1/admin/sites/shop/wp-plugins", nullptr},
      {"SetWPPlugins",
       [](Client& c, const Context& x) {
         return st(c.SetWPPlugins(x, "shop", std::vector<std::string>{"akismet"}));
       },
       "PUT", "/v1/admin/sites/shop/wp-plugins", R"({"plugins":["akismet"]})"},
      {"ListLaravelApps", [](Client& c, const Context& x) { return st(c.ListLaravelApps(x)); },
       "GET", "/v1/apps", nullptr},
      {"ArtisanRun",
       [args](Client& c, const Context& x) { return st(c.ArtisanRun(x, "crm", args)); }, "POST",
       "/v1/apps/crm/artisan", R"({"args":["cache:clear","--force"]})"},
      {"DeviceStart", [](Client& c, const Context& x) { return st(c.DeviceStart(x, "cli@box")); },
       "POST", "/v1/auth/device", R"({"client_name":"cli@box"})"},
      {"DevicePoll", [](Client& c, const Context& x) { return st(c.DevicePoll(x, "dc")); }, "POST",
       "/v1/auth/device/poll", R"({"device_code":"dc"})"},
      {"Logout", [](Client& c, const Context& x) { return st(c.Logout(x)); }, "POST",
       "/v1/auth/logout", nullptr},
      {"RequestApproval",
       [](Client& c, const Context& x) {
         // The payload is itself JSON text and must be embedded as an object, not as a quoted
         // string. The blank after its colon has to survive into the expected body, which shows
         // that the text is inserted as it stands and not parsed and written again. The empty
         // third field is left out.
         return st(c.RequestApproval(x, {"domain.add", R"({"domain": "a.org"})", ""}));
       },
       "POST", "/v1/approvals", R"({"action":"domain.add","payload":{"domain": "a.org"}})"},
      {"Invite", [](Client& c, const Context& x) { return st(c.Invite(x, "bob", "staff")); },
       "POST", "/v1/admin/invites", R"({"login":"bob","role":"staff"})"},
      {"ListInvites", [](Client& c, const Context& x) { return st(c.ListInvites(x)); }, "GET",
       "/v1/admin/invites", nullptr},
      {"RevokeInvite", [](Client& c, const Context& x) { return st(c.RevokeInvite(x, "bob")); },
       "DELETE", "/v1/admin/invites/bob", nullptr},
      {"ListUsers", [](Client& c, const Context& x) { return st(c.ListUsers(x)); }, "GET",
       "/v1/admin/users", nullptr},
      {"ListTokens", [](Client& c, const Context& x) { return st(c.ListTokens(x)); }, "GET",
       "/v1/admin/tokens", nullptr},
      {"RevokeToken", [](Client& c, const Context& x) { return st(c.RevokeToken(x, 42)); },
       "DELETE", "/v1/admin/tokens/42", nullptr},
      {"Audit", [](Client& c, const Context& x) { return st(c.Audit(x, 30)); }, "GET",
       "/v1/admin/audit?lines=30", nullptr},
      {"PurgeSite", [](Client& c, const Context& x) { return st(c.PurgeSite(x, "blog")); },
       "DELETE", "/v1/admin/sites/blog", nullptr},
      {"ProvisionWPAccount",
       [](Client& c, const Context& x) { return st(c.ProvisionWPAccount(x, "bob", "b@x.org")); },
       "POST", "/v1/admin/users/bob/wp-account", R"({"email":"b@x.org"})"},
      {"SetLaravelAccess grant",
       [](Client& c, const Context& x) { return st(c.SetLaravelAccess(x, "crm", "bob", true)); },
       "PUT", "/v1/admin/apps/crm/members/bob", nullptr},
      {"SetLaravelAccess withdraw",
       [](Client& c, const Context& x) { return st(c.SetLaravelAccess(x, "crm", "bob", false)); },
       "DELETE", "/v1/admin/apps/crm/members/bob", nullptr},
  };
}

// Runs the whole table through one client and one gateway, so a row also shows that earlier calls
// left nothing behind that changes a later request.
TEST(ClientTest, EveryOperationSendsItsRequest) {
  FakeGateway gw;
  Client c = clientOf(gw);
  const Context ctx = Context::Background();
  for (const Shape& s : shapes()) {
    SCOPED_TRACE(s.name);
    // The gateway's record grows over the loop, so the count is taken per row; exactly one more
    // request must appear, which rules out retries and extra round trips.
    const size_t before = gw.Count();
    Status r = s.call(c, ctx);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    auto seen = gw.Requests();
    ASSERT_EQ(seen.size(), before + 1);
    const Seen& got = seen.back();
    EXPECT_EQ(got.method, s.method);
    EXPECT_EQ(got.target, s.target);
    EXPECT_EQ(got.headers.Get("Authorization"), "Bearer tok");
    EXPECT_EQ(got.headers.Get("Accept"), "application/json");
    EXPECT_EQ(got.headers.Get("User-Agent"), "quorvane-cli/test");
    if (s.body != nullptr) {
      // Compared as text, not as parsed JSON: the order of members and the absence of blanks
      // matter, so reordering a record's fields breaks this test.
      EXPECT_EQ(got.body, s.body);
      EXPECT_EQ(got.headers.Get("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(got.body, "");
      // A request without a body must not claim a JSON one, even for POST and PUT, as in the
      // restore and member-granting rows.
      EXPECT_FALSE(got.headers.Has("Content-Type"));
    }
  }
}

// An empty token has to drop the header entirely. Checking with Has and not Get tells a missing
// header from one with an empty value.
TEST(ClientTest, NoAuthorizationWithoutToken) {
  FakeGateway gw;
  Client c = clientOf(gw, "");
  ASSERT_TRUE(c.Zones(Context::Background()).ok());
  EXPECT_FALSE(gw.Requests().at(0).headers.Has("Authorization"));
}

TEST(ClientTest, PathValuesStayOneSegment) {
  struct Case {
    std::string host;
    std::string target;
  };
  // "." and ".." are escaped although dots are otherwise left alone, while "..." is no dot segment
  // and stays as it is. The "é" is two UTF-8 bytes, C3 and A9, and each is escaped by itself. A
  // "%" in the value becomes "%25", so nothing that looks like an escape is decoded twice.
  const Case cases[] = {
      {"a/b", "/v1/sites/a%2Fb"},
      {".", "/v1/sites/%2E"},
      {"..", "/v1/sites/%2E%2E"},
      {"...", "/v1/sites/..."},
      {"x y?#%", "/v1/sites/x%20y%3F%23%25"},
      {"caf\xc3\xa9", "/v1/sites/caf%C3%A9"},
      {"Blog", "/v1/sites/Blog"},
  };
  FakeGateway gw;
  Client c = clientOf(gw);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.host);
    // The host travels raw to GetSite; the escaping under test happens inside the client, so
    // callers must not escape values themselves.
    ASSERT_TRUE(c.GetSite(Context::Background(), k.host).ok());
    const Seen got = gw.Requests().back();
    EXPECT_EQ(got.target, k.target);
    // The gateway's router reached the site route with the value intact.
    EXPECT_EQ(got.host, k.host);
  }
}

// An empty segment would change the route, for example turning a request for one site into
// "/v1/sites/".
TEST(ClientTest, EmptyPathValueIsRefusedBeforeSending) {
  FakeGateway gw;
  Client c = clientOf(gw);
  const Context ctx = Context::Background();
  auto site = c.GetSite(ctx, "");
  ASSERT_FALSE(site.ok());
  EXPECT_EQ(site.error().code(), api::kInvalidRequest);
  // The first path value is good and the second is empty, so the check has to cover each path
  // field and not just the first.
  Status dom = st(c.RemoveDomain(ctx, "blog", ""));
  ASSERT_FALSE(dom.ok());
  EXPECT_EQ(dom.error().code(), api::kInvalidRequest);
  // Covers both calls above: the refusal comes from the client itself, with the code a gateway
  // would use, before a request goes out.
  EXPECT_EQ(gw.Count(), 0u);
}

// ---- Answers ----

TEST(ClientTest, DecodesRecordsAndListMembers) {
  FakeGateway gw;
  Client c = clientOf(gw);
  const Context ctx = Context::Background();

  // The body holds a member the record does not know, "unknown", which must be skipped so that a
  // newer gateway can add fields without breaking this client.
  gw.Answer(200, R"({"id":7,"slug":"blog","zone":"z1.test","host":"blog.z1.test","kind":"static",
      "owner":"alice","live_url":"https://blog.z1.test","current_version":2,"status":"live",
      "created_at":"2026-12-16T05:55:09.12Z","unknown":true})");
  auto site = c.GetSite(ctx, "blog");
  ASSERT_TRUE(site.ok()) << site.error().Text();
  EXPECT_EQ(site->id, 7);
  EXPECT_EQ(site->host, "blog.z1.test");
  EXPECT_EQ(site->current_version, 2);

  // The list arrives wrapped in an object, and the caller gets the bare vector from its "sites"
  // member.
  gw.Answer(200, R"({"sites":[{"slug":"a"},{"slug":"b"}]})");
  auto sites = c.ListSites(ctx);
  ASSERT_TRUE(sites.ok()) << sites.error().Text();
  ASSERT_EQ(sites->size(), 2u);
  EXPECT_EQ((*sites)[1].slug, "b");

  // Three ways to say "no entries": a null member, a missing member and no body. All must give an
  // empty list and a success.
  for (const char* empty_list : {R"({"sites":null})", R"({})", ""}) {
    SCOPED_TRACE(empty_list);
    gw.Answer(200, empty_list);
    auto none = c.ListSites(ctx);
    ASSERT_TRUE(none.ok()) << none.error().Text();
    EXPECT_TRUE(none->empty());
  }

  // An empty success body is an empty record, not an error.
  gw.Answer(200, "");
  auto me = c.Me(ctx);
  ASSERT_TRUE(me.ok()) << me.error().Text();
  // Compared with a default-built record, so every field must keep its initial value when there
  // was nothing to decode.
  EXPECT_EQ(*me, api::MeResponse{});

  // 202 is a success like 200.
  gw.Answer(202, R"({"status":"pending"})");
  auto poll = c.DevicePoll(ctx, "dc");
  ASSERT_TRUE(poll.ok()) << poll.error().Text();
  // The caller tells a waiting login from a finished one by this status text, since the Result is
  // a success in both cases.
  EXPECT_EQ(poll->status, "pending");

  // A success body that does not decode fails with the decoder's error.
  gw.Answer(200, "<html>");
  auto bad = c.Zones(ctx);
  ASSERT_FALSE(bad.ok());
  // The failure arose in the client and not from a gateway envelope, so it carries no code that a
  // caller could mistake for a refusal.
  EXPECT_FALSE(bad.error().coded());
  EXPECT_NE(bad.error().Text().find("decode answer of GET /v1/zones"), std::string::npos);
}

// Feeds one operation a range of failing answers and checks every part of the resulting error.
// Answers without a usable envelope must fall back to "internal" with the HTTP status in the
// message, and leave hint and docs_url empty.
TEST(ClientTest, FailedAnswers) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    http::Headers headers;
    std::string code, message, hint, docs;
  };
  // Shared by the 302 and 308 rows. The 304 row has no Location, yet must fail in the same way,
  // because the status alone decides.
  http::Headers redirect;
  redirect.Set("Location", "/v1/elsewhere");
  // The 409 row pairs a status with a code that would not suggest it, which shows that the two are
  // taken from the answer independently. The null "error" member is valid JSON but holds no
  // envelope, so it counts like the HTML page.
  const Case cases[] = {
      {"envelope",
       403,
       R"({"error":{"code":"forbidden","message":"owners only","hint":"ask an owner",)"
       R"("docs_url":"https://d.test/errors.html#forbidden"}})",
       {},
       "forbidden",
       "owners only",
       "ask an owner",
       "https://d.test/errors.html#forbidden"},
      {"envelope with unusual status",
       409,
       R"({"error":{"code":"invalid_request","message":"already decided"}})",
       {},
       "invalid_request",
       "already decided",
       "",
       ""},
      {"html page",
       404,
       "<html>not here</html>",
       {},
       "internal",
       "gateway returned HTTP 404",
       "",
       ""},
      {"null error member",
       500,
       R"({"error":null})",
       {},
       "internal",
       "gateway returned HTTP 500",
       "",
       ""},
      {"empty body", 502, "", {}, "internal", "gateway returned HTTP 502", "", ""},
      {"redirect", 302, "", redirect, "internal", "gateway returned HTTP 302", "", ""},
      {"permanent redirect", 308, "{}", redirect, "internal", "gateway returned HTTP 308", "", ""},
      {"not modified", 304, "", {}, "internal", "gateway returned HTTP 304", "", ""},
  };
  FakeGateway gw;
  Client c = clientOf(gw);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The redirect's destination answers 200, so a client that followed it would succeed and trip
    // the ASSERT_FALSE below. The row is captured by reference, which holds because the handler is
    // replaced at the start of the next round while the array lives on.
    gw.Answer([&k](const Seen& s) {
      if (s.target == "/v1/elsewhere") return Reply{200, "{}", {}};
      return Reply{k.status, k.body, k.headers};
    });
    const size_t before = gw.Count();
    // A POST is used because following a redirect could repeat it or turn it into a GET, and the
    // caller would not know whether the site was created.
    auto r = c.CreateSite(Context::Background(), {"blog", "", "", ""});
    ASSERT_FALSE(r.ok());
    const Error& e = r.error();
    EXPECT_EQ(e.code(), k.code);
    EXPECT_EQ(e.message(), k.message);
    EXPECT_EQ(e.hint(), k.hint);
    EXPECT_EQ(e.docs_url(), k.docs);
    // The HTTP status is kept next to the code, also for the fallback errors, so callers can still
    // branch on it.
    EXPECT_EQ(e.status(), k.status);
    EXPECT_TRUE(IsCode(e, k.code));
    // A redirect is never followed.
    EXPECT_EQ(gw.Count(), before + 1);
  }
}

TEST(ClientTest, LongAnswerIsCutAtTheLimit) {
  FakeGateway gw;
  Client c = clientOf(gw);
  // An envelope followed by more blanks than the client reads: the first
  // 8 MiB still hold the envelope, and the cut is not a transport failure.
  gw.Answer(403, R"({"error":{"code":"forbidden","message":"no"}})" +
                     std::string(kMaxAnswerBytes + 1024, ' '));
  // The kept part is the envelope plus trailing blanks, which is still valid JSON, so the
  // gateway's own code comes through.
  auto r = c.Me(Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "forbidden");

  // A success body longer than the limit cannot be decoded.
  gw.Answer(200, R"({"host":"blog","lines":[")" + std::string(kMaxAnswerBytes, 'x') + R"("]})");
  // The opening of the body takes 25 bytes, so the cut at 8388608 bytes falls inside the long
  // string. The closing quote and brackets are lost and the rest is no longer JSON.
  auto logs = c.Logs(Context::Background(), "blog", 10);
  ASSERT_FALSE(logs.ok());
  EXPECT_NE(logs.error().Text().find("decode answer"), std::string::npos);
}

TEST(ClientTest, UnreachableGateway) {
  std::string url;
  {
    // The inner scope destroys the gateway and keeps just its URL, which gives a well-formed
    // address with nothing behind it.
    FakeGateway gone;
    url = gone.url();
  }
  ClientOptions o;
  o.base_url = url;
  Client c(o);
  auto r = c.Me(Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().coded());
  // rfind with position 0 tests for a prefix. The cause after it comes from the transport and may
  // vary, so it is printed but not compared.
  EXPECT_EQ(r.error().Text().rfind("gateway unreachable: ", 0), 0u) << r.error().Text();

  // Only http and https are spoken.
  ClientOptions f;
  // An unsupported scheme is reported when a request is made, not by the constructor, and under
  // the same prefix as other transport failures.
  f.base_url = "file:///etc";
  auto file = Client(f).Me(Context::Background());
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().Text().rfind("gateway unreachable: ", 0), 0u) << file.error().Text();
}

// ---- Cancellation ----

TEST(ClientTest, CancellationStopsARequestAtOnce) {
  FakeGateway gw;
  ClientOptions o;
  // The request path is appended as plain text, so Me asks for "/v1/hang?x=/v1/me": its own path
  // ends up in the query.
  o.base_url = gw.url() + "/v1/hang?x=";  // every call lands on the hanging route
  Client c(o);

  const Context ctx = Context::Background().WithCancel();
  // Me blocks this thread, so the cancellation has to come from another one. The delay gives the
  // request time to get under way, which separates this case from the already cancelled context
  // further down.
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = c.Me(ctx);
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(kCanceled)) << r.error().Text();
  EXPECT_EQ(r.error().Text(), "gateway unreachable: context canceled");
  // A loose bound: the cancel comes after 200 ms, while the client's own limit is the default of
  // 600 seconds, so passing means that the context ended the request.
  EXPECT_LT(took, 5s);

  // The same hanging route with a deadline instead of a cancel; the two sentinels must stay
  // distinguishable.
  auto timed = c.Me(Context::Background().WithTimeout(300ms));
  ASSERT_FALSE(timed.ok());
  EXPECT_TRUE(timed.error().Is(kDeadlineExceeded)) << timed.error().Text();

  // A context that is already done sends nothing.
  const size_t before = gw.Count();
  const Context done = Context::Background().WithCancel();
  done.Cancel();
  // Uses a client with the ordinary base URL, where the call would have been answered, so the
  // failure can only stem from the context.
  auto none = clientOf(gw).Zones(done);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(kCanceled));
  EXPECT_EQ(gw.Count(), before);
}

// ---- Publishing ----

// `size` bytes of a fixed pattern, made while they are read, with their digest.
class GeneratedSource : public api::ByteSource {
 public:
  explicit GeneratedSource(int64_t size) : left_(size) {}
  // Hands out at most `n` bytes and returns 0 once nothing is left, which is how a ByteSource
  // signals its end.
  Result<size_t> Read(char* buf, size_t n) override {
    const size_t k = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
    // Each byte depends on its absolute position, so the content is the same however the reads are
    // split: positions 0, 1 and 2 give 0, 131 and 262 % 251 = 11.
    for (size_t i = 0; i < k; ++i) buf[i] = static_cast<char>((pos_ + i) * 131 % 251);
    // Hashes exactly the bytes handed over in this call, so the digest describes what the client
    // was given.
    sha_.Update(std::string_view(buf, k));
    pos_ += k;
    left_ -= static_cast<int64_t>(k);
    return k;
  }
  // Bytes handed out so far, which shows how far an upload got before it stopped.
  int64_t read() const { return static_cast<int64_t>(pos_); }
  // Ends the running hash, so call it once and after the last Read.
  std::string Digest() { return sha_.FinalHex(); }

 private:
  // Together with pos_ this adds up to the size given at construction.
  int64_t left_;
  size_t pos_ = 0;
  Sha256 sha_;
};

TEST(ClientTest, PublishStreamsMessageThenArchive) {
  FakeGateway gw;
  gw.Answer(201, R"({"site":{"host":"blog.z1.test"},"version":{"num":4},"live_url":"u"})");
  Client c = clientOf(gw);
  // The archive contains a line break followed by "--", which is how a delimiter starts, so the
  // part must not be split there. The total is 4 + 20 + 3 = 27 bytes, the value expected in
  // X-Archive-Size.
  const std::string zip = std::string("PK\x03\x04", 4) + "\r\n--not-a-boundary\r\n" + "end";
  api::StringByteSource archive(zip);
  auto receipt = c.Publish(Context::Background(), "blog", archive, static_cast<int64_t>(zip.size()),
                           "first release");
  ASSERT_TRUE(receipt.ok()) << receipt.error().Text();
  EXPECT_EQ(receipt->version.num, 4);

  const Seen got = gw.Requests().at(0);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/v1/sites/blog/versions");
  EXPECT_EQ(got.headers.Get("Authorization"), "Bearer tok");
  EXPECT_EQ(got.headers.Get("X-Archive-Size"), std::to_string(zip.size()));
  // Empty when the gateway could parse the upload through to its closing boundary.
  EXPECT_EQ(got.upload_error, "");
  ASSERT_EQ(got.parts.size(), 2u);
  // The order of the parts is checked by index, because the message has to precede the archive.
  EXPECT_EQ(got.parts[0].name, "message");
  EXPECT_EQ(got.parts[0].head, "first release");
  EXPECT_EQ(got.parts[1].name, "archive");
  EXPECT_EQ(got.parts[1].filename, "site.zip");
  EXPECT_EQ(got.parts[1].head, zip);
}

TEST(ClientTest, PublishManifestSendsItsFieldsThenTheMissingFiles) {
  FakeGateway gw;
  gw.Answer(201, R"({"site":{"host":"blog.z1.test"},"version":{"num":5},"live_url":"u"})");
  Client c = clientOf(gw);
  // The entry contains blanks, also within the file name, and must arrive as a single JSON string.
  const std::vector<std::string> manifest = {std::string(64, 'a') + " 3 644 my page.html"};
  api::StringByteSource archive("zip");
  auto receipt = c.PublishManifest(Context::Background(), "blog", manifest, &archive, 3, "m", true);
  ASSERT_TRUE(receipt.ok()) << receipt.error().Text();
  EXPECT_EQ(receipt->version.num, 5);
  const Seen got = gw.Requests().at(0);
  EXPECT_EQ(got.target, "/v1/sites/blog/versions/manifest");
  EXPECT_EQ(got.headers.Get("X-Archive-Size"), "3");
  ASSERT_EQ(got.parts.size(), 4u);
  // Name and content are joined so that one comparison covers both, and a failure prints them
  // together.
  EXPECT_EQ(got.parts[0].name + "=" + got.parts[0].head, "message=m");
  EXPECT_EQ(got.parts[1].name + "=" + got.parts[1].head, "force=true");
  EXPECT_EQ(got.parts[2].name + "=" + got.parts[2].head,
            "manifest={\"files\":[\"" + manifest[0] + "\"]}");
  EXPECT_EQ(got.parts[3].name + "=" + got.parts[3].head, "archive=zip");

  // Nothing missing: no archive part, no size.
  ASSERT_TRUE(
      c.PublishManifest(Context::Background(), "blog", manifest, nullptr, 0, "", false).ok());
  const Seen bare = gw.Requests().at(1);
  ASSERT_EQ(bare.parts.size(), 1u);
  EXPECT_EQ(bare.parts[0].name, "manifest");
  // Get gives an empty string for a header that was not sent.
  EXPECT_EQ(bare.headers.Get("X-Archive-Size"), "");
}

// A gateway without manifests answers its router's plain 404 or 405; a
// gateway that has them answers coded errors, which are passed on.
TEST(ClientTest, PlanPublishTellsAnOldGatewayFromARefusal) {
  struct Case {
    int status;
    std::string body;
    bool old;
  };
  // Status 404 appears twice with opposite results: what decides is whether the body carries a
  // coded error. A plain 500 is not taken for an old gateway either, so both status and body
  // count.
  const Case cases[] = {
      {404, "404 page not found\n", true},
      {405, "Method Not Allowed\n", true},
      {404, R"({"error":{"code":"not_found","message":"no site named \"x.z1.test\""}})", false},
      {400, R"({"error":{"code":"archive_invalid","message":"invalid archive: x"}})", false},
      {500, "oops", false},
  };
  FakeGateway gw;
  Client c = clientOf(gw);
  for (const Case& k : cases) {
    gw.Answer(k.status, k.body);
    auto plan = c.PlanPublish(Context::Background(), "x", std::vector<std::string>{"l"});
    ASSERT_FALSE(plan.ok()) << k.body;
    // The caller relies on this distinction: a missing route permits another way of publishing,
    // while a refusal has to be reported.
    EXPECT_EQ(service::IsOldGateway(plan.error()), k.old) << k.status << " " << k.body;
  }
  EXPECT_EQ(gw.Requests().at(0).target, "/v1/sites/x/publish-plan");
}

TEST(ClientTest, PublishWithoutMessageOrSize) {
  FakeGateway gw;
  Client c = clientOf(gw);
  api::StringByteSource archive("zip");
  // Size 0 means that the size is not known, not that the archive is empty: the three bytes are
  // still sent.
  ASSERT_TRUE(c.Publish(Context::Background(), "blog", archive, 0, "").ok());
  const Seen got = gw.Requests().at(0);
  EXPECT_FALSE(got.headers.Has("X-Archive-Size"));
  ASSERT_EQ(got.parts.size(), 1u);
  EXPECT_EQ(got.parts[0].name, "archive");
  EXPECT_EQ(got.parts[0].head, "zip");
}

TEST(ClientTest, PublishFailsWithTheArchivesReadError) {
  class Failing : public api::ByteSource {
   public:
    Result<size_t> Read(char* buf, size_t n) override {
      // Three reads succeed with up to 1000 bytes each before the fourth fails, so the error
      // strikes after the upload has begun.
      if (calls_++ < 3) {
        std::fill(buf, buf + std::min<size_t>(n, 1000), 'z');
        return std::min<size_t>(n, 1000);
      }
      return Error::Plain("read site.zip: input/output error");
    }
    int calls_ = 0;
  };
  FakeGateway gw;
  Client c = clientOf(gw);
  Failing archive;
  auto r = c.Publish(Context::Background(), "blog", archive, 0, "m");
  ASSERT_FALSE(r.ok());
  // The text must be exact, without the "gateway unreachable" prefix, although the client breaks
  // off the transfer itself: the cause was local.
  EXPECT_EQ(r.error().Text(), "read site.zip: input/output error");
  // Whatever reached the gateway is not a complete upload.
  for (const Seen& s : gw.Requests()) EXPECT_NE(s.upload_error, "");
}

TEST(ClientTest, PublishLargeArchiveInConstantMemory) {
  constexpr int64_t kSize = 50 << 20;
  FakeGateway gw;
  Client c = clientOf(gw);
  GeneratedSource archive(kSize);

  rusage before{};
  // ru_maxrss is a peak that does not fall again, so the difference of the two readings is how far
  // the upload pushed it up.
  getrusage(RUSAGE_SELF, &before);
  auto r = c.Publish(Context::Background(), "blog", archive, kSize, "big");
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  ASSERT_TRUE(r.ok()) << r.error().Text();

  const Seen got = gw.Requests().at(0);
  ASSERT_EQ(got.parts.size(), 2u);
  EXPECT_EQ(got.parts[1].size, kSize);
  // Equal digests show that the bytes arrived complete and in order, so the memory figure belongs
  // to a correct upload.
  EXPECT_EQ(got.parts[1].sha256, archive.Digest());
  // ru_maxrss is in KiB. Holding the archive would add 50 MiB.
  const long grew_kib = after.ru_maxrss - before.ru_maxrss;
  std::printf("peak RSS grew by %ld KiB for a %lld MiB upload\n", grew_kib,
              static_cast<long long>(kSize >> 20));
  // The bound of 16 MiB leaves room for buffers and threads but is well below the 50 MiB archive.
  EXPECT_LT(grew_kib, 16 * 1024);
}

TEST(ClientTest, PublishRefusedEarlyStopsTheUpload) {
  // Refused before the body is read (declared size) and part-way through it
  // (the bytes actually received): the gateway's error comes back either way.
  for (int64_t after : {int64_t{0}, int64_t{4} << 20}) {
    SCOPED_TRACE(after);
    // 4 GiB needs a 64-bit shift, since 1 << 32 does not fit an int. The source makes its bytes on
    // demand, so the size costs neither memory nor disk.
    constexpr int64_t kSize = int64_t{1} << 32;  // far more than will ever be sent
    // A new gateway for each round, so the threshold and the record of one do not affect the
    // other.
    FakeGateway gw;
    gw.RefuseUploads(
        Reply{413, R"({"error":{"code":"archive_too_large","message":"archive too large"}})", {}},
        after);
    Client c = clientOf(gw);
    GeneratedSource archive(kSize);
    auto r = c.Publish(Context::Background(), "blog", archive, kSize, "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "archive_too_large") << r.error().Text();
    // The status and code must survive although the upload was cut off, and must not be replaced
    // by a transport failure from the broken transfer.
    EXPECT_EQ(r.error().status(), 413);
    // The client stopped sending once it had the answer.
    EXPECT_LT(archive.read(), int64_t{128} << 20);
  }
}

TEST(ClientTest, OneClientServesManyThreads) {
  FakeGateway gw;
  // Echoes the host from the request, so an answer delivered to the wrong thread shows up as a
  // mismatch.
  gw.Answer([](const Seen& s) { return Reply{200, R"({"host":")" + s.host + R"("})", {}}; });
  Client c = clientOf(gw);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const std::string host = "site" + std::to_string(t) + "-" + std::to_string(i);
        auto site = c.GetSite(Context::Background(), host);
        // The record is read only when the call succeeded. Failures are counted in an atomic and
        // judged once, after the join.
        if (!site.ok() || site->host != host) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // 8 threads with 20 calls each make 160 requests, so none was lost or repeated.
  EXPECT_EQ(gw.Count(), 160u);
}

}  // namespace
}  // namespace quorvane::client
