#include "archive/internal.h"

#include <errno.h>
#include <unistd.h>

namespace quorvane::archive::internal {

Status WriteAll(int fd, const char* data, size_t n, std::string_view path) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", path, errno);
    }
    data += w;
    n -= size_t(w);
  }
  return {};
}

Status CloseChecked(UniqueFd& fd, std::string_view path) {
  int raw = fd.release();
  if (raw < 0) return {};
  if (::close(raw) != 0) return ErrnoError("close", path, errno);
  return {};
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

}  // namespace quorvane::archive::internal
