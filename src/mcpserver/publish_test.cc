/*
 * Runs publish_site through the server's CallTool against a fake service, then checks both the
 * answer and the archive that reached Publish. The fixture keeps the fake, the scratch directory
 * and the option overrides; each test sets these first, calls publish() and inspects what the fake
 * recorded. Records in the fake last from one call to the next within a test, so tests that call
 * more than once reset them where it matters. The closing table checks the lexical path cleaning
 * directly, without a server.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "archive/archive.h"
#include "base/format.h"
#include "base/fs.h"
#include "mcpserver/tools.h"
#include "mcpserver/tools_internal.h"
#include "testing/fake_service.h"
#include "testing/mcp_tool_result.h"

namespace quorvane::mcpserver {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::FakeService;

// The tool's temporary area is a subdirectory of the scratch directory, so that the test's own
// archives and sites do not upset the check that the area is empty.
class PublishTest : public ::testing::Test {
 protected:
  PublishTest() : scratch_(*TempDir::Create("", "mcp-publish-test-")) {
    tmp_ = scratch_.path() + "/tmp";
    fs::create_directories(tmp_);
    // Two sites share the slug in different zones, so a test can tell which zone a bare slug was
    // resolved to.
    fake_.AddSite("meetup", "quorvane.net", 1);
    fake_.AddSite("meetup", "velloria.org", 0);
  }

  // Builds a new server for each call, so changes to hide_ or temp_dir_override_ take effect on
  // the next call. The fake is shared by all of them.
  ToolResult publish(const Json& args, bool local = false) {
    Options o;
    o.version = "test";
    o.allow_local_paths = local;
    o.temp_dir = temp_dir_override_.empty() ? tmp_ : temp_dir_override_;
    o.hide_internal_errors = hide_;
    auto server = New(&fake_, o);
    auto r = server->CallTool(Context::Background(), "publish_site", args.dump());
    // Whatever happened, nothing is left in the temporary area.
    EXPECT_TRUE(fs::is_empty(tmp_)) << "temporary files left behind";
    // When CallTool yields no result, the caller gets a default ToolResult and its own
    // expectations must catch that.
    return r.value_or(ToolResult{});
  }

  // The files of the archive that reached Publish.
  std::map<std::string, std::string> published() {
    // An empty map means that Publish was not reached. Otherwise the recorded bytes are saved as a
    // zip, because Unpack reads from a path, and each regular file is returned under its path
    // relative to the unpacked root.
    std::map<std::string, std::string> files;
    if (!fake_.published) return files;
    const std::string zip = scratch_.path() + "/got.zip";
    EXPECT_TRUE(WriteFileAtomic(zip, fake_.published->archive).ok());
    const std::string dest = scratch_.path() + "/got";
    // A second call in one test must not see files unpacked by the first.
    fs::remove_all(dest);
    auto stats = archive::Unpack(zip, dest, archive::DefaultLimits());
    EXPECT_TRUE(stats.ok()) << (stats.ok() ? "" : stats.error().Text());
    for (const auto& e : fs::recursive_directory_iterator(dest)) {
      if (e.is_regular_file()) {
        files[fs::relative(e.path(), dest).string()] = *ReadFile(e.path().string());
      }
    }
    return files;
  }

  // Leaves the encoding key out altogether when none is given, so the tool also meets files
  // without it.
  static Json file(std::string path, std::string content, std::string encoding = "") {
    Json f{{"path", path}, {"content", content}};
    if (!encoding.empty()) f["encoding"] = encoding;
    return f;
  }

  // Tests compare this text exactly. The JSON type here sorts its keys and dumps without spaces,
  // giving {"error":{"code":"x","message":"y"}}.
  static std::string envelope(std::string_view code, std::string_view message) {
    Json j{{"error", {{"code", code}, {"message", message}}}};
    return j.dump();
  }

  // Owns the directory that holds every path used by a test, and removes it with the fixture.
  TempDir scratch_;
  std::string tmp_;
  // Empty means tmp_. The leftover check in publish() watches tmp_ even when this is set.
  std::string temp_dir_override_;
  // Passed on as hide_internal_errors, to see the answers a gateway caller would get.
  bool hide_ = false;
  FakeService fake_;
};

// Covers cleaning, decoding and replacement in one call: ./css//style.css becomes css/style.css,
// the second index.html replaces the first, and only the exact word base64 causes decoding.
// AAEC/w== decodes to the four bytes 00 01 02 ff.
TEST_F(PublishTest, InlineFilesArePackedAndPublished) {
  ToolResult r = publish({{"host", "meetup"},
                          {"message", "first cut"},
                          {"files",
                           {file("index.html", "<h1>Olá</h1>"), file("./css//style.css", "body{}"),
                            file("img/dot.bin", "AAEC/w==", "base64"),
                            file("notes.txt", "AAEC/w==", "BASE64"),  // not exactly base64: text
                            file("plain.txt", "x", "utf8"), file("index.html", "<h1>v2</h1>")}}});
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_TRUE(testing::SummaryThenJson(r,
                                       "Published meetup.quorvane.net v2 <live>.\nOpen "
                                       "https://meetup.quorvane.net\nquorvane versions "
                                       "meetup.quorvane.net"));
  // The fixture added this site at version 1, so the publish makes version 2.
  EXPECT_EQ(Json::parse(r.structured_json)["version"]["num"], 2);
  ASSERT_TRUE(fake_.published);
  EXPECT_EQ(fake_.published->host, "meetup");
  EXPECT_EQ(fake_.published->message, "first cut");
  EXPECT_EQ(fake_.published->size, static_cast<int64_t>(fake_.published->archive.size()));
  // The explicit length 4 for img/dot.bin is needed because its bytes begin with a NUL, which
  // would otherwise end the string at once.
  EXPECT_EQ(published(), (std::map<std::string, std::string>{
                             {"index.html", "<h1>v2</h1>"},
                             {"css/style.css", "body{}"},
                             {"img/dot.bin", std::string("\x00\x01\x02\xff", 4)},
                             {"notes.txt", "AAEC/w=="},
                             {"plain.txt", "x"},
                         }));
}

// The caller hears each step on one growing scale; a call cancelled before
// its upload publishes nothing.
TEST_F(PublishTest, ReportsProgressAndStopsWhenCancelled) {
  // Calls the server directly, since publish() passes a background context and this test needs one
  // with a progress sink and one that is cancelled.
  Options o;
  o.version = "test";
  o.temp_dir = tmp_;
  auto server = New(&fake_, o);
  const Json args{{"host", "meetup"}, {"files", {file("index.html", std::string(300000, 'a'))}}};
  std::vector<ProgressNote> notes;
  Context ctx =
      Context::Background().WithProgress([&](const ProgressNote& n) { notes.push_back(n); });
  auto r = server->CallTool(ctx, "publish_site", args.dump());
  ASSERT_TRUE(r && !r->is_error) << (r ? r->text : "");
  // Four is the least possible here: packing started, packed, at least one upload step, and going
  // live. The site already exists, so no creation note comes between them.
  ASSERT_GE(notes.size(), 4u);
  EXPECT_EQ(notes.front().message, "packing the files");
  EXPECT_TRUE(StartsWith(notes[1].message, "packed 1 files into ")) << notes[1].message;
  EXPECT_TRUE(StartsWith(notes[2].message, "uploading: ")) << notes[2].message;
  EXPECT_EQ(notes.back().message, "going live");
  for (const ProgressNote& n : notes) EXPECT_EQ(n.total, 100);

  // Drops the record of the first publish, so that the final check speaks for the cancelled call
  // alone.
  fake_.published.reset();
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  auto stopped = server->CallTool(cancelled, "publish_site", args.dump());
  // Cancellation arrives as a tool result marked as an error, not as a missing result.
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->is_error);
  EXPECT_FALSE(fake_.published);
  EXPECT_TRUE(fs::is_empty(tmp_));
}

// The path is judged after cleaning but quoted as given: a/../../b cleans to ../b and a/.. to a
// lone dot, and both are refused. The NUL case passes lengths by hand, 18 characters of message
// plus 3 of path making 21. AAE fails for want of padding, and an empty list and null both count
// as no files.
TEST_F(PublishTest, RefusesUnsafePathsAndBadBase64BeforePublishing) {
  struct Case {
    Json files;
    std::string text;
  } cases[] = {
      {{file("../x", "a")}, envelope("invalid_request", "unsafe file path: ../x")},
      {{file("/etc/x", "a")}, envelope("invalid_request", "unsafe file path: /etc/x")},
      {{file("a/../../b", "a")}, envelope("invalid_request", "unsafe file path: a/../../b")},
      {{file("", "a")}, envelope("invalid_request", "unsafe file path: ")},
      {{file("a/..", "a")}, envelope("invalid_request", "unsafe file path: a/..")},
      {{file("..config", "a")}, envelope("invalid_request", "unsafe file path: ..config")},
      {{file(std::string("a\0b", 3), "a")},
       envelope("invalid_request", std::string("unsafe file path: a\0b", 21))},
      {{file("index.html", "ok"), file("img.png", "not base64!", "base64")},
       envelope("invalid_request", "invalid base64 for img.png")},
      {{file("img.png", "AAE", "base64")},
       envelope("invalid_request", "invalid base64 for img.png")},
      {Json::array(), envelope("invalid_request", "provide either path or files")},
      {nullptr, envelope("invalid_request", "provide either path or files")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files.dump());
    ToolResult r = publish({{"host", "meetup"}, {"files", c.files}});
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.text, c.text);
  }
  // Checked once after the loop: nothing resets the record, so a publish by any row would still
  // show here.
  EXPECT_FALSE(fake_.published);
}

// Writing the inline files accepts x.php; the refusal comes later, while the directory is packed.
// One forbidden file stops the whole publish, although index.html is acceptable.
TEST_F(PublishTest, ForbiddenFilesAreRefusedByThePacker) {
  ToolResult r =
      publish({{"host", "meetup"}, {"files", {file("index.html", "hi"), file("x.php", "<?php")}}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text, envelope("archive_forbidden_file",
                             "1 file(s) cannot be published:\n  x.php (server-side code is never "
                             "executed on the static lane)"));
  EXPECT_FALSE(fake_.published);
}

TEST_F(PublishTest, LocalPathsOnlyOnTheLocalLane) {
  const std::string site = scratch_.path() + "/site";
  fs::create_directories(site + "/.git");
  ASSERT_TRUE(WriteFileAtomic(site + "/index.html", "local").ok());
  ASSERT_TRUE(WriteFileAtomic(site + "/.git/HEAD", "ref").ok());
  // Giving both path and files lets the same arguments show the refusal on one lane and the
  // precedence of path on the other.
  const Json args{{"host", "meetup"}, {"path", site}, {"files", {file("other.html", "inline")}}};

  ToolResult refused = publish(args, /*local=*/false);
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.text,
            envelope("invalid_request", "this lane cannot read local paths; pass files inline"));
  // Must come before the local call, which does set the record.
  EXPECT_FALSE(fake_.published);

  // Locally the directory is uploaded and the inline files are ignored.
  ToolResult r = publish(args, /*local=*/true);
  ASSERT_FALSE(r.is_error) << r.text;
  // The .git directory is skipped by the packer, so HEAD does not appear.
  EXPECT_EQ(published(), (std::map<std::string, std::string>{{"index.html", "local"}}));

  ToolResult missing = publish({{"host", "meetup"}, {"path", site + "/nope"}}, true);
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(Json::parse(missing.text)["error"]["code"], "archive_forbidden_file");
}

