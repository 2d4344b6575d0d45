// REST handlers of the WordPress lane and of its administration.
#include "api/records.h"
#include "base/json_writer.h"
#include "gateway/core.h"
#include "gateway/handler_util.h"
#include "gateway/server.h"

namespace quorvane::gateway {

// Needs neither the request nor a principal: the list comes straight from Core and there is no
// error path.
void Server::wpBlueprints(http::ResponseWriter& w, http::Request&) {
  JsonWriter jw(2);
  api::WriteJsonMember(jw, "blueprints", core_->Blueprints());
  WriteJsonText(w, 200, jw.str());
}

void Server::wpCreate(http::ResponseWriter& w, http::Request& r) {
  api::CreateWPSiteRequest req;
  if (!decodeRecord(*this, w, r, &req)) return;
  // The decoded record goes to Core whole, so a new field in it needs no change here.
  auto res = core_->CreateWPSite(r.context(), *PrincipalFrom(r), req);
  writeResult(*this, w, r, res, 201);
}

void Server::wpRun(http::ResponseWriter& w, http::Request& r) {
  api::WPRunRequest req;
  if (!decodeRecord(*this, w, r, &req)) return;
  // The site comes from the path and the arguments from the body. The decode above must succeed
  // first, since it fills `req.args`.
  auto res = core_->WPRun(r.context(), *PrincipalFrom(r), host(r), req.args);
  writeResult(*this, w, r, res, 200);
}

void Server::wpCredentials(http::ResponseWriter& w, http::Request& r) {
  // Reads no body: the path's host and the principal are all the input. Success is 201 here and in
  // wpPassword, where the other operations on an existing site answer 200.
  auto res = core_->WPCredentials(r.context(), *PrincipalFrom(r), host(r));
  writeResult(*this, w, r, res, 201);
}

void Server::wpPassword(http::ResponseWriter& w, http::Request& r) {
  auto res = core_->WPResetPassword(r.context(), *PrincipalFrom(r), host(r));
  writeResult(*this, w, r, res, 201);
}

void Server::wpAccount(http::ResponseWriter& w, http::Request& r) {
  api::WPAccountRequest req;
  if (!decodeRecord(*this, w, r, &req)) return;
  // The account is chosen by the login in the path, not by a host, and the body adds just the
  // email.
  auto res =
      core_->ProvisionWPAccount(r.context(), *PrincipalFrom(r), r.PathValue("login"), req.email);
  writeResult(*this, w, r, res, 200);
}

void Server::wpPlugins(http::ResponseWriter& w, http::Request& r) {
  auto res = core_->WPPlugins(r.context(), *PrincipalFrom(r), host(r));
  writeResult(*this, w, r, res, 200);
}

void Server::setWPPlugins(http::ResponseWriter& w, http::Request& r) {
  api::WPPluginsRequest req;
  if (!decodeRecord(*this, w, r, &req)) return;
  // Answers with the record Core returns, not with an echo of the request's list.
  auto res = core_->SetWPPlugins(r.context(), *PrincipalFrom(r), host(r), req.plugins);
  writeResult(*this, w, r, res, 200);
}

}  // namespace quorvane::gateway
