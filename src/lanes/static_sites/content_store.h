// The gateway's content store: every file of every release kept once on disk,
// named by the SHA-256 of its bytes, with each release's files made of hard
// links to it. A release's directory keeps working as a plain tree of files
// (nginx serves it as before); what the store adds is that twenty versions of
// a site that differ in one file hold that site's bytes about once.
//
// Layout: content/<first two hex digits>/<64 hex digits>, mode 0644. A store
// file's link count is one plus the number of release files that are it, so
// a count of one means no release needs it any more (Sweep).
//
// Where links cannot be made (another file system, a link-count limit, a file
// system without hard links) the release keeps its own copy and the store
// simply does not know it; every operation then still succeeds, with one
// warning in the log.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace quorvane {
class Logger;
}

namespace quorvane::static_sites {

// True for 64 lower-case hexadecimal digits.
bool ValidDigest(std::string_view digest);

// A file on one device by identity: what two hard links share.
using FileId = std::pair<dev_t, ino_t>;

class ContentStore {
 public:
  ContentStore(std::string dir, Logger* log) : dir_(std::move(dir)), log_(log) {}
  ContentStore(const ContentStore&) = delete;
  ContentStore& operator=(const ContentStore&) = delete;

  const std::string& Dir() const { return dir_; }
  // Creates the store's directory (0755).
  Status Create() const;

  // The store file of a digest; "" when the digest is not valid.
  std::string PathOf(std::string_view digest) const;

  // Makes the regular file `file`, whose bytes have `digest`, one of the
  // store's links: it becomes the stored copy when the store has none, and
  // is replaced by a link to the stored copy (in one rename, so a reader sees
  // one whole file at any moment) when it has one. A link that cannot be made
  // leaves `file` as it is (a warning, once per run). Errors are the file
  // system's, for the rename or the digest.
  Status Adopt(const std::string& file, std::string_view digest);

  // Creates `target` (which must not exist) as a link to the stored copy of
  // `digest`, or as a copy of it where links cannot be made. False when the
  // store has no such content or `allowed` refuses its file (asked under the
  // store's lock, so the file cannot be swept before the link exists).
  Result<bool> LinkOut(std::string_view digest, const std::string& target,
                       const std::function<bool(const FileId&)>& allowed);

  // The identity of the stored copy of `digest`; nothing when there is none.
  std::optional<FileId> IdOf(std::string_view digest) const;

  // Removes every stored file that no release links to any more (link count
  // one). Answers how many were removed. Safe beside Adopt and LinkOut: they
  // never meet a file half removed.
  int64_t Sweep();

 private:
  // Warns once per run that links could not be made.
  void linksUnavailable(const std::string& file, int err);

  std::string dir_;
  Logger* log_;
  // Adopt, LinkOut and Sweep one at a time, so that a file is never swept
  // between the moment a new link is decided on and the moment it exists.
  std::mutex mu_;
  bool warned_ = false;
};

}  // namespace quorvane::static_sites
