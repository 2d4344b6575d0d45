// The user operations of the gateway, one abstract interface with two faces:
// the gateway's core bound to one authenticated caller (in process), and the
// HTTP client of a remote gateway. The MCP tools are written against it alone,
// so they run the same either way.
//
// Every operation first takes the caller's context (cancellation, deadline)
// and returns its result or an error; a failure from the table of wire codes
// (api/error.h) is a coded `Error`. "host" arguments accept a full host or a
// bare slug: the in-process side resolves a bare slug under the first zone,
// the client sends it as given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/byte_source.h"
#include "api/records.h"
#include "base/context.h"
#include "base/error.h"

namespace quorvane::service {

// Both faces may be called from several threads at once: the client gives
// each request its own connection state, and the core's side only forwards
// to Core, which is shared by design.
class Service {
 public:
  virtual ~Service();

  // Runs an artisan command (already split into arguments) on Laravel app `app`.
  virtual Result<api::ArtisanRunResponse> ArtisanRun(const Context& ctx, std::string_view app,
                                                     const std::vector<std::string>& args) = 0;
  // The WordPress blueprints on offer.
  virtual Result<std::vector<api::BlueprintInfo>> Blueprints(const Context& ctx) = 0;
  virtual Result<api::Site> CreateSite(const Context& ctx,
                                       const api::CreateSiteRequest& request) = 0;
  virtual Result<api::WPSiteReceipt> CreateWPSite(const Context& ctx,
                                                  const api::CreateWPSiteRequest& request) = 0;
  // Approves (true) or denies (false) approval request `id`; owners only.
  virtual Result<api::Approval> DecideApproval(const Context& ctx, int64_t id, bool approve) = 0;
  // Soft-deletes the site; answers it as it is afterwards.
  virtual Result<api::Site> DeleteSite(const Context& ctx, std::string_view host) = 0;
  virtual Result<api::Site> GetSite(const Context& ctx, std::string_view host) = 0;
  virtual Result<std::vector<api::Approval>> ListApprovals(const Context& ctx) = 0;
  virtual Result<std::vector<api::SiteAlias>> ListDomains(const Context& ctx,
                                                          std::string_view host) = 0;
  virtual Result<std::vector<api::LaravelApp>> ListLaravelApps(const Context& ctx) = 0;
  virtual Result<std::vector<api::Site>> ListSites(const Context& ctx) = 0;
  virtual Result<std::vector<api::Version>> ListVersions(const Context& ctx,
                                                         std::string_view host) = 0;
  // The last `lines` lines of the site's access log, oldest first; values
  // outside 1..2000 mean 200.
  virtual Result<api::LogsResponse> Logs(const Context& ctx, std::string_view host, int lines) = 0;
  // The caller and the token that authenticated it.
  virtual Result<api::MeResponse> Me(const Context& ctx) = 0;
  // Publishes a zip archive as the site's next version and makes it live.
  // `archive` is read once, from start to end; the caller keeps ownership of
  // it. `size` is the declared archive size in bytes, 0 or less when unknown.
  virtual Result<api::PublishReceipt> Publish(const Context& ctx, std::string_view host,
                                              api::ByteSource& archive, int64_t size,
                                              std::string_view message) = 0;
  virtual Status RemoveDomain(const Context& ctx, std::string_view host,
                              std::string_view domain) = 0;
  // Files a request to map custom domain `domain` to the site; an owner decides it.
  virtual Result<api::ApprovalReceipt> RequestDomain(const Context& ctx, std::string_view host,
                                                     std::string_view domain,
                                                     std::string_view rationale) = 0;
  virtual Result<api::Site> RestoreSite(const Context& ctx, std::string_view host) = 0;
  // Makes an earlier version `version` of the site live again.
  virtual Result<api::PublishReceipt> Rollback(const Context& ctx, std::string_view host,
                                               int64_t version) = 0;
  virtual Result<api::WPPlugins> SetWPPlugins(const Context& ctx, std::string_view host,
                                              const std::vector<std::string>& plugins) = 0;
  virtual Result<api::WPCredentials> WPCredentials(const Context& ctx, std::string_view host) = 0;
  virtual Result<api::WPPlugins> WPPlugins(const Context& ctx, std::string_view host) = 0;
  virtual Result<api::WPCredentials> WPResetPassword(const Context& ctx, std::string_view host) = 0;
  // Runs a wp-cli command (already split into arguments) on the WordPress site.
  virtual Result<api::WPRunResponse> WPRun(const Context& ctx, std::string_view host,
                                           const std::vector<std::string>& args) = 0;
  // The served zones, the reserved slugs and the limits.
  virtual Result<api::ZonesResponse> Zones(const Context& ctx) = 0;
};

}  // namespace quorvane::service
