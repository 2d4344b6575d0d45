// Publishing a local directory through a Service, the way every client face
// does it (the CLI's publish and the MCP publish tool): name the host, pack the
// directory into a temporary archive, create the site when asked, upload.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "archive/archive.h"
#include "base/context.h"
#include "base/error.h"
#include "service/service.h"

namespace quorvane::service {

// The host a site name and an optional zone address: both trimmed and
// lower-cased, and a name without a dot completed by the zone. A bare name
// without a zone stays bare; the gateway places it under its first zone.
std::string TargetHost(std::string_view site, std::string_view zone);

struct DirectoryPublish {
  std::string dir;
  std::string host;  // from TargetHost
  std::string message;
  // Create the site when it is missing, as a static site with `title`, once
  // the archive is known to be good.
  bool create = false;
  std::string title;
  // Ask for the site before packing even without `create`, so a wrong name
  // fails before the long work; a missing site then fails with `missing_hint`.
  bool look_up_first = false;
  std::string missing_hint;
  // Where the archive is built; "" means $TMPDIR, or /tmp without it.
  std::string temp_dir;
  // The hint of the archive_forbidden_file error for a directory the packer
  // refuses.
  std::string pack_hint;
  // Ignore patterns left out besides those of the directory's ignore file.
  std::vector<std::string> exclude;
  // Make a new version even when the files are those of the live version.
  bool force = false;
  // Where the digests of the folder's files are remembered between
  // publishes, so that only changed files are read again; "" remembers
  // nothing.
  std::string cache_dir;
};

// What a publish by manifest is about to send.
struct PublishPlanned {
  int64_t files = 0;          // in the site
  int64_t files_changed = 0;  // against the live version
  int64_t uploads = 0;        // files whose content is sent
  int64_t upload_bytes = 0;
  int64_t total_bytes = 0;                   // of the whole site
  bool unchanged = false;                    // the live version's files
  std::vector<archive::SkippedDir> skipped;  // tool directories left out
};

// What a caller may show while a directory is published; every step has an
// empty default. Called on the publishing thread.
class PublishWatcher {
 public:
  virtual ~PublishWatcher() = default;
  // Counting the files of the left-out tool directories costs a walk; only
  // asked for when they are shown.
  virtual bool WantsSkippedCounts() const { return false; }
  virtual void PackStarted() {}
  virtual void Packing(const archive::PackProgress&) {}
  virtual void Packed(int64_t files, int64_t archive_bytes,
                      const std::vector<archive::SkippedDir>& skipped) {}
  virtual void Created(const api::Site&) {}
  // A publish by manifest: what changed and what will be sent; Packed is
  // not called then.
  virtual void Planned(const PublishPlanned&) {}
  // `done` once the last byte went; the gateway then verifies the version.
  virtual void Sending(int64_t sent, int64_t total, bool done) {}
};

// Publishes `request.dir` as the next version of `request.host`: by manifest
// (only the files whose content the gateway lacks travel, in an archive of
// just those), or, when the gateway does not offer that (its publish-plan
// route is missing), as one archive of the whole directory. The temporary
// archive is removed on every path. Fails with the context's error
// when `ctx` ends, with archive_forbidden_file (and `pack_hint`) when the
// packer refuses the directory, and otherwise with the service's own errors.
Result<api::PublishReceipt> PublishDirectory(const Context& ctx, Service& service,
                                             const DirectoryPublish& request,
                                             PublishWatcher* watcher = nullptr);

// True when `e` is how a gateway without manifest publishing answers
// PlanPublish: its router's plain 404 or 405.
bool IsOldGateway(const Error& e);

// The archive_forbidden_file error for a packer's refusal `e`, with `hint`; a
// folder without a home page (archive::NoIndexError) is archive_invalid with
// its own hint.
Error PackRefusal(const Error& e, std::string hint);

}  // namespace quorvane::service
