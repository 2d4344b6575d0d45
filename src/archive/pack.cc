// Pack: walks a site directory and streams a deterministic zip to a sink.
//
// Every entry is written as a local header with the data-descriptor flag
// (CRC and sizes follow the data), so the archive streams to a pipe as well
// as to a file. All header fields that could vary between runs are fixed:
// zero date and time, no extra fields, Unix mode 0644, one compression level.
//
// Compression runs on a small pool of workers while the calling thread writes
// the results in path order. The work is cut into pieces that depend only on
// the file sizes, never on the number of workers, so every thread count gives
// the same bytes:
//   - a file of up to kWholeBytes is one piece, deflated in one call by
//     libdeflate (several times faster than zlib at the same level);
//   - a larger file is cut into kChunkBytes chunks deflated by zlib, each
//     primed with the 32 KiB before it as dictionary and ended on a byte
//     boundary by a sync flush (the last one by the final block), so the
//     chunks join into one deflate stream.
// At most a fixed number of pieces is in flight, so memory is bounded by the
// pool, not by the site.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive.h"
#include "archive/ignore.h"
#include "archive/internal.h"
#include "base/crypto.h"
#include "base/format.h"

namespace quorvane::archive {
namespace {

using namespace internal;

constexpr size_t kSinkBuffer = 256 * 1024;
constexpr uint64_t kWholeBytes = 4 << 20;  // larger files are cut into chunks
constexpr uint64_t kChunkBytes = 1 << 20;
constexpr uint64_t kWindow = 32 * 1024;  // deflate's history: the chunks' dictionary
constexpr int kMaxThreads = 16;
constexpr int kLevel = 6;
constexpr uint16_t kVersion = 20;  // 2.0: deflate
constexpr uint16_t kMadeBy = (uint16_t(kCreatorUnix) << 8) | kVersion;
constexpr uint32_t kExternal = uint32_t(S_IFREG | 0644) << 16;
constexpr uint64_t kMax32 = 0xFFFFFFFF;

struct PackFile {
  std::string path;  // relative, slash-separated
  uint64_t size = 0;
  FileStamp stamp;
};

struct WalkResult {
  IgnoreRules rules;  // what the publisher leaves out
  std::vector<PackFile> files;
  std::map<std::string, std::string> forbidden;
  std::vector<SkippedDir> skipped;
  std::vector<std::string> excluded;
};

Status cancelled(const PackOptions& o) {
  if (o.ctx != nullptr && o.ctx->Done()) return o.ctx->Err();
  return {};
}

// The sorted entry names of the directory open as `dir_fd` (which stays open).
Result<std::vector<std::string>> entryNames(int dir_fd, const std::string& shown) {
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
  return names;
}

// Regular files below the directory `name` of `dir_fd`, never following a
// link. Unreadable parts count as empty: the number is only shown to people.
Result<int64_t> countFiles(int dir_fd, const std::string& name, const PackOptions& o) {
  TRY(cancelled(o));
  int sub = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) return int64_t{0};
  UniqueFd sub_fd(sub);
  auto names = entryNames(sub, name);
  if (!names.ok()) return int64_t{0};
  int64_t n = 0;
  for (const std::string& e : *names) {
    struct stat st;
    if (::fstatat(sub, e.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) ++n;
    if (S_ISDIR(st.st_mode)) {
      TRY_ASSIGN(below, countFiles(sub, e, o));
      n += below;
    }
  }
  return n;
}

// Visits the entries of `dir_fd` in ascending name order, never following a
// symbolic link: directories are opened with O_NOFOLLOW relative to their
// parent, and types come from lstat.
Status walk(int dir_fd, const std::string& shown, const std::string& prefix, WalkResult& out,
            const PackOptions& o) {
  TRY(cancelled(o));
  TRY_ASSIGN(names, entryNames(dir_fd, shown));
  for (const std::string& name : names) {
    const std::string rel = prefix + name;
    const std::string path = shown + "/" + name;
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed while we walked
      return ErrnoError("lstat", path, errno);
    }
    if (S_ISDIR(st.st_mode)) {
      if (IsSkippedDir(name)) {
        if (o.count_skipped) {
          TRY_ASSIGN(n, countFiles(dir_fd, name, o));
          out.skipped.push_back(SkippedDir{rel, n});
        }
        continue;
      }
      if (out.rules.Excluded(rel, true)) {
        out.excluded.push_back(rel + "/");
        continue;
      }
      if (IsCredentialDir(Lower(name))) {
        out.forbidden.emplace(rel, "credential directory");
        continue;
      }
      int sub = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return ErrnoError("open", path, errno);
      UniqueFd sub_fd(sub);
      TRY(walk(sub_fd.get(), path, rel + "/", out, o));
      continue;
    }
    if (!S_ISREG(st.st_mode) || IsJunkFile(name)) continue;
    if (prefix.empty() && name == kIgnoreFileName) continue;
    if (out.rules.Excluded(rel, false)) {
      out.excluded.push_back(rel);
      continue;
    }
    if (std::string reason = Forbidden(rel); !reason.empty()) {
      out.forbidden.emplace(rel, std::move(reason));
      continue;
    }
    out.files.push_back(PackFile{rel, uint64_t(st.st_size), StampOf(st)});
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

// One piece of compression work: a whole file, or one chunk of a large one.
// The writer fills in the input side; one worker the output side.
struct Piece {
  std::shared_ptr<UniqueFd> fd;  // shared by the chunks of one file
  const PackFile* file = nullptr;
  std::string shown;  // the file's path as errors show it
  uint64_t offset = 0;
  uint64_t length = 0;
  bool first = false;
  bool last = false;

  std::vector<unsigned char> out;  // raw deflate data
  uint32_t crc = 0;                // CRC-32 of this piece's bytes
  Status status;
  bool done = false;  // guarded by the pool's mutex
};

// What one worker compresses with; never shared between threads.
class Deflater {
 public:
  Deflater() : compressor_(libdeflate_alloc_compressor(kLevel)) {}
  ~Deflater() {
    if (compressor_ != nullptr) libdeflate_free_compressor(compressor_);
    if (zlib_ready_) deflateEnd(&zs_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  void Run(Piece& p) { p.status = run(p); }

 private:
  Status run(Piece& p) {
    const uint64_t dict = p.first ? 0 : std::min(kWindow, p.offset);
    // One byte more than the last piece needs shows a file that grew.
    const uint64_t want = dict + p.length + (p.last ? 1 : 0);
    in_.resize(want);
    TRY_ASSIGN(got, readAt(p, p.offset - dict, want));
    if (got != want - (p.last ? 1 : 0)) {
      return Error::Plain(p.shown + " changed while it was being packed");
    }
    const unsigned char* data = in_.data() + dict;
    p.crc = libdeflate_crc32(0, data, p.length);
    if (p.first && p.last) return wholeFile(p, data);
    return chunk(p, in_.data(), dict, data);
  }

  Result<uint64_t> readAt(const Piece& p, uint64_t at, uint64_t want) {
    uint64_t got = 0;
    while (got < want) {
      ssize_t n = ::pread(p.fd->get(), in_.data() + got, want - got, off_t(at + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("read", p.shown, errno);
      }
      if (n == 0) break;
      got += uint64_t(n);
    }
    return got;
  }

  Status wholeFile(Piece& p, const unsigned char* data) {
    if (compressor_ == nullptr) return Error::Plain("deflate: cannot initialise");
    p.out.resize(libdeflate_deflate_compress_bound(compressor_, p.length));
    size_t n = libdeflate_deflate_compress(compressor_, data, p.length, p.out.data(), p.out.size());
    if (n == 0) return Error::Plain("deflate " + p.shown + ": output did not fit");
    p.out.resize(n);
    return {};
  }

  Status chunk(Piece& p, const unsigned char* dict, uint64_t dict_len, const unsigned char* data) {
    int rc = zlib_ready_
                 ? deflateReset(&zs_)
                 : deflateInit2(&zs_, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) return Error::Plain("deflate: cannot initialise");
    zlib_ready_ = true;
    if (dict_len > 0 && deflateSetDictionary(&zs_, dict, uInt(dict_len)) != Z_OK) {
      return Error::Plain("deflate: cannot set the dictionary");
    }
    // A sync flush ends a chunk on a byte boundary without ending the stream.
    const int flush = p.last ? Z_FINISH : Z_SYNC_FLUSH;
    p.out.resize(deflateBound(&zs_, uLong(p.length)) + 16);
    zs_.next_in = const_cast<unsigned char*>(data);
    zs_.avail_in = uInt(p.length);
    size_t produced = 0;
    for (;;) {
      zs_.next_out = p.out.data() + produced;
      zs_.avail_out = uInt(p.out.size() - produced);
      rc = deflate(&zs_, flush);
      produced = p.out.size() - zs_.avail_out;
      if (rc == Z_STREAM_ERROR) return Error::Plain("deflate " + p.shown + ": stream error");
      if (p.last ? rc == Z_STREAM_END : (zs_.avail_in == 0 && zs_.avail_out > 0)) break;
      p.out.resize(p.out.size() * 2);
    }
    p.out.resize(produced);
    return {};
  }

  libdeflate_compressor* compressor_;
  z_stream zs_{};
  bool zlib_ready_ = false;
  std::vector<unsigned char> in_;
};

// Workers that compress pieces in any order; the writer waits for each piece
// in turn. With one thread the writer compresses each piece itself.
class Pool {
 public:
  explicit Pool(int threads) {
    if (threads <= 1) {
      inline_ = std::make_unique<Deflater>();
      return;
    }
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] { work(); });
    }
  }
  // Stops the workers; pieces not yet taken are never compressed.
  ~Pool() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
      queue_.clear();
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // `p` must stay alive until Wait(p) returned or the pool is destroyed.
  void Submit(Piece* p) {
    if (inline_) {
      inline_->Run(*p);
      p->done = true;
      return;
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      queue_.push_back(p);
    }
    cv_.notify_all();
  }

  void Wait(Piece* p) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [p] { return p->done; });
  }

