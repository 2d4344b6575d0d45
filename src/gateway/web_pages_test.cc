/*
 * Drives the gateway's browser pages end to end, from a request object handed to the server's
 * handler to the recorded answer, with a fake GitHub and a real store in a temporary directory.
 * Fixture owns that whole stack, and its helpers build on one another: a sign-in starts at
 * /auth/login, carries the login cookie and state to /auth/callback, and yields the session cookie
 * that later calls send. No cookie is kept between calls, so each test passes on what a browser
 * would have stored. Form tokens are computed from the session id with CSRFToken, not read from a
 * page. Outcomes are checked in the answer and, for approvals and sign-ins, also in the store's
 * rows.
 */
#include "gateway/web_pages.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/fs.h"
#include "gateway/core.h"
#include "gateway/pages.h"
#include "gateway/server.h"
#include "github/github.h"
#include "lanes/static_sites/lane.h"
#include "store/store.h"
#include "testing/fake_github.h"
#include "testing/zip_builder.h"

namespace quorvane::gateway {
namespace {

// Has to equal the gateway's public address plus /auth/callback, because signIn registers its
// codes with the fake GitHub under this address. It changes together with `public_url` in Fixture.
constexpr const char* kCallback = "https://gw.test/auth/callback";

bool has(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// Every Set-Cookie line for `name`, in order.
std::vector<std::string> setCookies(http::ResponseRecorder& w, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& v : w.headers().Values("Set-Cookie")) {
    // The "=" is part of the prefix, so a cookie whose name merely begins with `name` is not taken
    // for it.
    if (v.starts_with(name + "=")) out.push_back(v);
  }
  return out;
}

// The value the last Set-Cookie line gives `name`.
std::string cookieValue(http::ResponseRecorder& w, const std::string& name) {
  // The last line counts because a browser lets a later Set-Cookie of the same name replace an
  // earlier one. No line and a cleared cookie both give "", so tests that care about the
  // difference look at setCookies instead.
  auto lines = setCookies(w, name);
  if (lines.empty()) return "";
  const std::string& l = lines.back();
  // The value runs from behind the "=" up to the first ";". For "quorvane_login=abc; Path=/" the
  // name has 14 characters and the ";" is at 18, so 18 - 14 - 1 = 3 characters are taken from
  // position 15.
  return l.substr(name.size() + 1, l.find(';') - name.size() - 1);
}

// The member order matters: members are destroyed in reverse, so the handler and server go before
// the core, and the core before the lane, store and GitHub client whose raw pointers it was given.
// The temporary directory is declared first and therefore removed last, after the store that has
// its database there.
struct Fixture {
  TempDir dir = std::move(*TempDir::Create("/tmp", "qv-web-"));
  github::FakeGitHub fake;
  std::unique_ptr<github::Client> gh;
  std::unique_ptr<store::Store> db;
  std::unique_ptr<static_sites::Lane> lane;
  std::unique_ptr<Core> core;
  std::unique_ptr<Server> server;
  http::Handler handler;
  // Numbers the sign-ins of one fixture, so that each gets a code and token of its own.
  int codes = 0;

  // The defaults give a gateway where browser sign-in works. An empty `secret` turns it off, and
  // an empty `client_id` as well takes away the CLI login too.
  explicit Fixture(std::string secret = github::FakeGitHub::kClientSecret,
                   std::string client_id = github::FakeGitHub::kClientID,
                   std::string downloads_dir = "") {
    // EXPECT and not ASSERT, since GoogleTest's fatal assertions return from the function and
    // cannot be used in a constructor.
    EXPECT_TRUE(fake.Start().ok());
    gh = std::make_unique<github::Client>(client_id, secret, fake.URL(), fake.URL());
    db = std::move(*store::Store::Open(dir.path() + "/quorvane.db"));
    Config cfg;
    cfg.public_url = "https://gw.test";
    cfg.zones = {"z1.test"};
    // This login becomes an owner at its first sign-in without an invite; the tests get their
    // owner sessions by signing in as "Boss".
    cfg.bootstrap_owner = "Boss";
    static_sites::Config lcfg;
    lcfg.root = dir.path();
    lcfg.mode = "dryrun";
    lcfg.logger = &NullLogger();
    lcfg.zones = {"z1.test"};
    lane = std::move(*static_sites::Lane::New(lcfg));
    core = std::make_unique<Core>(db.get(), lane.get(), gh.get(), cfg, &NullLogger());
    ServerConfig scfg;
    // The pages print this version, and tests look for it as "quorvane 0.6.1".
    scfg.version = "0.6.1";
    scfg.downloads_dir = downloads_dir;
    server = std::make_unique<Server>(core.get(), scfg, &NullLogger());
    handler = server->Handler();
  }

  http::ResponseRecorder call(std::string method, std::string target, std::string cookie = "",
                              std::string body = "") {
    http::Headers h;
    if (!cookie.empty()) h.Set("Cookie", cookie);
    // Has to look at `body` before the request below moves it away.
    if (!body.empty()) h.Set("Content-Type", "application/x-www-form-urlencoded");
    http::Request r(std::move(method), std::move(target), std::move(h), "10.1.1.1:4000",
                    std::make_unique<http::StringBody>(std::move(body)), Context::Background());
    http::ResponseRecorder w;
    handler(w, r);
    return w;
  }

