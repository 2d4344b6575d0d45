/*
 * Tests that drive Pack, Survey and Unpack over real directory trees and check the archive, its
 * statistics and its errors. The fixture builds a site that mixes publishable files with junk,
 * links and a FIFO, and kPublished is the list that should survive. Archives go either to a file,
 * so that unzip, python3 and sha256sum can judge them independently, or to an in-memory sink, so
 * that bytes can be compared or shown to be absent. Tests that expect a refusal check that the
 * error is right and, in most cases, that the sink stayed empty.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/ignore.h"
#include "testing/archive_util.h"

namespace quorvane::archive {
namespace {

using testutil::ListTree;
using testutil::Output;
using testutil::ReadFile;
using testutil::RunShell;
using testutil::Scratch;
using testutil::Sh;
using testutil::WriteFile;

// Collects the archive in memory and counts the calls.
class StringSink : public Sink {
 public:
  Status Write(const char* data, size_t n) override {
    // Appending keeps the pieces in call order, so the string equals what a file would hold
    // however the writer splits its output.
    bytes.append(data, n);
    return {};
  }
  std::string bytes;
};

// Fails on the first write, so a test can see whether a sink's error reaches the caller of Pack.
class FailingSink : public Sink {
 public:
  Status Write(const char*, size_t) override { return Error::Plain("disk full"); }
};

class PackTest : public ::testing::Test {
 protected:
  // A site with the things a publisher's directory really holds.
  void MakeSite() {
    WriteFile(site_ / "index.html", "<h1>home</h1>\n");
    WriteFile(site_ / "css/site.css", std::string(50000, 'c'));
    WriteFile(site_ / "a.txt", "a");
    WriteFile(site_ / "a/b.txt", "b");
    // The á takes two bytes in UTF-8, in the name as in the content, so this file counts as 4
    // bytes.
    WriteFile(site_ / "docs/p\u00e1gina.html", "ol\u00e1");
    WriteFile(site_ / "empty.txt", "");
    WriteFile(site_ / ".DS_Store", "junk");
    WriteFile(site_ / "css/.gitignore", "junk");
    WriteFile(site_ / "node_modules/pkg/index.js", "js");
    WriteFile(site_ / ".git/config", "[core]");
    WriteFile(site_ / "vendor/lib.js", "js");
    WriteFile(outside_ / "secret.txt", "secret");
    // Both links point into a separate scratch directory. Following either one would bring files
    // from outside the site into the archive, and neither name is in kPublished.
    ASSERT_EQ(::symlink((outside_ / "secret.txt").c_str(), (site_ / "linked.txt").c_str()), 0);
    ASSERT_EQ(::symlink(outside_.path().c_str(), (site_ / "linkdir").c_str()), 0);
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
    // walk that opened it could hang the test.
    ASSERT_EQ(::mkfifo((site_ / "fifo").c_str(), 0644), 0);
  }

  // Packs site_ into a file through FdSink. The descriptor is closed here before the result is
  // returned, so callers can hand the path straight to other programs.
  Result<Stats> PackTo(const std::string& zip, const Limits& limits = DefaultLimits()) {
    int fd = ::open(zip.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_GE(fd, 0);
    FdSink sink(fd);
    Result<Stats> got = Pack(site_.path(), sink, limits);
    ::close(fd);
    return got;
  }

  // GoogleTest builds a new fixture for each test, so no test sees another's files. Archives go to
  // work_, outside site_, so packing never meets its own output.
  Scratch site_;
  Scratch outside_;
  Scratch work_;
};

// Byte order of the full paths: '.' (0x2E) sorts before '/' (0x2F), so a.txt precedes a/b.txt. A
// walk that simply descended into directory "a" before visiting "a.txt" would give the wrong
// order.
const std::vector<std::string> kPublished = {
    "a.txt", "a/b.txt", "css/site.css", "docs/p\u00e1gina.html", "empty.txt", "index.html"};

TEST_F(PackTest, PacksPublishableFilesSortedAndDeterministically) {
  MakeSite();
  std::string zip = work_ / "one.zip";
  Result<Stats> got = PackTo(zip);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->files, 6);
  // Sizes in turn: index.html 14, site.css 50000, a.txt 1, a/b.txt 1, the docs page 4, and
  // empty.txt adds nothing, 50020 in all.
  EXPECT_EQ(got->bytes, 14 + 50000 + 1 + 1 + 4);
  // The digest covers the finished archive file and not its contents; cut keeps the 64 hex digits
  // and drops the file name that sha256sum prints.
  EXPECT_EQ(got->sha256, Output("sha256sum " + Sh(zip) + " | cut -c1-64 | tr -d '\\n'"));

  // What other tools see: sorted names, mode 0644, no date, content intact.
  const std::string listing = Output(
      "python3 -c 'import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist():\n"
      "    print(i.filename, oct(i.external_attr >> 16), i.date_time, i.extra, i.compress_type)\n"
      "' " +
      Sh(zip));
  std::string want;
  for (const std::string& name : kPublished) {
    // Month and day 0 are what an all-zero ZIP date field decodes to. Type 8 is deflate, expected
    // even for the empty file, and b'' means no extra field.
    want += name + " 0o100644 (1980, 0, 0, 0, 0, 0) b'' 8\n";
  }
  EXPECT_EQ(listing, want);
  EXPECT_EQ(RunShell("unzip -tqq " + Sh(zip)), 0);

  // Again, after every file's time changed: the same bytes.
  struct timeval times[2] = {{1000000, 0}, {1000000, 0}};
  // One million seconds after the epoch is January 1970, before the earliest year a ZIP date can
  // hold, so any use of file times would show up in the bytes.
  for (const std::string& name : kPublished) ::utimes((site_ / name).c_str(), times);
  StringSink again;
  Result<Stats> second = Pack(site_.path(), again, DefaultLimits());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(again.bytes, ReadFile(zip));
  EXPECT_EQ(second->sha256, got->sha256);
}

// Text-like bytes (so matches reach back across chunk borders) with runs of
// noise, as in a large page or a font.
std::string mixedBytes(size_t n, unsigned seed) {
  // The output of mt19937 for a given seed is fixed by the C++ standard, so each run packs the
  // same data.
  std::mt19937 rng(seed);
  const std::string words[] = {"<div class=\"row\">", "quorum ", "vane ", "</div>\n", "site "};
  std::string out;
  out.reserve(n + 64);
  while (out.size() < n) {
    // One draw in 16 adds 200 random bytes, the others a word of 8.2 bytes on average. That gives
    // about 12.5 bytes of noise to 7.7 of text per draw.
    if (rng() % 16 == 0) {
      for (int i = 0; i < 200; ++i) out += char(rng());
    } else {
      out += words[rng() % 5];
    }
  }
  // The loop checks the size only between pieces, so a noise run begun at n - 1 overshoots by 199
  // bytes; this cuts the result to exactly n.
  out.resize(n);
  return out;
}

TEST_F(PackTest, SameBytesWhateverTheThreadCount) {
  // Small files and files that are cut into chunks, with a last chunk of one
  // byte and of exactly a chunk.
  MakeSite();
  // 4194305 bytes leave a one-byte tail only while the chunk size divides 4 MiB, and the next file
  // ends on a full chunk only while it divides 5 MiB. Revisit both sizes if the chunk size
  // changes.
  WriteFile(site_ / "big/a.bin", mixedBytes((4 << 20) + 1, 1));
  WriteFile(site_ / "big/c.txt", std::string(5 << 20, 'z'));
  for (int i = 0; i < 40; ++i) {
    // Sizes run from 3000 to 3000 + 997 * 39 = 41883 bytes, so with several threads the small
    // files take unequal amounts of work.
    WriteFile(site_ / ("pages/" + std::to_string(i) + ".html"), mixedBytes(3000 + 997 * i, i));
  }

  std::string first;
  for (int threads : {1, 2, 8}) {
    StringSink sink;
    // The braces set the first member of PackOptions, so this depends on the thread count staying
    // first in that struct.
    Result<Stats> got = Pack(site_.path(), sink, DefaultLimits(), PackOptions{threads});
    ASSERT_TRUE(got.ok()) << threads << ": " << got.error().Text();
    // The single-threaded archive becomes the reference for the runs with 2 and 8 threads.
    if (first.empty()) {
      first = sink.bytes;
      continue;
    }
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of binary data.
    EXPECT_TRUE(sink.bytes == first) << "threads " << threads << " gave other bytes";
  }

  // The chunked files are sound deflate streams that give back every byte.
  std::string zip = work_ / "site.zip";
  WriteFile(zip, first);
  ASSERT_EQ(RunShell("unzip -tqq " + Sh(zip)), 0);
  Result<Stats> unpacked = Unpack(zip, work_ / "out", DefaultLimits());
  ASSERT_TRUE(unpacked.ok()) << unpacked.error().Text();
  for (std::string name : {"big/a.bin", "big/c.txt", "pages/39.html"}) {
    EXPECT_TRUE(ReadFile(work_ / ("out/" + name)) == ReadFile(site_ / name)) << name;
  }
}

TEST_F(PackTest, RoundTripsThroughUnpack) {
  MakeSite();
  std::string zip = work_ / "site.zip";
  Result<Stats> packed = PackTo(zip);
  ASSERT_TRUE(packed.ok()) << packed.error().Text();

  Result<Stats> unpacked = Unpack(zip, work_ / "out", DefaultLimits());
  ASSERT_TRUE(unpacked.ok()) << unpacked.error().Text();
  EXPECT_EQ(unpacked->files, packed->files);
  EXPECT_EQ(unpacked->bytes, packed->bytes);
  // The archive holds file entries alone, so the directories listed here with a trailing slash
  // were made from the files' paths, and they do not count in files.
  EXPECT_EQ(ListTree(work_ / "out"),
            (std::vector<std::string>{"a.txt", "a/", "a/b.txt", "css/", "css/site.css", "docs/",
                                      "docs/p\u00e1gina.html", "empty.txt", "index.html"}));
  for (const std::string& name : kPublished) {
    EXPECT_EQ(ReadFile(work_ / ("out/" + name)), ReadFile(site_ / name)) << name;
  }
  // unzip agrees with what we extracted.
  ASSERT_EQ(RunShell("unzip -qq " + Sh(zip) + " -d " + Sh(work_ / "unzipped")), 0);
  EXPECT_EQ(ListTree(work_ / "unzipped"), ListTree(work_ / "out"));
}

TEST_F(PackTest, RefusesForbiddenFilesBeforeWritingAnything) {
  MakeSite();
  WriteFile(site_ / ".ssh/id_rsa", "key");
  WriteFile(site_ / "api/x.PHP", "<?php");
  WriteFile(site_ / "conf/.env.local", "K=V");
  StringSink sink;
  Result<Stats> got = Pack(site_.path(), sink, DefaultLimits());
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(IsForbidden(got.error()));
  // The whole text is compared, which fixes the count, the order and the reasons. A forbidden
  // directory is one entry, without its contents, and .PHP is caught despite its capitals.
  EXPECT_EQ(got.error().message(),
            "3 file(s) cannot be published:\n"
            "  .ssh (credential directory)\n"
            "  api/x.PHP (server-side code is never executed on the static lane)\n"
            "  conf/.env.local (credential-like file)");
  EXPECT_TRUE(sink.bytes.empty());
}

// What the ignore file and the exclude patterns match stays home, forbidden
// files included; the ignore file itself never travels.
TEST_F(PackTest, LeavesOutWhatTheIgnoreRulesMatch) {
  MakeSite();
  WriteFile(site_ / ".env", "SECRET=1");
  WriteFile(site_ / "drafts/new.html", "draft");
  WriteFile(site_ / "notes.md", "notes");
  WriteFile(site_ / "api/x.php", "<?php");
  WriteFile(site_ / ".quorvaneignore", "# kept at home\n.env\ndrafts/\n*.md\n");
  PackOptions opts;
  // Command-style patterns add to the ignore file instead of replacing it: api/ comes from here,
  // the other three exclusions from the file.
  opts.exclude = {"api/"};
  Result<Manifest> m = Survey(site_.path(), DefaultLimits(), opts);
  ASSERT_TRUE(m.ok()) << m.error().Text();
  std::vector<std::string> paths;
  for (const auto& f : m->files) paths.push_back(f.path);
  EXPECT_EQ(paths, kPublished);
  // A matched directory appears once with a trailing slash, and its files are not listed.
  EXPECT_EQ(m->excluded, (std::vector<std::string>{".env", "api/", "drafts/", "notes.md"}));
  StringSink sink;
  Result<Stats> packed = Pack(site_.path(), sink, DefaultLimits(), opts);
  ASSERT_TRUE(packed.ok()) << packed.error().Text();
  EXPECT_EQ(packed->files, int64_t(kPublished.size()));
  // ZIP stores entry names uncompressed, so a plain search of the bytes would find the name.
  EXPECT_EQ(sink.bytes.find(".quorvaneignore"), std::string::npos);
  EXPECT_EQ(sink.bytes.find("SECRET"), std::string::npos);

  // Without the pattern the server-side code is refused again.
  Result<Stats> refused = Pack(site_.path(), sink, DefaultLimits());
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(IsForbidden(refused.error()));

  // An ignore file too large to be meant is refused, never cut short.
  WriteFile(site_ / ".quorvaneignore", std::string(kMaxIgnoreFileBytes + 1, '#'));
  Result<Manifest> big = Survey(site_.path(), DefaultLimits(), opts);
  ASSERT_FALSE(big.ok());
  // The text must be checked too: with its rules gone, the ignore file no longer covers .env, so a
  // bare failure would not prove that size was the cause.
  EXPECT_NE(big.error().Text().find(".quorvaneignore is over 65536 bytes"), std::string::npos);
}

// Listing refusals names every file that cannot go and what the site as a
// whole breaks, where packing stops at the first.
TEST_F(PackTest, ListsEveryRefusalWhenAsked) {
  MakeSite();
  WriteFile(site_ / ".env", "SECRET=1");
  WriteFile(site_ / "api/x.php", "<?php");
  PackOptions listing;
  listing.list_refusals = true;
  // Limits are total bytes, bytes per file and number of files, and 0 means no limit.
  Result<Manifest> m = Survey(site_.path(), {0, 49999, 3}, listing);
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_EQ(m->refused, (std::map<std::string, std::string>{
                            {".env", "credential-like file"},
                            {"api/x.php", "server-side code is never executed on the static lane"},
                            {"css/site.css", "50000 bytes, over the per-file limit of 49999"}}));
  EXPECT_EQ(m->files.size(), kPublished.size() - 1);
  // Refused files do not count towards the limit: six publishable files less the oversized
  // stylesheet leave 5.
  EXPECT_EQ(m->problems, (std::vector<std::string>{"too many files: 5 > 3"}));
}

TEST_F(PackTest, ReportsLimitsAndEmptyTreesAsPlainErrors) {
  MakeSite();
  struct Case {
    Limits limits;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{0, 0, 5}, "too many files: 6 > 5"},
      {{0, 49999, 0}, "css/site.css is 50000 bytes, over the per-file limit of 49999"},
      {{50005, 0, 0}, "site is over the size limit of 50005 bytes"},
  };
  for (const Case& c : cases) {
    StringSink sink;
    Result<Stats> got = Pack(site_.path(), sink, c.limits);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_FALSE(got.error().coded());
    EXPECT_TRUE(sink.bytes.empty());
  }
  StringSink sink;
  // A limit is inclusive: six files pass a limit of 6.
  EXPECT_TRUE(Pack(site_.path(), sink, {0, 0, 6}).ok());

  Scratch junk_only;
  WriteFile(junk_only / ".DS_Store", "x");
  WriteFile(junk_only / "node_modules/a.js", "x");
  Result<Stats> empty = Pack(junk_only.path(), sink, DefaultLimits());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "directory contains no publishable files");

  std::string file = site_ / "index.html";
  Result<Stats> not_dir = Pack(file, sink, DefaultLimits());
  ASSERT_FALSE(not_dir.ok());
  EXPECT_EQ(not_dir.error().message(), file + " is not a directory");
  EXPECT_FALSE(Pack(site_ / "missing", sink, DefaultLimits()).ok());

  FailingSink failing;
  Result<Stats> sink_failed = Pack(site_.path(), failing, DefaultLimits());
  ASSERT_FALSE(sink_failed.ok());
  // The sink's own message comes back unchanged.
  EXPECT_EQ(sink_failed.error().message(), "disk full");
}

// A site must have a home page at its root when the caller asks for one:
// packing fails before a byte is written, and a survey lists it as a problem.
TEST_F(PackTest, RequiresAHomePageAtTheRootWhenAsked) {
  // Each case gives the files to create, the exclude patterns and whether packing should succeed
  // with require_index set; what labels failures.
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::vector<std::string> exclude;
    bool ok;
  };
  const Case cases[] = {
      {"index.html", {"index.html", "a.css"}, {}, true},
      {"index.htm, which nginx serves too", {"index.htm"}, {}, true},
      {"no home page", {"page.html", "a.css"}, {}, false},
      {"only in a sub-folder", {"docs/index.html", "a.css"}, {}, false},
      {"a differently cased name", {"Index.html"}, {}, false},
      {"left out by the ignore rules", {"index.html", "a.css"}, {"index.html"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    for (const std::string& f : c.files) WriteFile(dir / f, "x");
    PackOptions opts;
    opts.require_index = true;
    opts.exclude = c.exclude;
    StringSink sink;
    Result<Stats> got = Pack(dir.path(), sink, DefaultLimits(), opts);
    EXPECT_EQ(got.ok(), c.ok);
    PackOptions listing = opts;
    listing.list_refusals = true;
    Result<Manifest> m = Survey(dir.path(), DefaultLimits(), listing);
    // With list_refusals set, a missing home page is not an error of the survey itself but an
    // entry in problems.
    ASSERT_TRUE(m.ok());
    if (c.ok) {
      EXPECT_TRUE(m->problems.empty());
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(IsInvalid(got.error()));
    EXPECT_EQ(got.error().message(), NoIndexError().message());
    // This must come before the last Pack of the loop, which writes to the same sink.
    EXPECT_TRUE(sink.bytes.empty());
    EXPECT_EQ(m->problems, std::vector<std::string>{NoIndexError().message()});
    // Without the requirement the same folder packs.
    EXPECT_TRUE(Pack(dir.path(), sink, DefaultLimits(), PackOptions{.exclude = c.exclude}).ok());
  }
}

// The survey names what an archive will hold and what stays out; progress
// ends at the totals; a cancelled context stops the packing with its error.
TEST_F(PackTest, SurveysReportsProgressAndStopsWhenCancelled) {
  MakeSite();
  WriteFile(site_ / "node_modules/pkg/lib/a.js", "js");
  PackOptions counting;
  counting.count_skipped = true;
  Result<Manifest> m = Survey(site_.path(), DefaultLimits(), counting);
  ASSERT_TRUE(m.ok()) << m.error().Text();
  std::vector<std::string> paths;
  for (const auto& f : m->files) paths.push_back(f.path);
  EXPECT_EQ(paths, kPublished);
  std::vector<std::pair<std::string, int64_t>> skipped;
  for (const auto& d : m->skipped) skipped.emplace_back(d.path, d.files);
  // Files are counted through all levels: node_modules has pkg/index.js and pkg/lib/a.js, hence 2.
  EXPECT_EQ(skipped, (std::vector<std::pair<std::string, int64_t>>{
                         {".git", 1}, {"node_modules", 2}, {"vendor", 1}}));
  // Skipped directories are reported only when count_skipped is set.
  EXPECT_TRUE(Survey(site_.path(), DefaultLimits(), {})->skipped.empty());
  EXPECT_EQ(Survey(site_.path(), {0, 0, 5}, {}).error().message(), "too many files: 6 > 5");

  std::vector<PackProgress> seen;
  PackOptions watched;
  watched.progress = [&](const PackProgress& p) { seen.push_back(p); };
  StringSink sink;
  Result<Stats> packed = Pack(site_.path(), sink, DefaultLimits(), watched);
  ASSERT_TRUE(packed.ok()) << packed.error().Text();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().files, packed->files);
  EXPECT_EQ(seen.back().bytes, packed->bytes);
  EXPECT_EQ(seen.back().total_files, packed->files);
  EXPECT_EQ(seen.back().total_bytes, packed->bytes);

  // Cancelled after the first file: the error is the context's.
  Context ctx = Context::Background().WithCancel();
  PackOptions cancelling;
  // The options hold a pointer, so ctx must outlive the Pack call.
  cancelling.ctx = &ctx;
  cancelling.progress = [&](const PackProgress& p) {
    // Cancels from inside the callback with five of the six files still to finish. This needs a
    // report with files exactly 1; coarser reports would never cancel, and the test would fail.
    if (p.files == 1) ctx.Cancel();
  };
  StringSink partial;
  Result<Stats> stopped = Pack(site_.path(), partial, DefaultLimits(), cancelling);
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().Is(kCanceled)) << stopped.error().Text();
}

}  // namespace
}  // namespace quorvane::archive
