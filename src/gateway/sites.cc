// Site lifecycle: zones, host resolution, lookup with its visibility rule,
// creation, soft deletion, restoration and the owners' purge, with the helpers
// that the other site operations share.
#include <fstream>
#include <optional>

#include "api/error.h"
#include "base/format.h"
#include "gateway/core.h"
#include "lanes/static_sites/names.h"
#include "store/store.h"

namespace quorvane::gateway {
namespace {

// Slugs that can never be created: service names of the zones.
constexpr const char* kReservedSlugs[] = {
    "www",      "mail",   "panel", "agents",  "api",     "blog",     "admin",      "ftp",
    "smtp",     "imap",   "pop",   "pop3",    "ns1",     "ns2",      "autoconfig", "autodiscover",
    "cdn",      "static", "dev",   "docs",    "test",    "staging",  "status",     "webmail",
    "mx",       "new",    "shop",  "login",   "auth",    "app",      "quorvane",   "velloria",
    "internal", "deploy", "stats", "grafana", "metrics", "telemetry"};

bool reserved(std::string_view slug) {
  for (const char* r : kReservedSlugs) {
    if (slug == r) return true;
  }
  return false;
}

std::string normHost(std::string_view host) { return ToLower(TrimSpace(host)); }

}  // namespace

bool IsReservedSlug(std::string_view slug) { return reserved(slug); }

// ---- Shared helpers ---------------------------------------------------------

api::ZonesResponse Core::Zones() const {
  api::ZonesResponse z;
  z.zones = cfg_.zones;
  for (const char* r : kReservedSlugs) z.reserved_slugs.emplace_back(r);
  const archive::Limits& l = lane_->Limits();
  z.limits.max_sites_per_user = cfg_.max_sites_per_user;
  z.limits.max_archive_bytes = l.max_archive_bytes;
  z.limits.max_file_bytes = l.max_file_bytes;
  z.limits.max_files = l.max_files;
  z.limits.versions_retained = cfg_.versions_retained;
  return z;
}

std::string Core::ResolveHost(std::string_view name) const {
  std::string h = normHost(name);
  for (const auto& z : cfg_.zones) {
    if (EndsWith(h, "." + z)) return h;
  }
  if (cfg_.zones.empty() || h.find('.') != std::string::npos) return h;
  return h + "." + cfg_.zones.front();
}

Result<store::Site> Core::site(const Context& ctx, const Principal& p, std::string_view host) {
  std::string h = normHost(host);
  auto s = store_->GetSiteByHost(ctx, h);
  if (!s.ok()) {
    if (store::IsNotFound(s.error())) return errf(api::kNotFound, "no site named %q", {h});
    return std::move(s).error();
  }
  // A foreign site is indistinguishable from a missing one.
  if (!p.IsOwner() && s->owner_id != p.user.id) {
    return errf(api::kNotFound, "no site named %q", {h});
  }
  return s;
}

Result<store::Site> Core::staticSite(const Context& ctx, const Principal& p,
                                     std::string_view host) {
  TRY_ASSIGN(s, site(ctx, p, host));
  if (s.kind == "wp") {
    Error e = errf(api::kInvalidRequest, "%s is a WordPress site; it has no versions", {s.host});
    e.set_hint("use quorvane wp " + s.host + " -- <wp-cli command>");
    return e;
  }
  return s;
}

Status Core::checkQuota(const Context& ctx, const Principal& p) {
  if (cfg_.max_sites_per_user <= 0 || p.IsOwner()) return {};
  TRY_ASSIGN(n, store_->CountSitesByOwner(ctx, p.user.id));
  if (n >= cfg_.max_sites_per_user) {
    return errf(api::kQuotaExceeded,
                "you already have %d sites, the limit; delete one or ask the owner for more", {n});
  }
  return {};
}

static_sites::Site Core::laneBase(const store::Site& s) const {
  return static_sites::Site{s.host, s.slug, s.zone, {}};
}

Result<static_sites::Site> Core::laneSite(const Context& ctx, const store::Site& s) {
  static_sites::Site ls = laneBase(s);
  auto aliases = store_->ListAliases(ctx, s.id);
  if (!aliases.ok()) {
    log_->Warn("list aliases", {{"host", s.host}, {"err", aliases.error().Text()}});
    return std::move(aliases).error().WithContext("list custom domains of " + s.host);
  }
  for (const auto& a : *aliases) ls.aliases.push_back(a.host);
  return ls;
}

std::vector<int64_t> Core::previewNums(const Context& ctx, const store::Site& s) {
  std::vector<int64_t> out;
  auto versions = store_->ListVersions(ctx, s.id);
  if (!versions.ok()) return out;
  for (const auto& v : *versions) {
    if (v.status == "failed" || !releaseExists(s.host, v.num)) continue;
    out.push_back(v.num);
  }
  return out;
}

bool Core::releaseExists(std::string_view host, int64_t num) const {
  return lane_->ReleaseExists(host, num);
}

Status Core::refreshAllowlist(const Context& ctx) {
  TRY_ASSIGN(hosts, store_->ListAllHosts(ctx));
  return lane_->WriteAllowlist(ctx, hosts);
}

bool Core::hostUsedElsewhere(std::string_view host) const {
  if (cfg_.hestia_allowlist.empty()) return false;
  std::ifstream in(cfg_.hestia_allowlist);
  if (!in) return false;
  std::string want = ToLower(host);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view t = TrimSpace(line);
    if (t.empty() || t.front() == '#') continue;
    if (ToLower(t) == want) return true;
  }
  return false;
}

