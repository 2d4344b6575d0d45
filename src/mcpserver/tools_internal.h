// The tool handlers, shared by tools.cc and publish.cc.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "mcpserver/server.h"
#include "mcpserver/tools.h"
#include "service/service.h"

namespace quorvane::mcpserver::internal {

// {"<key>": [records]} as one value, for the structured content of lists.
template <typename T>
struct Member {
  std::string_view key;
  const std::vector<T>& items;
};

template <typename T>
void WriteJson(JsonWriter& w, const Member<T>& m) {
  api::WriteJsonMember(w, m.key, m.items);
}

// `summary`, a blank line and `json`; `json` alone when the summary is empty.
std::string WithJson(std::string_view summary, std::string json);

// The object whose methods are the tool handlers. Immutable after
// construction; owns nothing but its options.
class Tools {
 public:
  Tools(service::Service* svc, Options opts) : svc_(svc), opts_(std::move(opts)) {}
  Tools(std::unique_ptr<service::Service> owned, Options opts)
      : svc_(owned.get()), opts_(std::move(opts)), owned_(std::move(owned)) {}

  const Options& options() const { return opts_; }

  ToolResult Whoami(const Context& ctx, const Args& a);
  ToolResult ListSites(const Context& ctx, const Args& a);
  ToolResult ShowSite(const Context& ctx, const Args& a);
  ToolResult ListZones(const Context& ctx, const Args& a);
  ToolResult CreateSite(const Context& ctx, const Args& a);
  ToolResult PublishSite(const Context& ctx, const Args& a);  // publish.cc
  ToolResult ListVersions(const Context& ctx, const Args& a);
  ToolResult RollbackSite(const Context& ctx, const Args& a);
  ToolResult DeleteSite(const Context& ctx, const Args& a);
  ToolResult RestoreSite(const Context& ctx, const Args& a);
  ToolResult SiteLogs(const Context& ctx, const Args& a);
  ToolResult ListBlueprints(const Context& ctx, const Args& a);
  ToolResult CreateWPSite(const Context& ctx, const Args& a);
  ToolResult WPCLI(const Context& ctx, const Args& a);
  ToolResult WPCredentials(const Context& ctx, const Args& a);
  ToolResult WPResetPassword(const Context& ctx, const Args& a);
  ToolResult ListApps(const Context& ctx, const Args& a);
  ToolResult Artisan(const Context& ctx, const Args& a);
  ToolResult RequestDomain(const Context& ctx, const Args& a);
  ToolResult ListApprovals(const Context& ctx, const Args& a);

  // A success: `value` as structured content. The text is `summary` followed
  // by the value as indented JSON (clients that read only the text see the
  // record too), or that JSON alone when the summary is empty.
  template <typename T>
  static ToolResult Ok(const T& value, std::string_view summary) {
    return ToolResult{WithJson(summary, api::ToJson(value, 2)), false, api::ToJson(value, 0)};
  }

  // An error result for a failure of tool `tool`: the wire envelope of a
  // coded error, else the failure's own text (or, hidden, internal).
  ToolResult Err(std::string_view tool, const Error& e) const;

 private:
  service::Service* svc_;
  Options opts_;
  std::unique_ptr<service::Service> owned_;  // null unless the server owns the service
};

// share_blurb, a line break, and the next steps one per line.
std::string Blurb(const std::string& share_blurb, const std::vector<std::string>& next_steps);

// Lexical path cleaning: repeated separators, "." and ".." elements.
std::string CleanPath(std::string_view path);

}  // namespace quorvane::mcpserver::internal