// Each row states the exact order of service calls, the host sent to Publish and the creation
// request, if any. A row without a creation request also proves that CreateSite was not given one.
TEST_F(PublishTest, HostNormalisationAndCreation) {
  struct Case {
    Json args;
    std::string published_to;  // "" when Publish must not run
    std::vector<std::string> calls;
    std::string error_code;  // "" for success
    std::optional<api::CreateSiteRequest> created = std::nullopt;
  } cases[] = {
      // A bare slug with a zone, trimmed and lower-cased.
      {{{"host", " MeetUp "}, {"zone", " Velloria.ORG "}},
       "meetup.velloria.org",
       {"PlanPublish", "Publish"},
       ""},
      // A host with a dot ignores the zone.
      {{{"host", "meetup.quorvane.net"}, {"zone", "velloria.org"}},
       "meetup.quorvane.net",
       {"PlanPublish", "Publish"},
       ""},
      // create=true on an existing site publishes without change.
      {{{"host", "meetup"}, {"create", true}}, "meetup", {"GetSite", "PlanPublish", "Publish"}, ""},
      // create=true on a missing site checks the name against the zones, and
      // creates it once the files are packed.
      {{{"host", "Fresh"}, {"zone", "velloria.org"}, {"create", true}, {"title", "Fresh one"}},
       "fresh.velloria.org",
       {"GetSite", "Zones", "CreateSite", "PlanPublish", "Publish"},
       "",
       api::CreateSiteRequest{"fresh", "velloria.org", "static", "Fresh one"}},
      {{{"host", "fresh2"}, {"create", true}},
       "fresh2.quorvane.net",
       {"GetSite", "Zones", "CreateSite", "PlanPublish", "Publish"},
       "",
       api::CreateSiteRequest{"fresh2", "", "static", ""}},
      // create=false: the missing site is Publish's not_found.
      {{{"host", "ghost"}}, "ghost", {"PlanPublish", "Publish"}, "not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // The fake adds to its call list and keeps its last requests, so each row must start from a
    // cleared record.
    fake_.calls.clear();
    fake_.published.reset();
    fake_.created.reset();
    Json args = c.args;
    args["files"] = {file("index.html", "hi")};
    ToolResult r = publish(args);
    EXPECT_EQ(fake_.calls, c.calls);
    if (c.error_code.empty()) {
      EXPECT_FALSE(r.is_error) << r.text;
    } else {
      EXPECT_EQ(Json::parse(r.text)["error"]["code"], c.error_code);
    }
    // This holds for the not_found row too: the fake records the request before it answers with
    // the error.
    ASSERT_TRUE(fake_.published);
    EXPECT_EQ(fake_.published->host, c.published_to);
    EXPECT_EQ(fake_.created, c.created);
  }
}

TEST_F(PublishTest, CreationFailuresStopThePublish) {
  fake_.AddSite("taken", "quorvane.net");
  // GetSite fails with something other than not_found: that is the answer.
  fake_.fail = api::NewError(api::kUnauthorized, "sign in first");
  ToolResult r = publish({{"host", "x"}, {"create", true}, {"files", {file("a.html", "a")}}});
  EXPECT_EQ(r.text, envelope("unauthorized", "sign in first"));
  // GetSite is the first call when create is set. Only a not_found answer leads on to Zones and
  // CreateSite, so any other error ends the sequence here.
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"GetSite"}));
  EXPECT_FALSE(fake_.published);
}

