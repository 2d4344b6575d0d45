#include "api/records.h"

#include "api/json_read.h"
#include "api/json_write.h"

namespace quorvane::api {

// Every record of records.h, each once, so that the files that only include
// records.h need not compile the definitions (api/json_read.h, json_write.h).
#define QUORVANE_API_RECORD(T)                                                                    \
  template void WriteJson<T>(JsonWriter&, const T&);                                              \
  template void WriteJsonWithout<T>(JsonWriter&, const T&, const std::vector<std::string_view>&); \
  template Status FromJsonValue<T>(const Json&, std::string_view, T*, ReadFailure*);              \
  template Status FromJson<T>(std::string_view, T*, Trailing, ReadFailure*);                      \
  template Status FromJsonMember<T>(std::string_view, std::string_view, std::vector<T>*)

QUORVANE_API_RECORD(User);
QUORVANE_API_RECORD(Token);
QUORVANE_API_RECORD(MeResponse);
QUORVANE_API_RECORD(InviteRequest);
QUORVANE_API_RECORD(Invite);
QUORVANE_API_RECORD(DeviceStartRequest);
QUORVANE_API_RECORD(DeviceStartResponse);
QUORVANE_API_RECORD(DevicePollRequest);
QUORVANE_API_RECORD(DevicePollResponse);
QUORVANE_API_RECORD(Site);
QUORVANE_API_RECORD(CreateSiteRequest);
QUORVANE_API_RECORD(Version);
QUORVANE_API_RECORD(Changed);
QUORVANE_API_RECORD(PublishReceipt);
QUORVANE_API_RECORD(RollbackRequest);
QUORVANE_API_RECORD(LogsResponse);
QUORVANE_API_RECORD(Limits);
QUORVANE_API_RECORD(ZonesResponse);
QUORVANE_API_RECORD(SiteAlias);
QUORVANE_API_RECORD(DomainRequest);
QUORVANE_API_RECORD(Approval);
QUORVANE_API_RECORD(ApprovalRequest);
QUORVANE_API_RECORD(ApprovalReceipt);
QUORVANE_API_RECORD(BlueprintInfo);
QUORVANE_API_RECORD(CreateWPSiteRequest);
QUORVANE_API_RECORD(WPCredentials);
QUORVANE_API_RECORD(WPSiteReceipt);
QUORVANE_API_RECORD(WPRunRequest);
QUORVANE_API_RECORD(WPRunResponse);
QUORVANE_API_RECORD(WPAccountRequest);
QUORVANE_API_RECORD(WPAccount);
QUORVANE_API_RECORD(WPPluginsRequest);
QUORVANE_API_RECORD(WPPlugins);
QUORVANE_API_RECORD(LaravelApp);
QUORVANE_API_RECORD(ArtisanRunRequest);
QUORVANE_API_RECORD(ArtisanRunResponse);
QUORVANE_API_RECORD(AuditEntry);
QUORVANE_API_RECORD(NoArgs);
QUORVANE_API_RECORD(SiteRef);
QUORVANE_API_RECORD(LogsQuery);
QUORVANE_API_RECORD(AuditQuery);
QUORVANE_API_RECORD(LoginRef);
QUORVANE_API_RECORD(TokenRef);
QUORVANE_API_RECORD(ApprovalRef);
QUORVANE_API_RECORD(DomainRef);
QUORVANE_API_RECORD(AppMemberRef);
QUORVANE_API_RECORD(Done);

#undef QUORVANE_API_RECORD

}  // namespace quorvane::api