Status Core::checkHostFree(const Context& ctx, const std::string& host) {
  auto existing = store_->GetSiteByHost(ctx, host);
  if (existing.ok()) {
    if (existing->deleted_at) {
      return errf(api::kSlugTaken,
                  "%s was deleted recently and is held for restore; pick another slug", {host});
    }
    return errf(api::kSlugTaken, "%s already exists", {host});
  }
  if (!store::IsNotFound(existing.error())) return std::move(existing).error();
  if (hostUsedElsewhere(host)) {
    return errf(api::kSlugTaken, "%s is already in use by another site on this server", {host});
  }
  return {};
}

SiteLocks::Guard Core::lockSite(std::string_view host) {
  return SiteLocks::Guard(&site_locks_, normHost(host));
}

Result<Core::LockedSite> Core::lockAndReread(const Context& ctx, const store::Site& looked) {
  SiteLocks::Guard guard = lockSite(looked.host);
  auto fresh = store_->GetSiteByID(ctx, looked.id);
  if (!fresh.ok()) {
    if (store::IsNotFound(fresh.error())) {
      return errf(api::kNotFound, "no site named %q", {looked.host});
    }
    return std::move(fresh).error();
  }
  return LockedSite{std::move(guard), std::move(*fresh)};
}

// ---- Operations -------------------------------------------------------------

Result<std::vector<api::Site>> Core::ListSites(const Context& ctx, const Principal& p) {
  TRY_ASSIGN(sites, store_->ListSites(ctx, p.IsOwner() ? 0 : p.user.id, false));
  return std::vector<api::Site>(sites.begin(), sites.end());
}

Result<api::Site> Core::GetSite(const Context& ctx, const Principal& p, std::string_view host) {
  TRY_ASSIGN(s, site(ctx, p, host));
  return api::Site(s);
}

Result<api::Site> Core::CreateSite(const Context& ctx, const Principal& p,
                                   const api::CreateSiteRequest& req) {
  TRY(requireWrite(p));
  // Normalise.
  std::string slug = normHost(req.slug);
  std::string zone = normHost(req.zone);
  if (zone.empty() && !cfg_.zones.empty()) zone = cfg_.zones.front();
  std::string kind = req.kind.empty() ? "static" : req.kind;
  // WordPress sites have their own creation.
  if (kind != "static") {
    return errf(api::kInvalidRequest, "site kind %q is not available yet; only %q is",
                {kind, "static"});
  }
  if (!static_sites::ValidSlug(slug)) {
    Error e = errf(api::kInvalidSlug, "slug %q is invalid", {slug});
    e.set_hint("use 1-63 lowercase letters, digits and single hyphens, e.g. meetup-fortaleza-2026");
    return e;
  }
  if (reserved(slug)) return errf(api::kSlugReserved, "slug %q is reserved", {slug});
  bool served = false;
  for (const auto& z : cfg_.zones) served = served || z == zone;
  if (!served) {
    return errf(api::kZoneUnknown, "zone %q is not served here; choose one of %s",
                {zone, Join(cfg_.zones, ", ")});
  }
  std::string host = slug + "." + zone;
  TRY(checkQuota(ctx, p));
  TRY(checkHostFree(ctx, host));
  std::string title(TrimSpace(req.title));
  auto created = store_->CreateSite(ctx, slug, zone, host, kind, title, p.user.id);
  if (!created.ok()) {
    // A concurrent creation of the same host won.
    if (store::IsConflict(created.error())) {
      return errf(api::kSlugTaken, "%s already exists", {host});
    }
    return std::move(created).error();
  }
  // The new host joins the certificate allowlist even when the caller left.
  if (Status s = refreshAllowlist(goLiveContext()); !s.ok()) {
    log_->Warn("allowlist refresh", {{"err", s.error().Text()}});
  }
  audit(&p, "site.create", host, "ok", "");
  return api::Site(*created);
}

