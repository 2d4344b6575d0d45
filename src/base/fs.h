// File-system helpers with RAII owners.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane {

// Owns a file descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes `data` to a new exclusive temporary file in `path`'s directory (or in
// `tmp_dir` when given, which must be on the same file system), fsyncs it,
// sets `mode`, and renames it over `path`. On failure nothing is left behind
// and `path` is unchanged.
Status WriteFileAtomic(const std::string& path, std::string_view data, int mode = 0644,
                       const std::string& tmp_dir = "");

// Creates or truncates `path` with `mode` (before the process mask) and writes
// `data`; no fsync. For output that is rebuilt whole on failure, such as
// generated sites. On failure the file may hold part of `data`.
Status WriteFile(const std::string& path, std::string_view data, int mode = 0644);

// Reads a whole file. Fails with the system's text ("open <path>: No such file
// or directory"); `IsNotExist` tells a missing file apart.
Result<std::string> ReadFile(const std::string& path);
bool IsNotExist(const Error& e);

// mkdir -p with `mode` for created directories.
Status MakeDirs(const std::string& path, int mode = 0755);
// rm -rf; a missing path is success.
Status RemoveAll(const std::string& path);

// A temporary file created exclusively (mkstemp) in `dir`; removed on
// destruction unless `Keep` was called.
class TempFile {
 public:
  static Result<TempFile> Create(const std::string& dir, std::string_view prefix);
  TempFile(TempFile&&) noexcept;
  TempFile& operator=(TempFile&&) noexcept;
  ~TempFile();
  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // Closes the descriptor; a failed close reports a late write error.
  Status Close();
  // Stops the destructor from removing the file.
  void Keep() { path_.clear(); }

 private:
  TempFile() = default;
  std::string path_;
  UniqueFd fd_;
};

// A temporary directory (mkdtemp) removed with its contents on destruction.
class TempDir {
 public:
  static Result<TempDir> Create(const std::string& dir, std::string_view prefix);
  TempDir(TempDir&&) noexcept;
  TempDir& operator=(TempDir&&) noexcept;
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  TempDir() = default;
  std::string path_;
};

// "<op> <path>: <strerror(errno)>" as a plain error carrying errno.
Error ErrnoError(std::string_view op, std::string_view path, int err);
// The errno recorded by ErrnoError in this error's chain, or 0.
int ErrnoOf(const Error& e);

}  // namespace quorvane
