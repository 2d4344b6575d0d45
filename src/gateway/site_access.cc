// The steps every site operation shares: zones and host resolution, lookup
// with its visibility rule, quotas, free hosts, the lane's view and the
// per-site lock.
#include <fstream>
#include <optional>

#include "api/error.h"
#include "base/format.h"
#include "gateway/site_access.h"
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

// The match is exact and case-sensitive, so the slug must already be lower-cased, as CreateSite
// does; "WWW" would not be found.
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

api::ZonesResponse SiteAccess::Zones() const {
  api::ZonesResponse z;
  z.zones = cfg_.zones;
  for (const char* r : kReservedSlugs) z.reserved_slugs.emplace_back(r);
  // The archive limits come from the lane and the others from the configuration, so this method
  // needs a lane that is not null.
  const archive::Limits& l = lane_->Limits();
  z.limits.max_sites_per_user = cfg_.max_sites_per_user;
  z.limits.max_archive_bytes = l.max_archive_bytes;
  z.limits.max_file_bytes = l.max_file_bytes;
  z.limits.max_files = l.max_files;
  z.limits.versions_retained = cfg_.versions_retained;
  return z;
}

std::string SiteAccess::ResolveHost(std::string_view name) const {
  std::string h = normHost(name);
  for (const auto& z : cfg_.zones) {
    // The added point makes the match end at a whole label: under the zone example.org,
    // "a.example.org" is returned unchanged, while "badexample.org" does not count as part of the
    // zone.
    if (EndsWith(h, "." + z)) return h;
  }
  // A name with a point outside the zones is taken as a complete host. "blog" has none and becomes
  // "blog.example.org" when example.org is the first zone.
  if (cfg_.zones.empty() || h.find('.') != std::string::npos) return h;
  return h + "." + cfg_.zones.front();
}

// A bare slug is not completed here; that is ResolveHost's work. Soft-deleted sites are returned
// as well, which RestoreSite and PurgeSite depend on, so a caller that needs a live site must
// check deleted_at itself.
Result<store::Site> SiteAccess::site(const Context& ctx, const Principal& p, std::string_view host) {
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

Result<store::Site> SiteAccess::staticSite(const Context& ctx, const Principal& p,
                                     std::string_view host) {
  // The visibility check comes first, so a foreign WordPress site answers 404 and does not reveal
  // its kind.
  TRY_ASSIGN(s, site(ctx, p, host));
  if (s.kind == "wp") {
    Error e = errf(api::kInvalidRequest, "%s is a WordPress site; it has no versions", {s.host});
    e.set_hint("use quorvane wp " + s.host + " -- <wp-cli command>");
    return e;
  }
  return s;
}

Status SiteAccess::checkQuota(const Context& ctx, const Principal& p) {
  // A limit of zero or less means no limit, and owners are exempt.
  if (cfg_.max_sites_per_user <= 0 || p.IsOwner()) return {};
  TRY_ASSIGN(n, store_->CountSitesByOwner(ctx, p.user.id));
  // The count is taken before the new site is added: with a limit of 3, a caller with 2 sites
  // passes and one with 3 is refused.
  if (n >= cfg_.max_sites_per_user) {
    return errf(api::kQuotaExceeded,
                "you already have %d sites, the limit; delete one or ask the owner for more", {n});
  }
  return {};
}

static_sites::Site SiteAccess::laneBase(const store::Site& s) const {
  return static_sites::Site{s.host, s.slug, s.zone, {}};
}

Result<static_sites::Site> SiteAccess::laneSite(const Context& ctx, const store::Site& s) {
  static_sites::Site ls = laneBase(s);
  auto aliases = store_->ListAliases(ctx, s.id);
  if (!aliases.ok()) {
    log_->Warn("list aliases", {{"host", s.host}, {"err", aliases.error().Text()}});
    return std::move(aliases).error().WithContext("list custom domains of " + s.host);
  }
  for (const auto& a : *aliases) ls.aliases.push_back(a.host);
  return ls;
}

std::vector<int64_t> SiteAccess::previewNums(const Context& ctx, const store::Site& s) {
  std::vector<int64_t> out;
  auto versions = store_->ListVersions(ctx, s.id);
  if (!versions.ok()) return out;
  for (const auto& v : *versions) {
    // Of versions 7, 6 (failed), 5 (files gone) and 4, only 7 and 4 remain, in the order the store
    // lists them.
    if (v.status == "failed" || !releaseExists(s.host, v.num)) continue;
    out.push_back(v.num);
  }
  return out;
}

bool SiteAccess::releaseExists(std::string_view host, int64_t num) const {
  return lane_->ReleaseExists(host, num);
}

Status SiteAccess::refreshAllowlist(const Context& ctx) {
  // The list is rebuilt from the store, so callers must write their row change first. If the hosts
  // cannot be read, the lane's list is left as it is.
  TRY_ASSIGN(hosts, store_->ListAllHosts(ctx));
  return lane_->WriteAllowlist(ctx, hosts);
}

bool SiteAccess::hostUsedElsewhere(std::string_view host) const {
  // Without a configured list, or when it cannot be opened, the answer is false and checkHostFree
  // rests on the store alone.
  if (cfg_.hestia_allowlist.empty()) return false;
  std::ifstream in(cfg_.hestia_allowlist);
  if (!in) return false;
  std::string want = ToLower(host);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view t = TrimSpace(line);
    if (t.empty() || t.front() == '#') continue;
    // The whole trimmed line must equal the host; a line naming only its parent domain does not
    // match.
    if (ToLower(t) == want) return true;
  }
  return false;
}

// Success reserves nothing: another request can take the host before the row is inserted, which is
// why CreateSite also handles the store's conflict error.
Status SiteAccess::checkHostFree(const Context& ctx, const std::string& host) {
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

SiteLocks::Guard SiteAccess::lockSite(std::string_view host) {
  // SiteLocks compares keys exactly, so this normalising is what makes "Blog.example.org" and
  // "blog.example.org" share one lock.
  return SiteLocks::Guard(&site_locks_, normHost(host));
}

Result<SiteAccess::LockedSite> SiteAccess::lockAndReread(const Context& ctx, const store::Site& looked) {
  // The lock is not recursive: a caller that already holds this host's lock would wait for itself
  // forever.
  SiteLocks::Guard guard = lockSite(looked.host);
  // Reading by id looks for the row found earlier, even if another site has taken the host during
  // the wait.
  auto fresh = store_->GetSiteByID(ctx, looked.id);
  if (!fresh.ok()) {
    if (store::IsNotFound(fresh.error())) {
      return errf(api::kNotFound, "no site named %q", {looked.host});
    }
    return std::move(fresh).error();
  }
  // Only success passes the guard on; the error returns above release the lock as `guard` is
  // destroyed.
  return LockedSite{std::move(guard), std::move(*fresh)};
}

}  // namespace quorvane::gateway
