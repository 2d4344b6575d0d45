// The lane without nginx: construction, staging, dry-run activation, the
// calling convention of the host programs (through a recording runner), and
// the files it keeps on the host.
#include "lanes/static_sites/lane.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/process.h"
#include "testing/recording_runner.h"

namespace quorvane::static_sites {
namespace {

// The host is the slug, a dot and the zone: "meetup" and "z1.test" give "meetup.z1.test". The lane
// checks this relation, so a test that changes one of the three has to change the others or expect
// a refusal.
const Site kSite{"meetup.z1.test", "meetup", "z1.test", {}};

using testing::RecordingRunner;

// The path must contain a slash: everything before the last one is made as a directory, so
// "/t/src1/a/b.txt" first creates "/t/src1/a". A failed assertion here leaves only this helper;
// the calling test runs on.
void writeFile(const std::string& path, std::string_view text) {
  ASSERT_TRUE(MakeDirs(path.substr(0, path.rfind('/'))).ok());
  ASSERT_TRUE(WriteFileAtomic(path, text, 0644).ok()) << path;
}

// A missing path and a path that is not a link both give "". readlink writes no terminating zero,
// so the string is built from the returned length.
std::string readLinkOrEmpty(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// lstat does not follow links, so a `current` link whose release is gone still counts as existing.
// With stat, a dangling link left behind would pass for a clean state.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// GoogleTest builds a new fixture for each test, so the root, the recorded commands and the zip
// counter start fresh. Lanes hold a pointer to `runner_`; they are locals of the test bodies and
// so are gone before it is destroyed.
class LaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::Create("/tmp", "hotsite-");
    ASSERT_TRUE(dir.ok());
    dir_ = std::make_unique<TempDir>(std::move(*dir));
    // Only the path is set. The directory itself comes into being when a lane is constructed or a
    // helper writes below it, and zips and their sources stay outside it.
    root_ = dir_->path() + "/data";
  }

  // Root, mode, logger and runner are overwritten whatever `cfg` holds; `listen` is filled in only
  // when empty. Failure is recorded without stopping the test and gives nullptr, which most
  // callers dereference directly, so a refused config shows up as a crash right after the message.
  std::unique_ptr<Lane> newLane(std::string mode = "dryrun", Config cfg = {}) {
    cfg.root = root_;
    if (cfg.listen.empty()) cfg.listen = "127.0.0.1:8080";
    cfg.mode = mode;
    cfg.logger = &NullLogger();
    cfg.runner = &runner_;
    auto lane = Lane::New(cfg);
    EXPECT_TRUE(lane.ok()) << lane.error().Text();
    return lane.ok() ? std::move(*lane) : nullptr;
  }

