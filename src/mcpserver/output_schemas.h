// The output schemas of the tools: JSON Schemas of the wire records that the
// tools return as structured content. Fields that the records leave out when
// empty are optional; every other field is required. Further properties are
// allowed, so a record that grows a field stays valid for a client holding
// an older schema.
#pragma once

#include <string>

namespace quorvane::mcpserver::internal {

enum class Output {
  kMe,               // MeResponse
  kSites,            // {"sites": [Site]}
  kSite,             // Site
  kZones,            // ZonesResponse
  kPublishReceipt,   // PublishReceipt
  kVersions,         // {"versions": [Version]}
  kLogs,             // LogsResponse
  kBlueprints,       // {"blueprints": [BlueprintInfo]}
  kWPSiteReceipt,    // WPSiteReceipt
  kWPRun,            // WPRunResponse
  kWPCredentials,    // WPCredentials
  kApps,             // {"apps": [LaravelApp]}
  kArtisanRun,       // ArtisanRunResponse
  kApprovalReceipt,  // ApprovalReceipt
  kApprovals,        // {"approvals": [Approval]}
};

// The schema as compact JSON text.
std::string OutputSchema(Output o);

}  // namespace quorvane::mcpserver::internal
