/*
 * Runs PublishDirectory against a fake service and real files in a scratch directory, checking
 * which service calls are made, in what order, and what the watcher is told. The fake keeps its
 * calls and stored publishes between publishes, so a test that publishes twice clears what it
 * wants to count afresh. With the fake's manifests switch left alone, PlanPublish ends in the
 * whole-archive fallback; turning it on exercises the plan and partial upload. TargetHost is
 * checked separately, as a plain table of inputs and hosts.
 */
#include "service/publish_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/error.h"
#include "archive/manifest.h"
#include "base/crypto.h"
#include "testing/archive_util.h"
#include "testing/fake_service.h"

namespace quorvane::service {
namespace {

namespace fs = std::filesystem;
using archive::testutil::Scratch;
using archive::testutil::WriteFile;
using mcpserver::testing::FakeService;

TEST(TargetHostTest, NamesTheHostOfASiteAndZone) {
  struct Case {
    std::string site, zone, want;
  } cases[] = {
      {"meetup", "quorvane.net", "meetup.quorvane.net"},
      {" MeetUp ", " Velloria.ORG ", "meetup.velloria.org"},
      {"meetup.quorvane.net", "velloria.org", "meetup.quorvane.net"},  // a dot ignores the zone
      {"MeetUp.Quorvane.NET", "", "meetup.quorvane.net"},
      {"meetup", "", "meetup"},  // the gateway picks the zone
      {"\tmeetup\n", "  ", "meetup"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TargetHost(c.site, c.zone), c.want) << "site=" << c.site << " zone=" << c.zone;
  }
}

// Records the phases a publish goes through.
class Recorder : public PublishWatcher {
 public:
  // Asks for counts so that left_out can show the number of files inside a skipped directory, not
  // just its path.
  bool WantsSkippedCounts() const override { return true; }
  void PackStarted() override { phases.push_back("pack"); }
  // Reached only through the whole-archive fallback; a publish by manifest reports its skipped
  // directories in Planned instead.
  void Packed(int64_t files, int64_t bytes,
              const std::vector<archive::SkippedDir>& skipped) override {
    phases.push_back("packed " + std::to_string(files));
    archive_bytes = bytes;
    for (const auto& d : skipped) left_out.push_back(d.path + ":" + std::to_string(d.files));
  }
  void Created(const api::Site& s) override { phases.push_back("created " + s.host); }
  void Planned(const PublishPlanned& p) override {
    phases.push_back("planned " + std::to_string(p.files_changed) + " changed, " +
                     std::to_string(p.uploads) + " sent");
    planned = p;
  }
  // Sending runs after each read of the archive, so only the final call is recorded; otherwise the
  // phases would depend on the uploader's buffer size.
  void Sending(int64_t sent, int64_t total, bool done) override {
    if (done) phases.push_back("sent " + std::to_string(sent) + "/" + std::to_string(total));
  }
  std::vector<std::string> phases;
  std::vector<std::string> left_out;
  int64_t archive_bytes = 0;
  PublishPlanned planned;
};

// GoogleTest builds a new fixture for each test, so files, fake and recorder start fresh. The base
// site has one publishable file, index.html, and one under node_modules that must be left out.
class PublishDirectoryTest : public ::testing::Test {
 protected:
  PublishDirectoryTest() {
    fs::create_directories(scratch_ / "tmp");
    WriteFile(scratch_ / "site/index.html", "<h1>hi</h1>");
    WriteFile(scratch_ / "site/node_modules/x/a.js", "x");
    fake_.AddSite("meetup", "quorvane.net", 1);
  }
  // The body runs before scratch_ is destroyed, so the directory can still be inspected. This puts
  // the temporary-archive check on each test of the fixture, including those whose publish fails
  // or is cancelled.
  ~PublishDirectoryTest() override {
    EXPECT_TRUE(fs::is_empty(scratch_ / "tmp")) << "the temporary archive was left behind";
  }

  // Leaves create and look_up_first off, so PlanPublish is the first service call unless a test
  // sets one of them.
  DirectoryPublish request(std::string host) {
    DirectoryPublish r;
    r.dir = scratch_ / "site";
    r.host = std::move(host);
    r.message = "first";
    r.temp_dir = scratch_ / "tmp";
    return r;
  }

