// REST handlers of the WordPress lane and of its administration.
#include "api/records.h"
#include "base/json_writer.h"
#include "gateway/core.h"
#include "gateway/server.h"

namespace quorvane::gateway {

void Server::wpBlueprints(http::ResponseWriter& w, http::Request&) {
  JsonWriter jw(2);
  api::WriteJsonMember(jw, "blueprints", core_->Blueprints());
  WriteJsonText(w, 200, jw.str());
}

void Server::wpCreate(http::ResponseWriter& w, http::Request& r) {
  api::CreateWPSiteRequest req;
  if (!Decode(w, r,
              [&](std::string_view t) { return api::FromJson(t, &req, api::Trailing::kIgnore); }))
    return;
  auto res = core_->CreateWPSite(r.context(), *PrincipalFrom(r), req);
  if (!res.ok()) return WriteErr(w, r, res.error());
  WriteJsonText(w, 201, api::ToJson(*res));
}

void Server::wpRun(http::ResponseWriter& w, http::Request& r) {
  api::WPRunRequest req;
  if (!Decode(w, r,
              [&](std::string_view t) { return api::FromJson(t, &req, api::Trailing::kIgnore); }))
    return;
  auto res = core_->WPRun(r.context(), *PrincipalFrom(r), host(r), req.args);
  if (!res.ok()) return WriteErr(w, r, res.error());
  WriteJsonText(w, 200, api::ToJson(*res));
}

void Server::wpCredentials(http::ResponseWriter& w, http::Request& r) {
  auto res = core_->WPCredentials(r.context(), *PrincipalFrom(r), host(r));
  if (!res.ok()) return WriteErr(w, r, res.error());
  WriteJsonText(w, 201, api::ToJson(*res));
}

void Server::wpPassword(http::ResponseWriter& w, http::Request& r) {
  auto res = core_->WPResetPassword(r.context(), *PrincipalFrom(r), host(r));
  if (!res.ok()) return WriteErr(w, r, res.error());
  WriteJsonText(w, 201, api::ToJson(*res));
}

void Server::wpAccount(http::ResponseWriter& w, http::Request& r) {
  api::WPAccountRequest req;
  if (!Decode(w, r,
              [&](std::string_view t) { return api::FromJson(t, &req, api::Trailing::kIgnore); }))
    return;
  auto res =
      core_->ProvisionWPAccount(r.context(), *PrincipalFrom(r), r.PathValue("login"), req.email);
  if (!res.ok()) return WriteErr(w, r, res.error());
  WriteJsonText(w, 200, api::ToJson(*res));
}

void Server::wpPlugins(http::ResponseWriter& w, http::Request& r) {
  auto res = core_->WPPlugins(r.context(), *PrincipalFrom(r), host(r));
  if (!res.ok()) return WriteErr(w, r, res.error());
  WriteJsonText(w, 200, api::ToJson(*res));
}

void Server::setWPPlugins(http::ResponseWriter& w, http::Request& r) {
  api::WPPluginsRequest req;
  if (!Decode(w, r,
              [&](std::string_view t) { return api::FromJson(t, &req, api::Trailing::kIgnore); }))
    return;
  auto res = core_->SetWPPlugins(r.context(), *PrincipalFrom(r), host(r), req.plugins);
  if (!res.ok()) return WriteErr(w, r, res.error());
  WriteJsonText(w, 200, api::ToJson(*res));
}

}  // namespace quorvane::gateway
