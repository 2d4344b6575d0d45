/*
 * Exercises headers, request targets and bodies, the response recorder, redirects and URL
 * escaping, with everything held in memory. makeRequest wraps a string in a StringBody for the
 * plain cases, while TrickleBody delivers short reads to test the body limit across several calls.
 * Responses go to a ResponseRecorder, whose status, headers and body are then compared with what
 * is expected.
 */
#include <gtest/gtest.h>

#include "http/http.h"

namespace quorvane::http {
namespace {

Request makeRequest(std::string target, std::string body = "", Headers h = {}) {
  return Request("POST", std::move(target), std::move(h), "127.0.0.1:5000",
                 std::make_unique<StringBody>(std::move(body)), Context::Background());
}

// Hands out the body a few bytes at a time, as a socket would.
class TrickleBody : public BodyReader {
 public:
  explicit TrickleBody(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // At most three bytes per call, so a limit of 10 on a 100-byte body is reached by reads of 3,
    // 3, 3 and 1 before the probe finds one byte too many.
    size_t got = std::min({n, s_.size() - pos_, size_t{3}});
    std::copy_n(s_.data() + pos_, got, buf);
    pos_ += got;
    return got;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

TEST(HeadersTest, CaseInsensitiveAndRepeated) {
  Headers h;
  h.Add("X-Forwarded-For", "a");
  h.Add("x-forwarded-for", "b");
  EXPECT_EQ(h.Get("X-FORWARDED-FOR"), "a");
  EXPECT_EQ(h.Values("x-Forwarded-for"), (std::vector<std::string>{"a", "b"}));
  // Set has to remove both fields added above, although their names differ in case.
  h.Set("X-Forwarded-For", "c");
  EXPECT_EQ(h.Values("x-forwarded-for"), (std::vector<std::string>{"c"}));
  h.Del("X-FORWARDED-for");
  EXPECT_FALSE(h.Has("x-forwarded-for"));
  EXPECT_EQ(h.Get("x-forwarded-for"), "");
}

TEST(RequestTest, TargetParts) {
  // One target covers the odd cases: a repeated key, "+" and %21 in a value, a broken escape, a
  // pair with ";" and a key without "=". The escaped slash shows how raw_path and path differ.
  Request r = makeRequest("/v1/sites/a%2Fb?x=1&y=a+b%21&x=2&bad=%zz&semi=1;2&flag");
  EXPECT_EQ(r.raw_path(), "/v1/sites/a%2Fb");
  EXPECT_EQ(r.path(), "/v1/sites/a/b");
  EXPECT_EQ(r.raw_query(), "x=1&y=a+b%21&x=2&bad=%zz&semi=1;2&flag");
  EXPECT_EQ(r.Query("x"), "1");
  EXPECT_EQ(r.Query("y"), "a b!");
  EXPECT_EQ(r.Query("bad"), "");
  EXPECT_EQ(r.Query("missing"), "");
  std::vector<std::pair<std::string, std::string>> want = {
      {"x", "1"}, {"y", "a b!"}, {"x", "2"}, {"flag", ""}};
  EXPECT_EQ(r.QueryAll(), want);

  Request bare = makeRequest("/plain");
  EXPECT_EQ(bare.raw_query(), "");
  EXPECT_TRUE(bare.QueryAll().empty());
}

TEST(RequestTest, ContentLength) {
  struct Case {
    std::string value;
    std::optional<int64_t> want;
  };
  for (const Case& c : std::vector<Case>{
           {"", std::nullopt}, {"12", 12}, {"0", 0}, {"-1", std::nullopt}, {"1x", std::nullopt}}) {
    Headers h;
    // The empty value leaves the header out, so that row tests a missing Content-Length.
    if (!c.value.empty()) h.Set("Content-Length", c.value);
    EXPECT_EQ(makeRequest("/", "", h).content_length(), c.want) << c.value;
  }
}

TEST(RequestTest, LimitBody) {
  struct Case {
    std::string body;
    int64_t limit;
    bool too_large;
  };
  for (const Case& c : std::vector<Case>{
           {"", 0, false},
           {"abc", 3, false},  // exactly at the cap
           {"abcd", 3, true},  // one byte over
           {std::string(100, 'x'), 10, true},
           {"abc", -1, false},  // no cap
       }) {
    Request r("POST", "/", {}, "", std::make_unique<TrickleBody>(c.body), Context::Background());
    // -1 belongs to this table only: LimitBody is not called then. Passing it on would set a cap
    // of 0 more bytes.
    if (c.limit >= 0) r.LimitBody(c.limit);
    auto all = r.ReadAll();
    if (c.too_large) {
      // ASSERT ends the test here, so error() is not called on a successful result.
      ASSERT_FALSE(all.ok()) << c.body;
      EXPECT_TRUE(all.error().Is(kBodyTooLarge));
      EXPECT_EQ(all.error().Text(), "http: request body too large");
      EXPECT_FALSE(r.body_done());
    } else {
      ASSERT_TRUE(all.ok()) << all.error().Text();
      EXPECT_EQ(*all, c.body);
      EXPECT_TRUE(r.body_done());
    }
  }
}

TEST(RequestTest, LimitCountsFromCurrentPosition) {
  Request r = makeRequest("/", "0123456789");
  char buf[4];
  ASSERT_EQ(*r.Read(buf, 4), 4u);
  // Four bytes are read, so the cap lies at 4 + 6 = 10, exactly the body's length. Counted from
  // the start, a cap of 6 would allow only "45" and then fail.
  r.LimitBody(6);
  auto rest = r.ReadAll();
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(*rest, "456789");
}

TEST(RequestTest, PathValuesAndAttributes) {
  Request r = makeRequest("/");
  r.SetPathValue("host", "a");
  // Setting a name again replaces its value and adds no second entry.
  r.SetPathValue("host", "b");
  EXPECT_EQ(r.PathValue("host"), "b");
  EXPECT_EQ(r.PathValue("other"), "");
  EXPECT_EQ(r.Attr("who"), nullptr);
  r.SetAttr("who", std::string("alice"));
  // Guards the dereference on the next line.
  ASSERT_NE(r.Attr("who"), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*r.Attr("who")), "alice");
}

TEST(ResponseRecorderTest, FirstStatusWins) {
  ResponseRecorder w;
  // The recorder reports 200 before anything is written; the Write below commits it, so the 500
  // comes too late.
  EXPECT_EQ(w.status(), 200);
  ASSERT_TRUE(w.Write("a").ok());
  w.WriteHeader(500);
  EXPECT_EQ(w.status(), 200);
  EXPECT_TRUE(w.header_written());
  EXPECT_EQ(w.body(), "a");
}

TEST(PlainErrorTest, WritesTextWithNewline) {
  ResponseRecorder w;
  // A leftover length that does not fit the five bytes of "nope\n"; PlainError has to remove it.
  w.headers().Set("Content-Length", "99");
  PlainError(w, "nope", 418);
  EXPECT_EQ(w.status(), 418);
  EXPECT_EQ(w.body(), "nope\n");
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.headers().Has("Content-Length"));
}

TEST(RedirectTest, ResolvesAndCleansTheTarget) {
  struct Case {
    std::string path, url, location;
  };
  for (const Case& c : std::vector<Case>{
           {"/a/b", "c", "/a/c"},
           {"/a/b/", "../x?q=1", "/a/x?q=1"},
           {"/a", "/docs/", "/docs/"},
           {"/a", "/docs/./x/../", "/docs/"},
           {"/a", "https://github.example/login?x=1", "https://github.example/login?x=1"},
           {"/a", "/caf\xc3\xa9", "/caf%c3%a9"},
       }) {
    // Redirect uses only the method and path of the request, so a null body is enough.
    Request r("GET", c.path, {}, "", nullptr, Context::Background());
    ResponseRecorder w;
    Redirect(w, r, c.url, 302);
    EXPECT_EQ(w.status(), 302);
    EXPECT_EQ(w.headers().Get("Location"), c.location) << c.url;
    EXPECT_EQ(w.body(), "<a href=\"" + c.location + "\">Found</a>.\n\n") << c.url;
    EXPECT_EQ(w.headers().Get("Content-Type"), "text/html; charset=utf-8");
  }

  // Only GET gets a body; a type set by the caller suppresses it.
  Request post("POST", "/", {}, "", nullptr, Context::Background());
  ResponseRecorder w;
  Redirect(w, post, "/docs/", 301);
  EXPECT_EQ(w.body(), "");
  EXPECT_FALSE(w.headers().Has("Content-Type"));
  Request get("GET", "/", {}, "", nullptr, Context::Background());
  ResponseRecorder typed;
  // The caller's type turns off the HTML link even for GET.
  typed.headers().Set("Content-Type", "text/plain");
  Redirect(typed, get, "/docs/", 301);
  EXPECT_EQ(typed.body(), "");
}

TEST(EscapeTest, Table) {
  struct Case {
    std::string in, path, query;
  };
  for (const Case& c : std::vector<Case>{
           {"abc-_.~XYZ09", "abc-_.~XYZ09", "abc-_.~XYZ09"},
           {"a b", "a%20b", "a+b"},
           {"a/b?c;d,e", "a%2Fb%3Fc%3Bd%2Ce", "a%2Fb%3Fc%3Bd%2Ce"},
           {"$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
           {"é%", "%C3%A9%25", "%C3%A9%25"},
       }) {
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    // The path form keeps "+" as it is, so it must be decoded without plus_as_space; the query
    // form needs the flag to turn "+" back into a space.
    EXPECT_EQ(PercentDecode(c.path), c.in);
    EXPECT_EQ(PercentDecode(c.query, true), c.in);
  }
}

TEST(EscapeTest, DecodeRejectsBrokenEscapes) {
  // "%", "%4" and "%%" fail because two characters do not follow the first percent sign; "%zz" and
  // "a%g1" fail on a character that is not a hex digit.
  for (std::string bad : {"%", "%4", "%zz", "a%g1", "%%"}) {
    EXPECT_EQ(PercentDecode(bad), std::nullopt) << bad;
  }
  // By default "+" is an ordinary character, as it is in paths.
  EXPECT_EQ(PercentDecode("a+b"), "a+b");
  EXPECT_EQ(PercentDecode("a+b", true), "a b");
}

}  // namespace
}  // namespace quorvane::http
