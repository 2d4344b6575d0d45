// Unpack: checks an uploaded zip in full, then extracts it.
//
// The zip is read with our own reader over the file descriptor: the central
// directory gives every entry once, and both the checking pass and the
// extracting pass work on those same records, so what was checked is what is
// written. Names are taken as raw bytes; file types come from the external
// attributes; sizes and CRC-32 are verified against the inflated bytes.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/archive.h"
#include "archive/internal.h"
#include "base/crash_point.h"
#include "base/crypto.h"
#include "base/format.h"

namespace quorvane::archive {
namespace {

using namespace internal;

constexpr size_t kInBuffer = 128 * 1024;
constexpr size_t kOutBuffer = 256 * 1024;
constexpr size_t kMaxEndSearch = kEndSize + 0xFFFF;  // record plus the longest comment

struct Entry {
  std::string name;
  uint16_t made_by = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint32_t external = 0;
  uint64_t compressed = 0;
  uint64_t size = 0;
  uint64_t offset = 0;   // of the local header
  bool extract = false;  // set by the checking pass
};

Error notZip() { return InvalidError("not a valid zip archive"); }

// Reads exactly `n` bytes at `off`; false on a short read or an error.
bool readAt(int fd, uint64_t off, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, off_t(off));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    off += uint64_t(r);
    n -= size_t(r);
  }
  return true;
}