 private:
  void work() {
    Deflater deflater;
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      Piece* p = queue_.front();
      queue_.pop_front();
      l.unlock();
      deflater.Run(*p);
      l.lock();
      p->done = true;
      cv_.notify_all();
    }
  }

  std::unique_ptr<Deflater> inline_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Piece*> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

struct Written {
  std::string name;
  uint16_t flags = 0;
  uint32_t crc = 0;
  uint64_t compressed = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
};

// Cuts the files into pieces, hands them to the pool a bounded number ahead,
// and writes each entry in path order as its pieces come back.
class Packer {
 public:
  Packer(std::string root, int root_fd, Sink& sink, int threads, const PackOptions& opts,
         PackProgress& progress)
      : root_(std::move(root)),
        root_fd_(root_fd),
        opts_(opts),
        progress_(progress),
        out_(sink),
        ahead_(size_t(threads) * 2 + 1),
        pool_(std::make_unique<Pool>(threads)) {}
  ~Packer() { pool_.reset(); }  // the workers stop before the pieces they hold go
  Packer(const Packer&) = delete;
  Packer& operator=(const Packer&) = delete;

  Status Run(const std::vector<PackFile>& files) {
    size_t next_file = 0;
    uint64_t next_offset = 0;
    for (;;) {
      // Keep the pool fed: open files and cut pieces up to the window.
      while (pending_.size() < ahead_ && next_file < files.size()) {
        TRY(schedule(files[next_file], next_offset));
        if (pending_.back()->last) {
          ++next_file;
          next_offset = 0;
        } else {
          next_offset += pending_.back()->length;
        }
      }
      if (pending_.empty()) return finish();
      std::unique_ptr<Piece> p = std::move(pending_.front());
      pending_.pop_front();
      pool_->Wait(p.get());
      TRY(p->status);
      TRY(cancelled(opts_));
      TRY(write(*p));
      progress_.bytes += int64_t(p->length);
      if (p->last) ++progress_.files;
      if (opts_.progress) opts_.progress(progress_);
    }
  }

