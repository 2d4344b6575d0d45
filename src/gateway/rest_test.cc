// The site routes through the whole handler chain, with a real store and a
// dry-run lane: host resolution, the multipart reading of a publish and its
// messages.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "gateway/core.h"
#include "gateway/server.h"
#include "lanes/static_sites/lane.h"
#include "service/operations.h"
#include "store/store.h"
#include "testing/zip_builder.h"

namespace quorvane::gateway {
namespace {

// Members stand in order of dependence, because destruction runs backwards: the server goes before
// the core it points to, the core before the lane and the database, and the directory that holds
// their files goes last. Each test builds its own Fixture, so no sites, tokens or versions carry
// over.
struct Fixture {
  TempDir dir = std::move(*TempDir::Create("/tmp", "qv-handlers-"));
  std::unique_ptr<store::Store> db;
  std::unique_ptr<static_sites::Lane> lane;
  std::unique_ptr<Core> core;
  std::unique_ptr<Server> server;
  http::Handler handler;
  std::string token;

  Fixture() {
    db = std::move(*store::Store::Open(dir.path() + "/quorvane.db"));
    static_sites::Config lcfg;
    lcfg.root = dir.path() + "/root";
    lcfg.mode = "dryrun";
    lcfg.logger = &NullLogger();
    lcfg.limits = archive::DefaultLimits();
    // Small enough that a test can build an archive over the limit in memory: 64 * 1024 is 65536
    // bytes, the number the 413 messages quote.
    lcfg.limits.max_archive_bytes = 64 * 1024;
    lane = std::move(*static_sites::Lane::New(lcfg));
    Config cfg;
    cfg.zones = {"z1.test", "z2.test"};
    core = std::make_unique<Core>(db.get(), lane.get(), nullptr, cfg, &NullLogger());
    server = std::make_unique<Server>(core.get(), ServerConfig{}, &NullLogger());
    handler = server->Handler();
    auto ctx = Context::Background();
    auto u = db->CreateUser(ctx, "ana", 0, "", "staff");
    // The default caller of call(): a staff user's token with both scopes, so tests that aren't
    // about access don't meet a scope refusal.
    token = db->CreateToken(ctx, u->id, "t", {"read", "publish"}, std::chrono::hours(1))->secret;
  }

  // Runs one request through the handler in this thread and returns the recorded response. An
  // empty content_type or size leaves its header out altogether, and an empty `as` means the
  // fixture's own token.
  http::ResponseRecorder call(std::string method, std::string target, std::string body = "",
                              std::string content_type = "", std::string size = "",
                              const std::string& as = "") {
    http::Headers h;
    h.Set("Authorization", "Bearer " + (as.empty() ? token : as));
    if (!content_type.empty()) h.Set("Content-Type", content_type);
    if (!size.empty()) h.Set("X-Archive-Size", size);
    http::Request r(std::move(method), std::move(target), std::move(h), "10.1.1.1:4000",
                    std::make_unique<http::StringBody>(std::move(body)), Context::Background());
    http::ResponseRecorder w;
    handler(w, r);
    return w;
  }