  Scratch scratch_;
  FakeService fake_;
  // Phases and left_out pile up over several publishes in one test, while planned and
  // archive_bytes hold the latest values.
  Recorder seen_;
};

// A gateway without manifest publishing gets the whole archive.
TEST_F(PublishDirectoryTest, PacksThenUploadsWithEveryPhaseSeen) {
  auto receipt =
      PublishDirectory(Context::Background(), fake_, request("meetup.quorvane.net"), &seen_);
  ASSERT_TRUE(receipt.ok()) << receipt.error().Text();
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"PlanPublish", "Publish"}));
  ASSERT_TRUE(fake_.published);
  EXPECT_EQ(fake_.published->message, "first");
  // The declared size comes from seeking to the archive's end, and the bytes from reading after
  // the rewind. Both must equal what Packed reported; without the rewind the upload would be
  // empty.
  EXPECT_EQ(fake_.published->size, seen_.archive_bytes);
  EXPECT_EQ(static_cast<int64_t>(fake_.published->archive.size()), seen_.archive_bytes);
  const std::string all = std::to_string(seen_.archive_bytes);
  // No planned phase appears, because the fallback returns before Planned is called.
  EXPECT_EQ(seen_.phases,
            (std::vector<std::string>{"pack", "packed 1", "sent " + all + "/" + all}));
  EXPECT_EQ(seen_.left_out, (std::vector<std::string>{"node_modules:1"}));
}

TEST_F(PublishDirectoryTest, AMissingSiteIsCreatedOnlyOnceTheArchiveIsGood) {
  DirectoryPublish r = request("fresh.velloria.org");
  r.create = true;
  r.title = "Fresh";
  auto receipt = PublishDirectory(Context::Background(), fake_, r, &seen_);
  ASSERT_TRUE(receipt.ok()) << receipt.error().Text();
  // Zones belongs to the name check for a site about to be created. CreateSite follows the digest
  // survey, which is what proves the directory acceptable.
  EXPECT_EQ(fake_.calls,
            (std::vector<std::string>{"GetSite", "Zones", "CreateSite", "PlanPublish", "Publish"}));
  // The host is split at its first dot: fresh.velloria.org gives slug fresh and zone velloria.org.
  EXPECT_EQ(fake_.created, (api::CreateSiteRequest{"fresh", "velloria.org", "static", "Fresh"}));
  ASSERT_GE(seen_.phases.size(), 3u);
  EXPECT_EQ(seen_.phases[0], "pack");
  // Creation precedes packed because the survey only reads the files; the archive itself is
  // written after the plan is answered.
  EXPECT_EQ(seen_.phases[1], "created fresh.velloria.org");
  EXPECT_EQ(seen_.phases[2], "packed 1");

  // A refused directory creates nothing.
  fake_.calls.clear();
  // Drops the first publish's request, which would otherwise make the final check fail.
  fake_.created.reset();
  WriteFile(scratch_ / "site/x.php", "<?php");
  r.host = "other.velloria.org";
  r.pack_hint = "publish the output directory";
  auto refused = PublishDirectory(Context::Background(), fake_, r, &seen_);
  ASSERT_FALSE(refused.ok());
  const Error* e = refused.error().FindCoded();
  ASSERT_NE(e, nullptr) << refused.error().Text();
  EXPECT_EQ(e->code(), api::kArchiveForbiddenFile);
  EXPECT_EQ(e->hint(), "publish the output directory");
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"GetSite", "Zones"}));
  EXPECT_FALSE(fake_.created);
}

// A name the gateway would refuse is refused before a file is packed.
TEST_F(PublishDirectoryTest, ABadNewNameFailsBeforePacking) {
  // The zone list must not be empty here, since an empty one lets any zone through and the last
  // case would not fail.
  fake_.zones.zones = {"quorvane.net", "velloria.org"};
  fake_.zones.reserved_slugs = {"www", "admin"};
  const std::pair<std::string, std::string> cases[] = {
      {"Bad_Name.quorvane.net", "invalid_slug slug \"bad_name\" is invalid"},
      {"-x.quorvane.net", "invalid_slug slug \"-x\" is invalid"},
      {"admin.quorvane.net", "slug_reserved slug \"admin\" is reserved"},
      {"fresh.other.test",
       "zone_unknown zone \"other.test\" is not served here; choose one of quorvane.net, "
       "velloria.org"},
  };
  for (const auto& [host, want] : cases) {
    // TargetHost lower-cases the name first, which is why Bad_Name is reported as bad_name.
    DirectoryPublish r = request(TargetHost(host, ""));
    r.create = true;
    fake_.calls.clear();
    auto refused = PublishDirectory(Context::Background(), fake_, r, &seen_);
    ASSERT_FALSE(refused.ok()) << host;
    const Error* e = refused.error().FindCoded();
    ASSERT_NE(e, nullptr) << refused.error().Text();
    EXPECT_EQ(e->code() + " " + e->message(), want);
    EXPECT_TRUE(seen_.phases.empty()) << host;
    EXPECT_FALSE(fake_.created);
  }
}

