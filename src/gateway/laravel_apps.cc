// The Laravel operations: the apps a caller may use, vetted artisan runs and
// the owners' grants. The apps come from the lane's apps file, read anew for
// every operation; grants are rows of the app-members table. Owners use every
// app; anyone else needs a grant per app.
#include "api/error.h"
#include "base/format.h"
#include "gateway/laravel_apps.h"

#include "lanes/laravel/lane.h"
#include "lanes/laravel/policy.h"
#include "store/store.h"

namespace quorvane::gateway {

namespace {

// Grants are short store calls; the caller's context is not threaded through.

}  // namespace

Status LaravelApps::laravelEnabled() const {
  if (laravel_ != nullptr && laravel_->Enabled()) return {};
  return errf(api::kArtisanUnavailable, "the Laravel lane is not enabled on this gateway");
}

Result<std::vector<laravel::App>> LaravelApps::laravelApps() const {
  TRY(laravelEnabled());
  auto apps = laravel_->Apps();
  if (!apps.ok()) {
    // The file's own text names paths and lines of the server: log it only.
    log_->Error("laravel apps file", {{"err", apps.error().Text()}});
    Error e = errf(api::kArtisanUnavailable, "the server's list of Laravel apps cannot be read");
    e.set_hint("ask the administrator to check the apps file on the server");
    return e;
  }
  return apps;
}

Result<bool> LaravelApps::mayUseApp(const Context& ctx, const Principal& p, std::string_view app) {
  if (p.IsOwner()) return true;
  return store_->AppMember(ctx, app, p.user.id);
}

Result<laravel::App> LaravelApps::laravelApp(const Context& ctx, const Principal& p,
                                      std::string_view name) {
  TRY_ASSIGN(apps, laravelApps());
  for (laravel::App& app : apps) {
    if (!app.Matches(name)) continue;
    TRY_ASSIGN(may, mayUseApp(ctx, p, app.name));
    if (may) return std::move(app);
    break;  // the first match decides
  }
  // An app the caller may not use looks exactly like one that does not exist.
  Error e = errf(api::kNotFound, "no Laravel app named %q", {name});
  e.set_hint("quorvane artisan apps lists the apps you can use; the owner grants access");
  return e;
}

Result<api::LaravelApp> LaravelApps::laravelAppOut(const Context& ctx, const Principal& p,
                                            const laravel::App& app) {
  api::LaravelApp out{app.name, app.hosts, app.URL(), {}};
  if (p.IsOwner()) {
    TRY_ASSIGN(members, store_->AppMembers(ctx, app.name));
    out.members = std::move(members);
  }
  return out;
}

Result<std::vector<api::LaravelApp>> LaravelApps::ListLaravelApps(const Context& ctx, const Principal& p) {
  TRY_ASSIGN(apps, laravelApps());
  std::vector<api::LaravelApp> out;
  for (const laravel::App& app : apps) {
    TRY_ASSIGN(may, mayUseApp(ctx, p, app.name));
    if (!may) continue;
    TRY_ASSIGN(shown, laravelAppOut(ctx, p, app));
    out.push_back(std::move(shown));
  }
  return out;
}

Result<api::ArtisanRunResponse> LaravelApps::ArtisanRun(const Context& ctx, const Principal& p,
                                                 std::string_view name,
                                                 const std::vector<std::string>& args) {
  // The app first: a read-only token learns nothing about apps it may not use.
  TRY_ASSIGN(app, laravelApp(ctx, p, name));
  TRY(requireWrite(p));
  const std::string detail = Join(laravel::RedactArgs(args), " ");

  // The policy decides before anything starts; refusals are audited too.
  if (auto refusal = laravel::Check(args, laravel::PolicyPage(cfg_.docs_url))) {
    audit(&p, "artisan.run", app.name, "refused", detail);
    Error e = errf(api::kArtisanRefused, "%s", {refusal->reason});
    e.set_hint(refusal->hint);
    return e;
  }

  auto ran = laravel_->Run(ctx, app.name, args);
  if (!ran.ok()) return errf(api::kInternal, api::Http::kBadGateway, "%s", {ran.error().Text()});

  // A failing command is a successful answer carrying its exit code.
  audit(&p, "artisan.run", app.name,
        ran->exit_code == 0 ? "ok" : Format("exit %d", {ran->exit_code}), detail);
  return api::ArtisanRunResponse{app.name,
                                 args,
                                 std::move(ran->stdout_text),
                                 std::move(ran->stderr_text),
                                 ran->exit_code,
                                 std::move(ran->duration)};
}

Result<api::LaravelApp> LaravelApps::SetLaravelAccess(const Context& ctx, const Principal& p,
                                               std::string_view name, std::string_view login,
                                               bool grant) {
  TRY(requireOwnerWrite(p));
  // An owner may use every app, so only a missing app fails here.
  TRY_ASSIGN(app, laravelApp(ctx, p, name));

  std::string_view clean = TrimSpace(login);
  if (!clean.empty() && clean.front() == '@') clean.remove_prefix(1);
  clean = TrimSpace(clean);
  auto user = store_->GetUserByLogin(ctx, clean);
  if (!user.ok()) {
    if (!store::IsNotFound(user.error())) return std::move(user).error();
    Error e = errf(api::kNotFound, "no user %q; they must log in once first", {clean});
    e.set_hint("quorvane admin invite " + std::string(clean) + ", then they run quorvane login");
    return e;
  }
  if (user->role == kRoleOwner) {
    return errf(api::kInvalidRequest, "%s is an owner; owners can always use every app",
                {user->login});
  }

  if (grant) {
    TRY(store_->GrantApp(ctx, app.name, user->id, p.user.id));
  } else if (Status s = store_->RevokeApp(ctx, app.name, user->id); !s.ok()) {
    if (!store::IsNotFound(s.error())) return s.error();
    return errf(api::kNotFound, "%s has no access to %s", {user->login, app.name});
  }
  audit(&p, "artisan.access", app.name, "ok", (grant ? "grant " : "revoke ") + user->login);
  return laravelAppOut(ctx, p, app);
}

}  // namespace quorvane::gateway
