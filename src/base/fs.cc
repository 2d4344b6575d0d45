/*
 * Reads, writes and removes files through POSIX calls, turning failures into errors that carry the
 * errno. Atomic writes go through a TempFile, which is written, synced, given its mode, closed and
 * renamed, in that order; until Keep is called its destructor deletes the file, which cleans up
 * after each early return. Tree removal starts in RemoveAll and hands directories to TreeRemover,
 * which works on a stack of open directories. TempFile and TempDir use a non-empty path as the
 * mark of ownership, so giving up ownership means clearing the path.
 */
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace quorvane {

namespace {

std::string dirOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  // Must not be empty: TempFile::Create takes an empty directory to mean the system's temporary
  // one, which may be on another file system, where the rename of WriteFileAtomic would fail.
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string tempRoot(const std::string& dir) {
  if (!dir.empty()) return dir;
  const char* env = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  return env != nullptr && *env != '\0' ? env : "/tmp";
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", path, errno);
    }
    // A write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

// Removes a directory tree below an open descriptor with a loop instead of
// recursion: the depth of a tree costs neither stack nor descriptors. At most
// kRemoveOpenDirs directories stay open; a directory closed to stay within
// that budget is found again through its child's ".." and checked to be the
// same directory (device and inode) before anything else is removed in it.
// Symbolic links are removed as links, never followed.
constexpr size_t kRemoveOpenDirs = 16;

// Walks the tree depth first with frames_ as an explicit stack: frame 0 is the root, the last
// frame the directory being emptied. Each frame owns its stream, hence no copying. The root itself
// is emptied but not removed; that is left to the caller.
class TreeRemover {
 public:
  explicit TreeRemover(std::string root) : root_(std::move(root)) {}
  TreeRemover(const TreeRemover&) = delete;
  TreeRemover& operator=(const TreeRemover&) = delete;
  ~TreeRemover() {
    // After a success only the root is still open; after a failure every stream not yet closed is.
    for (Frame& f : frames_) {
      if (f.dir != nullptr) ::closedir(f.dir);
    }
  }

  // Empties the directory open as `rootfd` (taken over). Stops at the first
  // failure.
  Status Run(int rootfd) {
    TRY(push("", rootfd));
    while (true) {
      // Fetched anew in each round, since push and leaveEmptyDir change the vector and may move
      // its frames.
      Frame& f = frames_.back();
      // readdir returns null both at the end and on failure; only errno tells them apart, so it
      // must be zero beforehand.
      errno = 0;
      const dirent* entry = ::readdir(f.dir);
      if (entry == nullptr) {
        if (errno != 0) return ErrnoError("readdir", shown(), errno);
        if (frames_.size() == 1) return OkStatus();
        TRY(leaveEmptyDir());
        continue;
      }
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      const int at = ::dirfd(f.dir);
      // Tries to unlink first, without asking for the type. An entry that is already gone counts
      // as removed.
      if (::unlinkat(at, name, 0) == 0 || errno == ENOENT) continue;
      // For a directory, Linux answers EISDIR and POSIX names EPERM. EPERM can also mean a refused
      // unlink of something else; O_DIRECTORY then makes the open below fail.
      if (errno != EISDIR && errno != EPERM) return ErrnoError("unlink", shown(name), errno);
      // O_NOFOLLOW makes the open fail if the entry has meanwhile become a symbolic link, so the
      // walk does not leave the tree.
      const int child = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) return ErrnoError("open", shown(name), errno);
      TRY(push(name, child));
    }
  }

 private:
  struct Frame {
    std::string name;  // in its parent
    // Device and inode identify the directory when it has to be reopened after closeOldest.
    dev_t dev = 0;
    ino_t ino = 0;
    DIR* dir = nullptr;  // null while closed to save descriptors
  };

  // Takes over `fd`: it is closed on failure and belongs to the new frame's stream on success.
  Status push(std::string name, int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return ErrnoError("stat", shown(name), err);
    }
    // With 16 streams open, one is closed before the next is added. The frame of the directory
    // being read is the newest, so its stream stays open.
    if (open_ >= kRemoveOpenDirs) closeOldest();
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      const int err = errno;
      ::close(fd);
      return ErrnoError("opendir", shown(name), err);
    }
    frames_.push_back({std::move(name), st.st_dev, st.st_ino, dir});
    ++open_;
    return OkStatus();
  }

  // Closes the outermost open stream, the one the walk will need again last. The frame stays on
  // the stack with its name and identity.
  void closeOldest() {
    for (Frame& f : frames_) {
      if (f.dir == nullptr) continue;
      ::closedir(f.dir);
      f.dir = nullptr;
      --open_;
      return;
    }
  }

  // The innermost directory is empty: return to its parent and remove it.
  Status leaveEmptyDir() {
    Frame child = std::move(frames_.back());
    frames_.pop_back();
    // Closes the child on every return path, but only after its descriptor has served to look up
    // ".." below. Frame has no destructor, so the popped frame does not close the stream as well.
    struct Closer {
      DIR*& d;
      size_t& open;
      ~Closer() {
        ::closedir(d);
        d = nullptr;
        --open;
      }
    } closer{child.dir, open_};
    Frame& parent = frames_.back();
    if (parent.dir == nullptr) {
      const int fd = ::openat(::dirfd(child.dir), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return ErrnoError("open", shown(), errno);
      struct stat st;
      // If the child was moved elsewhere during the walk, ".." leads to a different directory; the
      // walk then stops with ESTALE instead of deleting there.
      if (::fstat(fd, &st) != 0 || st.st_dev != parent.dev || st.st_ino != parent.ino) {
        ::close(fd);
        return ErrnoError("open", shown(), ESTALE);
      }
      parent.dir = ::fdopendir(fd);
      if (parent.dir == nullptr) {
        const int err = errno;
        ::close(fd);
        return ErrnoError("opendir", shown(), err);
      }
      ++open_;
    }
    // The name is resolved against the parent's descriptor, not a full path, so depth does not
    // matter.
    if (::unlinkat(::dirfd(parent.dir), child.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return ErrnoError("rmdir", shown(child.name), errno);
    }
    return OkStatus();
  }

  // The path of the current directory (and `name` in it) for messages; the
  // middle of a very deep path is left out.
  std::string shown(std::string_view name = {}) const {
    std::string out = root_;
    // Frame 0 has no name because root_ stands for it. Up to 9 frames are shown whole; with 10,
    // skip is 2, so one name becomes "..." and the last 8 remain.
    const size_t skip = frames_.size() > 9 ? frames_.size() - 8 : 1;
    if (skip > 1) out += "/...";
    for (size_t i = skip; i < frames_.size(); ++i) out += "/" + frames_[i].name;
    if (!name.empty()) {
      out += '/';
      out += name;
    }
    return out;
  }

  std::string root_;
  std::vector<Frame> frames_;
  size_t open_ = 0;
};

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Error ErrnoError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += std::strerror(err);
  return Error::Plain(std::move(text)).set_sys_errno(err);
}

