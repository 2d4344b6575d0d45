/*
 * Runs FileServer and ServeFile in process against real files in a temporary directory. SetUp
 * builds a fresh tree for each test, get sends one request through the handler into a
 * ResponseRecorder, and the tests compare status, headers and body, so no socket is involved. Many
 * expectations depend on the exact names, contents and times that SetUp writes.
 */
#include "http/fileserver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include "base/fs.h"

namespace quorvane::http {
namespace {

namespace fs = std::filesystem;

// The served root is the "docs" subdirectory of the temporary directory, which leaves room for a
// file outside the root that still belongs to the test.
class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = TempDir::Create(::testing::TempDir(), "files-");
    ASSERT_TRUE(d.ok());
    tmp_.emplace(std::move(*d));
    root_ = tmp_->path() + "/docs";
    put("index.html", "<h1>home</h1>");
    put("en/index.html", "english");
    put("en/cli.html", "cli page");
    // guide.html, guide/ and guide.v2 share a stem, to show which one a clean URL picks.
    put("guide.html", "guide page");
    put("guide/index.html", "guide dir");
    put("guide.v2", "versioned");
    put("style.css", "body{}");
    put("data.bin", "0123456789");
    // This name holds characters that are special in HTML, in URLs or in both.
    put("files/a<b>&\"c\".txt", "odd");
    put("files/plain.txt", "plain");
    put("../secret.txt", "secret");
    // A link's target is relative to the directory holding the link, so this one leads out of the
    // root, while alias.css stays inside.
    fs::create_symlink("../secret.txt", root_ + "/leak.txt");
    fs::create_symlink("style.css", root_ + "/alias.css");
    // A fixed time, so Last-Modified and the conditional requests are known.
    struct utimbuf t {
      1700000000, 1700000000
    };
    ::utime((root_ + "/data.bin").c_str(), &t);
    docs_ = FileServer({root_, "/docs/", true});
  }
  // A failed ASSERT in a helper returns from the helper only; the calling test records the failure
  // and carries on.
  void put(const std::string& rel, std::string_view data) {
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    ASSERT_TRUE(WriteFile(root_ + "/" + rel, data).ok());
  }
  ResponseRecorder get(const std::string& target, Headers h = {}, std::string method = "GET") {
    Request r(method, target, std::move(h), "127.0.0.1:1", std::make_unique<StringBody>(""),
              Context::Background());
    ResponseRecorder w;
    docs_(w, r);
    return w;
  }

  // Optional because the directory is created in SetUp, where a failure can be reported.
  std::optional<TempDir> tmp_;
  std::string root_;
  Handler docs_;
};

TEST_F(FileServerTest, PathsRedirectsAndCleanUrls) {
  struct Case {
    std::string target;
    int status;
    // The expected Location for a 301, otherwise the exact body.
    std::string body_or_location;
  } cases[] = {
      {"/docs/", 200, "<h1>home</h1>"},
      {"/docs/en/", 200, "english"},
      {"/docs/en/cli", 200, "cli page"},
      {"/docs/en/cli.html", 200, "cli page"},
      {"/docs/en", 301, "/docs/en/"},
      {"/docs/guide", 301, "/docs/guide/"},  // the directory wins over guide.html
      {"/docs/guide.v2", 200, "versioned"},
      {"/docs/en/missing", 404, "404 page not found\n"},
      {"/docs/en/index.html", 301, "/docs/en/"},
      {"/docs/style.css/", 301, "/docs/style.css"},
      {"/docs/../secret.txt", 404, "404 page not found\n"},
      {"/docs/%2e%2e/secret.txt", 404, "404 page not found\n"},
      {"/docs/leak.txt", 404, "404 page not found\n"},
      {"/docs/a%00b", 404, "404 page not found\n"},
      {"/docs/alias.css", 200, "body{}"},
  };
  for (const Case& c : cases) {
    auto w = get(c.target);
    EXPECT_EQ(w.status(), c.status) << c.target;
    if (c.status == 301) {
      EXPECT_EQ(w.headers().Get("Location"), c.body_or_location) << c.target;
    } else {
      EXPECT_EQ(w.body(), c.body_or_location) << c.target;
    }
  }
  EXPECT_EQ(get("/docs/style.css").headers().Get("Content-Type"), "text/css; charset=utf-8");
  // The URL has no extension, so this type shows that serveContent received the name with ".html"
  // added.
  EXPECT_EQ(get("/docs/en/cli").headers().Get("Content-Type"), "text/html; charset=utf-8");
}

