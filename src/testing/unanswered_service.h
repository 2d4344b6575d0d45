// A `service::Service` that answers every operation of the table with an
// internal error naming it, for fakes that answer only the operations their
// tests reach: a fake derives from it and overrides those.
#pragma once

#include <string>

#include "api/error.h"
#include "service/service.h"

namespace quorvane::mcpserver::testing {

class UnansweredService : public service::Service {
 public:
#define QUORVANE_UNANSWERED(Name, Method, Path, Req, Ans, Scope, Status, Domain) \
  using ::quorvane::service::Service::Name;                                      \
  Result<Ans> Name(const Context&, const Req&) override { return unanswered(#Name); }
  QUORVANE_OPERATIONS(QUORVANE_UNANSWERED)
#undef QUORVANE_UNANSWERED

  Result<api::PublishReceipt> Publish(const Context&, std::string_view, api::ByteSource&, int64_t,
                                      std::string_view) override {
    return unanswered("Publish");
  }
  Result<api::PublishReceipt> PublishManifest(const Context&, std::string_view,
                                              const std::vector<std::string>&, api::ByteSource*,
                                              int64_t, std::string_view, bool) override {
    return unanswered("PublishManifest");
  }

 private:
  static Error unanswered(const char* op) {
    return api::NewError(api::kInternal, std::string(op) + " is not answered by this fake");
  }
};

}  // namespace quorvane::mcpserver::testing
