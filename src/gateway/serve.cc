#include "gateway/serve.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/format.h"
#include "base/fs.h"
#include "gateway/core.h"
#include "gateway/server.h"
#include "github/github.h"
#include "http/http.h"
#include "lanes/laravel/lane.h"
#include "lanes/static_sites/lane.h"
#include "lanes/wordpress/lane.h"
#include "mcpserver/http_guard.h"
#include "store/store.h"

namespace quorvane::gateway {

const char kVersion[] = QUORVANE_VERSION_TEXT;
const char kDefaultPublicURL[] = QUORVANE_DEFAULT_GATEWAY;
const char kDefaultZones[] = QUORVANE_DEFAULT_ZONES;
const char kDefaultCommunityDomain[] = QUORVANE_COMMUNITY_DOMAIN;

std::vector<std::string> SplitList(std::string_view list) {
  std::vector<std::string> out;
  for (const auto& piece : Split(list, ',')) {
    std::string_view t = TrimSpace(piece);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::vector<std::string> SplitZones(std::string_view zones) {
  std::vector<std::string> out;
  for (auto& z : SplitList(zones)) out.push_back(ToLower(z));
  return out;
}

std::string PublicURLOf(std::string_view public_url) {
  while (!public_url.empty() && public_url.back() == '/') public_url.remove_suffix(1);
  return std::string(public_url);
}

int64_t ArchiveLimitBytes(int64_t mb) {
  if (mb < 1) mb = 500;
  return mb * 1048576;
}

int64_t ConnectionCap(int64_t setting, int64_t descriptors) {
  if (setting > 0) return std::min<int64_t>(setting, INT32_MAX);
  // A quarter of the descriptors, at most 1024, stay free for everything
  // but client connections.
  int64_t reserve = std::clamp<int64_t>(descriptors / 4, 128, 1024);
  return std::clamp<int64_t>(descriptors - reserve, 64, INT32_MAX);
}

namespace {

// Says which Laravel apps the lane finds; a broken apps file is a warning,
// never a reason not to start (the operations report it per request).
void logLaravelApps(const laravel::Lane& lane, Logger& log) {
  if (!lane.Enabled()) return;
  auto apps = lane.Apps();
  if (!apps.ok()) {
    log.Warn("laravel apps file", {{"path", lane.config().apps}, {"err", apps.error().Text()}});
    return;
  }
  for (const laravel::App& app : *apps) {
    log.Info("laravel app", {{"name", app.name}, {"hosts", app.hosts}});
  }
}

// Joins a thread on destruction so no early return leaves one running.
class JoiningThread {
 public:
  template <typename F>
  explicit JoiningThread(F&& f) : t_(std::forward<F>(f)) {}
  ~JoiningThread() {
    if (t_.joinable()) t_.join();
  }

 private:
  std::thread t_;
};

// Every open connection holds a descriptor; a service manager's default soft
// limit (often 1,024) would stop accepting long before the connection cap.
// Raises the soft descriptor limit to the hard one; returns the limit now in force.
int64_t raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlim_t want = lim.rlim_max;
    lim.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::getrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > (rlim_t{1} << 30)) return int64_t{1} << 30;
  return static_cast<int64_t>(lim.rlim_cur);
}

}  // namespace

Status Serve(const Context& parent, const ServeSettings& s, Logger& log) {
  // The root context of serving: cancelled by a signal (the parent) or by a
  // failed listen, so the background tasks always end.
  Context ctx = parent.WithCancel();

  // Data root first: everything else lives under it.
  TRY(MakeDirs(s.data_dir, 0755));

  // The database; closed when this function returns, after every request and
  // the reconciliation have finished with it.
  // Files written before this moment belong to an earlier run.
  const auto started = std::chrono::system_clock::now();
  auto opened = store::Store::Open(s.data_dir + "/quorvane.db");
  if (!opened.ok()) return std::move(opened).error().WithContext("open database");
  std::unique_ptr<store::Store> db = std::move(*opened);

  Config cfg;
  cfg.public_url = PublicURLOf(s.public_url);
  cfg.docs_url = cfg.public_url + "/docs";
  cfg.zones = SplitZones(s.zones);

  // Static lane: creates sites/, nginx/, logs/ and tmp/.
  static_sites::Config lcfg;
  lcfg.root = s.data_dir;
  lcfg.listen = s.nginx_listen;
  lcfg.mode = s.nginx_mode;
  lcfg.nginx_pid_file = s.nginx_pid_file;
  lcfg.sudo = s.sudo;
  lcfg.regen_allowlist = s.regen_allowlist;
  lcfg.previews = s.previews;
  lcfg.limits.max_archive_bytes = ArchiveLimitBytes(s.max_archive_mb);
  lcfg.limits.max_file_bytes = archive::kDefaultMaxFileBytes;
  lcfg.limits.max_files = archive::kDefaultMaxFiles;
  lcfg.logger = &log;
  lcfg.real_ip_from = s.real_ip_from;
  lcfg.real_ip_header = s.real_ip_header;
  lcfg.zones = cfg.zones;
  TRY_ASSIGN(lane, static_sites::Lane::New(std::move(lcfg)));
  cfg.max_sites_per_user = s.max_sites;
  cfg.versions_retained = s.versions_retained;
  cfg.token_ttl = s.token_ttl;
  cfg.oauth_access_ttl =
      std::max(std::chrono::seconds(1),
               std::chrono::duration_cast<std::chrono::seconds>(s.oauth_access_ttl));
  cfg.bootstrap_owner = s.bootstrap_owner;
  // Client metadata documents on loopback are for a gateway on loopback.
  cfg.client_documents_loopback = mcpserver::IsLoopbackListen(s.listen);
  cfg.client_documents_ca = s.client_documents_ca;
  cfg.hestia_allowlist = s.hestia_allowlist;
  cfg.edge_ip = s.edge_ip;
  cfg.community_domain = ToLower(TrimSpace(s.community_domain));
  // GitHub: the origins are settings so an Enterprise server (or a test
  // stand-in) can take GitHub's place.
  TRY(github::CheckOrigin(s.github_url).WithContext("--github-url"));
  TRY(github::CheckOrigin(s.github_api_url).WithContext("--github-api-url"));
  github::Client gh(s.github_client_id, s.github_client_secret, s.github_url, s.github_api_url);

  // WordPress lane: off unless both the runner and the network are set.
  wordpress::Config wcfg;
  wcfg.network = ToLower(TrimSpace(s.wp_network));
  wcfg.runner = s.wp_runner;
  wcfg.sudo = s.sudo;
  wcfg.mode = s.nginx_mode;
  wcfg.logger = &log;
  wcfg.plugin_allowlist = SplitList(s.wp_plugins);
  wcfg.table_prefix = "wp_";
  wcfg.community_url = "https://" + cfg.community_domain;
  wcfg.timeout = std::chrono::ceil<std::chrono::milliseconds>(s.runner_timeout);
  SpawnRunner wp_runner;
  wordpress::Lane wp(std::move(wcfg), &wp_runner);

  laravel::Lane laravel_lane(
      {.runner = s.artisan_runner,
       .sudo = s.sudo,
       .apps = s.artisan_apps,
       .logger = &log,
       .timeout = std::chrono::ceil<std::chrono::milliseconds>(s.runner_timeout)});
  logLaravelApps(laravel_lane, log);

  Core core(db.get(), lane.get(), &gh, cfg, &log, &laravel_lane, &wp);
  // What a run that died left half done is settled before the first request.
  core.publishing.Recover(ctx, started);

  ServerConfig scfg;
  scfg.trusted_proxies = SplitList(s.trusted_proxies);
  scfg.docs_dir = s.docs_dir;
  scfg.downloads_dir = s.downloads_dir;
  scfg.version = kVersion;
  scfg.allowed_origins = SplitList(s.allowed_origins);
  for (const std::string& origin : scfg.allowed_origins) {
    if (mcpserver::OriginOf(origin).empty()) {
      return Error::Plain(Format("--allowed-origins: %q is not an http or https origin", {origin}));
    }
  }
  scfg.loopback = mcpserver::IsLoopbackListen(s.listen);
  Server server(&core, scfg, &log);

  http::ServerOptions hopts;
  hopts.listen = s.listen;
  hopts.read_header_timeout = std::chrono::seconds(15);
  hopts.idle_timeout = std::chrono::seconds(120);
  hopts.max_connections =
      static_cast<int>(ConnectionCap(s.max_connections, raiseDescriptorLimit()));
  hopts.max_connections_per_address =
      static_cast<int>(std::clamp<int64_t>(s.max_connections_per_address, 0, INT32_MAX));
  hopts.uncapped_addresses = scfg.trusted_proxies;
  hopts.min_body_rate = std::max<int64_t>(0, s.min_body_rate);
  hopts.max_handlers = static_cast<int>(std::max<int64_t>(1, s.max_handlers));
  http::Server http_server(hopts, server.Handler());
  TRY(http_server.Listen());

  Status served;
  {
    // Task A: close the server once the root context is cancelled.
    JoiningThread closer([&] {
      ctx.Wait();
      http_server.Close();
    });
    // Task B: reconcile the lanes with the database shortly after start.
    JoiningThread reconciler([&] {
      if (ctx.WaitFor(std::chrono::milliseconds(500))) return;
      core.publishing.Reconcile(ctx);
    });

    log.Info("quorvane gateway listening", {{"addr", s.listen},
                                            {"public", s.public_url},
                                            {"mode", s.nginx_mode},
                                            {"zones", cfg.zones},
                                            {"version", kVersion}});
    served = http_server.Serve();
    // Whatever ended serving, stop the tasks; requests in flight get a
    // bounded time to finish before the database goes away.
    ctx.Cancel();
  }
  // Never close the database under a running request: their contexts are
  // cancelled, so they end soon; keep saying so while they do not.
  while (!http_server.WaitIdle(s.shutdown_grace)) {
    log.Warn("shutdown: waiting for requests in flight", {});
  }
  if (Status closed = db->Close(); !closed.ok()) {
    log.Error("close database", {{"err", closed.error().Text()}});
  }
  return served;
}

}  // namespace quorvane::gateway