  // A zip of `files` (path -> content), packed as the CLI packs a site.
  std::string makeZip(const std::map<std::string, std::string>& files) {
    // The counter gives each archive its own source tree (src1, src2, ...), so a second zip in one
    // test does not also pack the files of the first. The zip is written beside the tree, not
    // inside it, and so cannot contain itself.
    std::string src = dir_->path() + "/src" + std::to_string(++zips_);
    for (const auto& [path, text] : files) writeFile(src + "/" + path, text);
    std::string zip = src + ".zip";
    UniqueFd fd(::open(zip.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    archive::FdSink sink(fd.get());
    auto stats = archive::Pack(src, sink, archive::DefaultLimits());
    EXPECT_TRUE(stats.ok()) << stats.error().Text();
    return zip;
  }

  std::string release(int64_t num) {
    return root_ + "/sites/" + kSite.host + "/releases/" + std::to_string(num);
  }
  std::string current() { return root_ + "/sites/" + kSite.host + "/current"; }
  std::string conf() { return root_ + "/nginx/" + kSite.host + ".conf"; }

  // A release directory as staging leaves it.
  void fakeRelease(int64_t num) {
    // This bypasses Stage, so the lane does not regard the release as waiting for activation, and
    // pruning may remove it at once. Tests about that protection have to call Stage instead.
    writeFile(release(num) + "/index.html", "v" + std::to_string(num));
  }

  std::unique_ptr<TempDir> dir_;
  std::string root_;
  RecordingRunner runner_;
  int zips_ = 0;
};

TEST_F(LaneTest, NewFillsDefaultsAndCreatesTheLayout) {
  // An empty mode is accepted and means live, as the Live() check shows; dry-run has to be asked
  // for by name.
  auto lane = newLane("");
  ASSERT_TRUE(lane);
  EXPECT_TRUE(lane->Live());
  EXPECT_EQ(lane->Limits().max_archive_bytes, archive::kDefaultMaxArchiveBytes);
  for (const std::string& dir :
       {lane->SitesDir(), lane->NginxDir(), lane->LogsDir(), lane->TmpDir()}) {
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    // st_mode also carries the file type bits, so it is masked down to the permissions before the
    // exact comparison.
    EXPECT_EQ(st.st_mode & 0777, 0755u) << dir;
  }
  EXPECT_EQ(lane->AllowlistPath(), root_ + "/allowed-hosts.txt");
}

// These settings end up in generated nginx configuration, where a space, semicolon, brace, newline
// or dollar sign can end a directive or start something else. New refuses them up front, and the
// error names the setting at fault.
TEST_F(LaneTest, NewRefusesSettingsThatWouldChangeNginxText) {
  EXPECT_EQ(Lane::New(Config{}).error().Text(), "hotsite: Root is required");
  struct Case {
    std::string what;
    std::function<void(Config&)> set;
  };
  const Case cases[] = {
      {"data root", [&](Config& c) { c.root = root_ + "/da ta"; }},
      {"data root", [&](Config& c) { c.root = root_ + "/x;include"; }},
      {"Listen", [](Config& c) { c.listen = "80 default_server"; }},
      {"Listen", [](Config& c) { c.listen = "80;"; }},
      {"RealIPFrom", [](Config& c) { c.real_ip_from = "10.0.0.1;\nserver{"; }},
      {"RealIPHeader",
       [](Config& c) {
         // A well-formed address goes with the bad header, so that the header is the one value
         // left to refuse.
         c.real_ip_from = "10.0.0.1";
         c.real_ip_header = "X-Real-IP$x";
       }},
      {"zone",
       [](Config& c) {
         c.zones = {"z1.test", "z2.test; }"};
       }},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh valid config and spoils one setting, so the name found in the
    // error can only come from that change.
    Config cfg;
    cfg.root = root_;
    cfg.listen = "127.0.0.1:80";
    cfg.logger = &NullLogger();
    c.set(cfg);
    auto lane = Lane::New(cfg);
    ASSERT_FALSE(lane.ok()) << c.what;
    EXPECT_NE(lane.error().Text().find(c.what), std::string::npos) << lane.error().Text();
  }
}

TEST_F(LaneTest, RelativeRootIsMadeAbsolute) {
  // nginx would read a relative root against its own prefix.
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(::chdir(dir_->path().c_str()), 0);
  Config cfg;
  cfg.root = "rel/./root/";
  cfg.logger = &NullLogger();
  auto lane = Lane::New(cfg);
  // The working directory belongs to the whole process and the temporary one is deleted with the
  // fixture, so it is restored before the result is checked. An assertion failing earlier would
  // leave later tests in a removed directory.
  ASSERT_EQ(::chdir(old_cwd), 0);
  ASSERT_TRUE(lane.ok()) << lane.error().Text();
  // The path is cleaned as well as made absolute: in "rel/./root/" both the "." and the trailing
  // slash disappear.
  EXPECT_EQ((*lane)->Root(), dir_->path() + "/rel/root");
  EXPECT_TRUE(exists(dir_->path() + "/rel/root/nginx"));
}

TEST_F(LaneTest, StageUnpacksOnceAndRefusesTheSameNumberAgain) {
  auto lane = newLane();
  std::string zip = makeZip({{"index.html", "<h1>one</h1>"}});
  auto stats = lane->Stage(kSite.host, 1, zip);
  ASSERT_TRUE(stats.ok()) << stats.error().Text();
  EXPECT_EQ(stats->files, 1);
  EXPECT_TRUE(lane->ReleaseExists(kSite.host, 1));

  // A release number is written once. The second archive is valid and differs in content, so the
  // refusal rests on the number alone, and the read below proves that the first files were not
  // touched.
  auto again = lane->Stage(kSite.host, 1, makeZip({{"index.html", "<h1>two</h1>"}}));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), "release 1 already exists");
  EXPECT_EQ(*ReadFile(release(1) + "/index.html"), "<h1>one</h1>");
}

TEST_F(LaneTest, StageRefusesBadRedirectsAsAnInvalidArchive) {
  auto lane = newLane();
  auto stats = lane->Stage(
      kSite.host, 2, makeZip({{"index.html", "x"}, {"_redirects", "# rules\n/old /new 307\n"}}));
  ASSERT_FALSE(stats.ok());
  EXPECT_TRUE(archive::IsInvalid(stats.error()));
  EXPECT_NE(
      stats.error().Text().find(
          "invalid archive: _redirects has invalid lines:\n  line 2: status must be 301 or 302"),
      std::string::npos)
      << stats.error().Text();
  EXPECT_FALSE(exists(release(2)));
}

TEST_F(LaneTest, StagingLeavesNothingBehindEitherWay) {
  auto lane = newLane();
  const std::string staging = root_ + "/sites/" + kSite.host + "/staging";
  ASSERT_TRUE(lane->Stage(kSite.host, 1, makeZip({{"index.html", "x"}, {"a/b.txt", "y"}})).ok());
  EXPECT_EQ(*ReadFile(release(1) + "/a/b.txt"), "y");
  // The failing case is refused for the contents of its _redirects file, which covers the cleanup
  // after a rejected archive and not only after a successful move.
  EXPECT_FALSE(lane->Stage(kSite.host, 2, makeZip({{"_redirects", "/a /b 307\n"}})).ok());
  EXPECT_FALSE(exists(release(2)));
  // The staging directory itself has to survive both calls, empty. The count skips names starting
  // with a dot, which leaves out "." and "..".
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(staging.c_str()), ::closedir);
  ASSERT_TRUE(d);
  int entries = 0;
  while (dirent* e = ::readdir(d.get())) entries += e->d_name[0] != '.';
  EXPECT_EQ(entries, 0);
}

