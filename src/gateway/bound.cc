#include "gateway/bound.h"

#include "api/error.h"

namespace quorvane::gateway {

Result<std::vector<api::BlueprintInfo>> Bound::Blueprints(const Context&) {
  return core_->Blueprints();
}
Result<api::WPSiteReceipt> Bound::CreateWPSite(const Context&,
                                               const api::CreateWPSiteRequest& request) {
  return core_->CreateWPSite(p_, request);
}
Result<api::Approval> Bound::DecideApproval(const Context&, int64_t id, bool approve) {
  return core_->Decide(p_, id, approve);
}
Result<std::vector<api::Approval>> Bound::ListApprovals(const Context&) {
  return core_->ListApprovals(p_);
}
Result<std::vector<api::SiteAlias>> Bound::ListDomains(const Context&, std::string_view h) {
  return core_->ListDomains(p_, host(h));
}
Status Bound::RemoveDomain(const Context&, std::string_view h, std::string_view domain) {
  return core_->RemoveDomain(p_, host(h), domain);
}
Result<api::ApprovalReceipt> Bound::RequestDomain(const Context&, std::string_view h,
                                                  std::string_view domain,
                                                  std::string_view rationale) {
  return core_->RequestDomain(p_, host(h), domain, rationale);
}
Result<api::WPPlugins> Bound::SetWPPlugins(const Context&, std::string_view h,
                                           const std::vector<std::string>& plugins) {
  return core_->SetWPPlugins(p_, host(h), plugins);
}
Result<api::WPCredentials> Bound::WPCredentials(const Context& ctx, std::string_view h) {
  return core_->WPCredentials(ctx, p_, host(h));
}
Result<api::WPPlugins> Bound::WPPlugins(const Context&, std::string_view h) {
  return core_->WPPlugins(p_, host(h));
}
Result<api::WPCredentials> Bound::WPResetPassword(const Context& ctx, std::string_view h) {
  return core_->WPResetPassword(ctx, p_, host(h));
}
Result<api::WPRunResponse> Bound::WPRun(const Context& ctx, std::string_view h,
                                        const std::vector<std::string>& args) {
  return core_->WPRun(ctx, p_, host(h), args);
}

Result<api::Site> Bound::CreateSite(const Context&, const api::CreateSiteRequest& request) {
  return core_->CreateSite(p_, request);
}
Result<api::Site> Bound::DeleteSite(const Context&, std::string_view h) {
  return core_->DeleteSite(p_, host(h));
}
Result<api::Site> Bound::GetSite(const Context&, std::string_view h) {
  return core_->GetSite(p_, host(h));
}
Result<std::vector<api::Site>> Bound::ListSites(const Context&) { return core_->ListSites(p_); }
Result<std::vector<api::Version>> Bound::ListVersions(const Context&, std::string_view h) {
  return core_->ListVersions(p_, host(h));
}
Result<api::LogsResponse> Bound::Logs(const Context&, std::string_view h, int lines) {
  return core_->Logs(p_, host(h), lines);
}
Result<api::MeResponse> Bound::Me(const Context&) { return core_->Me(p_); }
Result<api::PublishReceipt> Bound::Publish(const Context&, std::string_view h,
                                           api::ByteSource& archive, int64_t size,
                                           std::string_view message) {
  return core_->Publish(p_, host(h), archive, size, message);
}
Result<api::Site> Bound::RestoreSite(const Context&, std::string_view h) {
  return core_->RestoreSite(p_, host(h));
}
Result<api::PublishReceipt> Bound::Rollback(const Context&, std::string_view h, int64_t version) {
  return core_->Rollback(p_, host(h), version);
}
Result<api::ZonesResponse> Bound::Zones(const Context&) { return core_->Zones(); }

// Apps are named as given: a name or one of its hosts, never a site host.
Result<api::ArtisanRunResponse> Bound::ArtisanRun(const Context& ctx, std::string_view app,
                                                  const std::vector<std::string>& args) {
  return core_->ArtisanRun(ctx, p_, app, args);
}
Result<std::vector<api::LaravelApp>> Bound::ListLaravelApps(const Context&) {
  return core_->ListLaravelApps(p_);
}

}  // namespace quorvane::gateway
