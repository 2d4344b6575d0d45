// A static site's versions: publishing an archive, rolling back, listing
// versions, reading the access log, and the start-up reconciliation of the
// served blocks with the store. Every go-live holds the site's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/byte_source.h"
#include "api/records.h"
#include "archive/archive.h"
#include "archive/manifest.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "gateway/common.h"
#include "lanes/static_sites/lane.h"
#include "store/records.h"

namespace quorvane::gateway {

class SiteAccess;

class Publishing : public Common {
 public:
  Publishing(Common common, SiteAccess* access, static_sites::Lane* lane)
      : Common(std::move(common)), access_(access), lane_(lane) {}
  Publishing(const Publishing&) = delete;
  Publishing& operator=(const Publishing&) = delete;

  // Streams `upload` to tmp/ (at most the archive limit + 1 bytes), records a
  // version, stages it and makes it live, verified. `declared` > 0 is the
  // size the client announced (refused before reading when over the limit).
  // Every failure after the version row exists marks it "failed".
  Result<api::PublishReceipt> Publish(const Context& ctx, const Principal& p, std::string_view host,
                                      api::ByteSource& upload, int64_t declared,
                                      std::string_view message);
  // What publishing the manifest `files` would send and change: the digests
  // of the files to upload (those whose content this site's releases do not
  // hold), and how it differs from the live version. The manifest is checked
  // as a publish checks it.
  Result<api::PublishPlan> PlanPublish(const Context& ctx, const Principal& p,
                                       std::string_view host,
                                       const std::vector<std::string>& files);
  // Publishes the site described by the manifest `files`: `missing` (null
  // when nothing was sent) is an archive of the files the gateway lacked,
  // spooled like an upload; the release is built from it and this site's
  // stored files, every digest checked, then goes live as Publish does.
  // Unless `force`, the same files as the live version answer the live
  // version's receipt marked `unchanged`, and nothing is made.
  Result<api::PublishReceipt> PublishManifest(const Context& ctx, const Principal& p,
                                              std::string_view host,
                                              const std::vector<std::string>& files,
                                              api::ByteSource* missing, int64_t declared,
                                              std::string_view message, bool force);
  // Makes an earlier version live again; its files must still be retained.
  Result<api::PublishReceipt> Rollback(const Context& ctx, const Principal& p,
                                       std::string_view host, int64_t num);
  // Newest first; with previews on, versions with files get their preview URL.
  Result<std::vector<api::Version>> ListVersions(const Context& ctx, const Principal& p,
                                                 std::string_view host);
  // The last `lines` lines (1..2000, else 200) of the site's access log.
  Result<api::LogsResponse> Logs(const Context& ctx, const Principal& p, std::string_view host,
                                 int64_t lines);

  // How many versions the site has and the bytes of their files.
  Result<api::SiteStats> SiteStats(const Context& ctx, const Principal& p, std::string_view host);

  // Runs once at start-up, before any request: a version left "uploading" by
  // a run that died becomes "failed" (audited) and loses its files, and the
  // leftovers of that run under tmp/ and the staging directories are removed.
  // Releases made before the content store are linked into it (once, and
  // resumed when a run stopped half way).
  // `started` is when this process started. Failures are logged, never fatal.
  void Recover(const Context& ctx, std::chrono::system_clock::time_point started);

  // Runs once after start-up: repairs `current` links, nginx blocks and the
  // allowlist against the database. Failures are logged, never fatal.
  void Reconcile(const Context& ctx);

