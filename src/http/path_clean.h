// Path cleaning shared by the router and redirects.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::http::internal {

// The path form of `p` without ".", ".." and empty segments; a trailing slash
// survives, and an empty path is "/".
std::string CleanPath(std::string_view p);

}  // namespace quorvane::http::internal