  // Starts a sign-in and returns the login cookie's value and the state.
  std::pair<std::string, std::string> start(const std::string& next = "") {
    // `next` is escaped as a query value, so that its own "?" and "&" do not end the parameter
    // early.
    auto w = call("GET", "/auth/login" + (next.empty() ? "" : "?next=" + http::QueryEscape(next)));
    EXPECT_EQ(w.status(), 302);
    std::string value = cookieValue(w, "quorvane_login");
    std::string loc = w.headers().Get("Location");
    // Takes everything behind "state=", which is 6 characters long, to the end of the address.
    // This holds only while the state is the last parameter of the redirect.
    std::string state = loc.substr(loc.find("state=") + 6);
    return {value, state};
  }

  // A whole sign-in as the GitHub account `gu`; returns the callback's answer.
  http::ResponseRecorder signIn(const github::FakeUser& gu, const std::string& next = "") {
    // The counter is raised here and reused below: the first sign-in has token gho_1 and code1,
    // the second gho_2 and code2.
    std::string token = "gho_" + std::to_string(++codes);
    std::string code = "code" + std::to_string(codes);
    // The fake must know the user and the code before the callback runs, because the callback
    // trades the code for the token and the token for the profile.
    fake.AddUser(token, gu);
    fake.AddCode(code, kCallback, token);
    // The state goes back in the query and the cookie in the header; the callback accepts the pair
    // only when they belong together.
    auto [cookie, state] = start(next);
    return call("GET", "/auth/callback?code=" + code + "&state=" + state,
                "quorvane_login=" + cookie);
  }

  std::string sessionOf(const github::FakeUser& gu) {
    auto w = signIn(gu);
    EXPECT_EQ(w.status(), 303) << w.body();
    // Returns the complete "name=value" pair, ready to be sent as a Cookie header. Use idOf to get
    // the bare id that CSRFToken needs.
    return "quorvane_session=" + cookieValue(w, "quorvane_session");
  }

  // The rows come newest first: tests read the latest action at front() and the earliest at
  // back(). At most 100 are returned, so a test with more activity than that would lose the
  // oldest.
  std::vector<api::AuditEntry> audit() { return *db->ListAudit(Context::Background(), 0, 100); }

  // A staff user with a site on z1.test, live at version 1, through the API's
  // own operations.
  Principal staffWithSite(const std::string& login, const std::string& slug) {
    // The user is put straight into the store, without a sign-in, so this leaves no browser
    // session behind. The principal carries both the user and a token with the read and publish
    // scopes, which the operations below are called with.
    Principal p;
    p.user = *db->CreateUser(Context::Background(), login, 0, "", "staff");
    p.token = db->CreateToken(Context::Background(), p.user.id, "t", {"read", "publish"},
                              std::chrono::hours(1))
                  ->token;
    api::CreateSiteRequest req;
    req.slug = slug;
    EXPECT_TRUE(core->sites.CreateSite(Context::Background(), p, req).ok());
    api::StringByteSource src(testzip::Bytes(dir.path(), {{"index.html", "hi"}}));
    auto published =
        core->publishing.Publish(Context::Background(), p, slug + ".z1.test", src, 0, "");
    // The message after << is evaluated only when the check fails, so error() is not asked of a
    // successful result.
    EXPECT_TRUE(published.ok()) << published.error().Text();
    return p;
  }
  int64_t requestDomain(const Principal& p, const std::string& slug, const std::string& domain) {
    auto r = core->domains.RequestDomain(Context::Background(), p, slug + ".z1.test", domain,
                                         "for the event");
    EXPECT_TRUE(r.ok()) << r.error().Text();
    // A failed EXPECT does not stop the function, so the result is tested again before it is
    // dereferenced. A failure returns 0.
    return r.ok() ? r->approval.id : 0;
  }
  // Read from the store and not from a page, so a test sees what was really recorded even when the
  // page's wording is right.
  std::string status(int64_t id) { return db->GetApproval(Context::Background(), id)->status; }

