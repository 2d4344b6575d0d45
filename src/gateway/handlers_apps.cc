// REST handlers of the Laravel lane: the apps a caller may use, artisan runs
// and the owners' grants. App names and logins reach Core as they came.
#include "api/records.h"
#include "base/json_writer.h"
#include "gateway/core.h"
#include "gateway/handler_util.h"
#include "gateway/server.h"

namespace quorvane::gateway {

void Server::listApps(http::ResponseWriter& w, http::Request& r) {
  auto res = core_->ListLaravelApps(r.context(), *PrincipalFrom(r));
  if (!res.ok()) return WriteErr(w, r, res.error());
  JsonWriter jw(2);
  api::WriteJsonMember(jw, "apps", *res);
  WriteJsonText(w, 200, jw.str());
}

void Server::artisanRun(http::ResponseWriter& w, http::Request& r) {
  api::ArtisanRunRequest req;
  if (!decodeRecord(*this, w, r, &req)) return;
  auto res = core_->ArtisanRun(r.context(), *PrincipalFrom(r), r.PathValue("app"), req.args);
  writeResult(*this, w, r, res, 200);
}

void Server::appAccess(http::ResponseWriter& w, http::Request& r, bool grant) {
  auto res = core_->SetLaravelAccess(r.context(), *PrincipalFrom(r), r.PathValue("app"),
                                     r.PathValue("login"), grant);
  writeResult(*this, w, r, res, 200);
}

void Server::grantApp(http::ResponseWriter& w, http::Request& r) { appAccess(w, r, true); }
void Server::revokeApp(http::ResponseWriter& w, http::Request& r) { appAccess(w, r, false); }

}  // namespace quorvane::gateway
