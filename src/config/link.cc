/*
 * Finds, writes and removes the small JSON file that ties a folder to a gateway and a host.
 * FindLink climbs from the starting folder by shortening the path text, and the first link file it
 * meets ends the search, even a broken one. readSmall reports absence as an empty optional and
 * other trouble as an error, so only absence lets the climb go on.
 */
#include "config/link.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "api/json_read.h"
#include "api/json_write.h"
#include "base/format.h"
#include "base/fs.h"

namespace quorvane::config {
namespace {

constexpr size_t kMaxLinkBytes = 64 * 1024;

std::string linkPath(const std::string& dir) { return dir + "/" + kLinkDir + "/" + kLinkFile; }

// The text of `path`, at most kMaxLinkBytes; nothing when it does not exist.
Result<std::optional<std::string>> readSmall(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link at the file's own name. O_NONBLOCK keeps the open from
  // waiting on a FIFO with no writer, so the regular-file check below is reached.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return ErrnoError("open", path, errno);
  }
  UniqueFd owner(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return ErrnoError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error::Plain(path + " is not a regular file");
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("read", path, errno);
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so a huge file is dropped early: 65536 bytes pass, 65537 do not.
    if (text.size() > kMaxLinkBytes) {
      return Error::Plain(Format("%s is over %d bytes", {path, int64_t(kMaxLinkBytes)}));
    }
  }
  return std::optional<std::string>(std::move(text));
}

}  // namespace

Result<std::optional<FoundLink>> FindLink(const std::string& start) {
  std::string dir = start;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  for (;;) {
    // The root becomes "" so that the path starts with one slash, not two.
    const std::string path = linkPath(dir == "/" ? "" : dir);
    TRY_ASSIGN(text, readSmall(path));
    if (text) {
      FoundLink found;
      found.dir = dir;
      Status st = api::FromJson(*text, &found.link);
      if (!st.ok()) return Error::Plain(Format("parse %s: %s", {path, st.error().Text()}));
      if (found.link.gateway.empty() || found.link.host.empty()) {
        return Error::Plain(path + " does not name both a gateway and a host");
      }
      return std::optional<FoundLink>(std::move(found));
    }
    const size_t slash = dir.rfind('/');
    if (dir == "/" || slash == std::string::npos) return std::optional<FoundLink>();
    // "/a/b" becomes "/a", then "/", which is searched too before the loop ends. A relative "a/b"
    // ends at "a".
    dir = slash == 0 ? "/" : dir.substr(0, slash);
  }
}

Status WriteLink(const std::string& dir, const SiteLink& link) {
  TRY(MakeDirs(dir + "/" + kLinkDir));
  return WriteFileAtomic(linkPath(dir), api::ToJson(link) + "\n", 0644);
}

Result<bool> RemoveLink(const std::string& dir) {
  const std::string path = linkPath(dir);
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return ErrnoError("remove", path, errno);
  }
  // Only when empty: the folder may hold more of the user's own.
  (void)::rmdir((dir + "/" + kLinkDir).c_str());
  return true;
}

}  // namespace quorvane::config