TEST_F(PublishDirectoryTest, LookingUpFirstFailsBeforeAnyPacking) {
  DirectoryPublish r = request("ghost.quorvane.net");
  r.look_up_first = true;
  r.missing_hint = "add --create";
  auto missing = PublishDirectory(Context::Background(), fake_, r, &seen_);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(api::IsCode(missing.error(), api::kNotFound));
  // The lookup keeps the error's code, status and message and replaces only its hint.
  EXPECT_EQ(missing.error().FindCoded()->hint(), "add --create");
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"GetSite"}));
  EXPECT_TRUE(seen_.phases.empty());

  // Without the look-up, the gateway's own answer is the error.
  r.look_up_first = false;
  fake_.calls.clear();
  auto answered = PublishDirectory(Context::Background(), fake_, r, &seen_);
  ASSERT_FALSE(answered.ok());
  EXPECT_TRUE(api::IsCode(answered.error(), api::kNotFound));
  // The directory is packed this time: PlanPublish leads to the fallback, and not_found comes from
  // Publish.
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"PlanPublish", "Publish"}));
}

TEST_F(PublishDirectoryTest, ACancelledPublishSendsNothing) {
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto r = PublishDirectory(ctx, fake_, request("meetup.quorvane.net"), &seen_);
  ASSERT_FALSE(r.ok());
  // The context is tested before the survey's result, so a cancellation is not reported as a
  // refused directory.
  EXPECT_TRUE(r.error().Is(kCanceled)) << r.error().Text();
  EXPECT_FALSE(fake_.published);
}

TEST_F(PublishDirectoryTest, SendsOnlyWhatTheGatewayLacks) {
  fake_.manifests = true;
  fake_.held = {Sha256Hex("<h1>hi</h1>")};
  // 11 is the byte length of the index page, so this entry matches the file on disk and only the
  // stylesheet added below counts as changed.
  fake_.live_manifest = {archive::EntryText({"index.html", Sha256Hex("<h1>hi</h1>"), 11, 0644})};
  WriteFile(scratch_ / "site/css/new.css", "body{}");
  auto receipt =
      PublishDirectory(Context::Background(), fake_, request("meetup.quorvane.net"), &seen_);
  ASSERT_TRUE(receipt.ok()) << receipt.error().Text();
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"PlanPublish", "PublishManifest"}));
  ASSERT_TRUE(fake_.manifest_published);
  // The comparison is order-sensitive: css/new.css comes first although it was written after
  // index.html.
  EXPECT_EQ(fake_.manifest_published->files,
            (std::vector<std::string>{
                archive::EntryText({"css/new.css", Sha256Hex("body{}"), 6, 0644}),
                archive::EntryText({"index.html", Sha256Hex("<h1>hi</h1>"), 11, 0644})}));
  EXPECT_EQ(seen_.planned.files, 2);
  EXPECT_EQ(seen_.planned.files_changed, 1);
  EXPECT_EQ(seen_.planned.uploads, 1);
  EXPECT_EQ(seen_.planned.upload_bytes, 6);
  // The total covers both files, 11 + 6 = 17, while upload_bytes counts only the 6 bytes whose
  // digest was missing.
  EXPECT_EQ(seen_.planned.total_bytes, 17);
  // The archive holds the new file alone.
  ASSERT_TRUE(fake_.manifest_published->archive);
  WriteFile(scratch_ / "sent.zip", *fake_.manifest_published->archive);
  ASSERT_TRUE(
      archive::Unpack(scratch_ / "sent.zip", scratch_ / "sent", archive::DefaultLimits()).ok());
  EXPECT_EQ(archive::testutil::ListTree(scratch_ / "sent"),
            (std::vector<std::string>{"css/", "css/new.css"}));

  // The same files again: nothing travels and no version is made.
  fake_.calls.clear();
  // Relies on the fake having kept the first publish's contents and manifest, so the plan names no
  // missing digest and a null archive is passed.
  auto same =
      PublishDirectory(Context::Background(), fake_, request("meetup.quorvane.net"), &seen_);
  ASSERT_TRUE(same.ok()) << same.error().Text();
  EXPECT_TRUE(same->unchanged);
  EXPECT_EQ(same->version.num, receipt->version.num);
  EXPECT_FALSE(fake_.manifest_published->archive);
  EXPECT_TRUE(seen_.planned.unchanged);

  // Unless forced.
  DirectoryPublish forced = request("meetup.quorvane.net");
  forced.force = true;
  auto again = PublishDirectory(Context::Background(), fake_, forced, &seen_);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_FALSE(again->unchanged);
  // Force changes only whether a version is made; the contents are already held.
  EXPECT_EQ(again->version.num, receipt->version.num + 1);
  EXPECT_TRUE(fake_.manifest_published->force);
}

}  // namespace
}  // namespace quorvane::service
