// WordPress sites: blueprints, creating a sub-site for a user, vetted wp-cli
// runs, credentials and passwords, the owners' account and plugin
// administration, and the WordPress side of deleting, restoring and purging.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "gateway/common.h"
#include "store/records.h"

namespace quorvane::wordpress {
class Lane;
}  // namespace quorvane::wordpress

namespace quorvane::gateway {

class SiteAccess;

class WordPressSites : public Common {
 public:
  // `wp` may be null: the operations then answer wp_unavailable.
  WordPressSites(Common common, SiteAccess* access, wordpress::Lane* wp)
      : Common(std::move(common)), access_(access), wp_(wp) {}
  WordPressSites(const WordPressSites&) = delete;
  WordPressSites& operator=(const WordPressSites&) = delete;

  // The blueprint table, sorted by name. No check; works with the lane off.
  std::vector<api::BlueprintInfo> Blueprints() const;
  Result<std::vector<api::BlueprintInfo>> Blueprints(const Context& ctx, const Principal& p) const {
    return Blueprints();
  }
  // A sub-site of the network furnished from a blueprint, with the caller as
  // its administrator, and (once) an application password.
  Result<api::WPSiteReceipt> CreateWPSite(const Context& ctx, const Principal& p,
                                          const api::CreateWPSiteRequest& req);
  // Runs wp-cli arguments the command policy allows, as the caller's
  // WordPress user. A non-zero exit is an answer, not an error.
  Result<api::WPRunResponse> WPRun(const Context& ctx, const Principal& p, std::string_view host,
                                   const std::vector<std::string>& args);
  // A new application password of the caller on the site (shown once).
  Result<api::WPCredentials> WPCredentials(const Context& ctx, const Principal& p,
                                           std::string_view host);
  // A new random wp-admin password of the caller (shown once).
  Result<api::WPCredentials> WPResetPassword(const Context& ctx, const Principal& p,
                                             std::string_view host);
  // Owners: gives gateway user `login` a WordPress account (or syncs its e-mail).
  Result<api::WPAccount> ProvisionWPAccount(const Context& ctx, const Principal& p,
                                            std::string_view login, std::string_view email);
  // Owners: the site's own plugin activation list (empty: the network's applies).
  Result<api::WPPlugins> WPPlugins(const Context& ctx, const Principal& p, std::string_view host);
  Result<api::WPPlugins> SetWPPlugins(const Context& ctx, const Principal& p, std::string_view host,
                                      const std::vector<std::string>& slugs);


  // ---- For the site lifecycle (Sites) ----

  // The host side of deleting, restoring and purging a WordPress site: only
  // a recorded sub-site (blog id above 1) is touched.
  Status deleteWP(const Context& ctx, const store::Site& s);
  // Archives (or unarchives) the recorded sub-site; a site without one is left alone.
  Status setWPArchived(const Context& ctx, const Principal& p, const store::Site& s, bool archived);
 private:
  // 503 wp_unavailable unless the lane has a runner and a network.
  Status wpEnabled() const;
  // A WordPress site the caller may see that is not deleted.
  Result<store::Site> wpSite(const Context& ctx, const Principal& p, std::string_view host);
  // The WordPress login of `user`, creating the account on first use and
  // keeping its e-mail in step; `user` carries the new e-mail and login.
  Result<std::string> ensureWPIdentity(const Context& ctx, store::User& user,
                                       std::string_view email);

  SiteAccess* access_;
  wordpress::Lane* wp_;
};

}  // namespace quorvane::gateway
