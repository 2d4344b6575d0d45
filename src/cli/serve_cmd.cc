/*
 * Builds the command whose flags fill the gateway's settings, and settles where each value comes
 * from. While the command is built, the environment is read once and its values are registered as
 * the flags' defaults, which land in the settings right away. Parsing the command line later
 * overwrites them, so a flag beats its variable and a variable beats the built-in value. The
 * command keeps pointers into the settings, which therefore have to outlive it and stay at the
 * same address.
 */
#include "cli/serve_cmd.h"

#include <cerrno>
#include <cstdlib>

#include "base/format.h"
#include "github/github.h"

namespace quorvane::cli {
namespace {

// Turns one environment variable into a flag's default, with the built-in value as the fallback.
// It refers to the lookup function without owning it, which is enough because ServeCommand uses it
// only while building the flags.
class EnvDefaults {
 public:
  explicit EnvDefaults(const EnvFn& env) : env_(env) {}

  std::string Str(const char* var, std::string def) const {
    const char* v = env_(var);
    if (v == nullptr || *v == '\0') return def;
    return v;
  }
  int64_t Int(const char* var, int64_t def) const {
    const char* v = env_(var);
    if (v == nullptr || *v == '\0') return def;
    char* end = nullptr;
    // strtoll reports overflow through errno but does not reset it on success, so an old error
    // would otherwise reject a good number.
    errno = 0;
    long long n = std::strtoll(v, &end, 10);
    // Takes the number only when the whole text was read. "abc" leaves `end` on the "a" and "9x"
    // leaves it on the "x", so both give `def`; a number too large for the type sets errno and
    // does the same.
    if (errno != 0 || *end != '\0') return def;
    return n;
  }
  bool Bool(const char* var, bool def) const {
    const char* v = env_(var);
    if (v == nullptr || *v == '\0') return def;
    std::string t = ToLower(v);
    // A non-empty value outside these three words gives false and not `def`. "on" is therefore
    // false, and a flag whose default is true would be switched off by it.
    return t == "1" || t == "true" || t == "yes";
  }

