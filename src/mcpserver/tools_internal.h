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

// What every tool handler reaches: the service, the options and the forms
// of a result. Immutable after construction.
class Tools {
 public:
  Tools(service::Service* svc, Options opts) : svc_(svc), opts_(std::move(opts)) {}
  Tools(std::unique_ptr<service::Service> owned, Options opts)
      : svc_(owned.get()), opts_(std::move(opts)), owned_(std::move(owned)) {}

  const Options& options() const { return opts_; }

  service::Service& svc() const { return *svc_; }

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

// The publish_site handler (publish.cc).
ToolResult PublishSite(const Tools& t, const Context& ctx, const Args& a);

// share_blurb, a line break, and the next steps one per line.
std::string Blurb(const std::string& share_blurb, const std::vector<std::string>& next_steps);

// Lexical path cleaning: repeated separators, "." and ".." elements.
std::string CleanPath(std::string_view path);

}  // namespace quorvane::mcpserver::internal