  std::string HexDigest() { return out_.HexDigest(); }

 private:
  static Error tooBig() {
    return Error::Plain("the archive would reach 4 GiB, which this packer does not write");
  }

  Status schedule(const PackFile& f, uint64_t offset) {
    auto p = std::make_unique<Piece>();
    p->file = &f;
    p->shown = root_ + "/" + f.path;
    p->offset = offset;
    p->first = offset == 0;
    if (p->first) {
      TRY_ASSIGN(fd, openBelowRoot(f.path, p->shown));
      file_fd_ = std::make_shared<UniqueFd>(std::move(fd));
    }
    p->fd = file_fd_;
    p->length = f.size <= kWholeBytes ? f.size : std::min(kChunkBytes, f.size - offset);
    p->last = offset + p->length == f.size;
    if (p->last) file_fd_.reset();
    pending_.push_back(std::move(p));
    pool_->Submit(pending_.back().get());
    return {};
  }

  Status write(const Piece& p) {
    if (p.first) {
      current_ = Written{};
      current_.name = p.file->path;
      current_.flags = kFlagDescriptor | (nonAsciiUtf8(p.file->path) ? kFlagUtf8 : 0);
      current_.offset = out_.offset();
      if (current_.offset >= kMax32) return tooBig();
      TRY(putLocalHeader(current_));
    }
    current_.crc = uint32_t(crc32_combine(current_.crc, p.crc, z_off_t(p.length)));
    current_.size += p.length;
    current_.compressed += p.out.size();
    TRY(out_.Put(p.out.data(), p.out.size()));
    if (!p.last) return {};
    if (current_.compressed >= kMax32) return tooBig();
    TRY(putDescriptor(current_));
    entries_.push_back(std::move(current_));
    return {};
  }

