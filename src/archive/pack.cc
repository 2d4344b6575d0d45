// Pack: walks a site directory and streams a deterministic zip to a sink.
//
// Every entry is written as a local header with the data-descriptor flag
// (CRC and sizes follow the data), so the archive streams to a pipe as well
// as to a file. All header fields that could vary between runs are fixed:
// zero date and time, no extra fields, Unix mode 0644, one compression level.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/internal.h"
#include "base/crypto.h"
#include "base/format.h"

namespace quorvane::archive {
namespace {

using namespace internal;

constexpr size_t kReadBuffer = 256 * 1024;
constexpr size_t kSinkBuffer = 256 * 1024;
constexpr int kLevel = 6;
constexpr uint16_t kVersion = 20;  // 2.0: deflate
constexpr uint16_t kMadeBy = (uint16_t(kCreatorUnix) << 8) | kVersion;
constexpr uint32_t kExternal = uint32_t(S_IFREG | 0644) << 16;
constexpr uint64_t kMax32 = 0xFFFFFFFF;

struct PackFile {
  std::string path;  // relative, slash-separated
  uint64_t size = 0;
};

struct WalkResult {
  std::vector<PackFile> files;
  std::map<std::string, std::string> forbidden;
};

// Visits the entries of `dir_fd` in ascending name order, never following a
// symbolic link: directories are opened with O_NOFOLLOW relative to their
// parent, and types come from lstat.
Status walk(int dir_fd, const std::string& shown, const std::string& prefix, WalkResult& out) {
  int fd = ::dup(dir_fd);
  if (fd < 0) return ErrnoError("open", shown, errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return ErrnoError("open", shown, err);
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int read_err = errno;
  ::closedir(d);
  if (read_err != 0) return ErrnoError("readdir", shown, read_err);
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    const std::string rel = prefix + name;
    const std::string path = shown + "/" + name;
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed while we walked
      return ErrnoError("lstat", path, errno);
    }
    if (S_ISDIR(st.st_mode)) {
      if (IsSkippedDir(name)) continue;
      if (IsCredentialDir(Lower(name))) {
        out.forbidden.emplace(rel, "credential directory");
        continue;
      }
      int sub = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return ErrnoError("open", path, errno);
      UniqueFd sub_fd(sub);
      TRY(walk(sub_fd.get(), path, rel + "/", out));
      continue;
    }
    if (!S_ISREG(st.st_mode) || IsJunkFile(name)) continue;
    if (std::string reason = Forbidden(rel); !reason.empty()) {
      out.forbidden.emplace(rel, std::move(reason));
      continue;
    }
    out.files.push_back(PackFile{rel, uint64_t(st.st_size)});
  }
  return {};
}

// Limits and format bounds, checked on the sizes the walk saw, before a byte
// is written.
Status checkLimits(const std::vector<PackFile>& files, const Limits& limits) {
  if (limits.max_files > 0 && int64_t(files.size()) > limits.max_files) {
    return Error::Plain(
        Format("too many files: %d > %d", {int64_t(files.size()), limits.max_files}));
  }
  if (files.size() >= 0xFFFF) {
    return Error::Plain(Format("too many files for one archive: %d", {int64_t(files.size())}));
  }
  uint64_t total = 0;
  for (const PackFile& f : files) {
    if (limits.max_file_bytes > 0 && f.size > uint64_t(limits.max_file_bytes)) {
      return Error::Plain(Format("%s is %d bytes, over the per-file limit of %d",
                                 {f.path, f.size, limits.max_file_bytes}));
    }
    total += f.size;
    if (limits.max_archive_bytes > 0 && total > uint64_t(limits.max_archive_bytes)) {
      return Error::Plain(
          Format("site is over the size limit of %d bytes", {limits.max_archive_bytes}));
    }
    if (f.size >= kMax32) {
      return Error::Plain(
          Format("%s is %d bytes; files of 4 GiB and more cannot be packed", {f.path, f.size}));
    }
  }
  return {};
}

bool nonAsciiUtf8(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return (unsigned char)c >= 0x80; }) &&
         IsValidUtf8(s);
}

// Buffers archive bytes on their way to the sink and digests them.
class ZipWriter {
 public:
  explicit ZipWriter(Sink& sink) : sink_(sink) { buf_.reserve(kSinkBuffer); }