TEST_F(LaneTest, CurrentReleaseIsOnlyAnExistingReleaseLink) {
  auto lane = newLane();
  // There are two layers here: the outer result says whether the lookup worked, the inner optional
  // whether a release is current. A site that does not exist yet is no error.
  EXPECT_EQ(*lane->CurrentRelease(kSite.host), std::nullopt);  // no site yet
  // Besides release 3 this creates the site directory, without which the symlink calls below would
  // fail.
  fakeRelease(3);
  struct Case {
    std::string target;
    std::optional<int64_t> want;
  } cases[] = {
      {"releases/3", 3},      {"releases/4", std::nullopt},    {"releases/03", std::nullopt},
      {"../x", std::nullopt}, {"releases/3/..", std::nullopt}, {"releases/", std::nullopt},
  };
  // A target counts only if it spells an existing release exactly. Release 4 does not exist;
  // "releases/03" would parse as 3 but is not that directory's name; "releases/3/.." leads back to
  // the parent. Each of these reads as no release rather than as an error.
  for (const Case& c : cases) {
    ::unlink(current().c_str());
    ASSERT_EQ(::symlink(c.target.c_str(), current().c_str()), 0);
    auto got = lane->CurrentRelease(kSite.host);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.target;
  }
  // The value tells whether there was a link to remove, hence true and then false. The link left
  // by the loop is the malformed "releases/", so clearing does not depend on a valid target.
  EXPECT_TRUE(*lane->ClearCurrent(kSite.host));
  EXPECT_FALSE(*lane->ClearCurrent(kSite.host));
}