int ErrnoOf(const Error& e) {
  // Searches from the outermost error inwards, so context wrapped around a system error does not
  // hide its errno.
  for (const Error* c = &e; c != nullptr; c = c->cause()) {
    if (c->sys_errno() != 0) return c->sys_errno();
  }
  return 0;
}

bool IsNotExist(const Error& e) { return ErrnoOf(e) == ENOENT; }

Status WriteFileAtomic(const std::string& path, std::string_view data, int mode,
                       const std::string& tmp_dir) {
  // A fresh exclusive name in the target's directory, so the rename is atomic
  // and no other writer can share the temporary file.
  const std::string dir = tmp_dir.empty() ? dirOf(path) : tmp_dir;
  TRY_ASSIGN(tmp, TempFile::Create(dir, "." + baseOf(path) + ".tmp-"));
  TRY(writeAll(tmp.fd(), data, tmp.path()));
  // Must come before the rename; otherwise a crash could leave the new name pointing at data that
  // never reached the disk.
  if (::fsync(tmp.fd()) != 0) return ErrnoError("fsync", tmp.path(), errno);
  // mkostemp creates the file with mode 0600, and fchmod, unlike open, is not subject to the
  // process mask.
  if (::fchmod(tmp.fd(), static_cast<mode_t>(mode)) != 0) {
    return ErrnoError("chmod", tmp.path(), errno);
  }
  TRY(tmp.Close());
  if (::rename(tmp.path().c_str(), path.c_str()) != 0) {
    return ErrnoError("rename", tmp.path() + " " + path, errno);
  }
  // The temporary name no longer exists, so the destructor must not try to unlink it.
  tmp.Keep();
  // Make the new directory entry durable; the data is already on disk.
  UniqueFd dirfd(::open(dirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.valid()) ::fsync(dirfd.get());
  return OkStatus();
}

// `mode` takes effect only when the file is created; an existing file keeps its own.
Status WriteFile(const std::string& path, std::string_view data, int mode) {
  UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!fd.valid()) return ErrnoError("open", path, errno);
  TRY(writeAll(fd.get(), data, path));
  // Released first so that the destructor does not close the descriptor a second time.
  if (::close(fd.release()) != 0) return ErrnoError("close", path, errno);
  return OkStatus();
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return ErrnoError("open", path, errno);
  std::string out;
  struct stat st;
  // The size is only a hint for reserving memory; the loop reads until the end of the file, so one
  // that grows or reports size 0 is still read whole.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status MakeDirs(const std::string& path, int mode) {
  if (path.empty()) return ErrnoError("mkdir", path, ENOENT);
  size_t pos = 0;
  while (pos != std::string::npos) {
    // For "a/b//c/" the prefixes are "a", "a/b", "a/b/", "a/b//c" and the whole path; those ending
    // in a slash are skipped. Starting at pos + 1 steps over a leading slash.
    pos = path.find('/', pos + 1);
    const std::string part = path.substr(0, pos);
    if (part.empty() || part.back() == '/') continue;  // leading or doubled slash
    if (::mkdir(part.c_str(), static_cast<mode_t>(mode)) == 0) continue;
    const int err = errno;
    struct stat st;
    // stat follows links, so a link to a directory is accepted as an existing directory.
    if (err == EEXIST && ::stat(part.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return ErrnoError("mkdir", part, ENOTDIR);
    }
    return ErrnoError("mkdir", part, err);
  }
  return OkStatus();
}

Status RemoveAll(const std::string& path) {
  if (path.empty()) return OkStatus();
  // Deals with plain files and with links, which are removed themselves and not their targets.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return OkStatus();
  if (errno != EISDIR && errno != EPERM) return ErrnoError("unlink", path, errno);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return OkStatus();
    return ErrnoError("open", path, errno);
  }
  TRY(TreeRemover(path).Run(fd));
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return ErrnoError("rmdir", path, errno);
  return OkStatus();
}

