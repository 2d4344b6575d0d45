// Laravel apps: the apps a caller may use, vetted artisan runs, and the
// owners' grants of access.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "gateway/common.h"
#include "lanes/laravel/apps.h"

namespace quorvane::laravel {
class Lane;
}  // namespace quorvane::laravel

namespace quorvane::gateway {

class LaravelApps : public Common {
 public:
  // `laravel` may be null: the operations then answer artisan_unavailable.
  LaravelApps(Common common, laravel::Lane* laravel)
      : Common(std::move(common)), laravel_(laravel) {}
  LaravelApps(const LaravelApps&) = delete;
  LaravelApps& operator=(const LaravelApps&) = delete;

  // The apps of the apps file the caller may use, in file order; owners get
  // every app with its members, others their granted apps without members.
  Result<std::vector<api::LaravelApp>> ListLaravelApps(const Context& ctx, const Principal& p);
  // Runs artisan `args` on the app named by `app` (its name or a host) once
  // the command policy allows them. A refusal is 403 artisan_refused, audited;
  // a non-zero exit is a successful answer carrying the exit code.
  Result<api::ArtisanRunResponse> ArtisanRun(const Context& ctx, const Principal& p,
                                             std::string_view app,
                                             const std::vector<std::string>& args);
  // Owners only: grants (or revokes) the user of `login` ("@" allowed) access
  // to the app. Granting twice succeeds; owners cannot be named.
  Result<api::LaravelApp> SetLaravelAccess(const Context& ctx, const Principal& p,
                                           std::string_view app, std::string_view login,
                                           bool grant);
  Result<api::LaravelApp> GrantLaravelAccess(const Context& ctx, const Principal& p,
                                             std::string_view app, std::string_view login) {
    return SetLaravelAccess(ctx, p, app, login, true);
  }
  Result<api::LaravelApp> RevokeLaravelAccess(const Context& ctx, const Principal& p,
                                              std::string_view app, std::string_view login) {
    return SetLaravelAccess(ctx, p, app, login, false);
  }

 private:
  // 503 artisan_unavailable unless the lane has a runner and an apps file.
  Status laravelEnabled() const;
  // The apps file, read now; an unreadable or invalid file is logged and
  // answered with 503 artisan_unavailable, its own text withheld.
  Result<std::vector<laravel::App>> laravelApps() const;
  // Owners use every app; anyone else needs a grant.
  Result<bool> mayUseApp(const Context& ctx, const Principal& p, std::string_view app);
  // The first app that `name` matches, when the caller may use it; else 404
  // "no Laravel app named %q", the same whether it exists or not.
  Result<laravel::App> laravelApp(const Context& ctx, const Principal& p, std::string_view name);
  // The wire record; members only for owners.
  Result<api::LaravelApp> laravelAppOut(const Context& ctx, const Principal& p,
                                        const laravel::App& app);

  laravel::Lane* laravel_;
};

}  // namespace quorvane::gateway