TEST_F(LaneTest, TheLiveReleaseIsNeverDiscarded) {
  auto lane = newLane();
  fakeRelease(1);
  fakeRelease(2);
  ASSERT_TRUE(lane->Activate(Context::Background(), kSite, 1, {}).ok());
  // Release 1 is what `current` points at, so the request is ignored; release 2 is not live and
  // goes.
  lane->DiscardRelease(kSite.host, 1);
  lane->DiscardRelease(kSite.host, 2);
  EXPECT_TRUE(exists(release(1) + "/index.html"));
  EXPECT_FALSE(exists(release(2)));
}

TEST_F(LaneTest, AFailedRecordPutsTheServedStateBack) {
  auto lane = newLane();
  fakeRelease(1);
  fakeRelease(2);
  ASSERT_TRUE(lane->Activate(Context::Background(), kSite, 1, {}).ok());
  const std::string block = *ReadFile(conf());
  int calls = 0;
  // The callback lets the caller record the activation as part of it. It runs after the link has
  // been switched, and if it fails, both the link and the block return to their earlier state and
  // its error comes back with the text unchanged.
  auto failed = lane->Activate(Context::Background(), kSite, 2, {}, [&]() -> Status {
    ++calls;
    // Called once nginx serves the new state.
    EXPECT_EQ(readLinkOrEmpty(current()), "releases/2");
    return Error::Plain("database is locked");
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "database is locked");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(readLinkOrEmpty(current()), "releases/1");
  EXPECT_EQ(*ReadFile(conf()), block);
}

TEST_F(LaneTest, LeftoversOfAnEarlierRunAreRemoved) {
  auto lane = newLane();
  const auto started = std::chrono::system_clock::now();
  writeFile(lane->TmpDir() + "/upload-old", "partial");
  // This is written after `started` and is still removed: the cutoff spares uploads, not staging
  // directories. Finished releases such as 6 are left alone.
  writeFile(root_ + "/sites/" + kSite.host + "/staging/7/index.html", "half");
  fakeRelease(6);
  // Written before the start: the old upload; after it: one of this run's.
  struct timespec old_times[2] = {{1000, 0}, {1000, 0}};
  // Both timestamps are set to 1000 seconds after the epoch, far before `started`, because the
  // file was in fact created a moment ago.
  ASSERT_EQ(::utimensat(AT_FDCWD, (lane->TmpDir() + "/upload-old").c_str(), old_times, 0), 0);
  // File timestamps may come from a coarser clock than system_clock and lag it slightly. The pause
  // makes sure the next file is dated after `started`.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  writeFile(lane->TmpDir() + "/upload-new", "in flight");
  lane->RemoveLeftovers(started);
  EXPECT_FALSE(exists(lane->TmpDir() + "/upload-old"));
  EXPECT_TRUE(exists(lane->TmpDir() + "/upload-new"));
  EXPECT_FALSE(exists(root_ + "/sites/" + kSite.host + "/staging/7"));
  EXPECT_TRUE(exists(release(6) + "/index.html"));
}

TEST_F(LaneTest, HostsNeverNameAPathUnchecked) {
  auto lane = newLane();
  std::string zip = makeZip({{"index.html", "x"}});
  // The host becomes part of file paths, so each entry point checks it first. The list has parent
  // steps, a slash and an empty name, and also "UPPER.test", which would stay inside the tree but
  // is no accepted host.
  for (std::string host : {"../escape", "a/b.test", "", "UPPER.test", "a.test/../.."}) {
    EXPECT_FALSE(lane->Stage(host, 1, zip).ok()) << host;
    EXPECT_FALSE(lane->Purge(Context::Background(), host).ok()) << host;
    EXPECT_FALSE(lane->TailLog(host, 10).ok()) << host;
  }
  Site bad = kSite;
  // The name is well formed by itself; it is refused because slug "meetup" and zone "z1.test" give
  // a different host.
  bad.host = "other.z1.test";  // not slug + zone
  EXPECT_FALSE(lane->RenderTombstone(bad, {}).ok());
  EXPECT_FALSE(exists(dir_->path() + "/escape"));
}

TEST_F(LaneTest, DryRunActivationWritesLinkAndBlockOnly) {
  auto lane = newLane("dryrun");
  fakeRelease(1);
  auto warnings = lane->Activate(Context::Background(), kSite, 1, {});
  ASSERT_TRUE(warnings.ok()) << warnings.error().Text();
  EXPECT_EQ(*warnings, Warnings{"dry-run mode: nginx was not reloaded"});
  EXPECT_EQ(readLinkOrEmpty(current()), "releases/1");
  // Dry-run leaves out the programs, not the files: the block on disk is byte for byte what
  // RenderLive gives for the same arguments.
  EXPECT_EQ(*ReadFile(conf()), *lane->RenderLive(kSite, 1, {}));
  EXPECT_TRUE(runner_.Commands().empty());
  EXPECT_FALSE(exists(current() + ".tmp"));

  // Nothing of the swap is left for nginx's include to pick up.
  for (const std::string& dir : {lane->NginxDir(), lane->TmpDir()}) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    int entries = 0;
    while (dirent* e = ::readdir(d.get())) entries += e->d_name[0] != '.';
    // The nginx directory holds just the site's block and the temporary directory nothing.
    EXPECT_EQ(entries, dir == lane->NginxDir() ? 1 : 0) << dir;
  }
}

