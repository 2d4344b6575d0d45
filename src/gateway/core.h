// Core: the gateway's domain classes, assembled once for the life of the
// process from the store, the three lanes, the GitHub client and the
// settings. Every operation receives its caller as a Principal and checks
// its rights before it changes anything; each class's header says which.
//
// The members are named as the Domain column of the table of operations
// (service/operations.h) names them.
#pragma once

#include "gateway/accounts.h"
#include "gateway/approvals.h"
#include "gateway/common.h"
#include "gateway/custom_domains.h"
#include "gateway/laravel_apps.h"
#include "gateway/oauth_server.h"
#include "gateway/publishing.h"
#include "gateway/sign_in.h"
#include "gateway/site_access.h"
#include "gateway/sites.h"
#include "gateway/wordpress_sites.h"

namespace quorvane::gateway {

// One Core serves every request: handler threads call its operations at
// once. Changes to one site serialise on that site's lock, approval decisions
// on the request's; the rest relies on the store and lanes, which are safe
// to share.
class Core {
 public:
  // `lane` is the static lane (required for the site operations); `gh` may be
  // null: GitHub login is then unavailable; `laravel` may be null: the Laravel
  // operations then answer artisan_unavailable; `wp` may be null: the
  // WordPress operations then answer wp_unavailable.
  Core(store::Store* store, static_sites::Lane* lane, github::Client* gh, Config cfg, Logger* log,
       laravel::Lane* laravel = nullptr, wordpress::Lane* wp = nullptr);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  const Config& cfg() const { return access.cfg(); }
  Logger& log() const { return access.log(); }

  SiteAccess access;
  Accounts accounts;
  SignIn sign_in;
  WordPressSites wordpress;
  Sites sites;
  Publishing publishing;
  Approvals approvals;
  CustomDomains domains;
  LaravelApps laravel;
  OAuthServer oauth;
};

}  // namespace quorvane::gateway
