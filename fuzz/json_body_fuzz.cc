// Reads each input as a JSON request body the way the gateway's body reader
// does: the first JSON value only, then the records the handlers decode.
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/records.h"

using namespace quorvane;

namespace {

template <typename T>
void decode(std::string_view text) {
  T record;
  (void)api::FromJson(text, &record, api::Trailing::kIgnore);
  (void)api::FromJson(text, &record, api::Trailing::kReject);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  std::istringstream in(body);
  nlohmann::json value;
  try {
    in >> value;
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  std::streamoff end = in.tellg();
  std::string_view text(body);
  if (end > 0 && static_cast<size_t>(end) <= text.size()) text = text.substr(0, end);
  decode<api::CreateSiteRequest>(text);
  decode<api::RollbackRequest>(text);
  decode<api::InviteRequest>(text);
  decode<api::DeviceStartRequest>(text);
  decode<api::DevicePollRequest>(text);
  decode<api::DomainRequest>(text);
  decode<api::ApprovalRequest>(text);
  decode<api::CreateWPSiteRequest>(text);
  decode<api::WPRunRequest>(text);
  decode<api::ArtisanRunRequest>(text);
  return 0;
}