TEST_F(LaneTest, ActivationRefusalsChangeNothing) {
  auto lane = newLane("dryrun");
  auto missing = lane->Activate(Context::Background(), kSite, 2, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "release 2 is not staged");

  // With release 2 now present, the alias is the only reason left to refuse. It is checked before
  // the link or the block is written, so both are still absent afterwards.
  fakeRelease(2);
  Site with_alias = kSite;
  with_alias.aliases = {"Example.org"};
  auto bad_alias = lane->Activate(Context::Background(), with_alias, 2, {});
  ASSERT_FALSE(bad_alias.ok());
  EXPECT_EQ(bad_alias.error().Text(), "alias \"Example.org\" is not a valid hostname");
  EXPECT_FALSE(exists(current()));
  EXPECT_FALSE(exists(conf()));
}

TEST_F(LaneTest, StaleComparesEveryByte) {
  Config cfg;
  // With previews on, the list of release numbers affects the block, so the same live release with
  // a different list counts as stale.
  cfg.previews = true;
  auto lane = newLane("dryrun", cfg);
  fakeRelease(1);
  fakeRelease(2);
  const std::vector<int64_t> both = {2, 1};
  EXPECT_TRUE(*lane->Stale(kSite, 2, both));  // no block yet
  ASSERT_TRUE(lane->Activate(Context::Background(), kSite, 2, both).ok());
  EXPECT_FALSE(*lane->Stale(kSite, 2, both));
  EXPECT_TRUE(*lane->Stale(kSite, 2, std::vector<int64_t>{2}));
  // The lane compares the block on disk with one rendered for the arguments given, so asking about
  // release 1 while 2 is served gives true.
  EXPECT_TRUE(*lane->Stale(kSite, 1, both));
  EXPECT_TRUE(*lane->TombstoneStale(kSite, both));
  ASSERT_TRUE(lane->Deactivate(Context::Background(), kSite, both).ok());
  EXPECT_FALSE(*lane->TombstoneStale(kSite, both));
  EXPECT_EQ(readLinkOrEmpty(current()), "releases/2");  // never touched by Deactivate
  Site aliased = kSite;
  aliased.aliases = {"bad alias"};
  // A block that cannot be rendered is an error, not "stale", so callers have to check the result
  // before reading the value.
  EXPECT_FALSE(lane->Stale(aliased, 2, both).ok());
}

TEST_F(LaneTest, PruneKeepsTheNamedReleasesAndFilesBesideThem) {
  auto lane = newLane();
  for (int64_t n : {5, 7, 8, 9}) fakeRelease(n);
  writeFile(root_ + "/sites/" + kSite.host + "/releases/notes.txt", "kept");
  // The list names what to keep: of 5, 7, 8 and 9, the releases 5 and 8 go. notes.txt stays
  // because its name is not a release number.
  lane->PruneReleases(kSite.host, std::vector<int64_t>{7, 9});
  EXPECT_FALSE(exists(release(5)));
  EXPECT_TRUE(exists(release(7)));
  EXPECT_FALSE(exists(release(8)));
  EXPECT_TRUE(exists(release(9)));
  EXPECT_TRUE(exists(root_ + "/sites/" + kSite.host + "/releases/notes.txt"));
}

