/*
 * Drives Unpack against real zip files and checks both the result and what is left on disk.
 * Ready-made archives come from one scratch directory that a script fills before the first test
 * and that the tests share, while each test writes into a scratch directory of its own. Refusals
 * are compared by code, status and full message, successes by file count, byte count, digest and
 * the extracted tree. Two tests pack their input with the zip command instead, so python3 and zip
 * must both be on the path.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "archive/archive.h"
#include "testing/archive_util.h"

namespace quorvane::archive {
namespace {

using namespace std::string_literals;
using testutil::ListTree;
using testutil::ReadFile;
using testutil::RunShell;
using testutil::Scratch;
using testutil::Sh;
using testutil::WriteFile;

// The archives of testdata/make_zips.py, made once for the whole suite.
class UnpackTest : public ::testing::Test {
 protected:
  // Runs before the first test of the suite. The ASSERT makes a failing script show up here as a
  // setup failure, not as a row of puzzling errors from archives that were not made.
  static void SetUpTestSuite() {
    zips_ = new Scratch();
    std::string script = testutil::SourceDir() + "/src/archive/testdata/make_zips.py";
    ASSERT_EQ(RunShell("python3 " + Sh(script) + " " + Sh(zips_->path())), 0);
  }
  static void TearDownTestSuite() {
    delete zips_;
    zips_ = nullptr;
  }
  static std::string Zip(const std::string& name) { return *zips_ / name; }

  // The release directory sits three levels down, as the static lane's do,
  // so anything written outside it shows up in the scratch tree.
  std::string Release() const { return work_ / "sites/h/releases/1"; }

  // A pointer, so that creation and removal happen in the suite hooks above and not during static
  // initialization and exit.
  static Scratch* zips_;
  // GoogleTest builds a new fixture object for each test, so this directory starts fresh per test,
  // but it is shared by all loop rounds within one test.
  Scratch work_;
};

Scratch* UnpackTest::zips_ = nullptr;

// One row of the refusal table: the archive to unpack and the exact error expected for it. A row
// names limits when it needs other ones than the defaults.
struct Refusal {
  std::string zip;
  std::string code;
  std::string message;
  Limits limits = DefaultLimits();
};

TEST_F(UnpackTest, RefusesHostileArchivesAndLeavesNothingBehind) {
  const std::string invalid = kCodeInvalid;
  const std::string clash = "invalid archive: duplicate entry or file/directory clash: ";
  const std::string special = "invalid archive: symlinks and special files are not allowed: ";
  // Names that are too long are quoted by their first 64 characters followed by three dots, so a
  // name of a thousand characters cannot flood the message.
  const std::string long_name = std::string(64, 'a') + "...";
  // Grows two characters at a time to exactly 64, that is 32 times "d/", which is the same cut
  // applied to a deeply nested path.
  std::string deep_name;
  while (deep_name.size() < 64) deep_name += "d/";
  deep_name += "...";
  // The messages are part of the contract, so a reworded error has to be changed here too. The
  // nul_name row needs the s suffix on its literal: without it the expected text would end at the
  // zero byte, after "a". bomb_lying appears twice to show that the answer is the same with
  // default limits and with an empty Limits. In total_over, 566231040 bytes is 540 MiB against a
  // limit of 500 MiB.
  const std::vector<Refusal> cases = {
      {"not_a_zip.zip", invalid, "invalid archive: not a valid zip archive"},
      {"truncated.zip", invalid, "invalid archive: not a valid zip archive"},
      {"dotdot.zip", invalid, "invalid archive: unsafe path in archive: ../x.html"},
      {"absolute.zip", invalid, "invalid archive: unsafe path in archive: /x.html"},
      {"empty_element.zip", invalid, "invalid archive: unsafe path in archive: a//b.html"},
      {"dot_element.zip", invalid, "invalid archive: unsafe path in archive: a/./b.html"},
      {"dotdot_only.zip", invalid, "invalid archive: unsafe path in archive: .."},
      {"name_1025.zip", invalid, "invalid archive: path in archive is too long: " + long_name},
      {"depth_65.zip", invalid, "invalid archive: path in archive is too long: " + deep_name},
      {"deep_dir_entry.zip", invalid, "invalid archive: path in archive is too long: " + deep_name},
      {"very_deep.zip", invalid, "invalid archive: path in archive is too long: " + deep_name},
      {"nul_name.zip", invalid, "invalid archive: unsafe path in archive: a\0b.html"s},
      {"duplicate.zip", invalid, clash + "a.html"},
      {"clash_file_first.zip", invalid, clash + "css"},
      {"clash_dir_first.zip", invalid, clash + "css"},
      {"clash_deep.zip", invalid, clash + "a/b"},
      {"symlink.zip", invalid, special + "link.html"},
      {"fifo.zip", invalid, special + "pipe"},
      {"chardev.zip", invalid, special + "tty"},
      {"socket.zip", invalid, special + "sock"},
      {"dir_without_slash.zip", invalid, special + "d"},
      {"dos_dir_bit.zip", invalid, special + "d"},
      {"declared_smaller.zip", invalid, "invalid archive: index.html is larger than declared"},
      {"stored_declared_smaller.zip", invalid,
       "invalid archive: index.html is larger than declared"},
      {"declared_larger.zip", invalid, "invalid archive: index.html is smaller than declared"},
      {"bad_crc.zip", invalid, "invalid archive: checksum mismatch in index.html"},
      {"local_name_differs.zip", invalid, "invalid archive: cannot read index.html"},
      {"overlapping.zip", invalid, "invalid archive: cannot read b.html"},
      {"cut_short.zip", invalid, "invalid archive: corrupt data in index.html"},
      {"bzip2.zip", invalid, "invalid archive: cannot read index.html"},
      {"bomb.zip", invalid,
       "invalid archive: bomb.bin is over the per-file limit of 104857600 bytes"},
      {"bomb_lying.zip", invalid, "invalid archive: bomb.bin is larger than declared"},
      {"bomb_lying.zip", invalid, "invalid archive: bomb.bin is larger than declared", Limits{}},
      {"total_over.zip", invalid,
       "invalid archive: site is 566231040 bytes, over the limit of 524288000"},
      {"four_entries.zip", invalid, "invalid archive: too many entries: 4 > 3", Limits{0, 0, 3}},
      {"junk_only.zip", invalid, "invalid archive: archive contains no publishable files"},
      {"empty.zip", invalid, "invalid archive: archive contains no publishable files"},
      {"forbidden.zip", kCodeForbidden,
       "2 file(s) cannot be published:\n"
       "  admin/.ENV (credential-like file)\n"
       "  x.php (server-side code is never executed on the static lane)"},
      {"forbidden_and_junk.zip", kCodeForbidden,
       "1 file(s) cannot be published:\n  .ssh/id_rsa (credential directory .ssh)"},
  };
  // All rows unpack to the same release path, so a case that left files behind would also disturb
  // the ones after it.
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.zip);
    Result<Stats> got = Unpack(Zip(c.zip), Release(), c.limits);
    // Stops the test here because the lines below read the error, which exists just for a failed
    // result.
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code(), c.code);
    // Invalid and forbidden archives differ in their code but share this status.
    EXPECT_EQ(got.error().status(), 400);
    EXPECT_EQ(got.error().message(), c.message);
    // At most the release's parents remain (when extraction had begun); not
    // a single file anywhere.
    for (const std::string& left : ListTree(work_.path())) {
      // Directories are listed with a trailing slash. The release directory itself,
      // "sites/h/releases/1/", is not among the accepted names, so it must be gone after a
      // refusal.
      EXPECT_TRUE(left == "sites/" || left == "sites/h/" || left == "sites/h/releases/") << left;
    }
  }
  // The two predicates must agree with the codes compared above, here with an empty Limits.
  EXPECT_TRUE(IsInvalid(Unpack(Zip("dotdot.zip"), Release(), {}).error()));
  EXPECT_TRUE(IsForbidden(Unpack(Zip("forbidden.zip"), Release(), {}).error()));
}

// With 14 refused files the message counts all 14 in its first line, lists f00.php to f11.php, and
// sums up the remaining 14 - 12 = 2 at the end.
TEST_F(UnpackTest, ForbiddenListStopsAfterTwelveLines) {
  Result<Stats> got = Unpack(Zip("forbidden14.zip"), Release(), DefaultLimits());
  ASSERT_FALSE(got.ok());
  std::string want = "14 file(s) cannot be published:";
  for (int i = 0; i < 12; i++) {
    char name[16];
    std::snprintf(name, sizeof name, "f%02d.php", i);
    want += "\n  "s + name + " (server-side code is never executed on the static lane)";
  }
  want += " ... and 2 more";
  EXPECT_EQ(got.error().message(), want);
}

TEST_F(UnpackTest, ExtractsWellFormedArchivesWithTheirDigest) {
  for (const std::string name : {"good.zip", "dos_made.zip", "junk_and_index.zip", "zip64.zip",
                                 "name_1024.zip", "depth_64.zip"}) {
    SCOPED_TRACE(name);
    // Each archive gets its own destination, such as "out-good.zip", so that the checks after the
    // loop can still look into the trees.
    std::string dest = work_ / ("out-" + name);
    Result<Stats> got = Unpack(Zip(name), dest, DefaultLimits());
    ASSERT_TRUE(got.ok()) << got.error().Text();
    // make_zips.py computed count, bytes and digest from the data it zipped.
    std::istringstream expect(ReadFile(Zip(name + ".expect")));
    // The .expect file holds three fields separated by white space, in this order.
    int64_t files = 0, bytes = 0;
    std::string digest;
    expect >> files >> bytes >> digest;
    EXPECT_EQ(got->files, files);
    EXPECT_EQ(got->bytes, bytes);
    EXPECT_EQ(got->sha256, digest);
  }
  // Comparing the full list also catches extra entries. It covers nested directories, an empty
  // file and a name outside ASCII.
  EXPECT_EQ(ListTree(work_ / "out-good.zip"),
            (std::vector<std::string>{"css/", "css/site.css", "docs/", "docs/guide/",
                                      "docs/guide/p\u00e1gina.html", "empty.txt", "img/",
                                      "img/logo.svg", "index.html"}));
  EXPECT_EQ(ReadFile(work_ / "out-good.zip/css/site.css"), "body{color:red}\n");
  EXPECT_EQ(ReadFile(work_ / "out-good.zip/img/logo.svg"), "<svg/>");
  // The junk entries are dropped without an error as long as something publishable remains.
  EXPECT_EQ(ListTree(work_ / "out-junk_and_index.zip"), std::vector<std::string>{"index.html"});

  struct stat st;
  ASSERT_EQ(::stat((work_ / "out-good.zip/index.html").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // 0111 covers the execute bits of owner, group and others; none of them may be set on an
  // extracted file.
  EXPECT_EQ(st.st_mode & 0111, 0u);
}

TEST_F(UnpackTest, AcceptsWhatZipRecursiveMakes) {
  std::string site = work_ / "site";
  WriteFile(site + "/index.html", "<h1>home</h1>");
  WriteFile(site + "/about/index.html", "<h1>about</h1>");
  WriteFile(site + "/assets/css/site.css", "body{}");
  // Large and very repetitive, so it compresses well and unpacks to far more than its stored size;
  // the different ending shows whether the tail arrived.
  WriteFile(site + "/assets/big.bin", std::string(300000, 'z') + "end");
  std::string zip = work_ / "site.zip";
  // Packing "." from inside the directory keeps the names relative to the site. The archive lies
  // beside the site, not in it, so it cannot pack itself.
  ASSERT_EQ(RunShell("cd " + Sh(site) + " && zip -qr " + Sh(zip) + " ."), 0);

  Result<Stats> got = Unpack(zip, work_ / "out", DefaultLimits());
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // Counts the four regular files; the directories do not add to it.
  EXPECT_EQ(got->files, 4);
  EXPECT_EQ(ListTree(work_ / "out"), ListTree(site));
  EXPECT_EQ(ReadFile(work_ / "out/assets/big.bin"), ReadFile(site + "/assets/big.bin"));

  // The same archive always gives the same site digest.
  Result<Stats> again = Unpack(zip, work_ / "out2", DefaultLimits());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->sha256, got->sha256);
}

TEST_F(UnpackTest, RefusesSymbolicLinksStoredByZip) {
  std::string site = work_ / "site";
  WriteFile(site + "/index.html", "<h1>home</h1>");
  ASSERT_EQ(::symlink("/etc", (site + "/etc").c_str()), 0);
  std::string zip = work_ / "site.zip";
  // The y option stores the link itself. Without it zip would follow the link and pack the
  // contents of /etc.
  ASSERT_EQ(RunShell("cd " + Sh(site) + " && zip -qry " + Sh(zip) + " ."), 0);

  Result<Stats> got = Unpack(zip, work_ / "out", DefaultLimits());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "invalid archive: symlinks and special files are not allowed: etc");
  EXPECT_FALSE(std::filesystem::exists(work_ / "out"));
}

TEST_F(UnpackTest, NeverFollowsALinkInsideTheDestination) {
  // The destination should be new; should a link have crept in anyway, the
  // extraction stops instead of writing through it.
  Scratch outside;
  std::string dest = work_ / "release";
  ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (dest + "/css").c_str()), 0);
  // This link dangles, since its target does not exist yet. An open that follows links and creates
  // files would make index.html in the outside directory, which the emptiness check below would
  // notice.
  ASSERT_EQ(::symlink((outside / "index.html").c_str(), (dest + "/index.html").c_str()), 0);

  Result<Stats> got = Unpack(Zip("good.zip"), dest, DefaultLimits());
  ASSERT_FALSE(got.ok());
  // An error without a code sets trouble on the disk apart from a refusal of the archive.
  EXPECT_FALSE(got.error().coded());
  EXPECT_TRUE(ListTree(outside.path()).empty());
  // Cleaning up removes the destination even though it existed before the call, and with it the
  // links but not what they point to.
  EXPECT_FALSE(std::filesystem::exists(dest));
}

TEST_F(UnpackTest, FileSystemFailuresAreNotArchiveErrors) {
  // The destination's place is taken by a file: a plain error, not a 400.
  WriteFile(work_ / "taken", "x");
  Result<Stats> got = Unpack(Zip("good.zip"), work_ / "taken", DefaultLimits());
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(got.error().coded());
  // The failed call must leave the file that was in the way untouched.
  EXPECT_EQ(ReadFile(work_ / "taken"), "x");

  // An archive that cannot be found is likewise an error without a code, and no destination is
  // created for it.
  Result<Stats> missing = Unpack(work_ / "missing.zip", work_ / "out", DefaultLimits());
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(missing.error().coded());
  EXPECT_FALSE(std::filesystem::exists(work_ / "out"));
}

}  // namespace
}  // namespace quorvane::archive
