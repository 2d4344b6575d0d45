// Callers of Core's operations for gateway tests.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "gateway/principal.h"
#include "store/store.h"

namespace quorvane::testing {

// A signed-in caller: a new user of `role` holding a fresh one-hour token
// with `scopes`, calling from 10.0.0.9.
inline gateway::Principal NewPrincipal(store::Store& db, const std::string& login,
                                       const std::string& role,
                                       std::vector<std::string> scopes = {"read", "publish"}) {
  const Context bg = Context::Background();
  gateway::Principal p;
  p.user = *db.CreateUser(bg, login, 0, "", role);
  p.token = db.CreateToken(bg, p.user.id, "t", scopes, std::chrono::hours(1))->token;
  p.ip = "10.0.0.9";
  return p;
}

}  // namespace quorvane::testing
