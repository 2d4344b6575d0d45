// The table of operations: every call a signed-in caller can make, one row
// each. From this one table come the `Service` interface, the HTTP client's
// calls (client/), the gateway's REST routes and its caller-bound service
// (gateway/), and the fake service of the tests (testing/), so none of them
// can drift from another.
//
// A row is X(Name, Method, Path, Request, Answer, Scope, Status, Domain):
//  - Name: the operation, and the method name in `Service`;
//  - Method, Path: the REST route; "{key}" segments are filled from the
//    request field of that key;
//  - Request: the wire record of the call's arguments. Its fields named in
//    the path travel there; the other fields go in the query of a GET or
//    DELETE and in the JSON body of a POST or PUT (no body when none is left);
//  - Answer: the wire record answered, `std::vector<R>` for a list (sent as
//    {"<R::kListKey>": [...]}), or `api::Done` for {"status": "..."};
//  - Scope: what the token must hold, kRead or kPublish;
//  - Status: the HTTP status of success (a filing that finds the same request
//    still pending answers 200 instead of 201);
//  - Domain: the gateway's class that carries it out (gateway/operations.h).
//
// The request's field list also gives the order of the positional arguments
// of `Service` calls (svc.Logs(ctx, host, lines)) and of the domain method
// the gateway calls (Publishing::Logs(ctx, caller, host, lines)).
//
// Two operations stay outside the table because they do not fit its shape:
// publishing streams a multipart upload, and the device sign-in runs before
// the caller has a token.
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api/records.h"

// clang-format off
#define QUORVANE_OPERATIONS(X)                                                                              \
  /* Accounts */                                                                                            \
  X(Me,                 GET,    "/v1/me",                               api::NoArgs,              api::MeResponse,               kRead,    200, accounts)   \
  X(Logout,             POST,   "/v1/auth/logout",                      api::NoArgs,              api::Done,                     kRead,    200, accounts)   \
  X(Invite,             POST,   "/v1/admin/invites",                    api::InviteRequest,       api::Invite,                   kPublish, 201, accounts)   \
  X(ListInvites,        GET,    "/v1/admin/invites",                    api::NoArgs,              std::vector<api::Invite>,      kRead,    200, accounts)   \
  X(RevokeInvite,       DELETE, "/v1/admin/invites/{login}",            api::LoginRef,            api::Done,                     kPublish, 200, accounts)   \
  X(ListUsers,          GET,    "/v1/admin/users",                      api::NoArgs,              std::vector<api::User>,        kRead,    200, accounts)   \
  X(ListTokens,         GET,    "/v1/admin/tokens",                     api::NoArgs,              std::vector<api::Token>,       kRead,    200, accounts)   \
  X(RevokeToken,        DELETE, "/v1/admin/tokens/{id}",                api::TokenRef,            api::Done,                     kPublish, 200, accounts)   \
  X(Audit,              GET,    "/v1/admin/audit",                      api::AuditQuery,          std::vector<api::AuditEntry>,  kRead,    200, accounts)   \
  /* Sites */                                                                                               \
  X(Zones,              GET,    "/v1/zones",                            api::NoArgs,              api::ZonesResponse,            kRead,    200, sites)      \
  X(ListSites,          GET,    "/v1/sites",                            api::NoArgs,              std::vector<api::Site>,        kRead,    200, sites)      \
  X(CreateSite,         POST,   "/v1/sites",                            api::CreateSiteRequest,   api::Site,                     kPublish, 201, sites)      \
  X(GetSite,            GET,    "/v1/sites/{host}",                     api::SiteRef,             api::Site,                     kRead,    200, sites)      \
  X(DeleteSite,         DELETE, "/v1/sites/{host}",                     api::SiteRef,             api::Site,                     kPublish, 200, sites)      \
  X(RestoreSite,        POST,   "/v1/sites/{host}/restore",             api::SiteRef,             api::Site,                     kPublish, 200, sites)      \
  X(PurgeSite,          DELETE, "/v1/admin/sites/{host}",               api::SiteRef,             api::Done,                     kPublish, 200, sites)      \
  /* Versions */                                                                                            \
  X(ListVersions,       GET,    "/v1/sites/{host}/versions",            api::SiteRef,             std::vector<api::Version>,     kRead,    200, publishing) \
  X(Rollback,           POST,   "/v1/sites/{host}/rollback",            api::RollbackRequest,     api::PublishReceipt,           kPublish, 200, publishing) \
  X(Logs,               GET,    "/v1/sites/{host}/logs",                api::LogsQuery,           api::LogsResponse,             kRead,    200, publishing) \
  X(SiteStats,          GET,    "/v1/sites/{host}/stats",               api::SiteRef,             api::SiteStats,                kRead,    200, publishing) \
  X(PlanPublish,        POST,   "/v1/sites/{host}/publish-plan",        api::ManifestRequest,     api::PublishPlan,              kPublish, 200, publishing) \
  /* Custom domains and approvals */                                                                        \
  X(ListDomains,        GET,    "/v1/sites/{host}/domains",             api::SiteRef,             std::vector<api::SiteAlias>,   kRead,    200, domains)    \
  X(RequestDomain,      POST,   "/v1/sites/{host}/domains",             api::DomainRequest,       api::ApprovalReceipt,          kPublish, 201, domains)    \
  X(RemoveDomain,       DELETE, "/v1/sites/{host}/domains/{domain}",    api::DomainRef,           api::Done,                     kPublish, 200, domains)    \
  X(ListApprovals,      GET,    "/v1/approvals",                        api::NoArgs,              std::vector<api::Approval>,    kRead,    200, approvals)  \
  X(RequestApproval,    POST,   "/v1/approvals",                        api::ApprovalRequest,     api::ApprovalReceipt,          kPublish, 201, approvals)  \
  X(ApproveApproval,    POST,   "/v1/approvals/{id}/approve",           api::ApprovalRef,         api::Approval,                 kPublish, 200, approvals)  \
  X(DenyApproval,       POST,   "/v1/approvals/{id}/deny",              api::ApprovalRef,         api::Approval,                 kPublish, 200, approvals)  \
  /* Laravel apps */                                                                                        \
  X(ListLaravelApps,    GET,    "/v1/apps",                             api::NoArgs,              std::vector<api::LaravelApp>,  kRead,    200, laravel)    \
  X(ArtisanRun,         POST,   "/v1/apps/{app}/artisan",               api::ArtisanRunRequest,   api::ArtisanRunResponse,       kPublish, 200, laravel)    \
  X(GrantLaravelAccess, PUT,    "/v1/admin/apps/{app}/members/{login}", api::AppMemberRef,        api::LaravelApp,               kPublish, 200, laravel)    \
  X(RevokeLaravelAccess,DELETE, "/v1/admin/apps/{app}/members/{login}", api::AppMemberRef,        api::LaravelApp,               kPublish, 200, laravel)    \
  /* WordPress sites */                                                                                     \
  X(Blueprints,         GET,    "/v1/wp/blueprints",                    api::NoArgs,              std::vector<api::BlueprintInfo>, kRead,  200, wordpress)  \
  X(CreateWPSite,       POST,   "/v1/wp/sites",                         api::CreateWPSiteRequest, api::WPSiteReceipt,            kPublish, 201, wordpress)  \
  X(WPRun,              POST,   "/v1/sites/{host}/wp/run",              api::WPRunRequest,        api::WPRunResponse,            kPublish, 200, wordpress)  \
  X(WPCredentials,      POST,   "/v1/sites/{host}/wp/credentials",      api::SiteRef,             api::WPCredentials,            kPublish, 201, wordpress)  \
  X(WPResetPassword,    POST,   "/v1/sites/{host}/wp/password",         api::SiteRef,             api::WPCredentials,            kPublish, 201, wordpress)  \
  X(ProvisionWPAccount, POST,   "/v1/admin/users/{login}/wp-account",   api::WPAccountRequest,    api::WPAccount,                kPublish, 200, wordpress)  \
  X(WPPlugins,          GET,    "/v1/admin/sites/{host}/wp-plugins",    api::SiteRef,             api::WPPlugins,                kRead,    200, wordpress)  \
  X(SetWPPlugins,       PUT,    "/v1/admin/sites/{host}/wp-plugins",    api::WPPluginsRequest,    api::WPPlugins,                kPublish, 200, wordpress)
