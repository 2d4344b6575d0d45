// Start-up reconciliation: the store is the record of what every static site
// should look like; bring each site's nginx block back in line with it and
// rewrite the host allowlist. Nothing in the store changes here.
#include "gateway/publishing.h"
#include "gateway/site_access.h"
#include "store/store.h"

namespace quorvane::gateway {

void Publishing::Reconcile(const Context& ctx) {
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
    std::vector<int64_t> previews = access_->previewNums(ctx, s);
    static_sites::Site ls = access_->laneBase(s);
    auto stale = lane_->TombstoneStale(ls, previews);
    if (stale.ok() && !*stale) return;
    if (Status off = lane_->Deactivate(ctx, ls, previews); !off.ok()) {
      log_->Warn("reconcile tombstone", {{"host", s.host}, {"err", off.error().Text()}});
      return;
    }
    log_->Info("reconcile: tombstone written", {{"host", s.host}});
    return;
  }
  if (!s.current_version) return;  // never published: no block to keep

  // Without its custom domains the block would drop them; leave it as it is.
  auto ls = access_->laneSite(ctx, s);
  if (!ls.ok()) {
    log_->Warn("reconcile re-render", {{"host", s.host}, {"err", ls.error().Text()}});
    return;
  }
  std::vector<int64_t> previews = access_->previewNums(ctx, s);
  auto stale = lane_->Stale(*ls, *s.current_version, previews);
  if (!stale.ok() || !*stale) return;
  auto on = lane_->Activate(ctx, *ls, *s.current_version, previews);
  if (!on.ok()) {
    log_->Warn("reconcile re-render", {{"host", s.host}, {"err", on.error().Text()}});
    return;
  }
  log_->Info("reconcile: block re-rendered", {{"host", s.host}});
}

}  // namespace quorvane::gateway
