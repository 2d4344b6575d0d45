// Bound: Core bound to one caller, as the Service that the MCP tools drive
// inside the gateway. Built per request, dropped with it.
#pragma once

#include "gateway/core.h"
#include "service/service.h"

namespace quorvane::gateway {

class Bound final : public service::Service {
 public:
  // `core` must outlive the Bound.
  Bound(Core* core, Principal p) : core_(core), p_(std::move(p)) {}
  Bound(const Bound&) = delete;
  Bound& operator=(const Bound&) = delete;

  Result<api::ArtisanRunResponse> ArtisanRun(const Context& ctx, std::string_view app,
                                             const std::vector<std::string>& args) override;
  Result<std::vector<api::BlueprintInfo>> Blueprints(const Context& ctx) override;
  Result<api::Site> CreateSite(const Context& ctx, const api::CreateSiteRequest& request) override;
  Result<api::WPSiteReceipt> CreateWPSite(const Context& ctx,
                                          const api::CreateWPSiteRequest& request) override;
  Result<api::Approval> DecideApproval(const Context& ctx, int64_t id, bool approve) override;
  Result<api::Site> DeleteSite(const Context& ctx, std::string_view host) override;
  Result<api::Site> GetSite(const Context& ctx, std::string_view host) override;
  Result<std::vector<api::Approval>> ListApprovals(const Context& ctx) override;
  Result<std::vector<api::SiteAlias>> ListDomains(const Context& ctx,
                                                  std::string_view host) override;
  Result<std::vector<api::LaravelApp>> ListLaravelApps(const Context& ctx) override;
  Result<std::vector<api::Site>> ListSites(const Context& ctx) override;
  Result<std::vector<api::Version>> ListVersions(const Context& ctx,
                                                 std::string_view host) override;
  Result<api::LogsResponse> Logs(const Context& ctx, std::string_view host, int lines) override;
  Result<api::MeResponse> Me(const Context& ctx) override;
  Result<api::PublishReceipt> Publish(const Context& ctx, std::string_view host,
                                      api::ByteSource& archive, int64_t size,
                                      std::string_view message) override;
  Status RemoveDomain(const Context& ctx, std::string_view host, std::string_view domain) override;
  Result<api::ApprovalReceipt> RequestDomain(const Context& ctx, std::string_view host,
                                             std::string_view domain,
                                             std::string_view rationale) override;
  Result<api::Site> RestoreSite(const Context& ctx, std::string_view host) override;
  Result<api::PublishReceipt> Rollback(const Context& ctx, std::string_view host,
                                       int64_t version) override;
  Result<api::WPPlugins> SetWPPlugins(const Context& ctx, std::string_view host,
                                      const std::vector<std::string>& plugins) override;
  Result<api::WPCredentials> WPCredentials(const Context& ctx, std::string_view host) override;
  Result<api::WPPlugins> WPPlugins(const Context& ctx, std::string_view host) override;
  Result<api::WPCredentials> WPResetPassword(const Context& ctx, std::string_view host) override;
  Result<api::WPRunResponse> WPRun(const Context& ctx, std::string_view host,
                                   const std::vector<std::string>& args) override;
  Result<api::ZonesResponse> Zones(const Context& ctx) override;

 private:
  std::string host(std::string_view h) const { return core_->ResolveHost(h); }

  Core* core_;
  Principal p_;
};

}  // namespace quorvane::gateway
