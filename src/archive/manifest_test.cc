/*
 * These tests cover reading a manifest, its text form and digest, and building one from a real
 * directory. Reading is driven by a table of texts with the exact error each should give, under
 * limits small enough to exceed with a few entries. The directory test creates one site and
 * changes it step by step: build, add a refused file, remove it, then pack and unpack a subset.
 * Its steps depend on that order.
 */
#include "archive/manifest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "testing/archive_util.h"

namespace quorvane::archive {
namespace {

using testutil::ListTree;
using testutil::Scratch;
using testutil::WriteFile;

const std::string kDigest = Sha256Hex("x");

// The defaults form a valid entry, so a case can spoil one field and leave the others good.
std::string line(const std::string& path, int64_t size = 1, const std::string& digest = kDigest,
                 const std::string& mode = "644") {
  return digest + " " + std::to_string(size) + " " + mode + " " + path;
}

TEST(ManifestTest, ReadsAndChecksLikeAnArchive) {
  // In order: 100 bytes for the site, 50 for one file, 4 files.
  Limits limits{100, 50, 4};
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::string error;  // "" for success
  };
  // Rows are built to trip one check each. "Over the total" keeps every file within 50 bytes, so
  // only the sum of 101 fails. The 1025-byte name has no slash, so its length is at fault and not
  // its depth. "A file under a file" lists "a" first, so the clash is found while recording the
  // parents of "a/b.html".
  const Case cases[] = {
      {"good, with a blank in a name", {line("index.html"), line("css/my site.css")}, ""},
      {"junk dropped", {line("index.html"), line(".DS_Store")}, ""},
      {"not the wire form",
       {"abc 1 644 index.html"},
       "invalid archive: manifest entry 1 is not \"<sha256> <size> <mode> <path>\""},
      {"upper-case digest",
       {line("index.html", 1, std::string(64, 'A'))},
       "invalid archive: manifest entry 1 is not \"<sha256> <size> <mode> <path>\""},
      {"negative size",
       {kDigest + " -1 644 index.html"},
       "invalid archive: manifest entry 1 is not \"<sha256> <size> <mode> <path>\""},
      {"executable mode",
       {line("run.html", 1, kDigest, "755")},
       "invalid archive: manifest entry 1 is not \"<sha256> <size> <mode> <path>\""},
      {"a path that escapes",
       {line("../../etc/passwd")},
       "invalid archive: unsafe path in manifest: ../../etc/passwd"},
      {"an absolute path",
       {line("/etc/passwd")},
       "invalid archive: unsafe path in manifest: /etc/passwd"},
      {"an empty element",
       {line("a//b.html")},
       "invalid archive: unsafe path in manifest: a//b.html"},
      {"a path too long",
       {line(std::string(1025, 'a'))},
       "invalid archive: path in manifest is too long: " + std::string(64, 'a') + "..."},
      {"a duplicate",
       {line("a.html"), line("a.html")},
       "invalid archive: duplicate entry or file/directory clash: a.html"},
      {"a file under a file",
       {line("a"), line("a/b.html")},
       "invalid archive: duplicate entry or file/directory clash: a"},
      {"forbidden names",
       {line("index.html"), line(".env"), line("app.php")},
       "2 file(s) cannot be published:\n  .env (credential-like file)\n  app.php (server-side "
       "code is never executed on the static lane)"},
      {"over the per-file limit",
       {line("big.bin", 51)},
       "invalid archive: big.bin is over the per-file limit of 50 bytes"},
      {"over the total",
       {line("a", 50), line("b", 50), line("c", 1)},
       "invalid archive: site is 101 bytes, over the limit of 100"},
      {"over the count",
       {line("a"), line("b"), line("c"), line("d"), line("e")},
       "invalid archive: too many files: 5 > 4"},
      {"nothing publishable",
       {line("Thumbs.db")},
       "invalid archive: manifest lists no publishable files"},
  };
  for (const Case& c : cases) {
    auto m = ReadManifest(c.texts, limits);
    if (c.error.empty()) {
      EXPECT_TRUE(m.ok()) << c.name << ": " << m.error().Text();
      // A successful result has no error to compare, so the checks below must be skipped.
      continue;
    }
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_TRUE(IsInvalid(m.error()) || IsForbidden(m.error())) << c.name;
    // The full message is compared, which also fixes the order of forbidden names: they come from
    // a sorted map, so ".env" precedes "app.php".
    EXPECT_EQ(m.error().FindCoded()->message(), c.error) << c.name;
  }
}

TEST(ManifestTest, AnswersEntriesSortedAndRoundTripsTheirText) {
  // Given out of order on purpose, and with a size of 0, which is valid for an empty file.
  const std::vector<std::string> texts = {line("z.html", 3), line("a b/c.css", 0)};
  auto m = ReadManifest(texts, DefaultLimits());
  ASSERT_TRUE(m.ok()) << m.error().Text();
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ((*m)[0], (ManifestEntry{"a b/c.css", kDigest, 0, kFileMode}));
  // Sorting moved "z.html" to the second place, so it must reproduce the first input text.
  EXPECT_EQ(EntryText((*m)[1]), texts[0]);
  // The digest of the whole depends on every entry.
  auto other = ReadManifest({line("z.html", 4), line("a b/c.css", 0)}, DefaultLimits());
  ASSERT_TRUE(other.ok());
  // The two manifests differ only in one size, 3 against 4, with equal paths and file digests.
  EXPECT_NE(ManifestDigest(*m), ManifestDigest(*other));
}

TEST(ManifestTest, BuildsWhatPackWouldSendAndPacksASubset) {
  Scratch s;
  WriteFile(s / "site/index.html", "<h1>hi</h1>");
  WriteFile(s / "site/css/a.css", "body{}");
  WriteFile(s / "site/.git/config", "[core]");
  WriteFile(s / "site/notes.txt", "private");
  WriteFile(s / "site/.quorvaneignore", "notes.txt\n");

  auto m = BuildManifest(s / "site", DefaultLimits(), {});
  ASSERT_TRUE(m.ok()) << m.error().Text();
  // Five files were written and two remain: .git is a skipped directory, notes.txt is excluded by
  // the ignore file, and the ignore file itself is never published.
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ((*m)[0], (ManifestEntry{"css/a.css", Sha256Hex("body{}"), 6, kFileMode}));
  EXPECT_EQ((*m)[1], (ManifestEntry{"index.html", Sha256Hex("<h1>hi</h1>"), 11, kFileMode}));

  // A refused directory fails as Pack fails.
  WriteFile(s / "site/.env", "KEY=1");
  auto refused = BuildManifest(s / "site", DefaultLimits(), {});
  ASSERT_FALSE(refused.ok());
  // The kind of error matters: a forbidden file must not be reported as an invalid manifest.
  EXPECT_TRUE(IsForbidden(refused.error()));
  ::unlink((s / "site/.env").c_str());

  // Only the named files go into the archive.
  const std::set<std::string> only = {"css/a.css"};
  PackOptions opts;
  // The option holds a pointer, so the set must outlive the call to Pack. Pack checks the whole
  // directory before applying it, so a leftover .env would still refuse this one-file archive.
  opts.only = &only;
  {
    // The inner scope closes the archive before Unpack opens it by path.
    UniqueFd fd(::open((s / "part.zip").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    FdSink sink(fd.get());
    auto packed = Pack(s / "site", sink, DefaultLimits(), opts);
    ASSERT_TRUE(packed.ok()) << packed.error().Text();
    EXPECT_EQ(packed->files, 1);
  }
  auto unpacked = Unpack(s / "part.zip", s / "out", DefaultLimits());
  ASSERT_TRUE(unpacked.ok()) << unpacked.error().Text();
  // The archive has an entry for the file alone; "css/" appears because unpacking creates the
  // parent directory.
  EXPECT_EQ(ListTree(s / "out"), (std::vector<std::string>{"css/", "css/a.css"}));
}

}  // namespace
}  // namespace quorvane::archive