TEST_F(LaneTest, PruneNeverRemovesAReleaseWaitingForItsActivation) {
  auto lane = newLane();
  fakeRelease(1);
  ASSERT_TRUE(lane->Stage(kSite.host, 2, makeZip({{"index.html", "two"}})).ok());
  // Another publish goes live with a keep list computed before 2 existed.
  lane->PruneReleases(kSite.host, std::vector<int64_t>{1});
  EXPECT_TRUE(exists(release(2)));

  ASSERT_TRUE(lane->Activate(Context::Background(), kSite, 2, {}).ok());
  // Release 2 is live here and is removed all the same, because the list omits it. PruneReleases
  // does not consult the `current` link as DiscardRelease does, so callers must include the live
  // release in the list.
  lane->PruneReleases(kSite.host, std::vector<int64_t>{1});
  EXPECT_FALSE(exists(release(2)));  // activated once: an ordinary release again

  ASSERT_TRUE(lane->Stage(kSite.host, 3, makeZip({{"index.html", "three"}})).ok());
  // Waiting for activation holds back pruning but not an explicit discard, which is how a staged
  // release that will not be published is dropped.
  lane->DiscardRelease(kSite.host, 3);
  EXPECT_FALSE(exists(release(3)));
}

TEST_F(LaneTest, TailLog) {
  auto lane = newLane();
  const std::string log = root_ + "/logs/" + kSite.host + ".access.log";
  EXPECT_TRUE(lane->TailLog(kSite.host, 3)->empty());  // no file yet

  writeFile(log, "");
  EXPECT_TRUE(lane->TailLog(kSite.host, 3)->empty());

  writeFile(log, "l1\nl2\nl3\nl4\nl5\n");
  EXPECT_EQ(*lane->TailLog(kSite.host, 3), (std::vector<std::string>{"l3", "l4", "l5"}));
  EXPECT_EQ(lane->TailLog(kSite.host, 10)->size(), 5u);

  // Past 4 MiB only the end is read, and its cut first line is dropped.
  std::string big(4 * 1024 * 1024 - 3, 'x');
  writeFile(log, "first\n" + big + "\nlast\n");
  auto lines = lane->TailLog(kSite.host, 10);
  ASSERT_TRUE(lines.ok());
  EXPECT_EQ(*lines, (std::vector<std::string>{"last"}));
}

TEST_F(LaneTest, AllowlistIsSortedWithItsHeader) {
  auto lane = newLane();
  // The last entry holds a space and a newline. Written as it stands it would add "evil.test" as a
  // line of its own; it is left out, and the call still succeeds with the valid hosts.
  std::vector<std::string> hosts = {"b.z1.test", "a.z1.test", "shop.example.org",
                                    "bad host\nevil.test"};
  ASSERT_TRUE(lane->WriteAllowlist(Context::Background(), hosts).ok());
  EXPECT_EQ(*ReadFile(lane->AllowlistPath()),
            "# generated by quorvane gateway; merged by gen-allowed-domains.sh\n"
            "a.z1.test\nb.z1.test\nshop.example.org\n");
  // No temporary file is left beside the list.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(root_.c_str()), ::closedir);
  ASSERT_TRUE(d);
  while (dirent* e = ::readdir(d.get())) {
    EXPECT_EQ(std::string_view(e->d_name).find(".tmp"), std::string_view::npos) << e->d_name;
  }
  EXPECT_TRUE(runner_.Commands().empty());  // dry-run: no program
}

