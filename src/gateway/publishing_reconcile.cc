// Start-up: the recovery from a run that died, then the reconciliation. The
// store is the record of what every static site should look like; bring each
// site's `current` link and nginx block back in line with it and rewrite the
// host allowlist.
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
  for (const auto& s : *sites) {
    if (ctx.Done()) break;
    if (s.kind != "static") continue;
    reconcileSite(ctx, s.id);
  }
  if (Status a = access_->refreshAllowlist(ctx); !a.ok()) {
    log_->Warn("reconcile allowlist", {{"err", a.error().Text()}});
  }
}

void Publishing::reconcileSite(const Context& ctx, int64_t site_id) {
  // Requests may be changing the site meanwhile: work from a read taken under
  // the site's lock, never from the list read before it.
  auto listed = store_->GetSiteByID(ctx, site_id);
  if (!listed.ok()) return;  // purged meanwhile
  auto held = access_->lockAndReread(ctx, *listed);
  if (!held.ok()) return;
  const store::Site& s = held->site;

  if (s.deleted_at) {
    if (reconcileTombstone(ctx, s)) log_->Info("reconcile: tombstone written", {{"host", s.host}});
    return;
  }
  if (!s.current_version) {
    reconcileNeverLive(ctx, s);
    return;
  }

  // Without its custom domains the block would drop them; leave it as it is.
  auto ls = access_->laneSite(ctx, s);
  if (!ls.ok()) {
    log_->Warn("reconcile re-render", {{"host", s.host}, {"err", ls.error().Text()}});
    return;
  }
  std::vector<int64_t> previews = access_->previewNums(ctx, s);
  // `current` may point elsewhere than the store says (a go-live that died
  // between the link and the record), or at nothing.
  auto linked = lane_->CurrentRelease(s.host);
  const bool link_wrong = !linked.ok() || *linked != s.current_version;
  auto stale = lane_->Stale(*ls, *s.current_version, previews);
  if (!link_wrong && (!stale.ok() || !*stale)) return;
  auto on = lane_->Activate(ctx, *ls, *s.current_version, previews);
  if (!on.ok()) {
    log_->Warn("reconcile re-render", {{"host", s.host}, {"err", on.error().Text()}});
    return;
  }
  if (link_wrong) {
    log_->Info("reconcile: current link put back",
               {{"host", s.host}, {"version", *s.current_version}});
    discardFailedReleases(ctx, s);
  }
  log_->Info("reconcile: block re-rendered", {{"host", s.host}});
}

void Publishing::reconcileNeverLive(const Context& ctx, const store::Site& s) {
  auto cleared = lane_->ClearCurrent(s.host);
  if (!cleared.ok()) {
    log_->Warn("reconcile current link", {{"host", s.host}, {"err", cleared.error().Text()}});
    return;
  }
  if (*cleared) log_->Info("reconcile: current link removed", {{"host", s.host}});
  // Usually a site that never went live has no block at all.
  auto conf = lane_->HasBlock(s.host);
  if (conf.ok() && !*conf) return;
  if (!reconcileTombstone(ctx, s)) return;
  log_->Info("reconcile: no live version, tombstone written", {{"host", s.host}});
  discardFailedReleases(ctx, s);
}

bool Publishing::reconcileTombstone(const Context& ctx, const store::Site& s) {
  std::vector<int64_t> previews = access_->previewNums(ctx, s);
  static_sites::Site ls = access_->laneBase(s);
  auto stale = lane_->TombstoneStale(ls, previews);
  if (stale.ok() && !*stale) return false;
  if (Status off = lane_->Deactivate(ctx, ls, previews); !off.ok()) {
    log_->Warn("reconcile tombstone", {{"host", s.host}, {"err", off.error().Text()}});
    return false;
  }
  return true;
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