  Status Put(const void* data, size_t n) {
    const auto* p = static_cast<const char*>(data);
    offset_ += n;
    if (buf_.size() + n > kSinkBuffer) TRY(Flush());
    if (n >= kSinkBuffer) {
      digest_.Update(std::string_view(p, n));
      return sink_.Write(p, n);
    }
    buf_.append(p, n);
    return {};
  }

  Status Flush() {
    if (buf_.empty()) return {};
    digest_.Update(buf_);
    Status s = sink_.Write(buf_.data(), buf_.size());
    buf_.clear();
    return s;
  }

  uint64_t offset() const { return offset_; }
  std::string HexDigest() { return digest_.FinalHex(); }

 private:
  Sink& sink_;
  std::string buf_;
  uint64_t offset_ = 0;
  Sha256 digest_;
};

struct Written {
  std::string name;
  uint16_t flags = 0;
  uint32_t crc = 0;
  uint64_t compressed = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
};

class Packer {
 public:
  Packer(std::string root, int root_fd, Sink& sink)
      : root_(std::move(root)),
        root_fd_(root_fd),
        out_(sink),
        in_(kReadBuffer),
        deflated_(kReadBuffer) {}
  ~Packer() {
    if (deflating_) deflateEnd(&zs_);
  }
  Packer(const Packer&) = delete;
  Packer& operator=(const Packer&) = delete;

  Status Add(const PackFile& f) {
    const std::string shown = root_ + "/" + f.path;
    TRY_ASSIGN(fd, openBelowRoot(f.path, shown));
    Written w;
    w.name = f.path;
    w.flags = kFlagDescriptor | (nonAsciiUtf8(f.path) ? kFlagUtf8 : 0);
    w.offset = out_.offset();
    if (w.offset >= kMax32) return tooBig();
    TRY(putLocalHeader(w));
    TRY(deflateFile(fd.get(), shown, f, w));
    TRY(putDescriptor(w));
    entries_.push_back(std::move(w));
    return {};
  }

  // Writes the central directory and the end record, then flushes.
  Status Finish() {
    uint64_t dir_offset = out_.offset();
    for (const Written& w : entries_) TRY(putCentral(w));
    uint64_t dir_size = out_.offset() - dir_offset;
    if (dir_offset >= kMax32 || dir_size >= kMax32) return tooBig();
    unsigned char e[kEndSize] = {};
    Put32(e, kEndSig);
    Put16(e + 8, uint16_t(entries_.size()));
    Put16(e + 10, uint16_t(entries_.size()));
    Put32(e + 12, uint32_t(dir_size));
    Put32(e + 16, uint32_t(dir_offset));
    TRY(out_.Put(e, sizeof e));
    return out_.Flush();
  }

  std::string HexDigest() { return out_.HexDigest(); }

 private:
  static Error tooBig() {
    return Error::Plain("the archive would reach 4 GiB, which this packer does not write");
  }