// The link target is escaped twice, first as a URL and then as HTML: the ampersand stays literal
// in the URL and becomes an entity in the attribute. The visible text gets the HTML step alone.
TEST_F(FileServerTest, ListingEscapesNames) {
  auto w = get("/docs/files/");
  EXPECT_EQ(w.status(), 200);
  EXPECT_NE(
      w.body().find("<a href=\"./a%3Cb%3E&amp;%22c%22.txt\">a&lt;b&gt;&amp;&#34;c&#34;.txt</a>"),
      std::string::npos)
      << w.body();
  EXPECT_NE(w.body().find("<a href=\"./plain.txt\">plain.txt</a>"), std::string::npos);
  EXPECT_EQ(w.body().find("<b>"), std::string::npos);
}

TEST_F(FileServerTest, ConditionalRequestsAndRanges) {
  // The time 1700000000 set in SetUp, written as an HTTP date.
  const std::string modified = "Tue, 14 Nov 2023 22:13:20 GMT";
  auto full = get("/docs/data.bin");
  EXPECT_EQ(full.status(), 200);
  EXPECT_EQ(full.headers().Get("Last-Modified"), modified);
  EXPECT_EQ(full.headers().Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(full.headers().Get("Content-Length"), "10");

  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    // An empty content_range means the header must be absent, since Get returns "" for a missing
    // one.
    std::string body, content_range;
  } cases[] = {
      {{{"If-Modified-Since", modified}}, 304, "", ""},
      {{{"If-Modified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}}, 200, "0123456789", ""},
      {{{"If-Modified-Since", "not a date"}}, 200, "0123456789", ""},
      {{{"Range", "bytes=2-4"}}, 206, "234", "bytes 2-4/10"},
      {{{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
      {{{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
      {{{"Range", "bytes=8-100"}}, 206, "89", "bytes 8-9/10"},
      {{{"Range", "bytes=10-"}}, 416, "invalid range: failed to overlap\n", "bytes */10"},
      {{{"Range", "bytes=0-1,4-5"}}, 200, "0123456789", ""},
      {{{"Range", "lines=1-2"}}, 200, "0123456789", ""},
      {{{"Range", "bytes=2-4"}, {"If-Range", modified}}, 206, "234", "bytes 2-4/10"},
      {{{"Range", "bytes=2-4"}, {"If-Range", "Mon, 13 Nov 2023 00:00:00 GMT"}},
       200,
       "0123456789",
       ""},
  };
  for (const Case& c : cases) {
    Headers h;
    for (auto& [k, v] : c.headers) h.Set(k, v);
    auto w = get("/docs/data.bin", h);
    // Labels a failure with the first header only, so the two If-Range cases both show up as their
    // Range.
    std::string what = c.headers[0].first + ": " + c.headers[0].second;
    EXPECT_EQ(w.status(), c.status) << what;
    EXPECT_EQ(w.body(), c.body) << what;
    EXPECT_EQ(w.headers().Get("Content-Range"), c.content_range) << what;
  }
  // The body is not compared: sendBytes hands the first piece to the writer even for HEAD, and
  // discarding it is the server's job.
  auto head = get("/docs/data.bin", {}, "HEAD");
  EXPECT_EQ(head.status(), 200);
  EXPECT_EQ(head.headers().Get("Content-Length"), "10");
}

// The file comes from the path argument, not from the request. One request object serves all three
// calls, and the file created between the first two is found at once because nothing is cached.
TEST_F(FileServerTest, SingleFiles) {
  Request r("GET", "/llms.txt", {}, "127.0.0.1:1", std::make_unique<StringBody>(""),
            Context::Background());
  ResponseRecorder missing;
  ServeFile(missing, r, root_ + "/llms.txt");
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(missing.body(), "404 page not found\n");
  put("llms.txt", "for agents");
  ResponseRecorder found;
  ServeFile(found, r, root_ + "/llms.txt");
  EXPECT_EQ(found.status(), 200);
  EXPECT_EQ(found.body(), "for agents");
  EXPECT_EQ(found.headers().Get("Content-Type"), "text/plain; charset=utf-8");
  ResponseRecorder dir;
  ServeFile(dir, r, root_ + "/en");
  EXPECT_EQ(dir.status(), 404);
}

}  // namespace
}  // namespace quorvane::http