TEST_F(LaneTest, AllowlistProgramFailureIsReportedAfterTheFileIsReplaced) {
  Config cfg;
  cfg.sudo = "/usr/bin/sudo";
  cfg.regen_allowlist = "/usr/local/sbin/gen-allowed-domains.sh";
  auto lane = newLane("live", cfg);
  runner_.answer = [](const ProcessSpec&) {
    ProcessResult r;
    r.exit_code = 3;
    // The padding and the newline are there to be trimmed: the expected message has the bare text
    // after the exit status.
    r.out = "  cannot reach the panel\n";
    return r;
  };
  Status s = lane->WriteAllowlist(Context::Background(), std::vector<std::string>{"a.z1.test"});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "allowlist regeneration: exit status 3: cannot reach the panel");
  // The file is replaced before the program runs, so a failed merge leaves the new list in place.
  EXPECT_NE(ReadFile(lane->AllowlistPath())->find("a.z1.test\n"), std::string::npos);
  EXPECT_EQ(runner_.Commands(),
            std::vector<std::string>{"/usr/bin/sudo -n /usr/local/sbin/gen-allowed-domains.sh"});
}

TEST_F(LaneTest, AllowlistRunsNeverOverlap) {
  Config cfg;
  cfg.regen_allowlist = "/usr/local/sbin/gen-allowed-domains.sh";
  auto lane = newLane("live", cfg);
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  const std::string path = lane->AllowlistPath();
  runner_.answer = [&](const ProcessSpec&) {
    // fetch_add returns the earlier count, so anything but 0 means another run is still inside.
    // The sleep below widens the window in which an overlap would show.
    if (running.fetch_add(1) != 0) overlapped = true;
    // The program must see a whole file, the one its own run wrote.
    auto text = ReadFile(path);
    if (!text.ok() || !EndsWith(*text, ".z1.test\n")) overlapped = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    running.fetch_sub(1);
    ProcessResult r;
    r.exit_code = 0;
    return r;
  };
  std::vector<std::thread> writers;
  for (int i = 0; i < 6; ++i) {
    writers.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        // i * 5 + k gives each call its own host, s0 to s29. No list equals the one before it, so
        // no run is skipped as unchanged and the 30 calls must yield 30 commands.
        std::vector<std::string> hosts = {"s" + std::to_string(i * 5 + k) + ".z1.test"};
        EXPECT_TRUE(lane->WriteAllowlist(Context::Background(), hosts).ok());
      }
    });
  }
  for (std::thread& t : writers) t.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(runner_.Commands().size(), 30u);
}

// Every publish refreshes the list; only a change of it is written and
// merged, and a list whose merge failed or whose file went is done again.
TEST_F(LaneTest, AllowlistIsWrittenAndMergedOnlyWhenItChanges) {
  Config cfg;
  cfg.regen_allowlist = "/usr/local/sbin/gen-allowed-domains.sh";
  auto lane = newLane("live", cfg);
  bool fail_next = false;
  runner_.answer = [&](const ProcessSpec&) {
    ProcessResult r;
    r.exit_code = fail_next ? 1 : 0;
    // The failure is good for one run, so the next step meets a working program again.
    fail_next = false;
    return r;
  };
  const std::vector<std::string> one = {"a.z1.test"}, two = {"a.z1.test", "b.z1.test"};
  struct Step {
    const char* name;
    std::function<void()> before;
    std::vector<std::string> hosts;
    bool ok;
    size_t runs;  // program runs so far
  };
  // The steps share one lane and build on each other, so their order matters and `runs` is a
  // running total. The removed and the altered file each cause another run, which shows that the
  // lane looks at the file on disk and not just at the last list it was given.
  const Step steps[] = {
      {"first list", [] {}, one, true, 1},
      {"the same list", [] {}, one, true, 1},
      {"another list", [] {}, two, true, 2},
      {"its merge fails", [&] { fail_next = true; }, one, false, 3},
      {"the same list after a failed merge", [] {}, one, true, 4},
      {"the same list, its file removed", [&] { ::unlink(lane->AllowlistPath().c_str()); }, one,
       true, 5},
      {"the same list, its file changed", [&] { writeFile(lane->AllowlistPath(), "x\n"); }, one,
       true, 6},
      {"the same list again", [] {}, one, true, 6},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.before();
    EXPECT_EQ(lane->WriteAllowlist(Context::Background(), step.hosts).ok(), step.ok);
    EXPECT_EQ(runner_.Commands().size(), step.runs);
    // This is checked after the failed merge too. back() is the last line of the file because the
    // lists above are already sorted.
    EXPECT_TRUE(EndsWith(*ReadFile(lane->AllowlistPath()), step.hosts.back() + "\n"));
  }
}