  // Opens a file below the root, refusing a symbolic link at every step (the
  // tree may change between the walk and the packing).
  Result<UniqueFd> openBelowRoot(const std::string& rel, const std::string& shown) {
    size_t slash = rel.rfind('/');
    int at = root_fd_;
    if (slash != std::string::npos) {
      std::string dir = rel.substr(0, slash);
      if (!dir_fd_.valid() || dir != dir_name_) {
        dir_fd_.reset();
        UniqueFd cur;
        int from = root_fd_;
        for (const std::string& elem : Split(dir, '/')) {
          int fd = ::openat(from, elem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (fd < 0) return ErrnoError("open", root_ + "/" + dir, errno);
          cur.reset(fd);
          from = fd;
        }
        dir_fd_ = std::move(cur);
        dir_name_ = dir;
      }
      at = dir_fd_.get();
    }
    const char* base = rel.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    int fd = ::openat(at, base, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return ErrnoError("open", shown, errno);
    UniqueFd file(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return ErrnoError("stat", shown, errno);
    if (!S_ISREG(st.st_mode)) return Error::Plain(shown + " is no longer a regular file");
    return file;
  }

  Status putLocalHeader(const Written& w) {
    unsigned char h[kLocalSize] = {};
    Put32(h, kLocalSig);
    Put16(h + 4, kVersion);
    Put16(h + 6, w.flags);
    Put16(h + 8, kMethodDeflate);
    // Date, time, CRC and sizes stay zero: the descriptor carries the values.
    Put16(h + 26, uint16_t(w.name.size()));
    TRY(out_.Put(h, sizeof h));
    return out_.Put(w.name.data(), w.name.size());
  }

  Status putDescriptor(const Written& w) {
    unsigned char d[kDescriptorSize];
    Put32(d, kDescriptorSig);
    Put32(d + 4, w.crc);
    Put32(d + 8, uint32_t(w.compressed));
    Put32(d + 12, uint32_t(w.size));
    return out_.Put(d, sizeof d);
  }

  Status putCentral(const Written& w) {
    unsigned char h[kCentralSize] = {};
    Put32(h, kCentralSig);
    Put16(h + 4, kMadeBy);
    Put16(h + 6, kVersion);
    Put16(h + 8, w.flags);
    Put16(h + 10, kMethodDeflate);
    Put32(h + 16, w.crc);
    Put32(h + 20, uint32_t(w.compressed));
    Put32(h + 24, uint32_t(w.size));
    Put16(h + 28, uint16_t(w.name.size()));
    Put32(h + 38, kExternal);
    Put32(h + 42, uint32_t(w.offset));
    TRY(out_.Put(h, sizeof h));
    return out_.Put(w.name.data(), w.name.size());
  }

  Status startDeflate() {
    int rc = deflating_ ? deflateReset(&zs_)
                        : deflateInit2(&zs_, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) return Error::Plain("deflate: cannot initialise");
    deflating_ = true;
    return {};
  }

  // Compresses the file into the archive. The file must still have the size
  // the walk saw, so the limits checked up front hold for what is written.
  Status deflateFile(int fd, const std::string& shown, const PackFile& f, Written& w) {
    TRY(startDeflate());
    uint32_t crc = crc32(0, nullptr, 0);
    uint64_t size = 0, compressed = 0;
    bool eof = false;
    while (!eof) {
      ssize_t n = ::read(fd, in_.data(), in_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("read", shown, errno);
      }
      eof = n == 0;
      size += uint64_t(n);
      if (size > f.size) break;
      crc = uint32_t(crc32_z(crc, in_.data(), size_t(n)));
      zs_.next_in = in_.data();
      zs_.avail_in = uInt(n);
      int flush = eof ? Z_FINISH : Z_NO_FLUSH;
      int rc;
      do {
        zs_.next_out = deflated_.data();
        zs_.avail_out = uInt(deflated_.size());
        rc = deflate(&zs_, flush);
        if (rc == Z_STREAM_ERROR) return Error::Plain("deflate " + shown + ": stream error");
        size_t produced = deflated_.size() - zs_.avail_out;
        compressed += produced;
        TRY(out_.Put(deflated_.data(), produced));
      } while (zs_.avail_out == 0);
      if (eof && rc != Z_STREAM_END) return Error::Plain("deflate " + shown + ": stream error");
    }
    if (size != f.size) return Error::Plain(shown + " changed while it was being packed");
    if (compressed >= kMax32) return tooBig();
    w.crc = crc;
    w.size = size;
    w.compressed = compressed;
    return {};
  }

  std::string root_;
  int root_fd_;
  ZipWriter out_;
  std::vector<unsigned char> in_;
  std::vector<unsigned char> deflated_;
  z_stream zs_{};
  bool deflating_ = false;
  UniqueFd dir_fd_;
  std::string dir_name_;
  std::vector<Written> entries_;
};

}  // namespace

Status FdSink::Write(const char* data, size_t n) { return WriteAll(fd_, data, n, "archive"); }

Result<Stats> Pack(const std::string& dir, Sink& sink, const Limits& limits) {
  // The root itself may be reached through a link; nothing below it is.
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return ErrnoError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return Error::Plain(dir + " is not a directory");
  int root = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return ErrnoError("open", dir, errno);
  UniqueFd root_fd(root);

  // Everything is decided before the first byte goes out.
  WalkResult walked;
  TRY(walk(root_fd.get(), dir, "", walked));
  if (!walked.forbidden.empty()) return ForbiddenError(walked.forbidden);
  if (walked.files.empty()) return Error::Plain("directory contains no publishable files");
  std::vector<PackFile>& files = walked.files;
  std::sort(files.begin(), files.end(),
            [](const PackFile& a, const PackFile& b) { return a.path < b.path; });
  TRY(checkLimits(files, limits));

  Packer packer(dir, root_fd.get(), sink);
  Stats stats;
  for (const PackFile& f : files) {
    TRY(packer.Add(f));
    stats.files++;
    stats.bytes += int64_t(f.size);
  }
  TRY(packer.Finish());
  stats.sha256 = packer.HexDigest();
  return stats;
}

}  // namespace quorvane::archive
