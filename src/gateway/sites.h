// Site lifecycle: listing, lookup, creation, soft deletion, restoration and
// the owners' purge. A WordPress site's sub-site follows its deletion and
// restoration through the WordPress operations.
#pragma once

#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "gateway/common.h"
#include "lanes/static_sites/lane.h"

namespace quorvane::gateway {

class SiteAccess;
class WordPressSites;

class Sites : public Common {
 public:
  Sites(Common common, SiteAccess* access, WordPressSites* wordpress, static_sites::Lane* lane)
      : Common(std::move(common)), access_(access), wordpress_(wordpress), lane_(lane) {}
  Sites(const Sites&) = delete;
  Sites& operator=(const Sites&) = delete;

  // The configured zones, the reserved slugs and the limits. No check.
  Result<api::ZonesResponse> Zones(const Context& ctx, const Principal& p);
  // Owners: every site not deleted; staff: their own. By host.
  Result<std::vector<api::Site>> ListSites(const Context& ctx, const Principal& p);
  // Deleted sites are found too; a foreign site is 404 like a missing one.
  Result<api::Site> GetSite(const Context& ctx, const Principal& p, std::string_view host);
  // A new static site (status "empty", no block yet). Refusals, in order:
  // read-only token, kind, slug rule, reserved slug, zone, quota, host taken
  // (also when held for restore), host used elsewhere on the machine.
  Result<api::Site> CreateSite(const Context& ctx, const Principal& p,
                               const api::CreateSiteRequest& req);
  // Soft delete: the tombstone is served, files and versions are kept.
  // Deleting a deleted site answers it unchanged.
  Result<api::Site> DeleteSite(const Context& ctx, const Principal& p, std::string_view host);
  // Brings a deleted site back with its current (or newest live) version.
  Result<api::Site> RestoreSite(const Context& ctx, const Principal& p, std::string_view host);
  // Owners only, deleted sites only: removes the block, the files and every
  // row of the site; the host is free again. Logs stay.
  Result<api::Done> PurgeSite(const Context& ctx, const Principal& p, std::string_view host);

 private:
  SiteAccess* access_;
  WordPressSites* wordpress_;
  static_sites::Lane* lane_;
};

}  // namespace quorvane::gateway