Result<api::Site> Core::DeleteSite(const Context& ctx, const Principal& p, std::string_view host) {
  TRY(requireWrite(p));
  TRY_ASSIGN(looked, site(ctx, p, host));
  TRY_ASSIGN(held, lockAndReread(ctx, looked));
  const store::Site& s = held.site;
  // Repeating a delete is harmless.
  if (s.deleted_at) return api::Site(s);
  const Context live = goLiveContext();
  if (s.kind == "wp") {
    TRY(setWPArchived(live, p, s, true));
  } else {
    // The tombstone answers for the host (and the preview hosts) from now on.
    Status off = lane_->Deactivate(live, laneBase(s), previewNums(live, s));
    if (!off.ok()) {
      audit(&p, "site.delete", s.host, "failed", off.error().Text());
      return errf(api::kPublishFailed, "could not remove the site from nginx: %v",
                  {off.error().Text()});
    }
  }
  TRY(store_->SoftDeleteSite(live, s.id));
  if (Status a = refreshAllowlist(live); !a.ok()) {
    log_->Warn("allowlist refresh", {{"err", a.error().Text()}});
  }
  audit(&p, "site.delete", s.host, "ok", "files kept for restore");
  TRY_ASSIGN(after, store_->GetSiteByID(live, s.id));
  return api::Site(after);
}

Result<api::Site> Core::RestoreSite(const Context& ctx, const Principal& p, std::string_view host) {
  TRY(requireWrite(p));
  TRY_ASSIGN(looked, site(ctx, p, host));
  TRY_ASSIGN(held, lockAndReread(ctx, looked));
  const store::Site& s = held.site;
  if (!s.deleted_at) {
    Error e =
        errf(api::kInvalidRequest, "%s is not deleted; there is nothing to restore", {s.host});
    e.set_hint("quorvane sites show " + s.host);
    return e;
  }
  // Owners are exempt inside the check; an owner restoring someone else's
  // site is never checked.
  if (s.owner_id == p.user.id) TRY(checkQuota(ctx, p));
  std::string detail = "never published";
  const Context live = goLiveContext();
  if (s.kind == "wp") {
    TRY(setWPArchived(live, p, s, false));
    detail = "unarchived";
  }

  // The version to bring back: the current one, else the newest live one.
  std::optional<store::Version> chosen;
  if (s.kind != "wp" && s.current_version) {
    auto v = store_->GetVersion(live, s.id, *s.current_version);
    if (v.ok()) chosen = std::move(*v);
  }
  if (s.kind != "wp" && !chosen) {
    auto versions = store_->ListVersions(live, s.id);
    if (versions.ok()) {
      for (auto& v : *versions) {
        if (v.status == "live") {
          chosen = std::move(v);
          break;
        }
      }
    }
  }
  if (chosen) {
    if (!releaseExists(s.host, chosen->num)) {
      Error e = errf(api::kNotFound,
                     "the files of %s version %d were pruned, so the site cannot be restored",
                     {s.host, chosen->num});
      e.set_hint("the owner can free the name with: quorvane admin purge-site " + s.host +
                 " --yes");
      return e;
    }
    auto ls = laneSite(live, s);
    Result<static_sites::Warnings> on =
        ls.ok() ? lane_->Activate(live, *ls, chosen->num, previewNums(live, s))
                : Result<static_sites::Warnings>(ls.error());
    if (!on.ok()) {
      audit(&p, "site.restore", s.host, "failed", on.error().Text());
      return errf(api::kPublishFailed, "the site could not be activated: %v", {on.error().Text()});
    }
    if (!s.current_version) TRY(store_->SetCurrentVersion(live, s.id, chosen->num));
    detail = Format("version %d", {chosen->num});
  }
  TRY(store_->RestoreSite(live, s.id));
  if (Status a = refreshAllowlist(live); !a.ok()) {
    log_->Warn("allowlist refresh", {{"err", a.error().Text()}});
  }
  audit(&p, "site.restore", s.host, "ok", detail);
  TRY_ASSIGN(after, store_->GetSiteByID(live, s.id));
  return api::Site(after);
}

Status Core::PurgeSite(const Context& ctx, const Principal& p, std::string_view host) {
  TRY(requireOwnerWrite(p));
  TRY_ASSIGN(looked, site(ctx, p, host));
  TRY_ASSIGN(held, lockAndReread(ctx, looked));
  const store::Site& s = held.site;
  if (!s.deleted_at) {
    Error e = errf(api::kInvalidRequest, "%s is still live; delete it first", {s.host});
    e.set_hint("quorvane sites delete " + s.host + " --yes");
    return e;
  }
  const Context live = goLiveContext();
  if (s.kind == "wp") {
    TRY(deleteWP(live, s));
  } else {
    if (Status off = lane_->Purge(live, s.host); !off.ok()) {
      return errf(api::kPublishFailed, "could not remove the nginx block: %v",
                  {off.error().Text()});
    }
    lane_->RemoveSiteFiles(s.host);
  }
  TRY(store_->PurgeSite(live, s.id));
  if (Status a = refreshAllowlist(live); !a.ok()) {
    log_->Warn("allowlist refresh", {{"err", a.error().Text()}});
  }
  audit(&p, "site.purge", s.host, "ok", s.kind);
  return {};
}

}  // namespace quorvane::gateway
