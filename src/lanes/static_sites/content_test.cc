// Releases in the content store: files kept once and linked, pruning that
// frees what no release needs, releases built from a manifest, and the
// linking of releases made before the store.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "archive/manifest.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/log.h"
#include "lanes/static_sites/lane.h"

namespace quorvane::static_sites {
namespace {

const std::string kHost = "meetup.z1.test";
const std::string kOther = "other.z1.test";

using Files = std::map<std::string, std::string>;

// A failed ASSERT here returns from this helper only; the calling test goes on with the failure
// recorded.
void writeFile(const std::string& path, std::string_view text) {
  ASSERT_TRUE(MakeDirs(path.substr(0, path.rfind('/'))).ok());
  ASSERT_TRUE(WriteFile(path, text, 0644).ok()) << path;
}

// Uses lstat, so a symbolic link would be reported as itself and not as the file it points to. On
// failure the test is marked failed and the zeroed struct is returned.
struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Digest and size are computed from the content, so an entry is always consistent in itself. A
// mismatch can come only from an archive that holds other bytes for the same path.
archive::ManifestEntry entry(const std::string& path, const std::string& content) {
  return {path, Sha256Hex(content), int64_t(content.size()), archive::kFileMode};
}

// Files is a sorted map, so the entries come out ordered by path, however a test lists them.
std::vector<archive::ManifestEntry> manifestOf(const Files& files) {
  std::vector<archive::ManifestEntry> out;
  for (const auto& [path, text] : files) out.push_back(entry(path, text));
  return out;
}

class ContentTest : public ::testing::Test {
 protected:
  // The gateway's root is a subdirectory, which keeps the sources and zips that makeZip writes
  // outside the tree under test.
  void SetUp() override {
    auto dir = TempDir::Create("/tmp", "qv-content-");
    ASSERT_TRUE(dir.ok());
    dir_ = std::make_unique<TempDir>(std::move(*dir));
    root_ = dir_->path() + "/data";
    lane_ = newLane();
  }

  // Each call opens another lane on the same root, so a test can act out a restart that finds the
  // files an earlier lane left.
  std::unique_ptr<Lane> newLane() {
    Config cfg;
    cfg.root = root_;
    cfg.listen = "127.0.0.1:8080";
    cfg.mode = "dryrun";
    cfg.logger = &NullLogger();
    auto lane = Lane::New(cfg);
    EXPECT_TRUE(lane.ok()) << lane.error().Text();
    return lane.ok() ? std::move(*lane) : nullptr;
  }

  // A zip of `files`, packed as the CLI packs a site.
  std::string makeZip(const Files& files) {
    // The counter gives every zip its own source directory; with a shared one, files of an earlier
    // zip would be packed into the next.
    std::string src = dir_->path() + "/src" + std::to_string(++zips_);
    for (const auto& [path, text] : files) writeFile(src + "/" + path, text);
    std::string zip = src + ".zip";
    UniqueFd fd(::open(zip.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    archive::FdSink sink(fd.get());
    auto stats = archive::Pack(src, sink, archive::DefaultLimits());
    EXPECT_TRUE(stats.ok()) << stats.error().Text();
    return zip;
  }

  // Staged and activated (dry run): a release waiting for its activation is
  // never pruned.
  void stage(const std::string& host, int64_t num, const Files& files) {
    auto st = lane_->Stage(host, num, makeZip(files));
    ASSERT_TRUE(st.ok()) << st.error().Text();
    // Splits the host at its first dot: "meetup.z1.test" gives "meetup" and "z1.test". The host
    // must therefore contain a dot.
    const size_t dot = host.find('.');
    const Site site{host, host.substr(0, dot), host.substr(dot + 1), {}};
    // Must follow Stage: Activate refuses a version whose release directory does not exist.
    auto on = lane_->Activate(Context::Background(), site, num, {});
    ASSERT_TRUE(on.ok()) << on.error().Text();
  }

  std::string release(const std::string& host, int64_t num) const {
    return root_ + "/sites/" + host + "/releases/" + std::to_string(num);
  }
  std::string stored(const std::string& content) const {
    return lane_->Content().PathOf(Sha256Hex(content));
  }
  // Every file of the store.
  int64_t storeFiles() const {
    // Only names of 64 characters count, so a leftover temporary link is not taken for content.
    // When the store directory cannot be opened the loop does not run and the answer is 0.
    int64_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root_ + "/content", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file() && it->path().filename().string().size() == 64) ++n;
    }
    return n;
  }

