/*
 * Tests the digest cache through BuildManifest by planting a false digest in the cache file and
 * looking at which digest comes back. The planted one means the entry was reused, the real one
 * that the file was read again. Each check therefore runs in order: build and save, plant, change
 * something, build again. Scratch directories hold both the site and its cache, and the cache file
 * on disk carries state from one step to the next.
 */
#include "archive/digest_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "archive/manifest.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "testing/archive_util.h"

namespace quorvane::archive {
namespace {

using testutil::Scratch;
using testutil::WriteFile;

// 64 characters, the digest length the cache reader insists on; with any other length reading
// would stop at this line and the entry would be lost.
const std::string kLie = std::string(64, 'f');

// The digest BuildManifest gives `path` with the cache as it is on disk.
std::string digestWithCache(const std::string& cache_dir, const std::string& site,
                            const std::string& path) {
  // With a settle time of 0 even a file written a moment ago is remembered; the default of two
  // seconds would keep the tests' new files out.
  DigestCache cache = DigestCache::Open(cache_dir, site, std::chrono::nanoseconds(0));
  auto m = BuildManifest(site, DefaultLimits(), {}, nullptr, &cache);
  // EXPECT and a plain return, because gtest's ASSERT macros only work in functions returning
  // void.
  EXPECT_TRUE(m.ok()) << m.error().Text();
  if (!m.ok()) return "";
  EXPECT_TRUE(cache.Save().ok());
  for (const ManifestEntry& e : *m) {
    if (e.path == path) return e.sha256;
  }
  return "";
}

// Replaces the remembered digest of `path` in the cache file: what a reused
// entry answers instead of the file's real digest.
void plantLie(const std::string& cache_file, const std::string& path) {
  auto text = ReadFile(cache_file);
  ASSERT_TRUE(text.ok());
  // The path is the last field of its line, so the blank before it and the newline after it keep
  // "a.html" from matching inside "data.html".
  const size_t at = text->find(" " + path + "\n");
  ASSERT_NE(at, std::string::npos) << *text;
  // The header line ends in a newline, so one is found even for the first entry.
  const size_t line = text->rfind('\n', at) + 1;
  text->replace(line, 64, kLie);
  WriteFile(cache_file, *text);
}

TEST(DigestCacheTest, ReusesADigestOnlyWhileTheFileIsAsItWas) {
  struct Case {
    const char* name;
    std::function<void(const std::string& file)> change;
    bool read_again;
  };
  // "HELLO" is as long as "hello", 5 bytes, so the size alone never gives a change away.
  const Case cases[] = {
      {"untouched", [](const std::string&) {}, false},
      {"content changed, same size", [](const std::string& f) { WriteFile(f, "HELLO"); }, true},
      {"content changed, times put back",
       [](const std::string& f) {
         struct stat st;
         ASSERT_EQ(::stat(f.c_str(), &st), 0);
         WriteFile(f, "HELLO");
         // Puts back the modification time only: utimensat itself moves the change time, which is
         // what makes the stamp differ.
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
       },
       true},
      {"replaced by another file with the same times",
       [](const std::string& f) {
         ASSERT_EQ(std::system(("cp -p " + testutil::Sh(f) + " " + testutil::Sh(f + ".new") +
                                " && printf HELLO >" + testutil::Sh(f + ".new") + " && touch -r " +
                                testutil::Sh(f) + " " + testutil::Sh(f + ".new") + " && mv " +
                                testutil::Sh(f + ".new") + " " + testutil::Sh(f))
                                   .c_str()),
                   0);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    const std::string site = s / "site", cache_dir = s / "cache";
    WriteFile(s / "site/index.html", "home");
    WriteFile(s / "site/a.html", "hello");
    ASSERT_EQ(digestWithCache(cache_dir, site, "a.html"), Sha256Hex("hello"));
    const std::string file = DigestCache::Open(cache_dir, site, std::chrono::nanoseconds(0)).file();
    plantLie(file, "a.html");
    // Past the file system's clock tick, so a change shows in the times.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    c.change(s / "site/a.html");
    auto now = ReadFile(s / "site/a.html");
    ASSERT_TRUE(now.ok());
    EXPECT_EQ(digestWithCache(cache_dir, site, "a.html"), c.read_again ? Sha256Hex(*now) : kLie);
  }
}

TEST(DigestCacheTest, ForgetsWhatItCannotTrust) {
  Scratch s;
  const std::string site = s / "site", cache_dir = s / "cache";
  WriteFile(s / "site/index.html", "home");
  WriteFile(s / "site/gone.html", "bye");

  // Written a moment ago: its times could hide a change in the same tick.
  {
    DigestCache fresh = DigestCache::Open(cache_dir, site);
    ASSERT_TRUE(BuildManifest(site, DefaultLimits(), {}, nullptr, &fresh).ok());
    // Nothing was put and nothing had been read, so Save writes no file; hence a failed read is
    // accepted below.
    ASSERT_TRUE(fresh.Save().ok());
    auto text = ReadFile(fresh.file());
    EXPECT_TRUE(!text.ok() || text->find("index.html") == std::string::npos);
  }

  // Settled: remembered; a file removed from the folder is then forgotten.
  ASSERT_EQ(digestWithCache(cache_dir, site, "gone.html"), Sha256Hex("bye"));
  const std::string file = DigestCache::Open(cache_dir, site).file();
  ASSERT_NE(ReadFile(file)->find(" gone.html\n"), std::string::npos);
  ASSERT_EQ(::unlink((s / "site/gone.html").c_str()), 0);
  // Two entries are read but only index.html is asked for; that difference alone makes Save
  // rewrite the file.
  digestWithCache(cache_dir, site, "index.html");
  EXPECT_EQ(ReadFile(file)->find("gone.html"), std::string::npos);

  // A damaged file, or another folder's, reads as empty.
  plantLie(file, "index.html");
  for (const std::string& head :
       {std::string("garbage\n"), std::string("quorvane-digests 1 /elsewhere\n")}) {
    auto text = ReadFile(file);
    ASSERT_TRUE(text.ok());
    const size_t eol = text->find('\n');
    // The entry lines stay intact, planted digest included, so only the header can cause the real
    // digest to come back.
    WriteFile(file, head + text->substr(eol + 1));
    EXPECT_EQ(digestWithCache(cache_dir, site, "index.html"), Sha256Hex("home")) << head;
    // The build above rewrote the file with a good header and the real digest, so the next round
    // needs the false one again.
    plantLie(file, "index.html");
  }

  // No cache directory: nothing remembered, nothing written.
  DigestCache none = DigestCache::Open("", site);
  EXPECT_EQ(none.file(), "");
  EXPECT_TRUE(none.Save().ok());
}

}  // namespace
}  // namespace quorvane::archive
