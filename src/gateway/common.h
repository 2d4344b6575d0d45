// What every domain class of the gateway shares: the store, the settings, the
// log, and the steps of refusing a caller and of writing the audit trail.
// Each domain class derives from Common and receives its own further
// dependencies in its constructor.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "api/error.h"
#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "gateway/principal.h"

namespace quorvane::store {
class Store;
}  // namespace quorvane::store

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
  // The community site credited in the MCP tools' texts.
  std::string community_domain;
  // Lifetime of the access tokens the OAuth server issues (tests shorten it).
  std::chrono::seconds oauth_access_ttl = std::chrono::hours(1);
  // Client metadata documents: loopback addresses allowed (a gateway that
  // listens on loopback), and the certificates trusted for them instead of
  // the system's ("" for the system's).
  bool client_documents_loopback = false;
  std::string client_documents_ca;
};

class Common {
 public:
  Common(store::Store* store, Config cfg, Logger* log)
      : store_(store), cfg_(std::move(cfg)), log_(log) {}

  const Config& cfg() const { return cfg_; }
  Logger& log() const { return *log_; }

 protected:
  // A business error with the usual status and the documentation link of its code.
  Error errf(std::string_view code, std::string_view fmt,
             std::initializer_list<FormatArg> args = {}) const;
  // The same with a status other than the code's usual one.
  Error errf(std::string_view code, api::Http status, std::string_view fmt,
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
  // The one writer of audit rows; `user_id` and `token_id` are 0 when there
  // is none. The row is written even when the caller's request was
  // cancelled: it records what happened.
  void auditRow(int64_t user_id, int64_t token_id, std::string_view ip, std::string_view action,
                std::string_view target, std::string_view result, std::string_view detail) const;

  store::Store* store_;
  Config cfg_;
  Logger* log_;
};

}  // namespace quorvane::gateway
