// Site lifecycle: listing, lookup, creation, soft deletion, restoration and
// the owners' purge.
#include "gateway/sites.h"

#include <fstream>
#include <optional>

#include "api/error.h"
#include "base/crash_point.h"
#include "base/format.h"
#include "gateway/site_access.h"
#include "gateway/wordpress_sites.h"
#include "lanes/static_sites/names.h"
#include "store/store.h"

namespace quorvane::gateway {
namespace {

// Takes a site through creation, soft deletion, restoration and purge, with access_ supplying
// lookup, quota and locking. Creation writes only a row and the allowlist. The other three check
// permission, find the site, reread it under its lock, check its state, change what is served,
// write the store, refresh the allowlist and audit. Serving changes before the row does, so a
// failed change leaves the row's deletion state as it was and the call can be repeated. That part
// runs in goLiveContext, so a departing caller cannot stop it halfway.
std::string normHost(std::string_view host) { return ToLower(TrimSpace(host)); }

}  // namespace

Result<api::ZonesResponse> Sites::Zones(const Context&, const Principal&) {
  return access_->Zones();
}

Result<std::vector<api::Site>> Sites::ListSites(const Context& ctx, const Principal& p) {
  TRY_ASSIGN(sites, store_->ListSites(ctx, p.IsOwner() ? 0 : p.user.id, false));
  return std::vector<api::Site>(sites.begin(), sites.end());
}

Result<api::Site> Sites::GetSite(const Context& ctx, const Principal& p, std::string_view host) {
  TRY_ASSIGN(s, access_->site(ctx, p, host));
  return api::Site(s);
}

Result<api::Site> Sites::CreateSite(const Context& ctx, const Principal& p,
                                    const api::CreateSiteRequest& req) {
  TRY(requireWrite(p));
  // Normalise.
  std::string slug = normHost(req.slug);
  std::string zone = normHost(req.zone);
  // An omitted zone means the first configured one. With no zones configured it stays empty and
  // fails the zone check below.
  if (zone.empty() && !cfg_.zones.empty()) zone = cfg_.zones.front();
  std::string kind = req.kind.empty() ? "static" : req.kind;
  // WordPress sites have their own creation.
  if (kind != "static") {
    return errf(api::kInvalidRequest, "site kind %q is not available yet; only %q is",
                {kind, "static"});
  }
  // The slug is already trimmed and lower-cased here, so " Meetup" is judged, and stored, as
  // "meetup".
  if (!static_sites::ValidSlug(slug)) {
    Error e = errf(api::kInvalidSlug, "slug %q is invalid", {slug});
    e.set_hint("use 1-63 lowercase letters, digits and single hyphens, e.g. meetup-fortaleza-2026");
    return e;
  }
  if (IsReservedSlug(slug)) return errf(api::kSlugReserved, "slug %q is reserved", {slug});
  bool served = false;
  // Configured zones are compared as written against a lower-cased request, so an entry with
  // capitals would never match.
  for (const auto& z : cfg_.zones) served = served || z == zone;
  if (!served) {
    return errf(api::kZoneUnknown, "zone %q is not served here; choose one of %s",
                {zone, Join(cfg_.zones, ", ")});
  }
  std::string host = slug + "." + zone;
  TRY(access_->checkQuota(ctx, p));
  TRY(access_->checkHostFree(ctx, host));
  std::string title(TrimSpace(req.title));
  // No site lock is taken and the lane is not called. Two requests that both passed checkHostFree
  // are settled by the store, which reports a conflict to the later one.
  auto created = store_->CreateSite(ctx, slug, zone, host, kind, title, p.user.id);
  if (!created.ok()) {
    // A concurrent creation of the same host won.
    if (store::IsConflict(created.error())) {
      return errf(api::kSlugTaken, "%s already exists", {host});
    }
    return std::move(created).error();
  }
  // The new host joins the certificate allowlist even when the caller left.
  if (Status s = access_->refreshAllowlist(SiteAccess::goLiveContext()); !s.ok()) {
    // The row already exists, so a failed refresh does not fail the creation; the next successful
    // refresh rewrites the whole list from the store.
    log_->Warn("allowlist refresh", {{"err", s.error().Text()}});
  }
  audit(&p, "site.create", host, "ok", "");
  return api::Site(*created);
}

Result<api::Site> Sites::DeleteSite(const Context& ctx, const Principal& p, std::string_view host) {
  TRY(requireWrite(p));
  TRY_ASSIGN(looked, access_->site(ctx, p, host));
  // `held` keeps the lock until the method returns, and `s` refers into it. `looked` may be out of
  // date by now, so the steps below use only `s`.
  TRY_ASSIGN(held, access_->lockAndReread(ctx, looked));
  const store::Site& s = held.site;
  // Repeating a delete is harmless.
  if (s.deleted_at) return api::Site(s);
  const Context live = SiteAccess::goLiveContext();
  if (s.kind == "wp") {
    TRY(wordpress_->setWPArchived(live, p, s, true));
  } else {
    // The tombstone answers for the host (and the preview hosts) from now on.
    Status off = lane_->Deactivate(live, access_->laneBase(s), access_->previewNums(live, s));
    // The row is still unmarked at this point, so after a failure the site is not deleted in the
    // store and a repeated delete runs these steps again.
    if (!off.ok()) {
      audit(&p, "site.delete", s.host, "failed", off.error().Text());
      return errf(api::kPublishFailed, "could not remove the site from nginx: %v",
                  {off.error().Text()});
    }
  }
  // If the process stops here, the tombstone is served while the row still says live. Repeating
  // the delete passes the deleted_at check and completes the write.
  CrashPoint("delete.before-store-write");
  TRY(store_->SoftDeleteSite(live, s.id));
  CrashPoint("delete.after-store-write");
  if (Status a = access_->refreshAllowlist(live); !a.ok()) {
    log_->Warn("allowlist refresh", {{"err", a.error().Text()}});
  }
  audit(&p, "site.delete", s.host, "ok", "files kept for restore");
  // Read again so that the answer carries the deletion time as stored, which `s` does not have.
  TRY_ASSIGN(after, store_->GetSiteByID(live, s.id));
  return api::Site(after);
}

Result<api::Site> Sites::RestoreSite(const Context& ctx, const Principal& p,
                                     std::string_view host) {
  TRY(requireWrite(p));
  TRY_ASSIGN(looked, access_->site(ctx, p, host));
  TRY_ASSIGN(held, access_->lockAndReread(ctx, looked));
  const store::Site& s = held.site;
  if (!s.deleted_at) {
    Error e =
        errf(api::kInvalidRequest, "%s is not deleted; there is nothing to restore", {s.host});
    e.set_hint("quorvane sites show " + s.host);
    return e;
  }
  // Owners are exempt inside the check; an owner restoring someone else's
  // site is never checked.
  if (s.owner_id == p.user.id) TRY(access_->checkQuota(ctx, p));
  // This text stays when a static site has no version to bring back: nothing is activated then and
  // only the row is restored.
  std::string detail = "never published";
  const Context live = SiteAccess::goLiveContext();
  if (s.kind == "wp") {
    TRY(wordpress_->setWPArchived(live, p, s, false));
    detail = "unarchived";
  }

  // The version to bring back: the current one, else the newest live one.
  std::optional<store::Version> chosen;
  if (s.kind != "wp" && s.current_version) {
    // A failed lookup is not an error here; `chosen` stays empty and the version list is searched
    // instead.
    auto v = store_->GetVersion(live, s.id, *s.current_version);
    if (v.ok()) chosen = std::move(*v);
  }
  if (s.kind != "wp" && !chosen) {
    auto versions = store_->ListVersions(live, s.id);
    if (versions.ok()) {
      for (auto& v : *versions) {
        // The list is newest first, so the first match is the newest: with 5 failed, 4 live and 3
        // live, version 4 is chosen.
        if (v.status == "live") {
          chosen = std::move(v);
          break;
        }
      }
    }
  }
  if (chosen) {
    // A version row can outlast its files. Checking before activation leaves nginx untouched and
    // the site still deleted.
    if (!access_->releaseExists(s.host, chosen->num)) {
      Error e = errf(api::kNotFound,
                     "the files of %s version %d were pruned, so the site cannot be restored",
                     {s.host, chosen->num});
      e.set_hint("the owner can free the name with: quorvane admin purge-site " + s.host +
                 " --yes");
      return e;
    }
    // A failure to list the custom domains is folded into `on`, so it is audited and answered in
    // the same way as a failed activation.
    auto ls = access_->laneSite(live, s);
    Result<static_sites::Warnings> on =
        ls.ok() ? lane_->Activate(live, *ls, chosen->num, access_->previewNums(live, s))
                : Result<static_sites::Warnings>(ls.error());
    if (!on.ok()) {
      audit(&p, "site.restore", s.host, "failed", on.error().Text());
      return errf(api::kPublishFailed, "the site could not be activated: %v", {on.error().Text()});
    }
    if (!s.current_version) TRY(store_->SetCurrentVersion(live, s.id, chosen->num));
    detail = Format("version %d", {chosen->num});
  }
  // Until this write succeeds the site still counts as deleted, so a restore that failed earlier
  // can be run again.
  TRY(store_->RestoreSite(live, s.id));
  if (Status a = access_->refreshAllowlist(live); !a.ok()) {
    log_->Warn("allowlist refresh", {{"err", a.error().Text()}});
  }
  audit(&p, "site.restore", s.host, "ok", detail);
  TRY_ASSIGN(after, store_->GetSiteByID(live, s.id));
  return api::Site(after);
}

Result<api::Done> Sites::PurgeSite(const Context& ctx, const Principal& p, std::string_view host) {
  TRY(requireOwnerWrite(p));
  TRY_ASSIGN(looked, access_->site(ctx, p, host));
  TRY_ASSIGN(held, access_->lockAndReread(ctx, looked));
  const store::Site& s = held.site;
  // This tests the row read under the lock, so a restore that finished while this call waited is
  // seen and its site is not purged.
  if (!s.deleted_at) {
    Error e = errf(api::kInvalidRequest, "%s is still live; delete it first", {s.host});
    e.set_hint("quorvane sites delete " + s.host + " --yes");
    return e;
  }
  const Context live = SiteAccess::goLiveContext();
  if (s.kind == "wp") {
    TRY(wordpress_->deleteWP(live, s));
  } else {
    // The nginx block goes before the files, so no block is left pointing at removed files. If
    // this step fails, files and row both remain.
    if (Status off = lane_->Purge(live, s.host); !off.ok()) {
      return errf(api::kPublishFailed, "could not remove the nginx block: %v",
                  {off.error().Text()});
    }
    lane_->RemoveSiteFiles(s.host);
  }
  // The row goes last: after an earlier failure it still marks the site as deleted, so the purge
  // can be repeated. Its removal is also what lets checkHostFree give the host out again.
  TRY(store_->PurgeSite(live, s.id));
  if (Status a = access_->refreshAllowlist(live); !a.ok()) {
    log_->Warn("allowlist refresh", {{"err", a.error().Text()}});
  }
  // `s` is a copy in memory, so its host and kind can still be audited after the row is gone.
  audit(&p, "site.purge", s.host, "ok", s.kind);
  return api::Done{"purged"};
}

}  // namespace quorvane::gateway
