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
#include <type_traits>
#include <utility>
#include <vector>

#include "api/byte_source.h"
#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "service/operations.h"

namespace quorvane::service {

// Both faces may be called from several threads at once: the client gives
// each request its own connection state, and the gateway's side only
// forwards to its domain classes, which are shared by design.
class Service {
 public:
  virtual ~Service();

  // Every row of the table of operations (service/operations.h), twice:
  //   Result<Answer> Name(const Context& ctx, const Request& request);
  //   Result<Answer> Name(const Context& ctx, args...);
  // The second takes the request's fields in the order of its field list
  // (svc.GetSite(ctx, "meetup"), svc.Logs(ctx, host, 200)).
#define QUORVANE_SERVICE_METHOD(Name, Method, Path, Req, Ans, Scope, Status, Domain)           \
  virtual Result<Ans> Name(const Context& ctx, const Req& request) = 0;                        \
  template <typename... Args>                                                                  \
  requires(!(sizeof...(Args) == 1 && (std::is_same_v<std::remove_cvref_t<Args>, Req> && ...))) \
      Result<Ans>                                                                              \
      Name(const Context& ctx, Args&&... args) {                                               \
    return Name(ctx, api::MakeRecord<Req>(std::forward<Args>(args)...));                       \
  }
  QUORVANE_OPERATIONS(QUORVANE_SERVICE_METHOD)
#undef QUORVANE_SERVICE_METHOD

  // Publishes a zip archive as the site's next version and makes it live.
  // `archive` is read once, from start to end; the caller keeps ownership of
  // it. `size` is the declared archive size in bytes, 0 or less when unknown.
  virtual Result<api::PublishReceipt> Publish(const Context& ctx, std::string_view host,
                                              api::ByteSource& archive, int64_t size,
                                              std::string_view message) = 0;

  // Publishes a site described by `manifest` (one text per file, see
  // archive/manifest.h) as the next version. `missing` is a zip archive of
  // the files whose contents the gateway does not hold (PlanPublish tells
  // which), read once; null when it holds them all. `size` is its declared
  // size, 0 or less when unknown. Unless `force`, the same files as the live
  // version make no new version: the receipt says `unchanged`.
  virtual Result<api::PublishReceipt> PublishManifest(const Context& ctx, std::string_view host,
                                                      const std::vector<std::string>& manifest,
                                                      api::ByteSource* missing, int64_t size,
                                                      std::string_view message, bool force) = 0;

  // Approves (true) or denies (false) approval request `id`; owners only.
  Result<api::Approval> DecideApproval(const Context& ctx, int64_t id, bool approve) {
    return approve ? ApproveApproval(ctx, id) : DenyApproval(ctx, id);
  }
  // Grants (true) or withdraws (false) the access of `login` to Laravel app `app`.
  Result<api::LaravelApp> SetLaravelAccess(const Context& ctx, std::string_view app,
                                           std::string_view login, bool grant) {
    return grant ? GrantLaravelAccess(ctx, app, login) : RevokeLaravelAccess(ctx, app, login);
  }
};

// Declares every operation of the table in a class derived from Service, and
// keeps the positional forms visible:
//   class Client final : public service::Service {
//     QUORVANE_OPERATIONS(QUORVANE_SERVICE_OVERRIDE)
//     ...
// The class defines them in its .cc file, usually each as one call of a
// member template over the operation's type in service::ops.
#define QUORVANE_SERVICE_OVERRIDE(Name, Method, Path, Req, Ans, Scope, Status, Domain) \
  using ::quorvane::service::Service::Name;                                            \
  Result<Ans> Name(const Context& ctx, const Req& request) override;

}  // namespace quorvane::service