  // Declared before lane_, so it is destroyed after it and the directory outlives the lane that
  // works in it.
  std::unique_ptr<TempDir> dir_;
  std::string root_;
  std::unique_ptr<Lane> lane_;
  int zips_ = 0;
};

// Equal inode numbers show that two paths are one file, across releases and also within a single
// release.
TEST_F(ContentTest, ReleasesShareEachContentOnce) {
  stage(kHost, 1, {{"index.html", "one"}, {"logo.png", "PNG"}});
  stage(kHost, 2, {{"index.html", "two"}, {"logo.png", "PNG"}, {"copy.png", "PNG"}});

  const struct stat logo1 = statOf(release(kHost, 1) + "/logo.png");
  const struct stat logo2 = statOf(release(kHost, 2) + "/logo.png");
  const struct stat copy2 = statOf(release(kHost, 2) + "/copy.png");
  EXPECT_EQ(logo1.st_ino, logo2.st_ino);
  EXPECT_EQ(logo1.st_ino, copy2.st_ino);
  EXPECT_EQ(statOf(stored("PNG")).st_nlink, 4u);  // the store and three release files
  EXPECT_NE(statOf(release(kHost, 1) + "/index.html").st_ino,
            statOf(release(kHost, 2) + "/index.html").st_ino);
  // Five release files hold three distinct contents: "one", "two" and "PNG".
  EXPECT_EQ(storeFiles(), 3);
  // Sharing an inode is not enough: the path that was turned into a link must still read as its
  // own bytes.
  auto served = ReadFile(release(kHost, 2) + "/copy.png");
  ASSERT_TRUE(served.ok());
  EXPECT_EQ(*served, "PNG");
}

TEST_F(ContentTest, PruningFreesOnlyWhatNoReleaseNeeds) {
  stage(kHost, 1, {{"index.html", "one"}, {"shared.css", "css"}});
  stage(kHost, 2, {{"index.html", "two"}, {"shared.css", "css"}});
  stage(kHost, 3, {{"index.html", "three"}, {"shared.css", "css"}});

  // Release 1 is the only one not listed, so it alone goes. "one" then has no link but the
  // store's, while "css" falls from four links to three: the store and releases 2 and 3.
  const int64_t keep[] = {2, 3};
  lane_->PruneReleases(kHost, keep);
  EXPECT_FALSE(exists(release(kHost, 1)));
  EXPECT_FALSE(exists(stored("one")));
  EXPECT_TRUE(exists(stored("two")));
  EXPECT_TRUE(exists(stored("css")));
  EXPECT_EQ(statOf(stored("css")).st_nlink, 3u);

  // A discarded release and a removed site free theirs the same way.
  lane_->DiscardRelease(kHost, 2);
  // Discarding release 2 leaves "two" with the store's link alone, so it is freed; "css" is still
  // held by release 3.
  EXPECT_FALSE(exists(stored("two")));
  EXPECT_TRUE(exists(stored("css")));
  lane_->RemoveSiteFiles(kHost);
  // Zero is the right count only because no other site was staged in this test.
  EXPECT_EQ(storeFiles(), 0);
}

TEST_F(ContentTest, ComparesAReleaseWithAManifest) {
  const Files live = {{"index.html", "home"}, {"a/b.css", "css"}, {"old.txt", "old"}};
  stage(kHost, 1, live);
  struct Case {
    const char* name;
    Files files;
    int64_t changed;
  };
  // Changes are counted by path: a moved file counts twice, as "a/b.css" disappears and "b.css"
  // appears, although its content is the same.
  const Case cases[] = {
      {"same files", live, 0},
      {"one file changed", {{"index.html", "HOME"}, {"a/b.css", "css"}, {"old.txt", "old"}}, 1},
      {"one added, one removed", {{"index.html", "home"}, {"a/b.css", "css"}, {"new.txt", "n"}}, 2},
      {"moved", {{"index.html", "home"}, {"b.css", "css"}, {"old.txt", "old"}}, 2},
  };
  for (const Case& c : cases) {
    auto standing = lane_->PlanManifest(kHost, manifestOf(c.files), 1);
    ASSERT_TRUE(standing.ok()) << c.name;
    EXPECT_EQ(standing->changed, c.changed) << c.name;
    auto same = lane_->SameAsRelease(kHost, 1, manifestOf(c.files));
    ASSERT_TRUE(same.ok()) << c.name;
    // The two answers must agree: a release is the same as the manifest exactly when no path
    // changed.
    EXPECT_EQ(*same, c.changed == 0) << c.name;
  }
}

// Release 1 of kHost supplies the held content "home" and "PNG"; kOther's "secret" is in the same
// store but must not be usable by kHost. Each case then builds a new release from a manifest plus
// an optional archive and checks either the exact error or every resulting file.
TEST_F(ContentTest, BuildsAReleaseFromAManifest) {
  stage(kHost, 1, {{"index.html", "home"}, {"logo.png", "PNG"}});
  stage(kOther, 1, {{"index.html", "secret"}});
  const std::string secret_digest = Sha256Hex("secret");

  struct Case {
    const char* name;
    Files site;         // what the manifest says
    Files sent;         // what the archive holds (empty: no archive)
    std::string error;  // "" for success
  };
  const Case cases[] = {
      {"held files only", {{"index.html", "home"}, {"img/logo.png", "PNG"}}, {}, ""},
      {"held and sent",
       {{"index.html", "new"}, {"logo.png", "PNG"}, {"copy.png", "PNG"}},
       {{"index.html", "new"}},
       ""},
      {"same content at two new paths, sent once",
       {{"index.html", "home"}, {"a.txt", "twice"}, {"b.txt", "twice"}},
       {{"a.txt", "twice"}},
       ""},
      {"a file that lies about its digest",
       {{"index.html", "promised"}},
       {{"index.html", "delivered"}},
       "invalid archive: index.html does not match its digest in the manifest"},
      {"a file the manifest does not list",
       {{"index.html", "home"}},
       {{"extra.html", "x"}},
       "invalid archive: extra.html is not in the manifest"},
      {"a file neither sent nor held",
       {{"index.html", "home"}, {"new.css", "never sent"}},
       {},
       "invalid archive: new.css was not uploaded and the gateway does not hold its content for "
       "this site"},
      {"another site's content by its digest",
       {{"index.html", "secret"}},
       {},
       "invalid archive: index.html was not uploaded and the gateway does not hold its content for "
       "this site"},
  };
  // Release 1 is taken by the setup, so the cases use 2 to 8. A failed case uses up its number
  // too, so a directory found under that number could only come from that case.
  int64_t num = 1;
  for (const Case& c : cases) {
    ++num;
    const std::string zip = c.sent.empty() ? "" : makeZip(c.sent);
    auto stats = lane_->StageManifest(kHost, num, manifestOf(c.site), zip);
    if (!c.error.empty()) {
      ASSERT_FALSE(stats.ok()) << c.name;
      ASSERT_TRUE(archive::IsInvalid(stats.error())) << c.name << ": " << stats.error().Text();
      EXPECT_EQ(stats.error().FindCoded()->message(), c.error) << c.name;
      EXPECT_FALSE(exists(release(kHost, num))) << c.name;
      // The staging directory is checked as well as the release, so a refused build may not leave
      // half its files behind.
      EXPECT_FALSE(exists(root_ + "/sites/" + kHost + "/staging/" + std::to_string(num))) << c.name;
      continue;
    }
    ASSERT_TRUE(stats.ok()) << c.name << ": " << stats.error().Text();
    // The count covers the whole site and not just the upload: "held and sent" reports 3 files
    // though its archive holds one.
    EXPECT_EQ(stats->files, int64_t(c.site.size())) << c.name;
    EXPECT_EQ(stats->sha256, archive::ManifestDigest(manifestOf(c.site))) << c.name;
    for (const auto& [path, text] : c.site) {
      const std::string file = release(kHost, num) + "/" + path;
      auto got = ReadFile(file);
      ASSERT_TRUE(got.ok()) << c.name << ": " << path;
      EXPECT_EQ(*got, text) << c.name << ": " << path;
      // The same inode as the stored copy proves the file is a link to it; matching bytes alone
      // would also pass for a private copy.
      EXPECT_EQ(statOf(file).st_ino, statOf(stored(text)).st_ino) << c.name << ": " << path;
    }
  }
  // Failed builds leave nothing in the store that no release needs.
  EXPECT_FALSE(exists(stored("delivered")));
  EXPECT_FALSE(exists(stored("x")));
}

TEST_F(ContentTest, HeldContentIsTheSitesOwn) {
  stage(kHost, 1, {{"index.html", "home"}});
  stage(kOther, 1, {{"index.html", "theirs"}});
  // Asks with no release to compare against, so only the set of held digests matters here.
  auto held = [&](const Files& files) {
    auto standing = lane_->PlanManifest(kHost, manifestOf(files), std::nullopt);
    EXPECT_TRUE(standing.ok());
    return standing.ok() ? standing->held : std::set<std::string>{};
  };
  // The paths are new to the site, since only content counts. "theirs" is in the store but belongs
  // to kOther, so it is left out just like "nowhere", which is not stored at all.
  EXPECT_EQ(held({{"a", "home"}, {"b", "theirs"}, {"c", "nowhere"}}),
            (std::set<std::string>{Sha256Hex("home")}));

  // Content only an older release holds, with another one live, is still
  // the site's own: a file brought back needs no upload.
  stage(kHost, 2, {{"index.html", "new"}});
  EXPECT_EQ(held({{"a", "home"}, {"b", "new"}, {"c", "theirs"}}),
            (std::set<std::string>{Sha256Hex("home"), Sha256Hex("new")}));
  // The archive path is empty, so the file can come only from the store, through content that
  // release 1 still holds.
  auto back = lane_->StageManifest(kHost, 3, manifestOf({{"index.html", "home"}}), "");
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(statOf(release(kHost, 3) + "/index.html").st_ino, statOf(stored("home")).st_ino);
}

TEST_F(ContentTest, LinksReleasesMadeBeforeTheStore) {
  // Two releases as an older gateway left them: plain files, no store.
  writeFile(release(kHost, 1) + "/index.html", "one");
  writeFile(release(kHost, 1) + "/style.css", "css");
  writeFile(release(kHost, 2) + "/index.html", "two");
  writeFile(release(kHost, 2) + "/css/style.css", "css");
  // And one already half linked by a run that stopped.
  writeFile(release(kOther, 1) + "/index.html", "other");
  ASSERT_TRUE(lane_->Content().Adopt(release(kOther, 1) + "/index.html", Sha256Hex("other")).ok());

  auto linked = lane_->LinkExistingReleases(Context::Background());
  ASSERT_TRUE(linked.ok()) << linked.error().Text();
  // Counts only files that had to be linked: two in each of kHost's releases. The file of kOther
  // adopted above is already a link and adds nothing.
  EXPECT_EQ(*linked, 4);
  EXPECT_EQ(statOf(release(kHost, 1) + "/style.css").st_ino,
            statOf(release(kHost, 2) + "/css/style.css").st_ino);
  // The store's own link plus one in each release, at different paths.
  EXPECT_EQ(statOf(stored("css")).st_nlink, 3u);
  auto text = ReadFile(release(kHost, 2) + "/index.html");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "two");
  // Five release files with four distinct contents: "one", "two", "css" and "other".
  EXPECT_EQ(storeFiles(), 4);

  // Done once: a later start does not walk the releases again.
  writeFile(release(kHost, 3) + "/index.html", "three");
  // A fresh lane on the same root has no memory of the first run, so the fact that the work is
  // done must be kept on disk. Release 3 is plain and unlinked, so a second walk would answer 1.
  auto again = newLane()->LinkExistingReleases(Context::Background());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0);
}

}  // namespace
}  // namespace quorvane::static_sites
