// Custom domains of static sites: requesting one (the "domain.add" approval
// action, which this class registers with its validation and execution),
// listing and removing them. Every change of a site's aliases happens under
// the site lock, against a fresh read of the site, so a publish and a domain
// change never render an alias list older than the store's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "gateway/approvals.h"
#include "gateway/common.h"
#include "lanes/static_sites/lane.h"
#include "store/records.h"

namespace quorvane::wordpress {
class Lane;
}  // namespace quorvane::wordpress

namespace quorvane::gateway {

class SiteAccess;

class CustomDomains : public Common {
 public:
  // Registers the "domain.add" action with `approvals`. `wp` may be null;
  // when it is enabled its network domain counts among the served zones.
  CustomDomains(Common common, SiteAccess* access, Approvals* approvals, static_sites::Lane* lane,
                const wordpress::Lane* wp = nullptr);
  CustomDomains(const CustomDomains&) = delete;
  CustomDomains& operator=(const CustomDomains&) = delete;

  // Files a "domain.add" request for `domain` on the static site `host`.
  Result<api::ApprovalReceipt> RequestDomain(const Context& ctx, const Principal& p,
                                             std::string_view host, std::string_view domain,
                                             std::string_view rationale);
  // The site's custom domains by host; deleted sites are listed too.
  Result<std::vector<api::SiteAlias>> ListDomains(const Context& ctx, const Principal& p,
                                                  std::string_view host);
  // Removes a custom domain and renders the live block without it; when nginx
  // refuses, the domain is put back and keeps answering.
  Result<api::Done> RemoveDomain(const Context& ctx, const Principal& p, std::string_view host,
                                 std::string_view domain);

 private:
  // staticSite, refusing a soft-deleted site with 404 "%s was deleted".
  Result<store::Site> domainSite(const Context& ctx, const Principal& p, std::string_view host);
  // 404 "%s was deleted" for a soft-deleted site.
  Status notDeleted(const store::Site& s) const;
  // Trimmed, lower-cased, one trailing point dropped; refused when it is not
  // a valid domain, lies under a served zone, or names a host the gateway or
  // the machine already answers for.
  Result<std::string> normalizeDomain(const Context& ctx, std::string_view domain);
  Result<ApprovalDraft> validateDomainAdd(const Context& ctx, const Principal& p,
                                          std::string_view payload);
  Result<std::string> executeDomainAdd(const Context& ctx, const Principal& p,
                                       const store::Approval& a);
  // Renders the live version of `s` again with its current alias list.
  // Requires the site lock; a site without a live version is left alone.
  Result<static_sites::Warnings> reactivate(const store::Site& s);

  SiteAccess* access_;
  Approvals* approvals_;
  static_sites::Lane* lane_;
  const wordpress::Lane* wp_;
};

}  // namespace quorvane::gateway
