// The steps that every operation on a site shares: resolving its host,
// finding it as the caller may see it, holding its lock, and the static
// lane's view of it. Gateway-internal; one instance serves every domain
// class, so that a site's lock is one lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "gateway/common.h"
#include "gateway/principal.h"
#include "gateway/site_lock.h"
#include "lanes/static_sites/lane.h"
#include "store/records.h"

namespace quorvane::gateway {

// True for the slugs no site may take (service names of the zones).
bool IsReservedSlug(std::string_view slug);

class SiteAccess : public Common {
 public:
  // `lane` is the static lane; it may be null only where no site operation runs.
  SiteAccess(Common common, static_sites::Lane* lane) : Common(std::move(common)), lane_(lane) {}
  SiteAccess(const SiteAccess&) = delete;
  SiteAccess& operator=(const SiteAccess&) = delete;

  static_sites::Lane* lane() const { return lane_; }

  // The configured zones, the reserved slugs and the limits. No check.
  api::ZonesResponse Zones() const;
  // Trimmed and lower-cased; a bare slug (no point, not under a zone) gets
  // "." and the first zone appended when zones are configured.
  std::string ResolveHost(std::string_view name) const;

  // The site of `host` as the caller may see it: 404 "no site named %q" for a
  // missing or foreign site; other store errors unchanged.
  Result<store::Site> site(const Context& ctx, const Principal& p, std::string_view host);
  // The same, refusing a WordPress site (it has no versions).
  Result<store::Site> staticSite(const Context& ctx, const Principal& p, std::string_view host);
  // 429 quota_exceeded when a staff caller has reached the site limit.
  Status checkQuota(const Context& ctx, const Principal& p);
  // A new site may take `host`: no site has it (a deleted one is held for
  // restore) and no other site on the server uses it; 409 slug_taken if not.
  Status checkHostFree(const Context& ctx, const std::string& host);
  // True when the machine-wide host list names `host` (any letter case).
  bool hostUsedElsewhere(std::string_view host) const;
  // The lane's view of a site without its custom domains (a tombstone never
  // lists them).
  static_sites::Site laneBase(const store::Site& s) const;
  // The lane's view with the custom domains. Fails when they cannot be
  // listed: a block without them would silently stop serving them.
  Result<static_sites::Site> laneSite(const Context& ctx, const store::Site& s);
  // Numbers of the versions with files, newest first (failed ones left out);
  // empty on a store error.
  std::vector<int64_t> previewNums(const Context& ctx, const store::Site& s);
  bool releaseExists(std::string_view host, int64_t num) const;
  // Writes every host the gateway answers for into the lane's allowlist.
  Status refreshAllowlist(const Context& ctx);

  // The per-site lock of `host` (trimmed, lower-cased), held until the guard
  // goes. Every change of a site's block, link, releases or rows takes it and
  // re-reads the site under it.
  SiteLocks::Guard lockSite(std::string_view host);
  // A site held under its lock, as read after the lock was taken.
  struct LockedSite {
    SiteLocks::Guard guard;
    store::Site site;
  };
  // Takes the lock of `looked` (found before) and reads the site again under
  // it, so whatever happened while waiting (a delete, a purge, a restore,
  // another go-live) is seen; 404 "no site named" when it is gone. Every
  // operation that takes a site's lock starts with this step.
  Result<LockedSite> lockAndReread(const Context& ctx, const store::Site& looked);
  // The context of a go-live section: activating a version or a removal in
  // nginx, and the store writes that record it. Such a section runs to its
  // end even when the caller goes away, because a change nginx already serves
  // must be recorded, or the store and the served sites disagree. Reads and
  // checks before it honour the caller's context.
  static Context goLiveContext() { return Context::Background(); }

 private:
  static_sites::Lane* lane_;
  SiteLocks site_locks_;
};

}  // namespace quorvane::gateway
