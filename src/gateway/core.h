// Core: the business operations behind every route and tool. It holds the
// store, the lanes, the GitHub client and the settings for the life of the
// process; every operation receives the caller as a Principal and checks its
// rights before it changes anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "gateway/principal.h"

namespace quorvane::store {
class Store;
struct User;
}  // namespace quorvane::store
namespace quorvane::github {
class Client;
struct User;
}  // namespace quorvane::github

namespace quorvane::gateway {

struct Config {
  std::string public_url;
  std::vector<std::string> zones;
  int64_t max_sites_per_user = 20;
  int64_t versions_retained = 20;
  std::chrono::nanoseconds token_ttl = std::chrono::hours(2160);
  std::string bootstrap_owner;
  std::string hestia_allowlist;
  std::string docs_url;
  std::string edge_ip;
};

class Core {
 public:
  // `gh` may be null: GitHub login is then unavailable.
  Core(store::Store* store, github::Client* gh, Config cfg, Logger* log);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  const Config& cfg() const { return cfg_; }
  Logger& log() const { return *log_; }

  // Turns a bearer secret into a Principal. Any failure is 401 unauthorized
  // "invalid or expired token" without saying which condition failed. Marks
  // the token used (at most once a minute); writes no audit row.
  Result<Principal> Authenticate(const Context& ctx, std::string_view secret, std::string ip);

  // The caller and the token that authenticated the request.
  Result<api::MeResponse> Me(const Principal& p);

  // ---- Device login ----

  // Starts a device login through GitHub and answers the gateway's own code.
  Result<api::DeviceStartResponse> DeviceStart(const Context& ctx, std::string_view ip,
                                               std::string_view client_name);
  // One poll of a device login: "pending" until GitHub confirms; then the
  // user is resolved and exactly one token minted.
  Result<api::DevicePollResponse> DevicePoll(const Context& ctx, std::string_view device_code);
  // The gateway user of a GitHub account: an existing user (same GitHub id
  // when one is stored), or a new one when invited or the bootstrap owner.
  Result<store::User> resolveUser(const Context& ctx, const github::User& gu);

  // ---- Accounts (owners administer; everyone sees their own) ----

  // Revokes the calling token (and refresh tokens issued with it).
  Status Logout(const Principal& p);
  // Invites a GitHub login ("@" and blanks dropped); role "" means staff.
  Result<api::Invite> Invite(const Principal& p, std::string_view login, std::string_view role);
  Result<std::vector<api::Invite>> ListInvites(const Principal& p);
  // Succeeds also when the login has no invite.
  Status RevokeInvite(const Principal& p, std::string_view login);
  Result<std::vector<api::User>> ListUsers(const Principal& p);
  // Owners see every token; others their own. Revoked and expired included.
  Result<std::vector<api::Token>> ListTokens(const Principal& p);
  // Staff asking for someone else's token get the same 404 as for a missing one.
  Status RevokeToken(const Principal& p, int64_t id);
  // The newest n entries (n outside 1..1000 means 100); staff see their own.
  Result<std::vector<api::AuditEntry>> Audit(const Principal& p, int64_t n);

  // Runs once after start-up: repairs nginx blocks and the allowlist against
  // the database. Failures are logged, never fatal.
  void Reconcile(const Context& ctx);

  // A business error with the documentation link of its code.
  Error errf(std::string_view code, int status, std::string_view fmt,
             std::initializer_list<FormatArg> args = {}) const;
  // 403 forbidden "owner role required" unless the caller is an owner.
  Status requireOwner(const Principal& p) const;
  // requireOwner, then the write check.
  Status requireOwnerWrite(const Principal& p) const;
  // 403 forbidden "this token is read-only" unless the token has "publish".
  Status requireWrite(const Principal& p) const;
  // Writes one audit row; a failure to write it is ignored. `p` may be null.
  void audit(const Principal* p, std::string_view action, std::string_view target,
             std::string_view result, std::string_view detail) const;

 private:
  store::Store* store_;
  github::Client* gh_;
  Config cfg_;
  Logger* log_;
};

}  // namespace quorvane::gateway
