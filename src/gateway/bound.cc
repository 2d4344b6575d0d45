#include "gateway/bound.h"

#include "api/error.h"

namespace quorvane::gateway {

Result<std::vector<api::BlueprintInfo>> Bound::Blueprints(const Context& ctx) {
  return core_->Blueprints();
}
Result<api::WPSiteReceipt> Bound::CreateWPSite(const Context& ctx,
                                               const api::CreateWPSiteRequest& request) {
  return core_->CreateWPSite(ctx, p_, request);
}
Result<api::Approval> Bound::DecideApproval(const Context& ctx, int64_t id, bool approve) {
  return core_->Decide(ctx, p_, id, approve);
}
Result<std::vector<api::Approval>> Bound::ListApprovals(const Context& ctx) {
  return core_->ListApprovals(ctx, p_);
}
Result<std::vector<api::SiteAlias>> Bound::ListDomains(const Context& ctx, std::string_view h) {
  return core_->ListDomains(ctx, p_, host(h));
}
Status Bound::RemoveDomain(const Context& ctx, std::string_view h, std::string_view domain) {
  return core_->RemoveDomain(ctx, p_, host(h), domain);
}
Result<api::ApprovalReceipt> Bound::RequestDomain(const Context& ctx, std::string_view h,
                                                  std::string_view domain,
                                                  std::string_view rationale) {
  return core_->RequestDomain(ctx, p_, host(h), domain, rationale);
}
Result<api::WPPlugins> Bound::SetWPPlugins(const Context& ctx, std::string_view h,
                                           const std::vector<std::string>& plugins) {
  return core_->SetWPPlugins(ctx, p_, host(h), plugins);
}
Result<api::WPCredentials> Bound::WPCredentials(const Context& ctx, std::string_view h) {
  return core_->WPCredentials(ctx, p_, host(h));
}
Result<api::WPPlugins> Bound::WPPlugins(const Context& ctx, std::string_view h) {
  return core_->WPPlugins(ctx, p_, host(h));
}
Result<api::WPCredentials> Bound::WPResetPassword(const Context& ctx, std::string_view h) {
  return core_->WPResetPassword(ctx, p_, host(h));
}
Result<api::WPRunResponse> Bound::WPRun(const Context& ctx, std::string_view h,
                                        const std::vector<std::string>& args) {
  return core_->WPRun(ctx, p_, host(h), args);
}

Result<api::Site> Bound::CreateSite(const Context& ctx, const api::CreateSiteRequest& request) {
  return core_->CreateSite(ctx, p_, request);
}
Result<api::Site> Bound::DeleteSite(const Context& ctx, std::string_view h) {
  return core_->DeleteSite(ctx, p_, host(h));
}
Result<api::Site> Bound::GetSite(const Context& ctx, std::string_view h) {
  return core_->GetSite(ctx, p_, host(h));
}
Result<std::vector<api::Site>> Bound::ListSites(const Context& ctx) {
  return core_->ListSites(ctx, p_);
}
Result<std::vector<api::Version>> Bound::ListVersions(const Context& ctx, std::string_view h) {
  return core_->ListVersions(ctx, p_, host(h));
}
Result<api::LogsResponse> Bound::Logs(const Context& ctx, std::string_view h, int lines) {
  return core_->Logs(ctx, p_, host(h), lines);
}
Result<api::MeResponse> Bound::Me(const Context& ctx) { return core_->Me(ctx, p_); }
Result<api::PublishReceipt> Bound::Publish(const Context& ctx, std::string_view h,
                                           api::ByteSource& archive, int64_t size,
                                           std::string_view message) {
  return core_->Publish(ctx, p_, host(h), archive, size, message);
}
Result<api::Site> Bound::RestoreSite(const Context& ctx, std::string_view h) {
  return core_->RestoreSite(ctx, p_, host(h));
}
Result<api::PublishReceipt> Bound::Rollback(const Context& ctx, std::string_view h,
                                            int64_t version) {
  return core_->Rollback(ctx, p_, host(h), version);
}
Result<api::ZonesResponse> Bound::Zones(const Context& ctx) { return core_->Zones(); }

// Apps are named as given: a name or one of its hosts, never a site host.
Result<api::ArtisanRunResponse> Bound::ArtisanRun(const Context& ctx, std::string_view app,
                                                  const std::vector<std::string>& args) {
  return core_->ArtisanRun(ctx, p_, app, args);
}
Result<std::vector<api::LaravelApp>> Bound::ListLaravelApps(const Context& ctx) {
  return core_->ListLaravelApps(ctx, p_);
}

}  // namespace quorvane::gateway
