// Media types as HTTP headers carry them: Content-Type and
// Content-Disposition values with their parameters, and Accept lists.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::http {

struct MediaType {
  std::string type;  // lower case, e.g. "multipart/form-data"; "" when blank
  // Parameters in order, names lower case, values unquoted.
  std::vector<std::pair<std::string, std::string>> params;
};

// Parses "type/sub; name=value; name=\"quoted;value\"". Never fails: a
// parameter without "=" is skipped.
MediaType ParseMediaType(std::string_view header);

// True when the Accept header value `accept` admits `type` (lower case
// "type/sub"): the most specific of its ranges that names the type (the type
// itself, "type/*", "*/*") does not carry q=0. A blank value admits nothing.
bool AcceptAdmits(std::string_view accept, std::string_view type);

}  // namespace quorvane::http