  // A form post with the session's cookie (and any other cookie).
  http::ResponseRecorder post(const std::string& target, const std::string& cookie,
                              const std::string& body) {
    return call("POST", target, cookie, body);
  }
};

// The session id inside a "quorvane_session=<id>" cookie.
std::string idOf(const std::string& cookie) { return cookie.substr(cookie.find('=') + 1); }

TEST(SafeNext, KeepsLocalPathsAndSendsEverythingElseToTheAccount) {
  // Browsers treat a backslash in an address as a slash and drop tabs and line breaks, so
  // "/\evil.example" and "/<tab>/evil.example" would both be followed as "//evil.example", another
  // host. The escaped "%09" is kept because it stays three literal characters of a path. An empty
  // value and a relative "me" fail the rule that the first byte is "/".
  struct Case {
    std::string next, want;
  } cases[] = {
      {"/approvals", "/approvals"},
      {"/oauth/authorize?client_id=a&state=b", "/oauth/authorize?client_id=a&state=b"},
      {"/%09/evil.example", "/%09/evil.example"},  // a literal path on this gateway
      {"", "/me"},
      {"//evil.example", "/me"},
      {"https://evil.example", "/me"},
      {"/\\evil.example", "/me"},
      {"/a\\b", "/me"},
      {"/\t/evil.example", "/me"},
      {"/\r\nSet-Cookie: x", "/me"},
      {std::string("/\x7f/x"), "/me"},
      {"me", "/me"},
  };
  for (const auto& c : cases) EXPECT_EQ(WebPages::SafeNext(c.next), c.want) << c.next;
}

TEST(Cookies, CarryTheirAttributesAndNeverAnUnsafeByte) {
  EXPECT_EQ(WebPages::Cookie("quorvane_session", "abc_-", 604800),
            "quorvane_session=abc_-; Path=/; Max-Age=604800; HttpOnly; Secure; SameSite=Lax");
  // Clearing drops the given value as well: "x" does not appear, and -1 is sent as Max-Age=0.
  EXPECT_EQ(WebPages::Cookie("quorvane_flash", "x", -1),
            "quorvane_flash=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
  // One case for each kind of byte: the separator, the quote, the backslash, the space, a control
  // byte and bytes outside ASCII. The name and attributes are still sent, only the value is
  // emptied, so "a;b" cannot add an attribute of its own.
  for (std::string bad : {"a;b", "a\"b", "a\\b", "a b", "a\nb", "\xc3\xa9"}) {
    EXPECT_TRUE(WebPages::Cookie("c", bad, 60).starts_with("c=; ")) << bad;
  }
}

TEST(Cookies, TheFirstOfARepeatedNameCounts) {
  http::Headers h;
  // The repeat is tested inside one header and again in a second header, so the order is left to
  // right first and header by header after that.
  h.Add("Cookie", "a=1; quorvane_session=first; quorvane_session=second");
  h.Add("Cookie", "quorvane_session=third");
  http::Request r("GET", "/", h, "1.2.3.4:1", std::make_unique<http::StringBody>(""),
                  Context::Background());
  EXPECT_EQ(WebPages::CookieValue(r, "quorvane_session"), "first");
  // An absent cookie is nullopt, not an empty string.
  EXPECT_EQ(WebPages::CookieValue(r, "quorvane_flash"), std::nullopt);
}

TEST(CSRF, TokenIsAStableHexMACPerSession) {
  // Both properties are needed: the same id must give the same token, because nothing is stored to
  // compare with, and another id must give another one, or a form of one session would pass in the
  // next.
  std::string a = WebPages::CSRFToken("session-a");
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a, WebPages::CSRFToken("session-a"));
  EXPECT_NE(a, WebPages::CSRFToken("session-b"));
}

TEST(WebLogin, SendsTheBrowserToGitHubWithAStateBoundToACookie) {
  Fixture f;
  auto w = f.call("GET", "/auth/login?next=%2Fapprovals");
  ASSERT_EQ(w.status(), 302);
  std::string loc = w.headers().Get("Location");
  EXPECT_TRUE(loc.starts_with(f.fake.URL() + "/login/oauth/authorize?client_id=")) << loc;
  EXPECT_TRUE(has(loc, "redirect_uri=https%3A%2F%2Fgw.test%2Fauth%2Fcallback")) << loc;
  std::string state = loc.substr(loc.find("state=") + 6);
  EXPECT_EQ(state.size(), 32u);
  auto lines = setCookies(w, "quorvane_login");
  ASSERT_EQ(lines.size(), 1u);
  // The cookie holds the state, a "|" and the return path, escaped so that it contains no byte a
  // cookie cannot carry. Max-Age=600 leaves ten minutes to finish at GitHub.
  EXPECT_EQ(lines[0], "quorvane_login=" + state + "|%2Fapprovals" +
                          "; Path=/; Max-Age=600; HttpOnly; Secure; SameSite=Lax");
}

TEST(WebLogin, AReturnPathTooLongForACookieGivesWayToTheAccountPage) {
  Fixture f;
  // Both paths have 23 characters before the run of "a", and escaping their two "/", the "?" and
  // the "=" adds 8. The escaped paths are thus 2931 and 3031 characters long, and the cut-off lies
  // between them. The ";" in "%2Fme;" shows that nothing follows the replacement path.
  struct Case {
    std::string next, kept;
  } cases[] = {
      {"/oauth/authorize?state=" + std::string(2900, 'a'), "%2Foauth%2Fauthorize%3Fstate%3D"},
      {"/oauth/authorize?state=" + std::string(3000, 'a'), "%2Fme;"},
  };
  for (const auto& c : cases) {
    auto w = f.call("GET", "/auth/login?next=" + http::QueryEscape(c.next));
    ASSERT_EQ(w.status(), 302);
    std::string cookie = setCookies(w, "quorvane_login")[0];
    EXPECT_TRUE(has(cookie, "|" + c.kept)) << cookie.substr(0, 80);
    // Browsers commonly refuse cookies beyond about 4096 bytes, and a refused login cookie would
    // make the callback fail. The longer path that is kept gives 15 + 32 + 1 + 2931 + 53 = 3032
    // bytes for name, state, separator, path and attributes.
    EXPECT_LT(cookie.size(), 4000u);
  }
}

// The page says what is true of the gateway's settings, and offers no
// "Sign in" that cannot work.
TEST(WebLogin, WithoutAClientSecretTheSignInIsUnavailable) {
  struct Case {
    std::string client_id;
    bool cli_login_works;
  };
  // The secret is empty in both cases. With a client id the page names only the secret and says
  // that the CLI login still works; without one it names the client id too and makes no such
  // promise.
  for (const Case& c : {Case{github::FakeGitHub::kClientID, true}, Case{"", false}}) {
    SCOPED_TRACE(c.client_id);
    Fixture f("", c.client_id);
    auto w = f.call("GET", "/auth/login");
    EXPECT_EQ(w.status(), 503);
    EXPECT_TRUE(has(w.body(), "Sign-in unavailable"));
    EXPECT_TRUE(has(w.body(), "QUORVANE_GITHUB_CLIENT_SECRET"));
    EXPECT_EQ(has(w.body(), "works regardless"), c.cli_login_works) << w.body();
    EXPECT_EQ(has(w.body(), "QUORVANE_GITHUB_CLIENT_ID"), !c.cli_login_works) << w.body();
    EXPECT_FALSE(has(w.body(), "class=\"who\" href=\"/auth/login\"")) << w.body();
    // No sign-in was started, so there is no state to remember.
    EXPECT_TRUE(setCookies(w, "quorvane_login").empty());
  }
  // With browser sign-in configured, the header offers it.
  Fixture on;
  // Any page shown without a session would do for the header; this callback has no login cookie
  // and ends in an error page.
  auto page = on.call("GET", "/auth/callback?code=x&state=y");
  EXPECT_GE(page.status(), 400);
  EXPECT_TRUE(has(page.body(), "class=\"who\" href=\"/auth/login\"")) << page.body();
}

TEST(DownloadsPage, ListsEachFileWithSizeAndChecksumAndTheInstallLine) {
  auto dl = TempDir::Create("/tmp", "qv-dl-");
  ASSERT_TRUE(dl.ok());
  const std::string d = dl->path();
  const std::string sum = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  ASSERT_TRUE(WriteFile(d + "/quorvane_0.6.1_linux_amd64.tar.gz", "abc").ok());
  ASSERT_TRUE(WriteFile(d + "/install.sh", "#!/bin/sh\n").ok());
  // A name starting with a dot must stay out of the list.
  ASSERT_TRUE(WriteFile(d + "/.partial", "x").ok());
  // The second line is no checksum line and contains markup. It must neither spoil the valid line
  // before it nor reach the page as a tag.
  ASSERT_TRUE(WriteFile(d + "/SHA256SUMS",
                        sum + "  quorvane_0.6.1_linux_amd64.tar.gz\n" + "not a sum line <script>\n")
                  .ok());
  // The downloads directory is declared before the fixture and so outlives the server that reads
  // it.
  Fixture f(github::FakeGitHub::kClientSecret, github::FakeGitHub::kClientID, d);
  auto w = f.call("GET", "/dl/");
  ASSERT_EQ(w.status(), 200);
  const std::string& b = w.body();
  EXPECT_TRUE(has(b, "<p>quorvane 0.6.1</p>")) << b;
  EXPECT_TRUE(has(b, "curl -fsSL https://gw.test/install.sh | sh")) << b;
  EXPECT_TRUE(has(b,
                  "<a href=\"/dl/quorvane_0.6.1_linux_amd64.tar.gz\">quorvane_0.6.1_linux_amd64"
                  ".tar.gz</a></td><td>3 bytes</td><td><code>" +
                      sum))
      << b;
  EXPECT_FALSE(has(b, ".partial"));
  EXPECT_FALSE(has(b, "<script>"));
  // The files themselves are still served.
  EXPECT_EQ(f.call("GET", "/dl/install.sh").body(), "#!/bin/sh\n");
}

TEST(WebCallback, InvitedUserAndBootstrapOwnerGetASessionAndReturnWhereTheyStarted) {
  Fixture f;
  // Only ana needs an invite; Boss is let in as the configured bootstrap owner.
  ASSERT_TRUE(f.db->UpsertInvite(Context::Background(), "ana", "staff", "Boss").ok());
  // The three Boss rows also show that a return address SafeNext refuses does not stop the
  // sign-in: it succeeds and lands on /me.
  struct Case {
    github::FakeUser gu;
    std::string next, location, role;
  } cases[] = {
      {{1, "ana", "Ana Lima", ""}, "/me?tab=1", "/me?tab=1", "staff"},
      {{2, "Boss", "", ""}, "//evil.example", "/me", "owner"},
      {{2, "Boss", "", ""}, "/\\evil.example", "/me", "owner"},
      {{2, "Boss", "", ""}, "https://evil.example", "/me", "owner"},
  };
  for (const auto& c : cases) {
    auto w = f.signIn(c.gu, c.next);
    ASSERT_EQ(w.status(), 303) << w.body();
    EXPECT_EQ(w.headers().Get("Location"), c.location);
    EXPECT_EQ(setCookies(w, "quorvane_login").size(), 1u);
    // The login cookie is cleared on success, so one state serves one sign-in.
    EXPECT_TRUE(has(setCookies(w, "quorvane_login")[0], "Max-Age=0"));
    std::string sid = cookieValue(w, "quorvane_session");
    EXPECT_EQ(sid.size(), 43u);
    // 604800 seconds are seven days.
    EXPECT_TRUE(has(setCookies(w, "quorvane_session")[0],
                    "Max-Age=604800; HttpOnly; Secure; SameSite=Lax"));

    auto me = f.call("GET", "/me", "quorvane_session=" + sid);
    ASSERT_EQ(me.status(), 200);
    EXPECT_TRUE(has(me.body(), "(" + c.role + ")")) << me.body();
    EXPECT_EQ(has(me.body(), "href=\"/approvals\""), c.role == "owner");
  }
  // The list is newest first, so back() is the very first sign-in, the one by ana.
  auto rows = f.audit();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().action, "login");
  EXPECT_EQ(rows.back().target, "ana");
  EXPECT_EQ(rows.back().result, "ok");
  EXPECT_EQ(rows.back().detail, "web");
  EXPECT_EQ(rows.back().ip, "10.1.1.1");
}

TEST(WebCallback, UninvitedAccountSeesTheRefusalAndIsAudited) {
  Fixture f;
  auto w = f.signIn({7, "stranger", "", ""});
  EXPECT_EQ(w.status(), 403);
  EXPECT_TRUE(has(w.body(), "Error: not_invited"));
  EXPECT_TRUE(has(w.body(), "quorvane admin invite stranger"));
  EXPECT_TRUE(setCookies(w, "quorvane_session").empty());
  auto rows = f.audit();
  // Exactly one row: the refusal itself is recorded, and nothing else is. The user is empty
  // because the account has no user here; the GitHub login is kept as the target.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].user, "");
  EXPECT_EQ(rows[0].target, "stranger");
  EXPECT_EQ(rows[0].result, "denied");
  EXPECT_EQ(rows[0].detail, "web: not invited");
}

TEST(WebCallback, RefusesWhatDoesNotBelongToThisSignIn) {
  Fixture f;
  // One started sign-in serves all cases: the clearing cookies in the answers have no effect here,
  // since each case sends its cookie anew.
  auto [cookie, state] = f.start();
  std::string other = state;
  // Changes only the last character, and always to a different one, so the wrong state has the
  // right length and all but one character in common with the real one.
  other.back() = other.back() == 'A' ? 'B' : 'A';
  // The row with an empty state on both sides matters most for the comparison: "" equals "", yet
  // it must not count as a match. The last three rows have a matching state, so they get past that
  // check and fail on GitHub's own answer: a refusal, no code, and a code it does not know.
  struct Case {
    std::string query, cookie;
    int status;
    std::string title;
  } cases[] = {
      {"code=c&state=" + state, "", 400, "Sign-in expired"},
      {"code=c&state=" + other, "quorvane_login=" + cookie, 400, "Sign-in did not match"},
      {"code=c", "quorvane_login=" + cookie, 400, "Sign-in did not match"},
      {"code=c&state=", "quorvane_login=|%2Fme", 400, "Sign-in did not match"},
      {"error=access_denied&error_description=no+thanks&state=" + state, "quorvane_login=" + cookie,
       403, "GitHub reported: access_denied. no thanks"},
      {"state=" + state, "quorvane_login=" + cookie, 400, "GitHub sent no code back."},
      {"code=unknown&state=" + state, "quorvane_login=" + cookie, 502,
       "GitHub did not accept the sign-in; try again"},
  };
  for (const auto& c : cases) {
    auto w = f.call("GET", "/auth/callback?" + c.query, c.cookie);
    EXPECT_EQ(w.status(), c.status) << c.query;
    EXPECT_TRUE(has(w.body(), c.title)) << c.query << "\n" << w.body();
    // Each refusal also clears the login cookie, so the next try has to begin at /auth/login with
    // a new state.
    auto cleared = setCookies(w, "quorvane_login");
    ASSERT_EQ(cleared.size(), 1u);
    EXPECT_TRUE(has(cleared[0], "Max-Age=0"));
    EXPECT_TRUE(setCookies(w, "quorvane_session").empty());
  }
}

TEST(WebCallback, ASecondSignInInTheSameBrowserSpoilsTheFirst) {
  Fixture f;
  auto first = f.start();
  // Both sign-ins use the same cookie name, so a browser keeps only the second value. Sending it
  // with the first state is what happens when the first GitHub tab is finished last.
  auto second = f.start();
  auto w = f.call("GET", "/auth/callback?code=c&state=" + first.second,
                  "quorvane_login=" + second.first);
  EXPECT_EQ(w.status(), 400);
  EXPECT_TRUE(has(w.body(), "Sign-in did not match"));
}

TEST(WebPages, PagesWithoutASessionSendTheBrowserToSignIn) {
  Fixture f;
  // No cookie, an empty one and an unknown id are all treated alike.
  for (std::string cookie : {"", "quorvane_session=", "quorvane_session=not-a-session"}) {
    auto w = f.call("GET", "/me?x=1", cookie);
    EXPECT_EQ(w.status(), 302);
    // The query string is part of the return path, so "/me?x=1" is escaped as a whole and survives
    // the detour.
    EXPECT_EQ(w.headers().Get("Location"), "/auth/login?next=%2Fme%3Fx%3D1");
    auto cleared = setCookies(w, "quorvane_session");
    ASSERT_EQ(cleared.size(), 1u);
    EXPECT_TRUE(has(cleared[0], "Max-Age=0"));
  }
}

TEST(WebPages, EveryPageCarriesTheSecurityHeaders) {
  Fixture f;
  std::string session = f.sessionOf({2, "Boss", "", ""});
  // Three different ways to a page: signed in, an error, and the sign-in page of a gateway without
  // a secret. The temporary Fixture may be gone when the loop body runs; that works because call
  // returns its recorder by value.
  for (auto w : {f.call("GET", "/me", session), f.call("GET", "/auth/callback"),
                 Fixture("").call("GET", "/auth/login")}) {
    EXPECT_EQ(w.headers().Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(w.headers().Get("Cache-Control"), "no-store");
    EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.headers().Get("Referrer-Policy"), "same-origin");
    EXPECT_EQ(w.headers().Get("X-Frame-Options"), "DENY");
    EXPECT_TRUE(has(w.headers().Get("Content-Security-Policy"), "frame-ancestors 'none'"));
    // The documentation's stylesheet, with its fonts where the gateway serves them.
    EXPECT_TRUE(has(w.body(), "url(\"/assets/fonts/lexend-latin.woff2\")")) << w.body();
    // The stylesheet is inside the page, so a relative font address would be resolved against the
    // page's own path, for example below /auth/, and not against /assets/.
    EXPECT_FALSE(has(w.body(), "url(\"fonts/"));
    EXPECT_TRUE(has(w.body(), "href=\"/assets/favicon.svg\""));
    EXPECT_TRUE(has(w.body(), "quorvane 0.6.1"));
  }
}

TEST(WebPages, AccountPageEscapesTheProfileAndShowsTheSessionEnd) {
  Fixture f;
  // The name comes from the GitHub profile, which its holder can set freely, so it carries each
  // character that HTML gives a meaning: angle brackets, both quotes and the ampersand.
  std::string session = f.sessionOf({2, "Boss", "<script>alert('x')</script>&\"", ""});
  auto w = f.call("GET", "/me", session);
  ASSERT_EQ(w.status(), 200);
  EXPECT_FALSE(has(w.body(), "<script>"));
  EXPECT_TRUE(has(w.body(), "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;&#34;"));
  EXPECT_TRUE(has(w.body(), "<title>Boss · quorvane</title>"));
  EXPECT_TRUE(has(w.body(), " UTC."));
  EXPECT_TRUE(has(w.body(), "action=\"/auth/logout\"><input type=\"hidden\" name=\"csrf\""));
  // An error page seen while signed in links back to the account.
  auto e = f.call("GET", "/auth/callback", session);
  EXPECT_TRUE(has(e.body(), "href=\"/me\">Your account"));
  EXPECT_TRUE(has(e.body(), "title=\"Signed in\">Boss<"));
}

TEST(WebLogout, OnlyTheSessionsOwnFormEndsIt) {
  Fixture f;
  std::string session = f.sessionOf({2, "Boss", "", ""});
  const std::string csrf = WebPages::CSRFToken(idOf(session));

  // GET asks; it signs nobody out.
  auto page = f.call("GET", "/auth/logout", session);
  ASSERT_EQ(page.status(), 200);
  EXPECT_TRUE(has(page.body(),
                  "<form method=\"post\" action=\"/auth/logout\"><input "
                  "type=\"hidden\" name=\"csrf\" value=\"" +
                      csrf + "\">"))
      << page.body();
  EXPECT_EQ(f.call("GET", "/me", session).status(), 200);

  // A post another site could forge: no token, a wrong one, another session's.
  std::string other = WebPages::CSRFToken("someone-else");
  // The last body carries the right token less its first digit, so a comparison that accepts a
  // partial match would show up here.
  for (const std::string& body :
       std::vector<std::string>{"", "csrf=wrong", "csrf=" + other, "x=1&csrf=" + csrf.substr(1)}) {
    auto w = f.post("/auth/logout", session, body);
    EXPECT_EQ(w.status(), 403) << body;
    EXPECT_TRUE(setCookies(w, "quorvane_session").empty()) << body;
    // Asked after each refusal, because a 403 alone would not prove that the session is still
    // alive.
    EXPECT_EQ(f.call("GET", "/me", session).status(), 200) << body;
  }

  // The user's API token is another login, untouched by the browser's sign-out.
  auto user = f.db->GetUserByLogin(Context::Background(), "Boss");
  ASSERT_TRUE(user.ok());
  auto token = f.db->CreateToken(Context::Background(), user->id, "cli", {"read", "publish"},
                                 std::chrono::hours(1));
  ASSERT_TRUE(token.ok());
  http::Headers h;
  h.Set("Authorization", "Bearer " + token->secret);
  // Builds its own request because Fixture::call can only send a cookie, not an Authorization
  // header.
  auto me = [&] {
    http::Request r("GET", "/v1/me", h, "10.1.1.1:4000", std::make_unique<http::StringBody>(""),
                    Context::Background());
    http::ResponseRecorder w;
    f.handler(w, r);
    return w.status();
  };
  // Shows that the token works before the sign-out; without this, the same check afterwards would
  // prove little.
  ASSERT_EQ(me(), 200);

  auto w = f.post("/auth/logout", session, "csrf=" + csrf);
  EXPECT_EQ(w.status(), 303);
  EXPECT_EQ(w.headers().Get("Location"), "/");
  EXPECT_TRUE(has(setCookies(w, "quorvane_session")[0], "Max-Age=0"));
  // The old cookie is sent again on purpose: the session has ended on the gateway too, not just in
  // the browser.
  EXPECT_EQ(f.call("GET", "/me", session).status(), 302);
  auto rows = f.audit();
  EXPECT_EQ(rows.front().action, "logout");
  EXPECT_EQ(rows.front().user, "Boss");
  EXPECT_EQ(rows.front().detail, "web");
  EXPECT_EQ(me(), 200);

  // Without a session there is nothing to end or audit, whatever the method.
  size_t before = f.audit().size();
  for (std::string method : {"GET", "POST"}) {
    // An unknown session is redirected before any form token is asked for, so even a POST with an
    // empty body gets 303 and not 403.
    auto gone = f.call(method, "/auth/logout", "quorvane_session=gone");
    EXPECT_EQ(gone.status(), 303) << method;
    EXPECT_EQ(gone.headers().Get("Location"), "/") << method;
  }
  EXPECT_EQ(f.audit().size(), before);
}

TEST(WebPages, TheDocumentationsFilesAreServedFromTheProgram) {
  Fixture f;
  struct Case {
    std::string path, type;
  } cases[] = {
      {"/assets/style.css", "text/css; charset=utf-8"},
      {"/assets/fonts/lexend-latin.woff2", "font/woff2"},
      {"/assets/favicon.svg", "image/svg+xml"},
  };
  for (const auto& c : cases) {
    auto w = f.call("GET", c.path);
    EXPECT_EQ(w.status(), 200) << c.path;
    EXPECT_EQ(w.headers().Get("Content-Type"), c.type) << c.path;
    EXPECT_FALSE(w.body().empty()) << c.path;
  }
  // An unknown name below /assets/ is a plain 404.
  EXPECT_EQ(f.call("GET", "/assets/nosuch.css").status(), 404);
}

TEST(WebApprovals, TheOwnerDecidesFromThePageAndSeesEachOutcomeOnce) {
  Fixture f;
  Principal sam = f.staffWithSite("sam", "meetup");
  int64_t first = f.requestDomain(sam, "meetup", "meetup.example.org");
  int64_t second = f.requestDomain(sam, "meetup", "other.example.org");
  std::string owner = f.sessionOf({2, "Boss", "", ""});
  std::string csrf = WebPages::CSRFToken(idOf(owner));

  auto page = f.call("GET", "/approvals", owner);
  ASSERT_EQ(page.status(), 200) << page.body();
  EXPECT_TRUE(has(page.body(), "<title>Approvals · quorvane</title>"));
  EXPECT_TRUE(has(page.body(), "<strong>domain.add</strong> meetup.example.org"));
  EXPECT_TRUE(has(page.body(), "<span class=\"rationale\">for the event</span>"));
  EXPECT_TRUE(has(page.body(), "action=\"/approvals/" + std::to_string(first) + "/approve\""));
  EXPECT_TRUE(has(page.body(), "name=\"csrf\" value=\"" + csrf + "\""));
  EXPECT_TRUE(has(page.body(), "just now"));
  // The heading appears only once something has been decided; it is checked again after the loop.
  EXPECT_FALSE(has(page.body(), "Recent decisions"));

  // The rows depend on their order: the third approves the request that the second has just
  // denied, and expects its status to stay "denied".
  struct Case {
    int64_t id;
    std::string verb, status, notice;
  } cases[] = {
      {first, "approve", "executed", Format("Request #%d approved and executed: ", {first})},
      {second, "deny", "denied", Format("Request #%d denied.", {second})},
      // Deciding a closed request changes nothing and says why.
      {second, "approve", "denied", Format("request #%d is already denied", {second})},
  };
  for (const auto& c : cases) {
    auto w = f.post(Format("/approvals/%d/%s", {c.id, c.verb}), owner, "csrf=" + csrf);
    ASSERT_EQ(w.status(), 303) << w.body();
    // The post answers with a redirect and leaves its outcome in the flash cookie, so reloading
    // the resulting page does not post the decision again.
    EXPECT_EQ(w.headers().Get("Location"), "/approvals");
    EXPECT_EQ(f.status(c.id), c.status) << c.verb;
    std::string flash = cookieValue(w, "quorvane_flash");
    ASSERT_FALSE(flash.empty());

    auto shown = f.call("GET", "/approvals", owner + "; quorvane_flash=" + flash);
    ASSERT_EQ(shown.status(), 200);
    EXPECT_TRUE(has(shown.body(), c.notice)) << shown.body();
    // Only the third case matches both conditions, approve and still denied. The first ends as
    // executed, and the second is a denial that was asked for, so neither is shown as a problem.
    EXPECT_EQ(has(shown.body(), "class=\"notice problem\""),
              c.verb == "approve" && c.status == "denied");
    EXPECT_TRUE(has(setCookies(shown, "quorvane_flash")[0], "Max-Age=0"));
    // The browser dropped the cookie: a reload shows no notice.
    EXPECT_FALSE(has(f.call("GET", "/approvals", owner).body(), c.notice));
  }
  auto after = f.call("GET", "/approvals", owner);
  EXPECT_TRUE(has(after.body(), "Nothing is waiting for you."));
  EXPECT_TRUE(has(after.body(), "Recent decisions"));

  std::vector<std::string> decisions;
  for (const auto& e : f.audit()) {
    if (e.action.starts_with("approval.")) decisions.push_back(e.action + " " + e.user);
  }
  // Newest first. One approval writes two rows, first approval.approve and then approval.execute,
  // while a denial writes one. The attempt on the closed request adds none.
  EXPECT_EQ(decisions, (std::vector<std::string>{"approval.deny Boss", "approval.execute Boss",
                                                 "approval.approve Boss", "approval.request sam",
                                                 "approval.request sam"}));
}

TEST(WebApprovals, FormsThatDoNotBelongChangeNothing) {
  Fixture f;
  Principal sam = f.staffWithSite("sam", "meetup");
  int64_t id = f.requestDomain(sam, "meetup", "meetup.example.org");
  ASSERT_TRUE(f.db->UpsertInvite(Context::Background(), "ana", "staff", "Boss").ok());
  std::string owner = f.sessionOf({2, "Boss", "", ""});
  // A second session of the same owner, to show that a token belongs to one session and not to the
  // user.
  std::string other_owner_session = f.sessionOf({2, "Boss", "", ""});
  std::string staff = f.sessionOf({3, "ana", "", ""});
  std::string good = "csrf=" + WebPages::CSRFToken(idOf(owner));
  std::string path = Format("/approvals/%d/approve", {id});
  // Most rows break one condition and keep the rest right, so the title tells which check
  // answered. The large form has the good token in front of 70 << 10 = 71680 bytes of padding,
  // above the limit of 65536, and is refused all the same. The staff row passes the token check
  // and fails on the role. "7x" must not be read as 7.
  struct Case {
    std::string what, target, cookie, body;
    int status;
    std::string title;
  } cases[] = {
      {"no session", path, "", good, 403, "Session expired"},
      {"unknown session", path, "quorvane_session=gone", good, 403, "Session expired"},
      {"no token", path, owner, "x=1", 403, "Form expired"},
      {"wrong token", path, owner, "csrf=" + std::string(64, 'a'), 403, "Form expired"},
      {"short token", path, owner, "csrf=ab", 403, "Form expired"},
      {"another session's token", path, other_owner_session, good, 403, "Form expired"},
      {"a form over 64 KiB", path, owner, good + "&pad=" + std::string(70 << 10, 'x'), 403,
       "Form expired"},
      {"staff with their own token", path, staff, "csrf=" + WebPages::CSRFToken(idOf(staff)), 403,
       "Owners only"},
      {"an id that is no number", "/approvals/7x/approve", owner, good, 400,
       "The approval id must be a number."},
  };
  for (const auto& c : cases) {
    auto w = f.post(c.target, c.cookie, c.body);
    EXPECT_EQ(w.status(), c.status) << c.what;
    EXPECT_TRUE(has(w.body(), c.title)) << c.what << "\n" << w.body();
    // Refusals are pages of their own and leave no message behind for a later visit.
    EXPECT_TRUE(setCookies(w, "quorvane_flash").empty()) << c.what;
    EXPECT_EQ(f.status(id), "pending") << c.what;
  }

  // Pages: without a session the browser signs in and comes back; staff are turned away.
  auto anon = f.call("GET", "/approvals");
  // A GET can be repeated after signing in, so it is redirected; the posts above without a session
  // get a 403 instead.
  EXPECT_EQ(anon.status(), 302);
  EXPECT_EQ(anon.headers().Get("Location"), "/auth/login?next=%2Fapprovals");
  auto denied = f.call("GET", "/approvals", staff);
  EXPECT_EQ(denied.status(), 403);
  EXPECT_TRUE(has(denied.body(), "Owners only"));
  EXPECT_TRUE(has(denied.body(), "Your own requests are listed by: quorvane approvals"));
}

TEST(WebApprovals, RecentDecisionsShowTheLatestTwenty) {
  Fixture f;
  Principal sam = f.staffWithSite("sam", "meetup");
  std::string owner = f.sessionOf({2, "Boss", "", ""});
  for (int i = 1; i <= 25; ++i) {
    // Written straight to the store, since only the list is tested here and no domain has to be
    // handled. Each request is closed at once, which keeps the waiting list empty.
    auto a = f.db->CreateApproval(Context::Background(), sam.user.id, "domain.add",
                                  Format("d%d.example.org", {i}), "{}", "", std::chrono::hours(1));
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(
        f.db->TransitionApproval(Context::Background(), a->id, "pending", "denied", sam.user.id, "")
            .ok());
  }
  auto w = f.call("GET", "/approvals", owner);
  ASSERT_EQ(w.status(), 200);
  // Counts the rows by their status cell; `at + 1` moves the search past the last match so that it
  // ends.
  size_t rows = 0;
  for (size_t at = w.body().find("class=\"status\""); at != std::string::npos;
       at = w.body().find("class=\"status\"", at + 1)) {
    ++rows;
  }
  EXPECT_EQ(rows, 20u);
  // Newest first: the last one decided is shown, the first five are not.
  EXPECT_TRUE(has(w.body(), "d25.example.org"));
  // Of 25 decisions, the twenty latest are d6 to d25, so d5 is the newest that must be left out
  // and would be the first to show if the limit were one too high.
  EXPECT_FALSE(has(w.body(), "d5.example.org<"));
  EXPECT_TRUE(has(w.body(), "Nothing is waiting for you."));
}

TEST(Age, CountsWholeUnits) {
  Time t0 = FromUnix(1'000'000);
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  // The pairs sit at the edges of the units: minutes begin at 60 seconds, and hours last until
  // just before 48, so 24 hours are still "24h ago". Parts of a unit are dropped: 90 minutes are 1
  // hour, and 24 * 30 + 5 = 725 hours are 30 days.
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {seconds(59), "just now"},
      {seconds(60), "1m ago"},
      {minutes(59) + seconds(59), "59m ago"},
      {minutes(90), "1h ago"},
      {hours(24), "24h ago"},
      {hours(47) + minutes(59), "47h ago"},
      {hours(48), "2d ago"},
      {hours(24 * 30 + 5), "30d ago"},
  };
  for (const auto& c : cases) EXPECT_EQ(Age(t0, AddDuration(t0, c.d)), c.want) << c.want;
}