 private:
  const EnvFn& env_;
};

}  // namespace

std::unique_ptr<Command> ServeCommand(const EnvFn& env, gateway::ServeSettings* s) {
  auto cmd = std::make_unique<Command>(
      "serve", "Run the gateway (API, hosted MCP, docs). Runs on the VM, not on laptops.",
      "serve runs the quorvane gateway. Every flag can also be set through the\n"
      "environment variable named next to it, which is how the systemd unit\n"
      "configures it (EnvironmentFile=/etc/quorvane/gateway.env).");
  EnvDefaults e(env);
  // Registers one string flag with its environment default. The return type is spelled out because
  // a lambda would otherwise return a copy of the Flag, and changes made through the result, such
  // as clearing the secret's default text, would miss the registered one.
  auto str = [&](std::string* t, const char* flag, const char* var, std::string def,
                 const char* usage) -> Flag& {
    return cmd->StringFlag(t, flag, "", e.Str(var, std::move(def)), usage);
  };
  str(&s->data_dir, "data-dir", "QUORVANE_DATA_DIR", "/srv/quorvane",
      "data root (QUORVANE_DATA_DIR)");
  str(&s->listen, "listen", "QUORVANE_LISTEN", "127.0.0.1:8090",
      "HTTP listen address (QUORVANE_LISTEN)");
  str(&s->public_url, "public-url", "QUORVANE_PUBLIC_URL", gateway::kDefaultPublicURL,
      "public base URL (QUORVANE_PUBLIC_URL)");
  str(&s->github_client_id, "github-client-id", "QUORVANE_GITHUB_CLIENT_ID", "",
      "GitHub OAuth app client id with device flow enabled (QUORVANE_GITHUB_CLIENT_ID)");
  // Clearing the default text changes the help alone: the setting itself still receives the secret
  // from the variable.
  str(&s->github_client_secret, "github-client-secret", "QUORVANE_GITHUB_CLIENT_SECRET", "",
      "GitHub OAuth app client secret; enables browser sign-in at /auth/login and the approvals "
      "page (QUORVANE_GITHUB_CLIENT_SECRET)")
      .default_text.clear();  // a secret from the environment is never shown in help
  str(&s->github_url, "github-url", "QUORVANE_GITHUB_URL", github::kDefaultBaseURL,
      "GitHub web origin, for GitHub Enterprise (QUORVANE_GITHUB_URL)");
  str(&s->github_api_url, "github-api-url", "QUORVANE_GITHUB_API_URL", github::kDefaultAPIURL,
      "GitHub API origin, for GitHub Enterprise (QUORVANE_GITHUB_API_URL)");
  str(&s->bootstrap_owner, "bootstrap-owner", "QUORVANE_BOOTSTRAP_OWNER", "",
      "GitHub login that becomes owner on first login (QUORVANE_BOOTSTRAP_OWNER)");
  str(&s->zones, "zones", "QUORVANE_ZONES", gateway::kDefaultZones,
      "comma-separated zones (QUORVANE_ZONES)");
  str(&s->nginx_listen, "nginx-listen", "QUORVANE_NGINX_LISTEN", gateway::kDefaultNginxListen,
      "listen address for generated server blocks; must match the other vhosts "
      "(QUORVANE_NGINX_LISTEN)");
  str(&s->nginx_mode, "nginx-mode", "QUORVANE_NGINX_MODE", "live",
      "live or dryrun (QUORVANE_NGINX_MODE)");
  str(&s->nginx_pid_file, "nginx-pid-file", "QUORVANE_NGINX_PID_FILE", "/run/nginx.pid",
      "nginx's pid file; its workers tell when a reload has settled (QUORVANE_NGINX_PID_FILE)");
  str(&s->sudo, "sudo", "QUORVANE_SUDO", "/usr/bin/sudo",
      "sudo binary for nginx -t / reload; empty when running as root (QUORVANE_SUDO)");
  str(&s->regen_allowlist, "regen-allowlist", "QUORVANE_REGEN_ALLOWLIST",
      "/usr/local/sbin/gen-allowed-domains.sh",
      "script to run after the allowlist changes (QUORVANE_REGEN_ALLOWLIST)");
  str(&s->hestia_allowlist, "hestia-allowlist", "QUORVANE_HESTIA_ALLOWLIST",
      "/var/www/internal/allowed-domains.txt",
      "server-wide hostname list for collision checks (QUORVANE_HESTIA_ALLOWLIST)");
  // Shares its built-in default with --real-ip-from below, yet the two are separate settings: this
  // one holds a list, that one a single address, and changing one leaves the other as it was.
  str(&s->trusted_proxies, "trusted-proxies", "QUORVANE_TRUSTED_PROXIES",
      gateway::kDefaultEdgeProxy,
      "IPs whose X-Forwarded-For is trusted (QUORVANE_TRUSTED_PROXIES)");
  str(&s->real_ip_from, "real-ip-from", "QUORVANE_REAL_IP_FROM", gateway::kDefaultEdgeProxy,
      "edge proxy IP whose X-Forwarded-For sets the client IP in site logs "
      "(QUORVANE_REAL_IP_FROM)");
  str(&s->real_ip_header, "real-ip-header", "QUORVANE_REAL_IP_HEADER", "CF-Connecting-IP",
      "header the edge sets to the visitor IP (QUORVANE_REAL_IP_HEADER)");
  str(&s->edge_ip, "edge-ip", "QUORVANE_EDGE_IP", gateway::kDefaultEdgeIP,
      "public IP of the edge, where custom domains point their A record (QUORVANE_EDGE_IP)");
  str(&s->community_domain, "community-domain", "QUORVANE_COMMUNITY_DOMAIN",
      gateway::kDefaultCommunityDomain,
      "domain of the community site the agents' texts and WordPress footers credit "
      "(QUORVANE_COMMUNITY_DOMAIN)");
  str(&s->docs_dir, "docs-dir", "QUORVANE_DOCS_DIR", "",
      "directory served under /docs/ (QUORVANE_DOCS_DIR)");
  // The variable is not always the flag's name in capitals, as here and at --wp-plugins, so each
  // call spells it out and the usage text has to name the same one.
  str(&s->downloads_dir, "downloads-dir", "QUORVANE_DL_DIR", "",
      "directory served under /dl/ (QUORVANE_DL_DIR)");
  str(&s->allowed_origins, "allowed-origins", "QUORVANE_ALLOWED_ORIGINS", "",
      "comma-separated browser origins, besides the public URL's, that may call /mcp "
      "(QUORVANE_ALLOWED_ORIGINS)");
  str(&s->client_documents_ca, "client-documents-ca", "QUORVANE_CLIENT_DOCUMENTS_CA", "",
      "PEM file of the certificates trusted, instead of the system's, when fetching OAuth "
      "client metadata documents (QUORVANE_CLIENT_DOCUMENTS_CA)");
  str(&s->wp_network, "wp-network", "QUORVANE_WP_NETWORK", "",
      "multisite domain for the WordPress lane; empty disables it (QUORVANE_WP_NETWORK)");
  str(&s->wp_runner, "wp-runner", "QUORVANE_WP_RUNNER", "",
      "privileged wp-cli wrapper, run via sudo (QUORVANE_WP_RUNNER)");
  str(&s->wp_plugins, "wp-plugins", "QUORVANE_WP_PLUGIN_ALLOWLIST", "",
      "comma-separated plugin slugs staff may activate; empty allows any installed plugin "
      "(QUORVANE_WP_PLUGIN_ALLOWLIST)");
  str(&s->artisan_runner, "artisan-runner", "QUORVANE_ARTISAN_RUNNER", "",
      "privileged artisan wrapper, run via sudo; empty disables the Laravel lane "
      "(QUORVANE_ARTISAN_RUNNER)");
  str(&s->artisan_apps, "artisan-apps", "QUORVANE_ARTISAN_APPS", "/etc/quorvane/artisan-apps.conf",
      "the Laravel apps file, shared with the wrapper (QUORVANE_ARTISAN_APPS)");
  // The variable supplies just the default, so --previews turns the hosts on even when
  // QUORVANE_PREVIEWS says "no".
  cmd->BoolFlag(&s->previews, "previews", "", e.Bool("QUORVANE_PREVIEWS", false),
                "serve slug--vN preview hosts; needs wildcard certificates (QUORVANE_PREVIEWS)");
  // The integer is passed on as parsed, with no range applied at this point: a variable set to
  // "-3" arrives in the settings as -3.
  cmd->IntFlag(&s->max_sites, "max-sites", "", e.Int("QUORVANE_MAX_SITES", 20),
               "sites per staff user (QUORVANE_MAX_SITES)");
  cmd->IntFlag(&s->versions_retained, "versions-retained", "",
               e.Int("QUORVANE_VERSIONS_RETAINED", 20),
               "release directories kept per site (QUORVANE_VERSIONS_RETAINED)");
  cmd->IntFlag(&s->max_archive_mb, "max-archive-mb", "", e.Int("QUORVANE_MAX_ARCHIVE_MB", 500),
               "max site size in MB (QUORVANE_MAX_ARCHIVE_MB)");
  cmd->IntFlag(&s->max_connections, "max-connections", "", e.Int("QUORVANE_MAX_CONNECTIONS", 0),
               "connections open at once, 0 for what the descriptor limit allows; at the cap idle "
               "ones are closed first, then silent ones, then the slowest request "
               "(QUORVANE_MAX_CONNECTIONS)");
  cmd->IntFlag(&s->max_connections_per_address, "max-connections-per-address", "",
               e.Int("QUORVANE_MAX_CONNECTIONS_PER_ADDRESS", 256),
               "connections open at once from one client address, 0 for no bound; trusted "
               "proxies have none (QUORVANE_MAX_CONNECTIONS_PER_ADDRESS)");
  cmd->IntFlag(&s->min_body_rate, "min-body-rate", "", e.Int("QUORVANE_MIN_BODY_RATE", 1024),
               "slowest request body in bytes per second, averaged over 30 s past the first "
               "64 KiB; slower ones get 408; 0 for no floor (QUORVANE_MIN_BODY_RATE)");
  cmd->IntFlag(&s->max_handlers, "max-handlers", "", e.Int("QUORVANE_MAX_HANDLERS", 64),
               "requests handled at once; others wait for a free handler (QUORVANE_MAX_HANDLERS)");
  // The default is a plain false with no variable behind it, so the service's environment cannot
  // turn a normal start into a check. The same goes for --offline.
  cmd->BoolFlag(&s->check, "check", "", false,
                "check the set-up instead of serving: one line per check with ok, warn or fail "
                "and what to do; exit status 1 when any check fails");
  cmd->BoolFlag(&s->offline, "offline", "", false,
                "with --check: skip the checks that need the network (GitHub, DNS)");
  // 2160 hours are 90 days. Neither this duration nor the two below read a variable.
  cmd->DurationFlag(&s->token_ttl, "token-ttl", "", std::chrono::hours(2160),
                    "lifetime of login tokens");
  // Tests shorten the runners' time limit; deployments keep the default.
  cmd->DurationFlag(&s->runner_timeout, "runner-timeout", "", std::chrono::seconds(200),
                    "time limit of one wp-cli or artisan run")
      .hidden = true;
  // Tests shorten it to see clients refresh; deployments keep the hour.
  cmd->DurationFlag(&s->oauth_access_ttl, "oauth-access-ttl", "", std::chrono::hours(1),
                    "lifetime of the access tokens issued to OAuth clients")
      .hidden = true;
  // No run function is attached yet; the caller sets one with SetRun before executing the command.
  return cmd;
}

}  // namespace quorvane::cli