Result<TempFile> TempFile::Create(const std::string& dir, std::string_view prefix) {
  // mkostemp replaces the six X in place, so afterwards the pattern holds the real path.
  std::string pattern = tempRoot(dir) + "/" + std::string(prefix) + "XXXXXX";
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return ErrnoError("create temporary file in", tempRoot(dir), errno);
  TempFile t;
  t.path_ = std::move(pattern);
  t.fd_.reset(fd);
  return t;
}

TempFile::TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)), fd_(std::move(o.fd_)) {
  // A moved-from string need not be empty; if the path stayed, the old object's destructor would
  // delete the file.
  o.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    // The file owned so far is closed and deleted before the other one is taken over.
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::move(o.path_);
    o.path_.clear();
    fd_ = std::move(o.fd_);
  }
  return *this;
}

Status TempFile::Close() {
  // The descriptor is given up even if close fails, so a second call does nothing. The path stays,
  // and with it the duty to delete the file.
  const int fd = fd_.release();
  if (fd >= 0 && ::close(fd) != 0) return ErrnoError("close", path_, errno);
  return OkStatus();
}

TempFile::~TempFile() {
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<TempDir> TempDir::Create(const std::string& dir, std::string_view prefix) {
  std::string pattern = tempRoot(dir) + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return ErrnoError("create temporary directory in", tempRoot(dir), errno);
  }
  TempDir t;
  t.path_ = std::move(pattern);
  return t;
}

TempDir::TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    if (!path_.empty()) (void)RemoveAll(path_);
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() {
  // A destructor cannot report failure, so the result is dropped and leftovers may remain.
  if (!path_.empty()) (void)RemoveAll(path_);
}

}  // namespace quorvane
