// Callers of Core's operations, and their answers in comparable form, for
// gateway tests.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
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

// The error's status, code and message, in one comparable line ("plain: "
// and the text for an uncoded error).
inline std::string Answer(const Error& e) {
  const Error* c = e.FindCoded();
  if (c == nullptr) return "plain: " + e.Text();
  return std::to_string(c->status()) + " " + c->code() + " " + c->message();
}
// "ok", or the error's line.
template <typename T>
std::string Answer(const Result<T>& r) {
  return r.ok() ? "ok" : Answer(r.error());
}

}  // namespace quorvane::testing