TEST_F(PublishTest, OperatingSystemFailuresCarryTheirOwnText) {
  // The directory is never made, so creating the inline directory inside it fails before any file
  // is written.
  temp_dir_override_ = scratch_.path() + "/missing";
  ToolResult r = publish({{"host", "meetup"}, {"files", {file("a.html", "a")}}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text,
            "create temporary directory in " + temp_dir_override_ + ": No such file or directory");
  hide_ = true;  // inside the gateway
  r = publish({{"host", "meetup"}, {"files", {file("a.html", "a")}}});
  EXPECT_EQ(r.text, envelope("internal", "internal error"));

  // A file and a directory of the same name cannot both be written.
  temp_dir_override_.clear();
  hide_ = false;
  r = publish({{"host", "meetup"}, {"files", {file("a", "x"), file("a/b.html", "y")}}});
  EXPECT_TRUE(r.is_error);
  // The first file takes the name a, so making a directory a for the second one fails. Only the
  // start of the path is compared, because the rest of the name is chosen when the directory is
  // created.
  EXPECT_NE(r.text.find(scratch_.path() + "/tmp/quorvane-inline-"), std::string::npos) << r.text;
  // Errors with a code are sent as a JSON envelope, which starts with a brace; this one must be
  // plain text.
  EXPECT_NE(r.text.front(), '{') << "an OS failure has no code";
  EXPECT_FALSE(fake_.published);
}

// A parent step removes the element before it. With nothing left to remove it is kept in a
// relative path, so a/../../b gives ../b, but dropped at the root, so /../x gives /x. A name that
// merely begins with dots, such as ..config, is an ordinary element.
TEST(CleanPathTest, LexicalCleaning) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"./index.html", "index.html"},
      {"a//b/./c", "a/b/c"},
      {"a/b/../c", "a/c"},
      {"../x", "../x"},
      {"a/../../b", "../b"},
      {"/../x", "/x"},
      {"/etc//x/", "/etc/x"},
      {"..config", "..config"},
      {"a/..", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(internal::CleanPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quorvane::mcpserver