// The archive file and its central directory.
class ZipFile {
 public:
  static Result<ZipFile> Open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ErrnoError("open", path, errno);
    ZipFile z{UniqueFd(fd)};
    struct stat st;
    if (::fstat(fd, &st) != 0) return ErrnoError("stat", path, errno);
    if (!S_ISREG(st.st_mode)) return notZip();
    z.size_ = uint64_t(st.st_size);
    if (!z.readEnd()) return notZip();
    return z;
  }

  uint64_t entry_count() const { return count_; }
  int fd() const { return fd_.get(); }
  uint64_t directory_offset() const { return dir_offset_; }

  // Reads the central directory. Every record must be well formed and lie
  // inside the directory; the count must match the end record.
  Result<std::vector<Entry>> ReadDirectory() const {
    std::vector<Entry> entries;
    entries.reserve(size_t(count_));
    std::vector<unsigned char> buf(kInBuffer);
    size_t have = 0, pos = 0;
    uint64_t next = dir_offset_;  // file offset of buf[have]
    const uint64_t end = dir_offset_ + dir_size_;
    // Makes at least `n` bytes available at buf[pos].
    auto need = [&](size_t n) -> bool {
      if (have - pos >= n) return true;
      std::copy(buf.begin() + long(pos), buf.begin() + long(have), buf.begin());
      have -= pos;
      pos = 0;
      if (buf.size() < n) buf.resize(n);
      size_t want = std::min<uint64_t>(buf.size() - have, end - next);
      if (have + want < n) return false;
      if (!readAt(fd_.get(), next, buf.data() + have, want)) return false;
      have += want;
      next += want;
      return true;
    };
    for (uint64_t i = 0; i < count_; i++) {
      if (!need(kCentralSize)) return notZip();
      const unsigned char* h = buf.data() + pos;
      if (Get32(h) != kCentralSig) return notZip();
      Entry e;
      e.made_by = Get16(h + 4);
      e.flags = Get16(h + 8);
      e.method = Get16(h + 10);
      e.crc = Get32(h + 16);
      e.compressed = Get32(h + 20);
      e.size = Get32(h + 24);
      size_t name_len = Get16(h + 28), extra_len = Get16(h + 30), comment_len = Get16(h + 32);
      uint16_t disk = Get16(h + 34);
      e.external = Get32(h + 38);
      e.offset = Get32(h + 42);
      pos += kCentralSize;
      if (!need(name_len + extra_len + comment_len)) return notZip();
      e.name.assign(reinterpret_cast<const char*>(buf.data() + pos), name_len);
      if (!applyZip64(e, disk, buf.data() + pos + name_len, extra_len)) return notZip();
      pos += name_len + extra_len + comment_len;
      entries.push_back(std::move(e));
    }
    return entries;
  }

 private:
  explicit ZipFile(UniqueFd fd) : fd_(std::move(fd)) {}

  // Finds the end-of-central-directory record (and its zip64 form).
  bool readEnd() {
    if (size_ < kEndSize) return false;
    size_t tail = size_t(std::min<uint64_t>(size_, kMaxEndSearch));
    std::vector<unsigned char> buf(tail);
    if (!readAt(fd_.get(), size_ - tail, buf.data(), tail)) return false;
    for (size_t i = tail - kEndSize + 1; i-- > 0;) {
      const unsigned char* p = buf.data() + i;
      if (Get32(p) != kEndSig) continue;
      if (kEndSize + Get16(p + 20) > tail - i) continue;  // the comment must fit
      uint64_t end_offset = size_ - tail + i;
      if (Get16(p + 4) != 0 || Get16(p + 6) != 0) return false;  // multi-disk
      count_ = Get16(p + 10);
      if (Get16(p + 8) != count_) return false;
      dir_size_ = Get32(p + 12);
      dir_offset_ = Get32(p + 16);
      uint64_t dir_end = end_offset;
      if (count_ == 0xFFFF || dir_size_ == 0xFFFFFFFF || dir_offset_ == 0xFFFFFFFF) {
        if (!readEnd64(end_offset, &dir_end)) return false;
      }
      return dir_offset_ <= dir_end && dir_size_ <= dir_end - dir_offset_ &&
             count_ <= dir_size_ / kCentralSize;
    }
    return false;
  }

  bool readEnd64(uint64_t end_offset, uint64_t* dir_end) {
    if (end_offset < kEnd64LocatorSize) return false;
    unsigned char loc[kEnd64LocatorSize];
    if (!readAt(fd_.get(), end_offset - kEnd64LocatorSize, loc, sizeof loc)) return false;
    if (Get32(loc) != kEnd64LocatorSig) return false;
    uint64_t off = Get64(loc + 8);
    if (off > end_offset - kEnd64LocatorSize || end_offset - kEnd64LocatorSize - off < kEnd64Size) {
      return false;
    }
    unsigned char rec[kEnd64Size];
    if (!readAt(fd_.get(), off, rec, sizeof rec)) return false;
    if (Get32(rec) != kEnd64Sig || Get32(rec + 16) != 0 || Get32(rec + 20) != 0) return false;
    count_ = Get64(rec + 32);
    if (Get64(rec + 24) != count_) return false;
    dir_size_ = Get64(rec + 40);
    dir_offset_ = Get64(rec + 48);
    *dir_end = off;
    return true;
  }

  // Replaces saturated 32-bit fields with the zip64 extra field's values.
  static bool applyZip64(Entry& e, uint16_t disk, const unsigned char* extra, size_t len) {
    bool need_size = e.size == 0xFFFFFFFF, need_comp = e.compressed == 0xFFFFFFFF,
         need_off = e.offset == 0xFFFFFFFF;
    if (disk != 0 && disk != 0xFFFF) return false;
    while (len >= 4) {
      uint16_t id = Get16(extra), n = Get16(extra + 2);
      if (size_t(n) + 4 > len) return false;
      if (id == kZip64ExtraId) {
        const unsigned char* f = extra + 4;
        size_t left = n;
        auto take = [&](uint64_t* v) {
          if (left < 8) return false;
          *v = Get64(f);
          f += 8;
          left -= 8;
          return true;
        };
        if (need_size && !take(&e.size)) return false;
        if (need_comp && !take(&e.compressed)) return false;
        if (need_off && !take(&e.offset)) return false;
        need_size = need_comp = need_off = false;
      }
      extra += 4 + n;
      len -= 4 + n;
    }
    return !need_size && !need_comp && !need_off;
  }

  UniqueFd fd_;
  uint64_t size_ = 0;
  uint64_t count_ = 0;
  uint64_t dir_size_ = 0;
  uint64_t dir_offset_ = 0;
};

