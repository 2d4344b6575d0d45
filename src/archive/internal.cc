/*
 * Low-level helpers turn system calls into Status values and check or shape entry names. The write
 * and close helpers report errno together with the path they were given. The name checks are
 * independent of each other: one judges the form of a name, the other its length and depth, so a
 * caller that needs both must call both.
 */
#include "archive/internal.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>

#include "archive/archive.h"

namespace quorvane::archive::internal {

Status WriteAll(int fd, const char* data, size_t n, std::string_view path) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", path, errno);
    }
    // A short write moves the pointer on by what was taken, so the next round sends only the rest.
    data += w;
    n -= size_t(w);
  }
  return {};
}

Status CloseChecked(UniqueFd& fd, std::string_view path) {
  // Ownership is given up before closing, so the descriptor is not closed a second time by `fd`,
  // even when close fails. An already empty `fd` counts as success.
  int raw = fd.release();
  if (raw < 0) return {};
  if (::close(raw) != 0) return ErrnoError("close", path, errno);
  return {};
}

FileStamp StampOf(const struct stat& st) {
  // Seconds are widened before multiplying; 2 s and 5 ns become 2000000005.
  auto ns = [](const struct timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return FileStamp{int64_t(st.st_size), ns(st.st_mtim), ns(st.st_ctim), uint64_t(st.st_dev),
                   uint64_t(st.st_ino)};
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

bool SafeName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) {
    return false;
  }
  size_t start = 0;
  // "<=" lets a trailing slash produce one last empty element: "a/" yields "a", then "" at start
  // 2, and is refused. Directory entries must lose their slash before this check.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view elem = name.substr(start, end - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    start = end + 1;
  }
  return true;
}

bool NameWithinBounds(std::string_view name) {
  if (name.size() > kMaxNameBytes) return false;
  if (!name.empty() && name.back() == '/') name.remove_suffix(1);
  // Elements number one more than slashes, hence the strict comparison: "a/b/" is trimmed to
  // "a/b", one slash and two elements.
  return size_t(std::count(name.begin(), name.end(), '/')) < kMaxNameElements;
}

std::string ShortName(std::string_view name) {
  if (name.size() <= 64) return std::string(name);
  return std::string(name.substr(0, 64)) + "...";
}

}  // namespace quorvane::archive::internal