 private:
  // The steps of a publish, in order: spool the upload to tmp/ (the limit
  // checked on the way), stage the reserved version's files, then go live.
  Result<TempFile> spoolUpload(api::ByteSource& upload, int64_t declared);
  // Unpacks into the version's release; a failure fails the publish. A full
  // disk is the gateway's fault (insufficient_storage), not the archive's.
  Result<archive::Stats> stageVersion(const Principal& p, const store::Site& s,
                                      const store::Version& v, const std::string& zip);
  // The same for a manifest and the archive of its missing files ("" when none).
  Result<archive::Stats> stageManifest(const Principal& p, const store::Site& s,
                                       const store::Version& v,
                                       const std::vector<archive::ManifestEntry>& entries,
                                       const std::string& zip);
  // A failed staging as the caller's error: the archive's own codes pass on,
  // a full disk is the gateway's fault, anything else "could not unpack".
  Error stagingFailure(const Principal& p, const store::Site& s, const store::Version& v,
                       const Error& e);
  // A manifest refused by its checks, as the archive's coded error.
  Result<std::vector<archive::ManifestEntry>> readManifest(const std::vector<std::string>& files);
  // Reserves the version, stages it with `stage` and goes live.
  Result<api::PublishReceipt> publishStaged(
      const Context& ctx, const Principal& p, const store::Site& s, std::string_view message,
      const std::function<Result<archive::Stats>(const store::Version&)>& stage);
  // Version `num` of `s` as a rollback may bring it back: it exists, is whole
  // ("live" or "archived"), and its files are still retained.
  Result<store::Version> restorableVersion(const Context& ctx, const store::Site& s, int64_t num);
  // The versions that keep their files when `num` goes live, newest first.
  Result<std::vector<int64_t>> retainedVersions(const Context& ctx, const store::Site& s,
                                                int64_t num);
  // The go-live section: activation, the store writes that record it,
  // pruning, the allowlist, audit and receipt, run detached from the caller.
  // Requires the site held by lockAndReread. `stats` is null for a rollback.
  Result<api::PublishReceipt> goLive(const Principal& p, const store::Site& s,
                                     const store::Version& v, const archive::Stats* stats,
                                     std::string_view action);
  // Makes `v` the served version of `s` and records it; when nginx refuses
  // or the record cannot be written, what was served stays, and a publish's
  // version is marked failed and its release removed.
  Result<static_sites::Warnings> activateVersion(const Context& live, const Principal& p,
                                                 const store::Site& s, const store::Version& v,
                                                 const archive::Stats* stats,
                                                 const Result<std::vector<int64_t>>& retained,
                                                 std::string_view action);
  // Records `v` as live, the previous version as archived and the site's
  // current version, together; retried while the database is busy, up to a
  // deadline.
  Status recordLive(const Context& live, const store::Site& s, const store::Version& v,
                    const archive::Stats* stats);
  // Removes the releases outside `retained`, never one still uploading.
  void pruneReleases(const Context& live, const store::Site& s,
                     const std::vector<int64_t>& retained);
  // Marks the version failed, removes its release, audits, and answers `e`.
  Error failPublish(const Principal& p, const store::Site& s, const store::Version& v, Error e);
  // The receipt of `action` (publish or rollback) that made version
  // `version_id` live after `previous`; `changed` is false for a rollback to
  // the version already live. Its next steps fit that state: how to undo
  // what was done, never a rollback to the version now live.
  Result<api::PublishReceipt> receipt(const Context& ctx, int64_t site_id, int64_t version_id,
                                      std::vector<std::string> warnings, std::string_view action,
                                      std::optional<int64_t> previous, bool changed);
  // 507 insufficient_storage: the gateway's disk is full.
  Error noSpace() const;
  // 404 for a publish or rollback to a deleted site.
  Error deletedSite(const std::string& host) const;
  // One site's repair in the reconciliation pass (publishing_reconcile.cc).
  struct Repair;
  // What the site needs for its files to match the store, read under its
  // lock (kept in the repair); nothing when it needs nothing. A site that
  // never went live loses a leftover `current` link here.
  std::optional<Repair> planRepair(const Context& ctx, int64_t site_id);
  // Logs the outcome of a repair and removes what it left unused.
  void reportRepair(const Context& ctx, const Repair& r,
                    const Result<static_sites::Warnings>& outcome);
  // Removes the files of the site's failed versions (none is live).
  void discardFailedReleases(const Context& ctx, const store::Site& s);

  SiteAccess* access_;
  static_sites::Lane* lane_;
};

}  // namespace quorvane::gateway
