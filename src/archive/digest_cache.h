// The digests of a folder's files, remembered between manifests so that a
// publish reads again only the files that changed. A file's digest is reused
// while its size, modification and change times, device and inode are all as
// they were when it was read; a tool that keeps the modification time (cp -p,
// rsync -t) still moves the change time.
//
// One cache file per folder, in the user's cache directory, rewritten whole
// after each manifest. It is only ever a hint for the client: the gateway
// checks every file it receives against its digest. A damaged or foreign
// file reads as empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "archive/archive.h"
#include "base/error.h"

namespace quorvane::archive {

class DigestCache {
 public:
  // The cache of `folder` (made absolute) under `cache_dir`, read when
  // there is one. An empty `cache_dir` gives a cache that remembers nothing.
  // A file changed less than `settle` ago is not remembered: a change
  // within the same clock tick would not show in its times.
  static DigestCache Open(const std::string& cache_dir, const std::string& folder,
                          std::chrono::nanoseconds settle = std::chrono::seconds(2));

  // The digest remembered for `path` (relative to the folder), when the
  // file's stamp is what it was when read. The entry is kept for the next
  // Save.
  std::optional<std::string> Find(const std::string& path, const FileStamp& stamp);
  // Remembers a digest read from a file whose status before and after the
  // read was `st`, unless the file changed within the settle time.
  void Put(const std::string& path, const FileStamp& stamp, std::string digest);

  // Writes what was found or put since Open, and nothing else (files gone
  // from the folder are forgotten), when a digest was put or a remembered
  // file was not asked for.
  // Old caches of other folders are removed on the way.
  Status Save();

  // Where the cache lives; "" when it remembers nothing.
  const std::string& file() const { return file_; }

 private:
  struct Entry {
    std::string digest;
    FileStamp stamp;
  };
  void read(std::string_view text);

  std::chrono::nanoseconds settle_{};
  std::string folder_;  // absolute
  std::string dir_;
  std::string file_;
  std::unordered_map<std::string, Entry> read_;  // as read from the file
  std::unordered_map<std::string, Entry> kept_;  // found or put: what Save writes
  size_t asked_ = 0;                             // entries of read_ asked for, found or not
  bool changed_ = false;
};

}  // namespace quorvane::archive