TEST_F(LaneTest, HostProgramsRunThroughSudoWithOnlyAPath) {
  Config cfg;
  cfg.sudo = "/usr/bin/sudo";
  auto lane = newLane("live", cfg);
  // A purge of a site without a block still tests and reloads nginx.
  ASSERT_TRUE(lane->Purge(Context::Background(), kSite.host).ok());
  EXPECT_EQ(runner_.Commands(),
            (std::vector<std::string>{"/usr/bin/sudo -n /usr/sbin/nginx -t",
                                      "/usr/bin/sudo -n /usr/bin/systemctl reload nginx"}));
  for (const ProcessSpec& spec : runner_.Specs()) {
    // The environment is exactly this one variable, so nothing else of the gateway's own
    // environment is handed on.
    EXPECT_EQ(spec.env, std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
    EXPECT_EQ(spec.timeout, std::chrono::milliseconds(60000));
    EXPECT_TRUE(spec.combine_output);
  }
}

TEST_F(LaneTest, FailedConfigTestPutsTheFirstActivationBack) {
  auto lane = newLane("live");
  fakeRelease(1);
  runner_.answer = [](const ProcessSpec& spec) {
    ProcessResult r;
    // Only the config test fails; the reload that follows the rollback succeeds. No sudo is
    // configured, so the arguments are nginx's own.
    r.exit_code = spec.args == std::vector<std::string>{"-t"} ? 1 : 0;
    if (r.exit_code != 0) r.out = "nginx: [emerg] unknown directive\n";
    return r;
  };
  auto result = lane->Activate(Context::Background(), kSite, 1, {});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Text(),
            "nginx config test failed: exit status 1\nnginx: [emerg] unknown directive");
  EXPECT_EQ(ActivateStep(result.error()), "nginx config test");
  // The step can still be read after a caller has wrapped the error in more context.
  EXPECT_EQ(ActivateStep(result.error().WithContext("publish")), "nginx config test");
  // There was no earlier state, so putting it back means removing the link and the block
  // altogether.
  EXPECT_FALSE(exists(current()));
  EXPECT_FALSE(exists(conf()));
  // Restored, then nginx reloaded with the old files.
  EXPECT_EQ(runner_.Commands(),
            (std::vector<std::string>{"/usr/sbin/nginx -t", "/usr/bin/systemctl reload nginx"}));
}

TEST_F(LaneTest, FailedReloadPutsThePreviousBlockBack) {
  auto lane = newLane("live");
  fakeRelease(1);
  fakeRelease(2);
  // This text could not come from rendering, so finding it again at the end proves that the old
  // bytes were restored rather than a block generated anew for release 1.
  writeFile(conf(), "# the block as an operator left it\n");
  ASSERT_EQ(::symlink("releases/1", current().c_str()), 0);
  runner_.answer = [](const ProcessSpec& spec) {
    ProcessResult r;
    // Each reload fails, including any made while restoring. The files are put back regardless,
    // and the error reported is that of the reload step.
    r.exit_code = spec.args.front() == "reload" ? 1 : 0;
    return r;
  };
  auto result = lane->Activate(Context::Background(), kSite, 2, {});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Text(), "nginx reload failed: exit status 1");
  EXPECT_EQ(ActivateStep(result.error()), "nginx reload");
  EXPECT_EQ(readLinkOrEmpty(current()), "releases/1");
  EXPECT_EQ(*ReadFile(conf()), "# the block as an operator left it\n");
}

}  // namespace
}  // namespace quorvane::static_sites
