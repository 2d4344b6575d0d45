#include "gateway/bound.h"

#include <tuple>
#include <type_traits>
#include <utility>

namespace quorvane::gateway {
namespace {

// Calls `method` with the whole request when it takes the record, else with
// the request's fields in field-list order.
template <typename Req, typename Method>
auto callWith(const Req& request, Method&& method) {
  if constexpr (std::is_invocable_v<Method&, const Req&>) {
    return method(request);
  } else {
    return std::apply([&](const auto&... f) { return method(request.*(f.member)...); },
                      Req::kWireFields);
  }
}

// The request with its "host" field, when it has one, resolved: a bare slug
// names a site of the first zone.
template <typename Req>
Req resolved(const Req& request, const SiteAccess& access) {
  Req req = request;
  if constexpr (requires { req.host; }) req.host = access.ResolveHost(req.host);
  return req;
}

}  // namespace

// A token without "publish" is refused every operation of that scope before
// the domain class sees it. The domain method is reached through a lambda whose return type names
// the call, so that callWith can ask whether the method takes the whole record.
#define QUORVANE_BOUND_OPERATION(Name, Method, Path, Req, Ans, Scope_, Status_, Domain)          \
  Result<Ans> Bound::Name(const Context& ctx, const Req& request) {                              \
    if constexpr (service::ops::Name::kScope == service::Scope::kPublish) {                      \
      TRY(core_->accounts.RequirePublish(p_));                                                   \
    }                                                                                            \
    return callWith(resolved(request, core_->access),                                            \
                    [&](const auto&... args) -> decltype(core_->Domain.Name(ctx, p_, args...)) { \
                      return core_->Domain.Name(ctx, p_, args...);                               \
                    });                                                                          \
  }
QUORVANE_OPERATIONS(QUORVANE_BOUND_OPERATION)
#undef QUORVANE_BOUND_OPERATION

Result<api::PublishReceipt> Bound::Publish(const Context& ctx, std::string_view host,
                                           api::ByteSource& archive, int64_t size,
                                           std::string_view message) {
  return core_->publishing.Publish(ctx, p_, core_->access.ResolveHost(host), archive, size,
                                   message);
}

Result<api::PublishReceipt> Bound::PublishManifest(const Context& ctx, std::string_view host,
                                                   const std::vector<std::string>& manifest,
                                                   api::ByteSource* missing, int64_t size,
                                                   std::string_view message, bool force) {
  return core_->publishing.PublishManifest(ctx, p_, core_->access.ResolveHost(host), manifest,
                                           missing, size, message, force);
}

}  // namespace quorvane::gateway
