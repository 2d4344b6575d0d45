// Start-up: the recovery from a run that died, then the reconciliation. The
// store is the record of what every static site should look like; bring each
// site's `current` link and nginx block back in line with it and rewrite the
// host allowlist.
#include <optional>
#include <vector>

#include "base/format.h"
#include "gateway/publishing.h"
#include "gateway/site_access.h"
#include "store/store.h"

namespace quorvane::gateway {

void Publishing::Recover(const Context& ctx, std::chrono::system_clock::time_point started) {
  lane_->RemoveLeftovers(started);
  // Releases made before the content store join it once; the files of
  // stagings that died above leave it.
  if (auto linked = lane_->LinkExistingReleases(ctx); !linked.ok()) {
    log_->Warn("content store: linking existing releases stopped; the next start goes on",
               {{"err", linked.error().Text()}});
  }
  if (int64_t swept = lane_->Content().Sweep(); swept > 0) {
    log_->Info("recovery: removed stored files no release needs", {{"files", swept}});
  }
  // No request runs yet, so every version still "uploading" belonged to the
  // run that died: none of them can finish now.
  auto stuck = store_->ListVersionsInStatus(ctx, "uploading");
  if (!stuck.ok()) {
    log_->Warn("recovery", {{"err", stuck.error().Text()}});
    return;
  }
  for (const store::Version& v : *stuck) {
    auto s = store_->GetSiteByID(ctx, v.site_id);
    if (!s.ok()) continue;
    if (Status st = store_->SetVersionStatus(ctx, v.id, "failed"); !st.ok()) {
      log_->Warn("recovery", {{"host", s->host}, {"version", v.num}, {"err", st.error().Text()}});
      continue;
    }
    // Kept while `current` still points at it; the reconciliation puts the
    // link back and then removes it.
    lane_->DiscardRelease(s->host, v.num);
    auditRow(
        v.created_id, 0, "", "site.publish", s->host, "failed",
        Format("version %d was interrupted: the gateway stopped before it went live", {v.num}));
    log_->Info("recovery: interrupted version marked failed",
               {{"host", s->host}, {"version", v.num}});
  }
}

// One site's repair, worked out under the site's lock, which it keeps until
// the repairs of every site went to nginx together.
struct Publishing::Repair {
  SiteAccess::LockedSite held;
  static_sites::Lane::SiteChange change;
  bool link_wrong = false;  // an activation: `current` pointed elsewhere or nowhere
  bool never_live = false;  // a tombstone for a site that never went live
};

void Publishing::Reconcile(const Context& ctx) {
  // Files the last run changed without reloading nginx are loaded first.
  auto finished = lane_->FinishInterruptedChange(ctx);
  if (!finished.ok()) {
    log_->Warn("reconcile reload", {{"err", finished.error().Text()}});
  } else if (*finished) {
    log_->Info("reconcile: nginx reloaded after an interrupted change", {});
  }
  auto sites = store_->ListSites(ctx, 0, true);
  if (!sites.ok()) {
    log_->Warn("reconcile", {{"err", sites.error().Text()}});
    return;
  }
  // Every repair goes to nginx in one go: one test and one reload for all
  // (the lane splits very large batches), and a block that a run left
  // broken is replaced alongside the others instead of failing each of them.
  std::vector<Repair> repairs;
  for (const auto& s : *sites) {
    if (ctx.Done()) break;
    if (s.kind != "static") continue;
    if (auto r = planRepair(ctx, s.id)) repairs.push_back(std::move(*r));
  }
  std::vector<static_sites::Lane::SiteChange> changes;
  for (const Repair& r : repairs) changes.push_back(r.change);
  auto outcomes = lane_->ApplyChanges(ctx, std::move(changes));
  for (size_t i = 0; i < repairs.size(); ++i) reportRepair(ctx, repairs[i], outcomes[i]);
  repairs.clear();  // the sites' locks
  if (Status a = access_->refreshAllowlist(ctx); !a.ok()) {
    log_->Warn("reconcile allowlist", {{"err", a.error().Text()}});
  }
}

std::optional<Publishing::Repair> Publishing::planRepair(const Context& ctx, int64_t site_id) {
  using Kind = static_sites::Lane::SiteChange::Kind;
  // Requests may be changing the site meanwhile: work from a read taken under
  // the site's lock, never from the list read before it.
  auto listed = store_->GetSiteByID(ctx, site_id);
  if (!listed.ok()) return std::nullopt;  // purged meanwhile
  auto held = access_->lockAndReread(ctx, *listed);
  if (!held.ok()) return std::nullopt;
  const store::Site& s = held->site;

  if (s.deleted_at || !s.current_version) {
    if (!s.deleted_at) {
      // A first publish that died before its record left a link, and maybe
      // a block, of a version that never went live.
      auto cleared = lane_->ClearCurrent(s.host);
      if (!cleared.ok()) {
        log_->Warn("reconcile current link", {{"host", s.host}, {"err", cleared.error().Text()}});
        return std::nullopt;
      }
      if (*cleared) log_->Info("reconcile: current link removed", {{"host", s.host}});
      // Usually a site that never went live has no block at all.
      auto conf = lane_->HasBlock(s.host);
      if (conf.ok() && !*conf) return std::nullopt;
    }
    std::vector<int64_t> previews = access_->previewNums(ctx, s);
    static_sites::Site ls = access_->laneBase(s);
    auto stale = lane_->TombstoneStale(ls, previews);
    if (stale.ok() && !*stale) return std::nullopt;
    Repair r{std::move(*held), {Kind::kDeactivate, std::move(ls), 0, std::move(previews), {}}};
    r.never_live = !r.held.site.deleted_at;
    return r;
  }

  // Without its custom domains the block would drop them; leave it as it is.
  auto ls = access_->laneSite(ctx, s);
  if (!ls.ok()) {
    log_->Warn("reconcile re-render", {{"host", s.host}, {"err", ls.error().Text()}});
    return std::nullopt;
  }
  std::vector<int64_t> previews = access_->previewNums(ctx, s);
  // `current` may point elsewhere than the store says (a go-live that died
  // between the link and the record), or at nothing.
  auto linked = lane_->CurrentRelease(s.host);
  const bool link_wrong = !linked.ok() || *linked != s.current_version;
  auto stale = lane_->Stale(*ls, *s.current_version, previews);
  if (!link_wrong && (!stale.ok() || !*stale)) return std::nullopt;
  const int64_t version = *s.current_version;
  Repair r{std::move(*held), {Kind::kActivate, std::move(*ls), version, std::move(previews), {}}};
  r.link_wrong = link_wrong;
  return r;
}

void Publishing::reportRepair(const Context& ctx, const Repair& r,
                              const Result<static_sites::Warnings>& outcome) {
  const store::Site& s = r.held.site;
  if (r.change.kind == static_sites::Lane::SiteChange::Kind::kDeactivate) {
    if (!outcome.ok()) {
      log_->Warn("reconcile tombstone", {{"host", s.host}, {"err", outcome.error().Text()}});
      return;
    }
    if (!r.never_live) {
      log_->Info("reconcile: tombstone written", {{"host", s.host}});
      return;
    }
    log_->Info("reconcile: no live version, tombstone written", {{"host", s.host}});
    discardFailedReleases(ctx, s);
    return;
  }
  if (!outcome.ok()) {
    // The lane has put the site's previous files back.
    log_->Warn("reconcile re-render", {{"host", s.host}, {"err", outcome.error().Text()}});
    return;
  }
  if (r.link_wrong) {
    log_->Info("reconcile: current link put back",
               {{"host", s.host}, {"version", r.change.version}});
    discardFailedReleases(ctx, s);
  }
  log_->Info("reconcile: block re-rendered", {{"host", s.host}});
}

void Publishing::discardFailedReleases(const Context& ctx, const store::Site& s) {
  auto versions = store_->ListVersions(ctx, s.id);
  if (!versions.ok()) return;
  for (const store::Version& v : *versions) {
    if (v.status == "failed" && lane_->ReleaseExists(s.host, v.num)) {
      lane_->DiscardRelease(s.host, v.num);
    }
  }
}

}  // namespace quorvane::gateway