// clang-format on

namespace quorvane::service {

// What a token must hold to call an operation.
enum class Scope { kRead, kPublish };

// One type per row, carrying the row's values for the templates that
// serve, call and fake operations.
namespace ops {
#define QUORVANE_OPERATION_TYPE(Name, Method, Path, Req, Ans, Scope_, Status, Domain) \
  struct Name {                                                                       \
    using Request = Req;                                                              \
    using Answer = Ans;                                                               \
    static constexpr std::string_view kName = #Name;                                  \
    static constexpr std::string_view kMethod = #Method;                              \
    static constexpr std::string_view kPath = Path;                                   \
    static constexpr Scope kScope = Scope::Scope_;                                    \
    static constexpr int kStatus = Status;                                            \
  };
QUORVANE_OPERATIONS(QUORVANE_OPERATION_TYPE)
#undef QUORVANE_OPERATION_TYPE
}  // namespace ops

// The keys of the "{key}" segments of a route path, in order.
inline std::vector<std::string_view> PathKeys(std::string_view path) {
  std::vector<std::string_view> keys;
  for (size_t open = path.find('{'); open != std::string_view::npos;
       open = path.find('{', open + 1)) {
    size_t close = path.find('}', open);
    if (close == std::string_view::npos) break;
    keys.push_back(path.substr(open + 1, close - open - 1));
  }
  return keys;
}

// The "{key}" segments of operation Op's path, parsed once.
template <typename Op>
const std::vector<std::string_view>& OpPathKeys() {
  static const std::vector<std::string_view> keys = PathKeys(Op::kPath);
  return keys;
}

// True when `key` travels in operation Op's path.
template <typename Op>
bool InPath(std::string_view key) {
  for (std::string_view k : OpPathKeys<Op>()) {
    if (k == key) return true;
  }
  return false;
}

// True when the operation's request sends a JSON body: a POST or PUT with a
// field that does not travel in its path.
template <typename Op>
bool HasBody() {
  static const bool has_body = [] {
    if (Op::kMethod != "POST" && Op::kMethod != "PUT") return false;
    bool left = false;
    typename Op::Request probe{};
    api::ForEachField(probe,
                      [&](std::string_view key, const auto&) { left = left || !InPath<Op>(key); });
    return left;
  }();
  return has_body;
}

// True for the answers that are lists ({"<R::kListKey>": [...]} on the wire).
template <typename T>
struct IsList : std::false_type {};
template <typename T>
struct IsList<std::vector<T>> : std::true_type {};

}  // namespace quorvane::service
