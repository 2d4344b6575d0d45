#include "archive/digest_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <ctime>
#include <memory>
#include <vector>

#include "archive/manifest.h"
#include "base/crypto.h"
#include "base/fs.h"

namespace quorvane::archive {
namespace {

constexpr std::string_view kHeader = "quorvane-digests 1 ";
// A cache file larger than this is not ours to read.
constexpr off_t kMaxFileBytes = 64 << 20;
// Caches of folders not published for this long are removed.
constexpr int64_t kStaleNs = int64_t(60) * 24 * 3600 * 1'000'000'000;

int64_t nanos(const struct timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

int64_t nowNanos() {
  struct timespec t;
  ::clock_gettime(CLOCK_REALTIME, &t);
  return nanos(t);
}

template <typename T>
bool parseNumber(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::string absolute(const std::string& folder) {
  std::unique_ptr<char, void (*)(void*)> real(::realpath(folder.c_str(), nullptr), ::free);
  return real ? std::string(real.get()) : folder;
}

// Removes the caches in `dir` untouched for kStaleNs.
void removeStale(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return;
  const int64_t now = nowNanos();
  while (dirent* e = ::readdir(d.get())) {
    struct stat st;
    if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && now - nanos(st.st_mtim) > kStaleNs) {
      (void)::unlinkat(::dirfd(d.get()), e->d_name, 0);
    }
  }
}

}  // namespace

DigestCache DigestCache::Open(const std::string& cache_dir, const std::string& folder,
                              std::chrono::nanoseconds settle) {
  DigestCache c;
  c.settle_ = settle;
  const std::string path = absolute(folder);
  if (cache_dir.empty() || path.find('\n') != std::string::npos) return c;
  c.folder_ = path;
  c.dir_ = cache_dir + "/digests";
  c.file_ = c.dir_ + "/" + Sha256Hex(path).substr(0, 32);
  struct stat st;
  if (::stat(c.file_.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileBytes) {
    return c;
  }
  auto text = ReadFile(c.file_);
  if (!text.ok()) return c;
  // The folder's path heads the file: two folders whose names share a
  // digest prefix never read each other's digests.
  const std::string header = std::string(kHeader) + path + "\n";
  if (text->compare(0, header.size(), header) != 0) return c;
  c.read(std::string_view(*text).substr(header.size()));
  return c;
}

// "<sha256> <size> <mtime ns> <ctime ns> <dev> <ino> <path>" per line; a line
// that is not stops the reading, keeping what came before.
void DigestCache::read(std::string_view text) {
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    if (eol == std::string_view::npos) return;  // a cut-off last line
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol + 1);
    std::string_view fields[6];
    for (std::string_view& f : fields) {
      const size_t blank = line.find(' ');
      if (blank == std::string_view::npos) return;
      f = line.substr(0, blank);
      line.remove_prefix(blank + 1);
    }
    Entry e;
    e.digest = std::string(fields[0]);
    FileStamp& f = e.stamp;
    if (line.empty() || e.digest.size() != 64 || !parseNumber(fields[1], f.size) ||
        !parseNumber(fields[2], f.mtime_ns) || !parseNumber(fields[3], f.ctime_ns) ||
        !parseNumber(fields[4], f.dev) || !parseNumber(fields[5], f.ino)) {
      return;
    }
    read_.emplace(std::string(line), std::move(e));
  }
}

std::optional<std::string> DigestCache::Find(const std::string& path, const FileStamp& stamp) {
  auto it = read_.find(path);
  if (it == read_.end()) return std::nullopt;
  ++asked_;
  if (it->second.stamp != stamp) return std::nullopt;
  kept_.insert_or_assign(path, it->second);
  return it->second.digest;
}

void DigestCache::Put(const std::string& path, const FileStamp& stamp, std::string digest) {
  if (file_.empty() || path.find('\n') != std::string::npos) return;
  const int64_t now = nowNanos();
  const int64_t settle = settle_.count();
  if (now - stamp.mtime_ns < settle || now - stamp.ctime_ns < settle) return;
  kept_.insert_or_assign(path, Entry{std::move(digest), stamp});
  changed_ = true;
}

Status DigestCache::Save() {
  // Unless something was learnt or a file went, the file stays: an entry
  // that no longer matches its file is never used and goes with the next
  // write.
  if (file_.empty() || (!changed_ && asked_ == read_.size())) return {};
  TRY(MakeDirs(dir_, 0700));
  removeStale(dir_);
  std::string text = std::string(kHeader) + folder_ + "\n";
  for (const auto& [path, e] : kept_) {
    text += e.digest;
    const FileStamp& f = e.stamp;
    for (int64_t n : {f.size, f.mtime_ns, f.ctime_ns}) text += " " + std::to_string(n);
    for (uint64_t n : {f.dev, f.ino}) text += " " + std::to_string(n);
    text += " " + path + "\n";
  }
  // Written beside and renamed: two publishes of one folder at once leave
  // one whole file. No fsync: a lost cache costs one full read.
  TRY_ASSIGN(tmp, TempFile::Create(dir_, ".digests-"));
  for (std::string_view rest = text; !rest.empty();) {
    const ssize_t n = ::write(tmp.fd(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("write", tmp.path(), errno);
    rest.remove_prefix(size_t(n));
  }
  TRY(tmp.Close());
  if (::rename(tmp.path().c_str(), file_.c_str()) != 0) {
    return ErrnoError("rename " + tmp.path(), file_, errno);
  }
  tmp.Keep();
  read_ = kept_;
  changed_ = false;
  asked_ = read_.size();
  return {};
}

}  // namespace quorvane::archive
