// `quorvane serve`: the gateway's settings and its start-up, serving and
// shutdown.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace quorvane::gateway {

// The program's version: the one set in the top-level CMakeLists.txt.
extern const char kVersion[];

// Defaults of the settings each deployment chooses. The public URL and the
// zones (and the community site's domain) are fixed when the program is built (by default reserved example
// names); the edge IP is a documentation address. `serve --check` fails while
// any of them is still a placeholder.
extern const char kDefaultPublicURL[];
extern const char kDefaultZones[];
extern const char kDefaultCommunityDomain[];
inline constexpr const char* kDefaultNginxListen = "80";
inline constexpr const char* kDefaultEdgeProxy = "127.0.0.1";
inline constexpr const char* kDefaultEdgeIP = "203.0.113.10";

// Every setting of `serve`, as given by flags and environment.
struct ServeSettings {
  std::string data_dir;
  std::string listen;
  std::string public_url;
  std::string github_client_id;
  std::string github_client_secret;
  std::string github_url;
  std::string github_api_url;
  std::string bootstrap_owner;
  std::string zones;
  std::string nginx_listen;
  std::string nginx_mode;
  std::string nginx_pid_file;
  std::string sudo;
  std::string regen_allowlist;
  std::string hestia_allowlist;
  std::string trusted_proxies;
  std::string real_ip_from;
  std::string real_ip_header;
  std::string edge_ip;
  std::string community_domain;
  std::string docs_dir;
  std::string downloads_dir;
  std::string allowed_origins;
  std::string client_documents_ca;
  std::string wp_network;
  std::string wp_runner;
  std::string wp_plugins;
  std::string artisan_runner;
  std::string artisan_apps;
  bool previews = false;
  int64_t max_sites = 20;
  int64_t versions_retained = 20;
  int64_t max_archive_mb = 500;
  std::chrono::nanoseconds token_ttl = std::chrono::hours(2160);
  // Bound on connections open at once; 0 sets it from the descriptor limit.
  int64_t max_connections = 0;
  // Bound on connections open at once from one client address; trusted
  // proxies have none.
  int64_t max_connections_per_address = 256;
  // Slowest request body, in bytes per second averaged over 30 s, that a
  // handler waits for past the first 64 KiB; 0 turns the floor off.
  int64_t min_body_rate = 1024;
  // Requests handled at once; waiting for clients takes no handler.
  int64_t max_handlers = 64;
  // Time limit of one wp-cli or artisan run; the child and its children are
  // killed after it.
  std::chrono::nanoseconds runner_timeout = std::chrono::seconds(200);
  // Lifetime of the access tokens the OAuth server issues.
  std::chrono::nanoseconds oauth_access_ttl = std::chrono::hours(1);
  // How long shutdown waits for requests in flight before closing the database.
  std::chrono::milliseconds shutdown_grace{5000};
  // Instead of serving: run the set-up checks and report (serve --check),
  // without the network ones when `offline`.
  bool check = false;
  bool offline = false;
};

// Derived settings.
// Zones split at ",", trimmed and lower-cased; empty pieces dropped.
std::vector<std::string> SplitZones(std::string_view zones);
// A comma list split and trimmed; empty pieces dropped.
std::vector<std::string> SplitList(std::string_view list);
// The public URL without trailing slashes.
std::string PublicURLOf(std::string_view public_url);
// Archive limit in bytes: mb * 1 MiB, or 500 MiB when mb < 1.
int64_t ArchiveLimitBytes(int64_t mb);
// The connection cap: `setting` when positive, else what `descriptors` (the
// open-file limit) leaves after a reserve for the database, files served
// and children.
int64_t ConnectionCap(int64_t setting, int64_t descriptors);

// Runs the gateway until `ctx` is cancelled. Returns OK after a clean stop;
// start-up failures and a failed listen are errors.
Status Serve(const Context& ctx, const ServeSettings& s, Logger& log);

}  // namespace quorvane::gateway
