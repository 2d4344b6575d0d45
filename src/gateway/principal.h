// The authenticated caller of a business operation.
#pragma once

#include <string>

#include "store/records.h"

namespace quorvane::gateway {

constexpr const char* kScopeRead = "read";
constexpr const char* kScopePublish = "publish";
constexpr const char* kRoleOwner = "owner";
constexpr const char* kRoleStaff = "staff";

struct Principal {
  store::User user;
  store::Token token;
  std::string ip;

  // True when the token's scope list holds exactly `name`.
  bool HasScope(std::string_view name) const;
  // True when the user's role is exactly "owner"; any other text is staff.
  bool IsOwner() const;
};

}  // namespace quorvane::gateway