  // A real archive with one page that differs by n: zip(1) holds an index.html reading "v1".
  std::string zip(int n) {
    return testzip::Bytes(dir.path(), {{"index.html", "v" + std::to_string(n)}});
  }
};

// The boundary named here must match the "--BOUND" delimiters written out in part() and kEnd.
const std::string kType = "multipart/form-data; boundary=BOUND";

// One part of a multipart body: delimiter, header, blank line, content. The pieces can be joined
// with +, and a well-formed body ends with kEnd; several cases below leave that out on purpose.
std::string part(const std::string& name, const std::string& body,
                 const std::string& filename = "") {
  std::string disp = "form-data; name=\"" + name + "\"";
  if (!filename.empty()) disp += "; filename=\"" + filename + "\"";
  return "--BOUND\r\nContent-Disposition: " + disp + "\r\n\r\n" + body + "\r\n";
}
const std::string kEnd = "--BOUND--\r\n";

nlohmann::json json(const http::ResponseRecorder& w) { return nlohmann::json::parse(w.body()); }
// Throws when the answer has no error message, which fails the test instead of comparing an empty
// text.
std::string message(const http::ResponseRecorder& w) {
  return json(w)["error"]["message"].get<std::string>();
}

TEST(SiteRoutes, HostSegmentsResolveThroughTheZones) {
  Fixture f;
  ASSERT_EQ(f.call("POST", "/v1/sites", "{\"slug\": \"news\"}").status(), 201);
  // The same slug is accepted again because it is in another zone; the first request named no zone
  // and landed in z1.test, the first one configured.
  ASSERT_EQ(f.call("POST", "/v1/sites", "{\"slug\": \"news\", \"zone\": \"z2.test\"}").status(),
            201);
  // A bare slug is looked up in the first zone whatever its letter case, so "NEWS" finds
  // news.z1.test and never the z2.test site. A segment with dots is taken as a full host.
  const std::pair<const char*, const char*> cases[] = {
      {"NEWS", "news.z1.test"},
      {"news", "news.z1.test"},
      {"news.z1.test", "news.z1.test"},
      {"news.z2.test", "news.z2.test"},
  };
  for (const auto& [seg, host] : cases) {
    auto w = f.call("GET", std::string("/v1/sites/") + seg);
    ASSERT_EQ(w.status(), 200) << seg;
    EXPECT_EQ(json(w)["host"], host);
  }
  // A host outside the configured zones doesn't fall back to its first label, although a site
  // "news" exists; the message repeats the segment whole.
  auto missing = f.call("GET", "/v1/sites/news.other.test");
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(message(missing), "no site named \"news.other.test\"");
  auto list = f.call("GET", "/v1/sites");
  EXPECT_EQ(json(list)["sites"].size(), 2u);
  auto zones = f.call("GET", "/v1/zones");
  EXPECT_EQ(json(zones)["limits"]["max_archive_bytes"], 64 * 1024);
  // Pins the length of the reserved list, so adding or removing a reserved slug means changing
  // this number too.
  EXPECT_EQ(json(zones)["reserved_slugs"].size(), 38u);
  // Well-formed JSON is not enough: the body must be an object.
  EXPECT_EQ(f.call("POST", "/v1/sites", "[1]").status(), 400);
}

TEST(Publish, MultipartRules) {
  Fixture f;
  ASSERT_EQ(f.call("POST", "/v1/sites", "{\"slug\": \"news\"}").status(), 201);
  const std::string z1 = f.zip(1);
  struct Case {
    const char* name;
    std::string body;
    std::string type;
    int status;
    // A message counts only when its part comes before the archive's; one that comes later is
    // dropped and the version's message stays empty.
    std::string want;  // error message, or the published version's message
  } cases[] = {
      {"plain zip body", z1, "application/zip", 400,
       "expected multipart/form-data with an 'archive' zip file"},
      {"only a message", part("message", "hi") + kEnd, kType, 400, "no 'archive' file in upload"},
      {"broken framing", "--BOUND\r\nno colon\r\n\r\n", kType, 400,
       "malformed upload: malformed part header line \"no colon\""},
      {"message first",
       part("message", "  release notes ") + part("archive", z1, "site.zip") + kEnd, kType, 201,
       "release notes"},
      {"message after the archive", part("archive", z1, "x.zip") + part("message", "late") + kEnd,
       kType, 201, ""},
      {"other parts skipped", part("other", "zzz") + part("archive", z1) + kEnd, kType, 201, ""},
      {"framing error after going live", part("archive", z1) + "--BOUND\r\nbad\r\n\r\n", kType, 201,
       ""},
      {"truncated archive part",
       "--BOUND\r\nContent-Disposition: form-data; name=\"archive\"\r\n\r\n" + z1.substr(0, 10),
       kType, 400, "upload failed: unexpected EOF"},
  };
  // The cases run in order against one site, and the four that succeed publish the same bytes, so
  // this also shows that unchanged content may be published again.
  for (auto& c : cases) {
    auto w = f.call("POST", "/v1/sites/news/versions", c.body, c.type);
    ASSERT_EQ(w.status(), c.status) << c.name << ": " << w.body();
    if (c.status == 201) {
      // value() turns an absent message into "", so the cases pass whether the field is left out
      // or empty.
      EXPECT_EQ(json(w)["version"].value("message", ""), c.want) << c.name;
    } else {
      EXPECT_EQ(message(w), c.want) << c.name;
    }
  }
}

TEST(Publish, OversizedUploadsAnswer413) {
  Fixture f;
  ASSERT_EQ(f.call("POST", "/v1/sites", "{\"slug\": \"news\"}").status(), 201);
  // One byte over the limit: 65537.
  std::string big(64 * 1024 + 1, 'x');
  // The part itself is a single byte, so the refusal can only come from the declared
  // X-Archive-Size, and the message can quote the exact size.
  auto declared = f.call("POST", "/v1/sites/news/versions", part("archive", "x") + kEnd, kType,
                         std::to_string(big.size()));
  EXPECT_EQ(declared.status(), 413);
  EXPECT_EQ(message(declared), "archive is 65537 bytes, over the limit of 65536");
  // With no size declared the excess shows only while the part is read, so the message gives the
  // limit but no total.
  auto undeclared = f.call("POST", "/v1/sites/news/versions", part("archive", big) + kEnd, kType);
  EXPECT_EQ(undeclared.status(), 413);
  EXPECT_EQ(message(undeclared), "archive is over the limit of 65536 bytes");
  // Beyond the body cap (limit + 1 MiB) the framing itself fails.
  std::string huge(64 * 1024 + (1 << 20) + 10, 'y');
  // The data sits in a part that would be skipped, so the archive limit doesn't apply. The content
  // alone is 1114122 bytes, 10 past the cap of 65536 + 1048576, and the answer is 400, not 413.
  auto capped = f.call("POST", "/v1/sites/news/versions", part("other", huge) + kEnd, kType);
  EXPECT_EQ(capped.status(), 400);
  EXPECT_EQ(message(capped), "malformed upload: http: request body too large");
}

TEST(SiteRoutes, LogsLinesParameter) {
  Fixture f;
  ASSERT_EQ(f.call("POST", "/v1/sites", "{\"slug\": \"news\"}").status(), 201);
  std::string text;
  // More lines than the largest count a request may ask for, so the 2000 case is bounded by the
  // parameter and not by the end of the file.
  for (int i = 0; i < 2100; ++i) text += "l" + std::to_string(i) + "\n";
  ASSERT_TRUE(WriteFileAtomic(f.lane->LogsDir() + "/news.z1.test.access.log", text).ok());
  // Values outside 1 to 2000, and text that is no number, fall back to the default of 200 instead
  // of being clamped: 2001 gives 200 lines, not 2000.
  const std::pair<const char*, size_t> cases[] = {
      {"", 200},           {"?lines=0", 200},    {"?lines=-5", 200},
      {"?lines=abc", 200}, {"?lines=2001", 200}, {"?lines=2000", 2000},
      {"?lines=7", 7}};
  for (const auto& [q, want] : cases) {
    auto w = f.call("GET", std::string("/v1/sites/news/logs") + q);
    ASSERT_EQ(w.status(), 200);
    EXPECT_EQ(json(w)["lines"].size(), want) << q;
    EXPECT_EQ(json(w)["host"], "news.z1.test");
  }
}

// Every row of the table of operations is a route, and its scope is the
// gate: a read-only token (of an owner, so no role check answers first) is
// refused every publish operation and none of the read ones.
TEST(OperationRoutes, EveryRowIsServedBehindItsScope) {
  Fixture f;
  auto ctx = Context::Background();
  auto owner = f.db->CreateUser(ctx, "olga", 0, "", "owner");
  struct Row {
    std::string_view name, method, path;
    service::Scope scope;
  };
  // The rows come from the same macro list that defines the operations, so a new operation is
  // tested without a change here.
  const Row rows[] = {
#define QUORVANE_ROW(Name, Method, Path, Req, Ans, Scope_, Status_, Domain) \
  {service::ops::Name::kName, service::ops::Name::kMethod, service::ops::Name::kPath, \
   service::ops::Name::kScope},
      QUORVANE_OPERATIONS(QUORVANE_ROW)
#undef QUORVANE_ROW
  };
  for (const Row& row : rows) {
    std::string target(row.path);
    // Fills each "{key}" slot of the path: "1" for id, "news" for the others. No such site is
    // created, so a row may well answer 404; only the scope refusal matters here.
    for (std::string_view key : service::PathKeys(row.path)) {
      const std::string slot = "{" + std::string(key) + "}";
      target.replace(target.find(slot), slot.size(), key == "id" ? "1" : "news");
    }
    // A token of its own for each row: the logout row revokes its token.
    const std::string read_only =
        f.db->CreateToken(ctx, owner->id, "ro", {"read"}, std::chrono::hours(1))->secret;
    const bool body = row.method == "POST" || row.method == "PUT";
    auto w = f.call(std::string(row.method), target, body ? "{}" : "", "", "", read_only);
    ASSERT_FALSE(w.body().empty()) << row.name;
    // Parsing without exceptions gives a discarded value for bad JSON, so the assertion below can
    // name the row and show its body.
    auto answer = nlohmann::json::parse(w.body(), nullptr, false);
    ASSERT_FALSE(answer.is_discarded()) << row.name << ": " << w.body();
    // Status and message are both compared because a 403 can have other causes. The check works
    // both ways: a publish row that lets the token through fails, and so does a read row that
    // refuses it.
    const bool refused_read_only =
        w.status() == 403 && answer["error"]["message"] == "this token is read-only";
    EXPECT_EQ(refused_read_only, row.scope == service::Scope::kPublish)
        << row.name << " " << w.status() << " " << w.body();
  }
}

}  // namespace
}  // namespace quorvane::gateway
