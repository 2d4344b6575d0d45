/*
 * Exercises the file helpers on the real file system, with each FsTest case working in a temporary
 * directory of its own that is removed when the fixture is destroyed. Besides results and error
 * texts, the cases look at what is left on disk: stray temporary files, link targets and removed
 * trees. The fixture itself depends on TempDir and RemoveAll, so a fault there can show up in any
 * FsTest case.
 */
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace quorvane {
namespace {

// Names are sorted because readdir promises no order. Dot files are included, so a leftover
// temporary file such as ".conf.tmp-..." would show up. A directory that cannot be opened also
// gives an empty list.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, so a link counts as existing even when its target is gone.
  return ::lstat(path.c_str(), &st) == 0;
}

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = TempDir::Create("", "qv-fs-test-");
    ASSERT_TRUE(d.ok()) << d.error().Text();
    dir_.emplace(std::move(d).value());
  }
  std::string path(const std::string& name) const { return dir_->path() + "/" + name; }
  // Optional because TempDir has no public default constructor and can only be filled in SetUp,
  // where a failure can be reported.
  std::optional<TempDir> dir_;
};

TEST_F(FsTest, WriteFileAtomicReplacesAndSetsMode) {
  const std::string target = path("conf");
  ASSERT_TRUE(WriteFileAtomic(target, "first", 0644).ok());
  ASSERT_TRUE(WriteFileAtomic(target, "second", 0600).ok());
  EXPECT_EQ(*ReadFile(target), "second");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the target is left, so both temporary files were renamed away.
  EXPECT_EQ(listDir(dir_->path()), std::vector<std::string>{"conf"});
}

TEST_F(FsTest, WriteFileAtomicLeavesNothingOnFailure) {
  // A directory in the way makes the final rename fail.
  ASSERT_TRUE(MakeDirs(path("busy/inner")).ok());
  // A file cannot be renamed over a directory. This is the last step that can fail, so the
  // temporary file is already complete and has to be deleted.
  Status s = WriteFileAtomic(path("busy"), "data");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Text().find("rename"), std::string::npos) << s.error().Text();
  EXPECT_EQ(listDir(dir_->path()), std::vector<std::string>{"busy"});
  EXPECT_EQ(listDir(path("busy")), std::vector<std::string>{"inner"});

  // Here the failure comes at the first step, as the temporary file cannot be created in a missing
  // directory.
  Status missing = WriteFileAtomic(path("no/such/dir/file"), "data");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST_F(FsTest, WriteFileAtomicWithSeparateTempDir) {
  // Lies under the same temporary directory as the target, since rename does not work across file
  // systems.
  ASSERT_TRUE(MakeDirs(path("tmp")).ok());
  ASSERT_TRUE(WriteFileAtomic(path("out"), "x", 0644, path("tmp")).ok());
  EXPECT_EQ(*ReadFile(path("out")), "x");
  EXPECT_TRUE(listDir(path("tmp")).empty());
}