  // Writes the central directory and the end record, then flushes.
  Status finish() {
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

  std::string root_;
  int root_fd_;
  const PackOptions& opts_;
  PackProgress& progress_;
  ZipWriter out_;
  const size_t ahead_;  // pieces in flight at most
  std::deque<std::unique_ptr<Piece>> pending_;
  std::unique_ptr<Pool> pool_;
  std::shared_ptr<UniqueFd> file_fd_;  // the file being cut into pieces
  UniqueFd dir_fd_;
  std::string dir_name_;
  Written current_;
  std::vector<Written> entries_;
};

int threadsFor(const PackOptions& opts) {
  int n = opts.threads > 0 ? opts.threads : int(std::thread::hardware_concurrency());
  return std::clamp(n, 1, kMaxThreads);
}

}  // namespace

Status FdSink::Write(const char* data, size_t n) { return WriteAll(fd_, data, n, "archive"); }

namespace {

// A directory walked and checked, ready to pack.
struct Plan {
  UniqueFd root_fd;
  WalkResult walked;
};

// The rules of the ignore file at the root, then those of `opts`.
Result<IgnoreRules> ignoreRules(int root_fd, const std::string& dir, const PackOptions& opts) {
  IgnoreRules rules;
  rules.Add("/" + std::string(kLinkDirName) + "/");
  const std::string path = dir + "/" + kIgnoreFileName;
  int fd = ::openat(root_fd, kIgnoreFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 && errno != ENOENT) return ErrnoError("open", path, errno);
  if (fd >= 0) {
    UniqueFd owner(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return ErrnoError("stat", path, errno);
    if (!S_ISREG(st.st_mode)) return Error::Plain(path + " is not a regular file");
    std::string text;
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return ErrnoError("read", path, errno);
      if (n == 0) break;
      text.append(buf, size_t(n));
      if (text.size() > kMaxIgnoreFileBytes) {
        return Error::Plain(Format("%s is over %d bytes", {path, int64_t(kMaxIgnoreFileBytes)}));
      }
    }
    rules.AddLines(text);
  }
  for (const std::string& pattern : opts.exclude) rules.Add(pattern);
  return rules;
}

bool hasIndex(const std::vector<PackFile>& files) {
  return std::any_of(files.begin(), files.end(), [](const PackFile& f) {
    return f.path == "index.html" || f.path == "index.htm";
  });
}

// Everything is decided before the first byte goes out.
// `listing`: the refusals are left for the caller to list.
Result<Plan> plan(const std::string& dir, const Limits& limits, const PackOptions& opts,
                  bool listing) {
  // The root itself may be reached through a link; nothing below it is.
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return ErrnoError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return Error::Plain(dir + " is not a directory");
  int root = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return ErrnoError("open", dir, errno);
  Plan p{UniqueFd(root), {}};
  TRY_ASSIGN(rules, ignoreRules(p.root_fd.get(), dir, opts));
  p.walked.rules = std::move(rules);
  TRY(walk(p.root_fd.get(), dir, "", p.walked, opts));
  if (listing) return p;
  if (!p.walked.forbidden.empty()) return ForbiddenError(p.walked.forbidden);
  if (p.walked.files.empty()) return Error::Plain("directory contains no publishable files");
  if (opts.require_index && !hasIndex(p.walked.files)) return NoIndexError();
  std::sort(p.walked.files.begin(), p.walked.files.end(),
            [](const PackFile& a, const PackFile& b) { return a.path < b.path; });
  TRY(checkLimits(p.walked.files, limits));
  return p;
}

}  // namespace

Result<Manifest> Survey(const std::string& dir, const Limits& limits, const PackOptions& opts) {
  TRY_ASSIGN(p, plan(dir, limits, opts, opts.list_refusals));
  Manifest m;
  m.skipped = std::move(p.walked.skipped);
  m.excluded = std::move(p.walked.excluded);
  if (!opts.list_refusals) {
    m.files.reserve(p.walked.files.size());
    for (const PackFile& f : p.walked.files) {
      m.files.push_back({f.path, int64_t(f.size), f.stamp});
    }
    return m;
  }
  // Every refusal at once: each file that cannot go, then what is wrong
  // with the site as a whole once they are out.
  m.refused = std::move(p.walked.forbidden);
  std::vector<PackFile> kept;
  for (const PackFile& f : p.walked.files) {
    if (limits.max_file_bytes > 0 && f.size > uint64_t(limits.max_file_bytes)) {
      m.refused.emplace(f.path, Format("%d bytes, over the per-file limit of %d",
                                       {f.size, limits.max_file_bytes}));
      continue;
    }
    kept.push_back(f);
    m.files.push_back({f.path, int64_t(f.size), f.stamp});
  }
  std::sort(kept.begin(), kept.end(),
            [](const PackFile& a, const PackFile& b) { return a.path < b.path; });
  std::sort(m.files.begin(), m.files.end(),
            [](const Manifest::File& a, const Manifest::File& b) { return a.path < b.path; });
  if (kept.empty()) {
    m.problems.push_back("directory contains no publishable files");
  } else if (opts.require_index && !hasIndex(kept)) {
    m.problems.push_back(NoIndexError().message());
  } else if (Status st = checkLimits(kept, limits); !st.ok()) {
    m.problems.push_back(st.error().Text());
  }
  return m;
}

Result<Stats> Pack(const std::string& dir, Sink& sink, const Limits& limits,
                   const PackOptions& opts, std::vector<SkippedDir>* skipped) {
  TRY_ASSIGN(p, plan(dir, limits, opts, false));
  if (skipped != nullptr) *skipped = std::move(p.walked.skipped);
  std::vector<PackFile>& files = p.walked.files;
  if (opts.only != nullptr) {
    std::erase_if(files, [&](const PackFile& f) { return opts.only->count(f.path) == 0; });
  }
  PackProgress progress;
  progress.total_files = int64_t(files.size());
  for (const PackFile& f : files) progress.total_bytes += int64_t(f.size);

  Packer packer(dir, p.root_fd.get(), sink, threadsFor(opts), opts, progress);
  TRY(packer.Run(files));
  TRY(cancelled(opts));
  Stats stats;
  stats.files = progress.total_files;
  stats.bytes = progress.total_bytes;
  stats.sha256 = packer.HexDigest();
  return stats;
}

}  // namespace quorvane::archive