TEST(Pages, ConsentFormCarriesEscapedHiddenFieldsAndTheToken) {
  // Fills the page data by hand and renders it without a server, so the template is tested alone.
  PageData d;
  d.title = "Authorize <app>";
  d.user = store::User{};
  d.user->login = "ana";
  d.csrf = "tok";
  d.consent.client_name = "<app>";
  d.consent.redirect_host = "app.example";
  // The address contains an ampersand and quotes. Unescaped, the first quote would end the value
  // attribute, and the decision form would post back a different address.
  d.consent.fields = {{"redirect_uri", "https://app.example/cb?a=1&b=\"2\""}};
  auto html = RenderPage("consent", d);
  ASSERT_TRUE(html.ok());
  // The same name is in the title and in the client's name, so this one check covers both places.
  EXPECT_FALSE(has(*html, "<app>"));
  EXPECT_TRUE(has(*html, "<input type=\"hidden\" name=\"csrf\" value=\"tok\">"));
  EXPECT_TRUE(
      has(*html, "name=\"redirect_uri\" value=\"https://app.example/cb?a=1&amp;b=&#34;2&#34;\""));
  EXPECT_TRUE(has(*html, "name=\"decision\" value=\"approve\""));
  // An unknown page name is an error, not an empty page.
  EXPECT_FALSE(RenderPage("nosuch", d).ok());
}

}  // namespace
}  // namespace quorvane::gateway