// A regular file by its external attributes: Unix mode bits for Unix
// creators (no type bits at all counts as a file), the MS-DOS directory bit
// for the others.
bool regularFile(const Entry& e) {
  uint8_t creator = uint8_t(e.made_by >> 8);
  if (creator == kCreatorUnix || creator == kCreatorMacOsx) {
    uint32_t type = (e.external >> 16) & S_IFMT;
    if (type == S_IFREG) return true;
    if (type != 0) return false;
  }
  return (e.external & 0x10) == 0;
}

std::string_view baseOf(std::string_view name) {
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

uint64_t addSaturating(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

std::string numText(uint64_t v) { return std::to_string(v); }

// The checking pass: nothing is written. Marks the entries to extract.
Status checkEntries(std::vector<Entry>& entries, const Limits& limits) {
  enum class Kind { kFile, kDir };
  std::unordered_map<std::string_view, Kind> seen;
  seen.reserve(entries.size() * 2);
  std::map<std::string, std::string> forbidden;
  uint64_t total = 0;
  const std::string clash = "duplicate entry or file/directory clash: ";

  for (Entry& e : entries) {
    const std::string_view name = e.name;
    if (!NameWithinBounds(name)) {
      return InvalidError("path in archive is too long: " + ShortName(name));
    }
    if (!name.empty() && name.back() == '/') continue;  // a directory entry
    if (!SafeName(name)) return InvalidError("unsafe path in archive: " + e.name);
    if (!seen.emplace(name, Kind::kFile).second) return InvalidError(clash + e.name);
    for (size_t slash = name.rfind('/'); slash != std::string_view::npos && slash > 0;
         slash = name.rfind('/', slash - 1)) {
      auto [it, added] = seen.emplace(name.substr(0, slash), Kind::kDir);
      if (it->second == Kind::kFile) return InvalidError(clash + std::string(it->first));
      if (!added) break;  // its ancestors were recorded with it
    }
    if (!regularFile(e)) {
      return InvalidError("symlinks and special files are not allowed: " + e.name);
    }
    if (IsJunkFile(baseOf(name))) continue;
    if (std::string reason = Forbidden(name); !reason.empty()) {
      forbidden.emplace(e.name, std::move(reason));
      continue;
    }
    if (limits.max_file_bytes > 0 && e.size > uint64_t(limits.max_file_bytes)) {
      return InvalidError(
          Format("%s is over the per-file limit of %d bytes", {e.name, limits.max_file_bytes}));
    }
    total = addSaturating(total, e.size);
    e.extract = true;
  }
  if (!forbidden.empty()) return ForbiddenError(forbidden);
  if (limits.max_archive_bytes > 0 && total > uint64_t(limits.max_archive_bytes)) {
    return InvalidError(Format("site is %s bytes, over the limit of %d",
                               {numText(total), limits.max_archive_bytes}));
  }
  return {};
}

// Creates the files below one root directory without following a symbolic
// link anywhere below it. Keeps the last parent directory open, since
// archives usually list a directory's files together.
class Extractor {
 public:
  Extractor(std::string dest, UniqueFd root) : dest_(std::move(dest)), root_(std::move(root)) {}

  // Opens (creating as needed) the parent directory of `name`.
  Result<int> Parent(std::string_view name) {
    size_t slash = name.rfind('/');
    if (slash == std::string_view::npos) return root_.get();
    std::string_view dir = name.substr(0, slash);
    if (parent_.valid() && dir == parent_name_) return parent_.get();
    parent_.reset();
    UniqueFd cur;
    int at = root_.get();
    size_t start = 0;
    while (start <= dir.size()) {
      size_t end = dir.find('/', start);
      if (end == std::string_view::npos) end = dir.size();
      std::string elem(dir.substr(start, end - start));
      std::string shown = dest_ + "/" + std::string(dir.substr(0, end));
      if (::mkdirat(at, elem.c_str(), 0755) != 0 && errno != EEXIST) {
        return ErrnoError("mkdir", shown, errno);
      }
      int fd = ::openat(at, elem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return ErrnoError("open", shown, errno);
      cur.reset(fd);
      at = fd;
      start = end + 1;
    }
    parent_ = std::move(cur);
    parent_name_.assign(dir);
    return parent_.get();
  }

  const std::string& dest() const { return dest_; }

 private:
  std::string dest_;
  UniqueFd root_;
  UniqueFd parent_;
  std::string parent_name_;
};

// Streams one entry's data into `out` and the digest, checking the declared
// size in both directions and the CRC-32.
class EntryCopier {
 public:
  EntryCopier() : in_(kInBuffer), out_(kOutBuffer) {}
  ~EntryCopier() {
    if (inflating_) inflateEnd(&zs_);
  }
  EntryCopier(const EntryCopier&) = delete;
  EntryCopier& operator=(const EntryCopier&) = delete;

  // Locates the entry's data behind its local header. False when the header
  // is missing, disagrees with the directory, or the entry cannot be decoded.
  bool Locate(const ZipFile& zip, const Entry& e, uint64_t* data) {
    if (e.flags & kFlagEncrypted) return false;
    if (e.method != kMethodStore && e.method != kMethodDeflate) return false;
    unsigned char h[kLocalSize];
    if (!readAt(zip.fd(), e.offset, h, sizeof h) || Get32(h) != kLocalSig) return false;
    size_t name_len = Get16(h + 26), extra_len = Get16(h + 28);
    if (name_len != e.name.size()) return false;
    std::string local(name_len, '\0');
    if (!readAt(zip.fd(), e.offset + kLocalSize, local.data(), name_len) || local != e.name) {
      return false;
    }
    *data = e.offset + kLocalSize + name_len + extra_len;
    // The data lies before the central directory.
    return *data <= zip.directory_offset() && e.compressed <= zip.directory_offset() - *data;
  }

  // Copies the entry to `out_fd` (shown as `path`). Returns the byte count.
  Result<uint64_t> Copy(const ZipFile& zip, const Entry& e, uint64_t data, int out_fd,
                        const std::string& path, Sha256& digest, Sha256* file_digest) {
    file_digest_ = file_digest;
    uint64_t left_in = e.compressed, written = 0;
    uint32_t crc = crc32(0, nullptr, 0);
    bool done = false;
    if (e.method == kMethodDeflate) TRY(startInflate());
    while (!done) {
      size_t n = size_t(std::min<uint64_t>(left_in, in_.size()));
      if (n > 0 && !readAt(zip.fd(), data, in_.data(), n)) {
        return InvalidError("cannot read " + e.name);
      }
      data += n;
      left_in -= n;
      if (e.method == kMethodStore) {
        TRY(emit(e, in_.data(), n, written, crc, out_fd, path, digest));
        done = left_in == 0;
        continue;
      }
      zs_.next_in = in_.data();
      zs_.avail_in = uInt(n);
      do {
        zs_.next_out = out_.data();
        zs_.avail_out = uInt(out_.size());
        int rc = inflate(&zs_, Z_NO_FLUSH);
        size_t produced = out_.size() - zs_.avail_out;
        TRY(emit(e, out_.data(), produced, written, crc, out_fd, path, digest));
        if (rc == Z_STREAM_END) {
          done = true;
          break;
        }
        if (rc == Z_BUF_ERROR && left_in == 0 && zs_.avail_in == 0) {
          return InvalidError("corrupt data in " + e.name);  // the stream is cut short
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) return InvalidError("corrupt data in " + e.name);
      } while (zs_.avail_out == 0 || zs_.avail_in > 0);
      if (!done && left_in == 0) return InvalidError("corrupt data in " + e.name);
    }
    if (written < e.size) return InvalidError(e.name + " is smaller than declared");
    if (crc != e.crc) return InvalidError("checksum mismatch in " + e.name);
    return written;
  }

 private:
  Status startInflate() {
    int rc = inflating_ ? inflateReset(&zs_) : inflateInit2(&zs_, -MAX_WBITS);
    if (rc != Z_OK) return Error::Plain("inflate: cannot initialise");
    inflating_ = true;
    return {};
  }

  // Accounts for `n` inflated bytes: never more than declared.
  Status emit(const Entry& e, const unsigned char* p, size_t n, uint64_t& written, uint32_t& crc,
              int out_fd, const std::string& path, Sha256& digest) {
    if (n == 0) return {};
    if (n > e.size - written) return InvalidError(e.name + " is larger than declared");
    written += n;
    crc = uint32_t(crc32_z(crc, p, n));
    digest.Update(std::string_view(reinterpret_cast<const char*>(p), n));
    if (file_digest_ != nullptr) {
      file_digest_->Update(std::string_view(reinterpret_cast<const char*>(p), n));
    }
    return WriteAll(out_fd, reinterpret_cast<const char*>(p), n, path);
  }

  std::vector<unsigned char> in_;
  std::vector<unsigned char> out_;
  z_stream zs_{};
  bool inflating_ = false;
  Sha256* file_digest_ = nullptr;  // the current entry's own digest, when asked for
};

// The extracting pass, in archive order.
Result<Stats> extractEntries(const ZipFile& zip, const std::vector<Entry>& entries, Extractor& ex,
                             const FileHook& on_file) {
  Stats stats;
  Sha256 digest;
  EntryCopier copier;
  for (const Entry& e : entries) {
    if (!e.extract) continue;
    const std::string path = ex.dest() + "/" + e.name;
    TRY_ASSIGN(dir_fd, ex.Parent(e.name));
    uint64_t data = 0;
    if (!copier.Locate(zip, e, &data)) return InvalidError("cannot read " + e.name);
    std::string base(baseOf(e.name));
    int fd =
        ::openat(dir_fd, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return ErrnoError("open", path, errno);
    UniqueFd out(fd);
    std::optional<Sha256> own;
    if (on_file) own.emplace();
    TRY_ASSIGN(copied, copier.Copy(zip, e, data, out.get(), path, digest, own ? &*own : nullptr));
    TRY(CloseChecked(out, path));
    if (on_file) TRY(on_file(e.name, path, own->FinalHex()));
    digest.Update(std::string_view("\0", 1));
    digest.Update(e.name);
    stats.files++;
    stats.bytes += int64_t(copied);
    if (stats.files == 1) CrashPoint("unpack.after-first-file");
  }
  stats.sha256 = digest.FinalHex();
  return stats;
}

}  // namespace

Result<Stats> Unpack(const std::string& archive_path, const std::string& dest, const Limits& limits,
                     const FileHook& on_file) {
  // Open and count before the directory is read, so a hostile entry count
  // costs no memory.
  TRY_ASSIGN(zip, ZipFile::Open(archive_path));
  if (limits.max_files > 0 && zip.entry_count() > uint64_t(limits.max_files)) {
    return InvalidError(
        Format("too many entries: %s > %d", {numText(zip.entry_count()), limits.max_files}));
  }
  TRY_ASSIGN(entries, zip.ReadDirectory());
  TRY(checkEntries(entries, limits));

  // From here on the destination exists; any failure removes it.
  TRY(MakeDirs(dest, 0755));
  auto fail = [&dest](Error e) -> Error {
    (void)RemoveAll(dest);
    return e;
  };
  int root = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root < 0) return fail(ErrnoError("open", dest, errno));
  Result<Stats> stats = [&] {
    Extractor ex(dest, UniqueFd(root));
    return extractEntries(zip, entries, ex, on_file);
  }();
  if (!stats.ok()) return fail(std::move(stats).error());
  if (stats->files == 0) return fail(InvalidError("archive contains no publishable files"));
  return stats;
}

}  // namespace quorvane::archive
