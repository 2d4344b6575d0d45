/*
 * Keeps one copy of each distinct file content under a path built from its digest and shares it
 * with releases through hard links. Adopt brings a release's file into the store, LinkOut hands
 * stored content to a new release path, and Sweep deletes stored files whose link count has
 * dropped to one. These three hold one mutex for their whole work, because a link count read by
 * one is only meaningful while no other is adding links. PathOf is the gate for them: an invalid
 * digest gives an empty path, which Adopt turns into an error and LinkOut into false.
 */
#include "lanes/static_sites/content_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/fs.h"
#include "base/log.h"

namespace quorvane::static_sites {
namespace {

constexpr size_t kReadPiece = 256 * 1024;

// Errors that say "no link here", not "something broke": the release keeps
// its own copy.
bool noLinkPossible(int err) {
  return err == EXDEV || err == EMLINK || err == EPERM || err == ENOTSUP || err == EOPNOTSUPP;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Copies `from` to a new file `to` (0644), in fixed pieces.
Status copyFile(const std::string& from, const std::string& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in.valid()) return ErrnoError("open", from, errno);
  // O_EXCL turns an existing target into an error, so a file already in a release is never
  // overwritten.
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!out.valid()) return ErrnoError("create", to, errno);
  std::vector<char> buf(kReadPiece);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("read", from, errno);
    if (n == 0) break;
    // write may take fewer bytes than asked: if it takes 60 of 100, off becomes 60 and the next
    // round offers the remaining 40.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.get(), buf.data() + off, size_t(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return ErrnoError("write", to, errno);
      off += w;
    }
  }
  // release() gives up ownership first, so the destructor does not close the descriptor again. The
  // result matters because some file systems report a failed write only at close.
  if (::close(out.release()) != 0) return ErrnoError("close", to, errno);
  return {};
}

}  // namespace

bool ValidDigest(std::string_view digest) {
  // With 64 hex digits and nothing else, a digest cannot hold a slash or dots, so the path PathOf
  // builds from it stays inside the store.
  if (digest.size() != 64) return false;
  for (char c : digest) {
    if (!isHex(c)) return false;
  }
  return true;
}

Status ContentStore::Create() const { return MakeDirs(dir_, 0755); }

std::string ContentStore::PathOf(std::string_view digest) const {
  if (!ValidDigest(digest)) return "";
  return dir_ + "/" + std::string(digest.substr(0, 2)) + "/" + std::string(digest);
}

void ContentStore::linksUnavailable(const std::string& file, int err) {
  // A plain bool is enough because Adopt and LinkOut call this with mu_ held.
  if (warned_) return;
  warned_ = true;
  log_->Warn("content store: hard links cannot be made here; releases keep their own copies",
             {{"path", file}, {"err", ErrnoError("link", file, err).Text()}});
}

Status ContentStore::Adopt(const std::string& file, std::string_view digest) {
  const std::string stored = PathOf(digest);
  if (stored.empty()) return Error::Plain("content store: not a SHA-256 digest");
  std::lock_guard<std::mutex> lock(mu_);
  // A new digest: the file itself becomes the stored copy.
  if (::link(file.c_str(), stored.c_str()) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    // Usually the two-digit directory does not exist yet, so it is made and the link tried once
    // more. If `file` itself is missing, the second try fails with ENOENT too and that is
    // returned.
    TRY(MakeDirs(stored.substr(0, stored.rfind('/')), 0755));
    if (::link(file.c_str(), stored.c_str()) == 0) return {};
    err = errno;
  }
  if (err != EEXIST) {
    if (noLinkPossible(err)) {
      linksUnavailable(file, err);
      return {};
    }
    return ErrnoError("link " + file, stored, err);
  }
  // Known content: the file becomes a link to the stored copy, through a
  // rename, so that a release being served never lacks the file.
  struct stat a, b;
  // Renaming one hard link over another of the same file does nothing and leaves both names.
  // Without this check `.link` would stay behind and raise the link count, so Sweep would keep the
  // content.
  if (::lstat(file.c_str(), &a) == 0 && ::lstat(stored.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
      a.st_ino == b.st_ino) {
    return {};  // already one of its links
  }
  // Made beside the store, never inside a release: a run that dies here
  // leaves no stray name that nginx would serve.
  const std::string tmp = dir_ + "/.link";
  (void)::unlink(tmp.c_str());
  if (::link(stored.c_str(), tmp.c_str()) != 0) {
    err = errno;
    if (noLinkPossible(err)) {
      linksUnavailable(file, err);
      return {};
    }
    return ErrnoError("link " + stored, tmp, err);
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    err = errno;
    (void)::unlink(tmp.c_str());
    return ErrnoError("rename " + tmp, file, err);
  }
  return {};
}

std::optional<FileId> ContentStore::IdOf(std::string_view digest) const {
  const std::string stored = PathOf(digest);
  struct stat st;
  if (stored.empty() || ::lstat(stored.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return std::make_pair(st.st_dev, st.st_ino);
}

Result<bool> ContentStore::LinkOut(std::string_view digest, const std::string& target,
                                   const std::function<bool(const FileId&)>& allowed) {
  const std::string stored = PathOf(digest);
  if (stored.empty()) return false;
  std::lock_guard<std::mutex> lock(mu_);
  // IdOf takes no lock itself, which is what allows this call while mu_, a non-recursive mutex, is
  // held.
  auto id = IdOf(digest);
  if (!id || !allowed(*id)) return false;
  if (::link(stored.c_str(), target.c_str()) == 0) return true;
  const int err = errno;
  if (!noLinkPossible(err)) return ErrnoError("link " + stored, target, err);
  linksUnavailable(target, err);
  // The copy is a separate file and does not raise the stored file's link count, so Sweep may
  // later remove the stored one while the target lives on.
  TRY(copyFile(stored, target));
  return true;
}

int64_t ContentStore::Sweep() {
  std::lock_guard<std::mutex> lock(mu_);
  int64_t removed = 0;
  std::unique_ptr<DIR, int (*)(DIR*)> top(::opendir(dir_.c_str()), ::closedir);
  if (!top) return 0;
  while (dirent* sub = ::readdir(top.get())) {
    const std::string name = sub->d_name;
    // Passes over ".", ".." and the temporary ".link", none of which is two hex digits.
    if (name.size() != 2 || !isHex(name[0]) || !isHex(name[1])) continue;
    const std::string sub_dir = dir_ + "/" + name;
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(sub_dir.c_str()), ::closedir);
    if (!d) continue;
    while (dirent* e = ::readdir(d.get())) {
      const std::string path = sub_dir + "/" + e->d_name;
      struct stat st;
      if (!ValidDigest(e->d_name) || ::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISREG(st.st_mode) && st.st_nlink == 1 && ::unlink(path.c_str()) == 0) ++removed;
    }
  }
  return removed;
}

}  // namespace quorvane::static_sites
