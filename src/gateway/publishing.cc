// Publishing, the go-live step shared with rollback, the retention rule,
// versions and logs.
#include "gateway/publishing.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include "api/error.h"
#include "base/crash_point.h"
#include "base/format.h"
#include "base/fs.h"
#include "gateway/site_access.h"
#include "store/store.h"

namespace quorvane::gateway {
namespace {

// Turns an uploaded archive or a file manifest into a new live version of a static site, and puts
// an older version live again. A publish spools its upload to a temporary file, reserves a version
// in the store, stages the files through the lane without the site lock, then takes the lock and
// goes live. A rollback takes the lock first and joins at the same go-live step, which activates
// the release, records it, prunes old releases and builds the receipt. A publish that fails after
// its reservation is marked failed, its release is discarded and the failure is audited.
constexpr size_t kCopyChunk = 256 * 1024;
// These names do more than label audit entries: activateVersion compares the action to decide
// whether a failed version is thrown away, and receipt compares it to choose the next steps.
constexpr const char* kPublish = "site.publish";
constexpr const char* kRollback = "site.rollback";

// Copies `src` into `fd` until its end or until `max` bytes were copied,
// whichever comes first; the count tells which. Memory stays one chunk.
Result<int64_t> copyUpload(api::ByteSource& src, int fd, int64_t max, const std::string& path) {
  std::vector<char> buf(kCopyChunk);
  int64_t total = 0;
  while (total < max) {
    // The last read is cut to what `max` still allows. With `max` at 300000 the first read asks
    // for 262144 bytes and, if that is filled, the second for 37856.
    size_t want = static_cast<size_t>(std::min<int64_t>(kCopyChunk, max - total));
    TRY_ASSIGN(n, src.Read(buf.data(), want));
    if (n == 0) break;
    size_t off = 0;
    while (off < n) {
      // write may take fewer bytes than offered, so `off` advances by what was taken and the rest
      // is offered again. An interrupted call wrote nothing and is repeated from the same offset.
      ssize_t w = ::write(fd, buf.data() + off, n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("write", path, errno);
      }
      off += static_cast<size_t>(w);
    }
    total += static_cast<int64_t>(n);
  }
  return total;
}

// The gateway's own disk is full (or over quota): nothing the caller did.
bool isNoSpace(const Error& e) {
  // One full disk can surface as a file error or as a database error, so both errno values and the
  // store's own "full" error count.
  const int err = ErrnoOf(e);
  return err == ENOSPC || err == EDQUOT || store::IsFull(e);
}

// recordLive retries a busy database within these bounds, one pause between tries.
constexpr auto kRecordDeadline = std::chrono::seconds(20);
constexpr auto kRecordPause = std::chrono::milliseconds(250);

}  // namespace

// Builds the error without cleaning up. Before a version is reserved callers return it as it is;
// stagingFailure passes it through failPublish, because by then there is a version to mark failed.
Error Publishing::noSpace() const {
  Error e = errf(api::kInsufficientStorage,
                 "the gateway's disk is full, so the upload could not be kept; nothing was "
                 "changed");
  e.set_hint("this is not your archive: tell the gateway's administrator, then publish again");
  return e;
}

// staticSite also returns deleted sites, so each method that changes a site, and the publish plan,
// checks `deleted_at` itself and answers with this error. The reading methods go on without it.
Error Publishing::deletedSite(const std::string& host) const {
  Error e = errf(api::kNotFound, "%s was deleted", {host});
  e.set_hint("bring it back first: quorvane sites restore " + host);
  return e;
}

// ---- Publish ----------------------------------------------------------------

Result<api::PublishReceipt> Publishing::Publish(const Context& ctx, const Principal& p,
                                                std::string_view host, api::ByteSource& upload,
                                                int64_t declared, std::string_view message) {
  TRY(requireWrite(p));
  TRY_ASSIGN(s, access_->staticSite(ctx, p, host));
  if (s.deleted_at) return deletedSite(s.host);
  // Publishes of other sites arriving with this one share its reload.
  static_sites::Lane::Expected expected = lane_->Expect(s.host);
  // The upload is spooled before a version is reserved, so one that is refused or breaks off
  // leaves no version behind.
  TRY_ASSIGN(file, spoolUpload(upload, declared));
  CrashPoint("publish.after-upload");
  // The callback borrows `file` and `expected` by reference. That holds because publishStaged
  // calls it before returning, while both are still in scope here.
  return publishStaged(ctx, p, s, message, [&](const store::Version& v) {
    auto staged = stageVersion(p, s, v, file.path());
    // Reached whether staging worked or not, and before publishStaged waits for the site lock.
    expected.Done();
    return staged;
  });
}

// The part shared by archive and manifest publishes. `stage` must fill the release of the version
// it is given and, when it fails, must already have called failPublish: its error is returned from
// here unchanged, with no second cleanup.
Result<api::PublishReceipt> Publishing::publishStaged(
    const Context& ctx, const Principal& p, const store::Site& s, std::string_view message,
    const std::function<Result<archive::Stats>(const store::Version&)>& stage) {
  // Reserve the number, then stage outside the site lock: publishes to one
  // site overlap until they go live.
  auto reserved = store_->CreateVersion(ctx, s.id, p.user.id, std::string(TrimSpace(message)));
  // Nothing is reserved yet when this fails, so there is no version to mark and no release to
  // discard.
  if (!reserved.ok()) {
    if (isNoSpace(reserved.error())) return noSpace();
    return std::move(reserved).error();
  }
  const store::Version& v = *reserved;
  TRY_ASSIGN(stats, stage(v));
  CrashPoint("publish.after-staging");
  // Going live: one site at a time, against a fresh read of the site, so a
  // delete that happened meanwhile is not undone.
  auto held = access_->lockAndReread(ctx, s);
  // From here the version is reserved and its files are staged, so each early return has to go
  // through failPublish. A plain return would leave the version "uploading", a status that
  // pruneReleases spares.
  if (!held.ok()) return failPublish(p, s, v, std::move(held).error());
  if (held->site.deleted_at) return failPublish(p, s, v, deletedSite(s.host));
  // `held` stays in scope until goLive returns, so the lock covers activation, recording, pruning
  // and the receipt. The fresh `held->site` is passed rather than `s`, because its current version
  // is the one being replaced.
  return goLive(p, held->site, v, &stats, kPublish);
}

// Returns the upload as a closed temporary file owned by the caller, who must keep the object
// alive for as long as its path is read.
Result<TempFile> Publishing::spoolUpload(api::ByteSource& upload, int64_t declared) {
  // An announced size over the limit is refused before a byte is read.
  const int64_t limit = lane_->Limits().max_archive_bytes;
  // A limit of zero or less means no limit. A declared size of zero or less counts as not
  // announced, and the copy below then does the checking.
  if (limit > 0 && declared > 0 && declared > limit) {
    return errf(api::kArchiveTooLarge, "archive is %d bytes, over the limit of %d",
                {declared, limit});
  }
  // At most limit + 1 bytes, so an unannounced or understated size is caught
  // without reading the rest.
  // tmp/upload-XXXXXX, created exclusively (mode 0600) and removed when the
  // publish ends, whatever its outcome.
  auto created = TempFile::Create(lane_->TmpDir(), "upload-");
  if (!created.ok()) {
    if (isNoSpace(created.error())) return noSpace();
    return std::move(created).error();
  }
  TempFile file = std::move(*created);
  // With a limit of 1000 the copy stops at 1001 bytes. An upload of exactly 1000 passes the check
  // below, while anything longer yields 1001 and is refused.
  const int64_t max = limit > 0 ? limit + 1 : std::numeric_limits<int64_t>::max();
  auto copied = copyUpload(upload, file.fd(), max, file.path());
  // Closed before the copy's result is looked at, since close can itself report a failed write.
  // The loop below takes the copy's error first when both failed.
  Status closed = file.Close();
  for (const Error* failed :
       {copied.ok() ? nullptr : &copied.error(), closed.ok() ? nullptr : &closed.error()}) {
    if (failed == nullptr) continue;
    if (isNoSpace(*failed)) return noSpace();
    // Any other failure, reading from the caller as well as writing here, is reported under the
    // invalid-archive code.
    return errf(api::kArchiveInvalid, "upload failed: %v", {failed->Text()});
  }
  if (limit > 0 && *copied > limit) {
    return errf(api::kArchiveTooLarge, "archive is over the limit of %d bytes", {limit});
  }
  return file;
}

// Stages an archive for publishStaged. On failure the returned error has already been through
// failPublish, as publishStaged expects.
Result<archive::Stats> Publishing::stageVersion(const Principal& p, const store::Site& s,
                                                const store::Version& v, const std::string& zip) {
  auto stats = lane_->Stage(s.host, v.num, zip);
  if (stats.ok()) return stats;
  return stagingFailure(p, s, v, stats.error());
}

// The manifest counterpart of stageVersion, with the same promise that a failure is cleaned up
// before it is returned.
Result<archive::Stats> Publishing::stageManifest(const Principal& p, const store::Site& s,
                                                 const store::Version& v,
                                                 const std::vector<archive::ManifestEntry>& entries,
                                                 const std::string& zip) {
  auto stats = lane_->StageManifest(s.host, v.num, entries, zip);
  if (stats.ok()) return stats;
  return stagingFailure(p, s, v, stats.error());
}

Error Publishing::stagingFailure(const Principal& p, const store::Site& s, const store::Version& v,
                                 const Error& e) {
  // Tested first, so that a full disk is not blamed on the archive.
  if (isNoSpace(e)) return failPublish(p, s, v, noSpace());
  if (archive::IsForbidden(e) || archive::IsInvalid(e)) {
    // Relies on forbidden and invalid archive errors carrying a coded error. Rebuilding the error
    // from the code and message drops any context wrapped around it, so the caller reads just the
    // reason.
    const Error* coded = e.FindCoded();
    return failPublish(p, s, v, errf(coded->code(), "%s", {coded->message()}));
  }
  return failPublish(p, s, v,
                     errf(api::kPublishFailed, "could not unpack the archive: %s", {e.Text()}));
}

// ---- Publishing a manifest ----------------------------------------------------

Result<std::vector<archive::ManifestEntry>> Publishing::readManifest(
    const std::vector<std::string>& files) {
  // Runs before anything is reserved, so a bad manifest needs no cleanup. A coded error is reduced
  // to its code and message, and an uncoded one passes through as it is.
  auto entries = archive::ReadManifest(files, lane_->Limits());
  if (entries.ok()) return entries;
  const Error* coded = entries.error().FindCoded();
  if (coded == nullptr) return std::move(entries).error();
  return errf(coded->code(), "%s", {coded->message()});
}

Result<api::PublishPlan> Publishing::PlanPublish(const Context& ctx, const Principal& p,
                                                 std::string_view host,
                                                 const std::vector<std::string>& files) {
  // A plan changes nothing, yet it asks for the same right as the publish it prepares.
  TRY(requireWrite(p));
  TRY_ASSIGN(s, access_->staticSite(ctx, p, host));
  if (s.deleted_at) return deletedSite(s.host);
  TRY_ASSIGN(entries, readManifest(files));
  TRY_ASSIGN(standing, lane_->PlanManifest(s.host, entries, s.current_version));
  api::PublishPlan plan;
  std::set<std::string> listed;
  for (const auto& e : entries) {
    // A hash is listed once, in manifest order, however many files share it. With hashes A, B, A
    // and B already held, `missing` is just A.
    if (standing.held.count(e.sha256) == 0 && listed.insert(e.sha256).second) {
      plan.missing.push_back(e.sha256);
    }
  }
  // Without a live version every entry counts as changed: 12 entries give 12. With one, the lane's
  // comparison replaces the figure, and zero changes mark the plan unchanged.
  plan.files_changed = int64_t(entries.size());
  if (s.current_version) {
    plan.live_version = s.current_version;
    plan.files_changed = standing.changed;
    plan.unchanged = standing.changed == 0;
  }
  return plan;
}

Result<api::PublishReceipt> Publishing::PublishManifest(const Context& ctx, const Principal& p,
                                                        std::string_view host,
                                                        const std::vector<std::string>& files,
                                                        api::ByteSource* missing, int64_t declared,
                                                        std::string_view message, bool force) {
  TRY(requireWrite(p));
  TRY_ASSIGN(s, access_->staticSite(ctx, p, host));
  if (s.deleted_at) return deletedSite(s.host);
  TRY_ASSIGN(entries, readManifest(files));
  // The same files as the live version: nothing to make, unless asked.
  if (!force && s.current_version) {
    auto same = lane_->SameAsRelease(s.host, *s.current_version, entries);
    // A failed comparison is not an error for the caller; it falls through to a full publish, as a
    // difference would.
    if (same.ok() && *same) {
      TRY_ASSIGN(live, store_->GetVersion(ctx, s.id, *s.current_version));
      audit(&p, kPublish, s.host, "ok",
            Format("unchanged since version %d: no new version", {live.num}));
      // Passing false for `changed` leaves `previous_version` empty and makes the receipt explain
      // how to force a new version.
      TRY_ASSIGN(r, receipt(ctx, s.id, live.id, {}, kPublish, s.current_version, false));
      r.unchanged = true;
      return r;
    }
  }
  // Announced after the unchanged case has returned, so a publish that makes no version never
  // announces one.
  static_sites::Lane::Expected expected = lane_->Expect(s.host);
  // Declared outside the `if` so that the temporary file outlives it and is still there when the
  // callback stages it. `missing` is null when the caller sends no file contents.
  std::optional<TempFile> file;
  if (missing != nullptr) {
    TRY_ASSIGN(spooled, spoolUpload(*missing, declared));
    file.emplace(std::move(spooled));
  }
  CrashPoint("publish.after-upload");
  const std::string zip = file ? file->path() : "";
  return publishStaged(ctx, p, s, message, [&](const store::Version& v) {
    auto staged = stageManifest(p, s, v, entries, zip);
    expected.Done();
    return staged;
  });
}

// Cleans up after a reserved version and hands `e` back, so callers can write `return
// failPublish(...)`. It takes no request context: the store is written under the go-live context
// instead.
Error Publishing::failPublish(const Principal& p, const store::Site& s, const store::Version& v,
                              Error e) {
  // The reserved version must not stay "uploading", whoever went away.
  if (Status st = store_->SetVersionStatus(SiteAccess::goLiveContext(), v.id, "failed"); !st.ok()) {
    // Logged and passed over, so the release is still discarded and the caller still gets the
    // first error, not this one.
    log_->Warn("mark version failed", {{"host", s.host}, {"err", st.error().Text()}});
  }
  lane_->DiscardRelease(s.host, v.num);
  // The audit entry prefers the coded message, which leaves out wrapped context, and falls back to
  // the full text.
  const Error* coded = e.FindCoded();
  audit(&p, kPublish, s.host, "failed", coded != nullptr ? coded->message() : e.Text());
  return e;
}

// ---- Going live -------------------------------------------------------------

Result<std::vector<int64_t>> Publishing::retainedVersions(const Context& ctx, const store::Site& s,
                                                          int64_t num) {
  // Counts in the order the store lists the versions, so that order decides which ones fall within
  // the limit.
  TRY_ASSIGN(versions, store_->ListVersions(ctx, s.id));
  std::vector<int64_t> out;
  int64_t count = 0;
  for (const auto& v : versions) {
    // A failed version takes no place in the count. One whose files are gone does take a place,
    // because the count goes up before the files are looked for.
    if (v.status == "failed") continue;
    ++count;
    bool within = cfg_.versions_retained <= 0 || count <= cfg_.versions_retained;
    // `num` is kept even beyond the limit, or a rollback to an old version would lose the release
    // it puts live. With 3 retained, a list of 9, 8 (failed), 7, 6, 5 and `num` 5, the result is
    // 9, 7, 6, 5, provided their files exist.
    if ((within || v.num == num) && access_->releaseExists(s.host, v.num)) out.push_back(v.num);
  }
  return out;
}

// The caller must hold the site lock and pass the site as read under it. `stats` is null for a
// rollback, which unpacks nothing.
Result<api::PublishReceipt> Publishing::goLive(const Principal& p, const store::Site& s,
                                               const store::Version& v, const archive::Stats* stats,
                                               std::string_view action) {
  // The caller's context is not used from here on, so a request that ends midway does not cancel a
  // half-done activation.
  const Context live = SiteAccess::goLiveContext();
  // The retained versions are the new block's preview hosts and the releases
  // that survive pruning; without them nothing is pruned.
  auto retained = retainedVersions(live, s, v.num);
  // A failed activation returns here, before pruning, so the release that is still being served is
  // not touched.
  TRY_ASSIGN(warnings, activateVersion(live, p, s, v, stats, retained, action));
  if (retained.ok()) pruneReleases(live, s, *retained);
  if (Status a = access_->refreshAllowlist(live); !a.ok()) {
    log_->Warn("allowlist refresh", {{"err", a.error().Text()}});
    // The version is already live and recorded, so this failure becomes a warning on the receipt
    // rather than an error.
    warnings.push_back("certificate allowlist refresh failed; HTTPS may take up to 5 minutes");
  }
  audit(&p, action, s.host, "ok", Format("version %d", {v.num}));
  // `s` was read before the go-live: its current version is the one replaced.
  return receipt(live, s.id, v.id, std::move(warnings), action, s.current_version, true);
}

// Activates through the lane with the store write as a callback. A rollback that fails leaves its
// target version's status and files alone, since it was whole before and can be tried again.
Result<static_sites::Warnings> Publishing::activateVersion(
    const Context& live, const Principal& p, const store::Site& s, const store::Version& v,
    const archive::Stats* stats, const Result<std::vector<int64_t>>& retained,
    std::string_view action) {
  // If the retained versions could not be listed, the activation goes ahead with no preview hosts.
  std::vector<int64_t> previews = retained.ok() ? *retained : std::vector<int64_t>{};
  // A block without the custom domains would stop serving them; refuse instead.
  auto ls = access_->laneSite(live, s);
  // The store's record is the last step of the activation: when it cannot be
  // written, nginx is put back, so what is served is always what is recorded.
  auto record = [&]() -> Status { return recordLive(live, s, v, stats); };
  // A failed laneSite is folded into the same result, so it takes the same cleanup, audit and
  // error path as a failed activation.
  Result<static_sites::Warnings> on = ls.ok() ? lane_->Activate(live, *ls, v.num, previews, record)
                                              : Result<static_sites::Warnings>(ls.error());
  if (on.ok()) return on;
  // The lane has put the previous link and block back.
  if (action == kPublish) {
    // Just for a publish: the version was made for this attempt and never went live. Failing to
    // mark it is logged and does not stop the discard.
    if (Status st = store_->SetVersionStatus(live, v.id, "failed"); !st.ok()) {
      log_->Warn("mark version failed", {{"host", s.host}, {"err", st.error().Text()}});
    }
    lane_->DiscardRelease(s.host, v.num);
  }
  audit(&p, action, s.host, "failed", on.error().Text());
  return errf(api::kPublishFailed,
              "the site could not be activated and the previous version was kept: %v",
              {on.error().Text()});
}

Status Publishing::recordLive(const Context& live, const store::Site& s, const store::Version& v,
                              const archive::Stats* stats) {
  std::optional<store::VersionFiles> files;
  // Size, count and hash are passed for a newly staged version. For a rollback `files` stays
  // empty, as no archive was unpacked.
  if (stats != nullptr) files = store::VersionFiles{stats->bytes, stats->files, stats->sha256};
  CrashPoint("golive.before-store-write");
  // Another process may hold the database for a while (a backup, the CLI's
  // admin commands); each try waits out the busy timeout, and the whole
  // record gives up at a deadline, never for ever.
  const auto deadline = std::chrono::steady_clock::now() + kRecordDeadline;
  for (;;) {
    Status st = store_->RecordGoLive(live, s.id, v.id, v.num, files);
    if (st.ok()) break;
    // Just a busy database is worth another try. The deadline is checked after a failed attempt,
    // so there is at least one attempt, and the last may end somewhat past the 20 seconds.
    if (!store::IsBusy(st.error()) || std::chrono::steady_clock::now() >= deadline) {
      log_->Warn("record go-live", {{"host", s.host}, {"err", st.error().Text()}});
      // Returning an error is what makes the lane undo the activation, so no failed write may end
      // in success here.
      return st.error().WithContext("record the new live version");
    }
    log_->Warn("record go-live: database busy, retrying", {{"host", s.host}});
    // The pause ends early when the context does, and its error then stops the retries.
    if (live.WaitFor(kRecordPause)) return live.Err();
  }
  CrashPoint("golive.after-store-write");
  return {};
}

// Runs under the site lock held by goLive's caller, after the new version is live.
void Publishing::pruneReleases(const Context& live, const store::Site& s,
                               const std::vector<int64_t>& retained) {
  // A setting of zero or less keeps every release, matching the test in retainedVersions.
  if (cfg_.versions_retained <= 0) return;
  // Never a version still uploading: another publish of this site may be
  // staging it right now.
  auto now = store_->ListVersions(live, s.id);
  // Without a fresh list an upload in progress could not be told apart, so nothing is pruned this
  // time.
  if (!now.ok()) return;
  std::vector<int64_t> keep = retained;
  for (const auto& other : *now) {
    // Versions are reserved without the site lock, so one may have appeared since `retained` was
    // worked out. With 9, 7 and 6 retained and 10 uploading, the lane is told to keep 9, 7, 6 and
    // 10.
    if (other.status == "uploading") keep.push_back(other.num);
  }
  lane_->PruneReleases(s.host, keep);
}

Result<api::PublishReceipt> Publishing::receipt(const Context& ctx, int64_t site_id,
                                                int64_t version_id,
                                                std::vector<std::string> warnings,
                                                std::string_view action,
                                                std::optional<int64_t> previous, bool changed) {
  // Site and version are read again, so the receipt shows what the store now holds and not the
  // copies from before the go-live.
  TRY_ASSIGN(s, store_->GetSiteByID(ctx, site_id));
  TRY_ASSIGN(v, store_->GetVersionByID(ctx, version_id));
  api::PublishReceipt r;
  r.site = s;
  r.version = v;
  r.live_url = s.live_url;
  r.changed.files = v.file_count;
  r.changed.bytes = v.size_bytes;
  r.live_changed = changed;
  // Set when another version was really replaced: publishing 5 over 4 gives 4, while a first
  // publish gives none. The rollback hints below depend on it.
  if (changed && previous && *previous != v.num) r.previous_version = previous;
  if (lane_->PreviewsEnabled()) {
    r.version_url = "https://" + access_->laneBase(s).PreviewHost(v.num);
  }
  const std::string& name = s.title.empty() ? s.host : s.title;
  r.share_blurb = Format("%s is live at %s (version %d).", {name, s.live_url, v.num});
  // Three outcomes get different advice: a publish that matched the live version, a rollback to
  // the version already live, and a real change.
  if (!changed && action == kPublish) {
    r.next_steps.push_back(
        Format("Nothing changed since version %d, so no new version was made. To make one "
               "anyway, publish again with force (--force, or force=true in publish_site).",
               {v.num}));
  } else if (!changed) {
    r.next_steps.push_back(Format(
        "Version %d was already live, so nothing changed. See the other versions with: quorvane "
        "versions %s",
        {v.num, s.host}));
  } else {
    r.next_steps.push_back("Open " + s.live_url +
                           " to confirm the result; the first HTTPS visit may take a few seconds "
                           "while the certificate is issued.");
    if (action == kRollback && r.previous_version) {
      r.next_steps.push_back(Format("Undo this rollback with: quorvane rollback %s %d",
                                    {s.host, *r.previous_version}));
    } else if (r.previous_version) {
      r.next_steps.push_back(Format(
          "Publish again to the same site to update it. Roll back to the previous version with: "
          "quorvane rollback %s %d",
          {s.host, *r.previous_version}));
    } else {
      r.next_steps.push_back("Publish again to the same site to update it.");
    }
  }
  // Empty when previews are off, and the receipt then promises no separate address.
  if (!r.version_url.empty()) {
    r.next_steps.push_back(
        Format("Version %d keeps its own address for as long as it is retained: %s",
               {v.num, r.version_url}));
  }
  r.warnings = std::move(warnings);
  return r;
}

// ---- Rollback, versions, logs -----------------------------------------------

Result<api::SiteStats> Publishing::SiteStats(const Context& ctx, const Principal& p,
                                             std::string_view host) {
  TRY_ASSIGN(s, access_->staticSite(ctx, p, host));
  TRY_ASSIGN(versions, store_->ListVersions(ctx, s.id));
  api::SiteStats out{s.host, static_cast<int64_t>(versions.size()), 0};
  // Every listed version counts, failed ones included, and the sum uses the sizes in the store
  // rather than the files on disk.
  for (const store::Version& v : versions) out.bytes += v.size_bytes;
  return out;
}

Result<api::PublishReceipt> Publishing::Rollback(const Context& ctx, const Principal& p,
                                                 std::string_view host, int64_t num) {
  TRY(requireWrite(p));
  TRY_ASSIGN(looked, access_->staticSite(ctx, p, host));
  if (looked.deleted_at) return deletedSite(looked.host);
  // The first read was made without the lock, so the site may have been deleted or published to
  // since. `held` keeps the lock until this method returns, and the checks below use its fresh
  // copy.
  TRY_ASSIGN(held, access_->lockAndReread(ctx, looked));
  const store::Site& s = held.site;
  if (s.deleted_at) return deletedSite(s.host);
  // Checked before the shortcut below, so even the live version is refused when its files are
  // gone.
  TRY_ASSIGN(v, restorableVersion(ctx, s, num));
  // The live version stays as it is: no activation, nothing for nginx.
  if (s.current_version == num) {
    audit(&p, kRollback, s.host, "ok", Format("version %d already live", {num}));
    return receipt(ctx, s.id, v.id, {}, kRollback, s.current_version, false);
  }
  // No new version is made: the old number goes live again, with null stats because nothing was
  // unpacked.
  return goLive(p, s, v, nullptr, kRollback);
}

Result<store::Version> Publishing::restorableVersion(const Context& ctx, const store::Site& s,
                                                     int64_t num) {
  auto v = store_->GetVersion(ctx, s.id, num);
  if (!v.ok()) {
    // A missing version becomes an error that names the site and number. Other store errors are
    // passed on and do not pose as "not found".
    if (store::IsNotFound(v.error())) {
      return errf(api::kNotFound, "%s has no version %d", {s.host, num});
    }
    return std::move(v).error();
  }
  // Only a whole version: one still uploading may have half its files, and
  // one that failed never had them all.
  if (v->status != "live" && v->status != "archived") {
    // Both refusals are conflicts, but a failed version stays refused, while one still uploading
    // may become restorable later.
    if (v->status == "failed") {
      return errf(api::kInvalidRequest, api::Http::kConflict,
                  "version %d failed to publish and cannot be restored", {num});
    }
    return errf(api::kInvalidRequest, api::Http::kConflict,
                "version %d is %s: it is still being published and cannot be restored yet",
                {num, v->status});
  }
  // The status alone is not enough: pruning here removes releases without changing the stored
  // status, so an archived version may have no files left.
  if (!access_->releaseExists(s.host, num)) {
    return errf(api::kNotFound, "the files of version %d are no longer retained", {num});
  }
  return v;
}

Result<std::vector<api::Version>> Publishing::ListVersions(const Context& ctx, const Principal& p,
                                                           std::string_view host) {
  TRY_ASSIGN(s, access_->staticSite(ctx, p, host));
  TRY_ASSIGN(versions, store_->ListVersions(ctx, s.id));
  // A deleted site still lists its versions, but without addresses.
  const bool urls = lane_->PreviewsEnabled() && !s.deleted_at;
  static_sites::Site ls = access_->laneBase(s);
  std::vector<api::Version> out;
  out.reserve(versions.size());
  for (const auto& v : versions) {
    api::Version a = v;
    // An address is given just where the files still exist, so pruned versions stay in the list
    // with their `url` unset.
    if (urls && v.status != "failed" && access_->releaseExists(s.host, v.num)) {
      a.url = "https://" + ls.PreviewHost(v.num);
    }
    out.push_back(std::move(a));
  }
  return out;
}

Result<api::LogsResponse> Publishing::Logs(const Context& ctx, const Principal& p,
                                           std::string_view host, int64_t lines) {
  TRY_ASSIGN(s, access_->staticSite(ctx, p, host));
  // A count out of range is replaced, not clamped: 2000 stays 2000, but 2001 and 0 both become
  // 200. This also keeps the value small enough for the cast to int below.
  if (lines < 1 || lines > 2000) lines = 200;
  TRY_ASSIGN(tail, lane_->TailLog(s.host, static_cast<int>(lines)));
  api::LogsResponse r;
  r.host = s.host;
  r.lines = std::move(tail);
  return r;
}

}  // namespace quorvane::gateway