TEST_F(FsTest, ReadFileMissing) {
  auto r = ReadFile(path("absent"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "open " + path("absent") + ": No such file or directory");
  EXPECT_TRUE(IsNotExist(r.error()));
  // Added context wraps the error; the errno must still be found through the chain of causes.
  EXPECT_TRUE(IsNotExist(r.error().WithContext("load settings")));
  EXPECT_EQ(ErrnoOf(r.error().WithContext("x")), ENOENT);
  // Has no errno, which shows that the check does not go by the text.
  EXPECT_FALSE(IsNotExist(Error::Plain("open: something else")));
}

TEST_F(FsTest, ReadFileLargerThanOneBuffer) {
  // ReadFile takes at most 65536 bytes per read, so 200000 bytes need at least four reads, the
  // last of them a partial one.
  const std::string big(200000, 'z');
  ASSERT_TRUE(WriteFileAtomic(path("big"), big).ok());
  EXPECT_EQ(*ReadFile(path("big")), big);
}

TEST_F(FsTest, MakeDirs) {
  EXPECT_TRUE(MakeDirs(path("a/b//c/")).ok());
  EXPECT_TRUE(MakeDirs(path("a/b/c")).ok());  // existing is fine
  EXPECT_EQ(listDir(path("a/b")), std::vector<std::string>{"c"});
  ASSERT_TRUE(WriteFileAtomic(path("file"), "").ok());
  // mkdir on "file" reports EEXIST, but it is no directory, so the error becomes ENOTDIR.
  Status s = MakeDirs(path("file/sub"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(ErrnoOf(s.error()), ENOTDIR);
}

// Builds `depth` nested directories named "d" below `dir` with a file in
// every tenth one, holding no more than two descriptors at a time.
bool makeDeepChain(const std::string& dir, int depth) {
  UniqueFd at(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < depth && at.valid(); ++i) {
    if (i % 10 == 0) {
      UniqueFd f(::openat(at.get(), "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      if (!f.valid()) return false;
    }
    if (::mkdirat(at.get(), "d", 0755) != 0) return false;
    // The child is opened before the assignment closes its parent, hence two descriptors at a
    // time. If the open fails, the loop ends and the result is false.
    at = UniqueFd(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  return at.valid();
}

// Relies on Linux's /proc. The count includes the descriptor that listDir itself opens for the
// listing.
int openDescriptors() { return static_cast<int>(listDir("/proc/self/fd").size()); }

TEST_F(FsTest, RemoveAllTakesDeepTreesWithFewDescriptors) {
  // A chain deeper than the descriptors allowed, beside a wide directory, so
  // that directories closed to save descriptors are found again and their
  // other entries still removed.
  ASSERT_TRUE(MakeDirs(path("tree/wide")).ok());
  // Forty siblings, more than the 16 directories kept open, so the count of open streams must also
  // go down when a directory is left.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(MakeDirs(path("tree/wide/s" + std::to_string(i) + "/t")).ok());
  }
  ASSERT_TRUE(WriteFileAtomic(path("tree/z"), "z").ok());
  ASSERT_TRUE(MakeDirs(path("tree/a")).ok());
  ASSERT_TRUE(makeDeepChain(path("tree/a"), 200));

  // Far fewer descriptors than levels; removal by recursion runs out.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // Allows about 40 more descriptors for a chain of 200 levels. Only the soft limit is lowered, so
  // it can be raised again afterwards.
  low.rlim_cur = static_cast<rlim_t>(openDescriptors() + 40);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Kept in a variable so that the old limit is back before anything is checked; otherwise a
  // failure could leave later tests short of descriptors.
  Status s = RemoveAll(path("tree"));
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_TRUE(s.ok()) << s.error().Text();
  EXPECT_FALSE(exists(path("tree")));
  EXPECT_EQ(listDir(dir_->path()), std::vector<std::string>{});
}

TEST_F(FsTest, RemoveAllDoesNotFollowLinks) {
  // Outside the tree: must survive removal through a link.
  ASSERT_TRUE(MakeDirs(path("outside")).ok());
  ASSERT_TRUE(WriteFileAtomic(path("outside/keep"), "k").ok());

  ASSERT_TRUE(MakeDirs(path("tree/a/b")).ok());
  ASSERT_TRUE(WriteFileAtomic(path("tree/a/b/f"), "f").ok());
  ASSERT_TRUE(WriteFileAtomic(path("tree/top"), "t").ok());
  // One link lies inside a tree and is met during the walk; the other is itself the path given to
  // RemoveAll. They take different code paths.
  ASSERT_EQ(::symlink(path("outside").c_str(), path("tree/a/link").c_str()), 0);
  ASSERT_EQ(::symlink(path("outside").c_str(), path("toplink").c_str()), 0);

  EXPECT_TRUE(RemoveAll(path("tree")).ok());
  EXPECT_FALSE(exists(path("tree")));
  EXPECT_TRUE(RemoveAll(path("toplink")).ok());
  EXPECT_FALSE(exists(path("toplink")));
  EXPECT_EQ(*ReadFile(path("outside/keep")), "k");

  EXPECT_TRUE(RemoveAll(path("never-existed")).ok());
  ASSERT_TRUE(WriteFileAtomic(path("plain"), "p").ok());
  EXPECT_TRUE(RemoveAll(path("plain")).ok());
  EXPECT_FALSE(exists(path("plain")));
}

TEST_F(FsTest, TempFileLifetime) {
  std::string kept, removed;
  {
    auto a = TempFile::Create(dir_->path(), "upload-");
    auto b = TempFile::Create(dir_->path(), "upload-");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(a->path(), b->path());
    EXPECT_GE(a->fd(), 0);
    EXPECT_TRUE(a->path().starts_with(dir_->path() + "/upload-"));
    // Copied before Keep, which clears the path.
    kept = a->path();
    a->Keep();
    // Ownership passes to `moved`, whose destructor deletes the file at the end of the block; the
    // emptied source must leave it alone.
    TempFile moved = std::move(*b);
    removed = moved.path();
    EXPECT_TRUE(exists(removed));
  }
  EXPECT_TRUE(exists(kept));
  EXPECT_FALSE(exists(removed));
}

TEST_F(FsTest, TempDirRemovedWithContents) {
  std::string p;
  {
    auto t = TempDir::Create(dir_->path(), "stage-");
    ASSERT_TRUE(t.ok());
    p = t->path();
    ASSERT_TRUE(MakeDirs(p + "/x/y").ok());
    ASSERT_TRUE(WriteFileAtomic(p + "/x/y/z", "z").ok());
  }
  EXPECT_FALSE(exists(p));
  // Missing parents are not created, so this fails with ENOENT.
  auto bad = TempDir::Create(path("missing"), "x-");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(IsNotExist(bad.error()));
}

TEST(UniqueFd, ClosesAndReleases) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  { UniqueFd r(fds[0]); }
  // F_GETFD fails on a closed descriptor, which makes it a plain test for being open.
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // closed
  UniqueFd w(fds[1]);
  UniqueFd other = std::move(w);
  EXPECT_FALSE(w.valid());
  // After release nothing else closes the descriptor, so the test has to do it by hand.
  const int raw = other.release();
  EXPECT_EQ(raw, fds[1]);
  EXPECT_NE(::fcntl(raw, F_GETFD), -1);  // still open after release
  ::close(raw);
}

}  // namespace
}  // namespace quorvane
