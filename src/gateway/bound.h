// Bound: the gateway's domain classes bound to one caller, as the Service
// that the REST routes and the MCP tools drive inside the gateway. Built per
// request, dropped with it.
#pragma once

#include <cstdint>
#include <string_view>

#include "gateway/core.h"
#include "service/service.h"

namespace quorvane::gateway {

class Bound final : public service::Service {
 public:
  // `core` must outlive the Bound.
  Bound(Core* core, Principal p) : core_(core), p_(std::move(p)) {}
  Bound(const Bound&) = delete;
  Bound& operator=(const Bound&) = delete;

  // Each operation of the table refuses a read-only token when its scope is
  // publish, then calls the method of the same name of its domain class (the row's Domain member of
  // Core) with the caller and the request (the whole record, or its fields in field-list order). A
  // "host" field is resolved first: a bare slug names a site of the first zone.
  QUORVANE_OPERATIONS(QUORVANE_SERVICE_OVERRIDE)

  Result<api::PublishReceipt> Publish(const Context& ctx, std::string_view host,
                                      api::ByteSource& archive, int64_t size,
                                      std::string_view message) override;
  Result<api::PublishReceipt> PublishManifest(const Context& ctx, std::string_view host,
                                              const std::vector<std::string>& manifest,
                                              api::ByteSource* missing, int64_t size,
                                              std::string_view message, bool force) override;

 private:
  Core* core_;
  Principal p_;
};

}  // namespace quorvane::gateway
