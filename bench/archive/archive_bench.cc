// Times Pack and Unpack on a given tree or archive, for bench/archive/run.sh.
//
//   archive_bench pack <dir> <out.zip> [threads]   packs, prints "files bytes sha256 seconds"
//   archive_bench unpack <zip> <dest>              unpacks, prints the same
//
// `threads` for pack: 0 (the default) is one per processor.
//
// Limits are off so large trees can be measured. Peak memory is measured by
// the script around this program.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archive/archive.h"

namespace {

using quorvane::archive::FdSink;
using quorvane::archive::Limits;
using quorvane::archive::PackOptions;
using quorvane::archive::Stats;

int usage() {
  std::fprintf(stderr,
               "usage: archive_bench pack <dir> <out.zip> [threads] | unpack <zip> <dest>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return usage();
  const std::string mode = argv[1];
  const auto start = std::chrono::steady_clock::now();
  quorvane::Result<Stats> got = quorvane::Error::Plain("unknown mode");
  if (mode == "pack") {
    int fd = ::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::perror(argv[3]);
      return 1;
    }
    FdSink sink(fd);
    PackOptions opts;
    if (argc == 5) opts.threads = std::atoi(argv[4]);
    got = quorvane::archive::Pack(argv[2], sink, Limits{}, opts);
    if (::close(fd) != 0) std::perror("close");
  } else if (mode == "unpack" && argc == 4) {
    got = quorvane::archive::Unpack(argv[2], argv[3], Limits{});
  } else {
    return usage();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!got.ok()) {
    std::fprintf(stderr, "%s\n", got.error().Text().c_str());
    return 1;
  }
  std::printf("%lld %lld %s %.3f\n", static_cast<long long>(got->files),
              static_cast<long long>(got->bytes), got->sha256.c_str(), seconds);
  return 0;
}
