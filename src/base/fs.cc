#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quorvane {

namespace {

std::string dirOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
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
  return env != nullptr && *env != '\0' ? env : "/tmp";
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

// Removes everything inside the open directory `dirfd` without following
// symbolic links: a link is removed as a link, never its target.
Status removeContents(int dirfd, const std::string& path) {
  DIR* dir = ::fdopendir(dirfd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(dirfd);
    return ErrnoError("opendir", path, err);
  }
  struct DirCloser {
    DIR* d;
    ~DirCloser() { ::closedir(d); }
  } closer{dir};

  Status first_error;
  auto note = [&first_error](Status s) {
    if (first_error.ok() && !s.ok()) first_error = std::move(s);
  };
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) note(ErrnoError("readdir", path, errno));
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = path + "/" + name;
    if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) {
      note(ErrnoError("unlink", child, errno));
      continue;
    }
    const int childfd =
        ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (childfd < 0) {
      note(ErrnoError("open", child, errno));
      continue;
    }
    note(removeContents(childfd, child));
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      note(ErrnoError("rmdir", child, errno));
    }
  }
  return first_error;
}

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
  if (::fsync(tmp.fd()) != 0) return ErrnoError("fsync", tmp.path(), errno);
  if (::fchmod(tmp.fd(), static_cast<mode_t>(mode)) != 0) {
    return ErrnoError("chmod", tmp.path(), errno);
  }
  tmp.CloseFd();
  if (::rename(tmp.path().c_str(), path.c_str()) != 0) {
    return ErrnoError("rename", tmp.path() + " " + path, errno);
  }
  tmp.Keep();
  // Make the new directory entry durable; the data is already on disk.
  UniqueFd dirfd(::open(dirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.valid()) ::fsync(dirfd.get());
  return OkStatus();
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return ErrnoError("open", path, errno);
  std::string out;
  struct stat st;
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
    pos = path.find('/', pos + 1);
    const std::string part = path.substr(0, pos);
    if (part.empty() || part.back() == '/') continue;  // leading or doubled slash
    if (::mkdir(part.c_str(), static_cast<mode_t>(mode)) == 0) continue;
    const int err = errno;
    struct stat st;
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
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return OkStatus();
  if (errno != EISDIR && errno != EPERM) return ErrnoError("unlink", path, errno);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return OkStatus();
    return ErrnoError("open", path, errno);
  }
  TRY(removeContents(fd, path));
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return ErrnoError("rmdir", path, errno);
  return OkStatus();
}

Result<TempFile> TempFile::Create(const std::string& dir, std::string_view prefix) {
  std::string pattern = tempRoot(dir) + "/" + std::string(prefix) + "XXXXXX";
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return ErrnoError("create temporary file in", tempRoot(dir), errno);
  TempFile t;
  t.path_ = std::move(pattern);
  t.fd_.reset(fd);
  return t;
}

TempFile::TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)), fd_(std::move(o.fd_)) {
  o.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::move(o.path_);
    o.path_.clear();
    fd_ = std::move(o.fd_);
  }
  return *this;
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
  if (!path_.empty()) (void)RemoveAll(path_);
}

}  // namespace quorvane
