/*
 * Builds the domain classes over one store and log, each with its own copy of the settings.
 */
#include "gateway/core.h"

namespace quorvane::gateway {

// Members initialise in core.h's order: approvals must precede domains, whose constructor
// registers an action with it, and oauth must stay last because it moves cfg away.
Core::Core(store::Store* store, static_sites::Lane* lane, github::Client* gh, Config cfg,
           Logger* log, laravel::Lane* laravel, wordpress::Lane* wp)
    : access(Common(store, cfg, log), lane),
      accounts(Common(store, cfg, log)),
      sign_in(Common(store, cfg, log), gh),
      wordpress(Common(store, cfg, log), &access, wp),
      sites(Common(store, cfg, log), &access, &wordpress, lane),
      publishing(Common(store, cfg, log), &access, lane),
      approvals(Common(store, cfg, log)),
      domains(Common(store, cfg, log), &access, &approvals, lane, wp),
      laravel(Common(store, cfg, log), laravel),
      oauth(Common(store, std::move(cfg), log)) {}

}  // namespace quorvane::gateway
