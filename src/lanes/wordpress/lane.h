// The WordPress lane: the only part of the gateway that touches WordPress.
// Every wp-cli command runs as a child process through the privileged runner
// program (usually behind `sudo -n`), whose argument vector is: the site URL,
// the WordPress login to act as ("-" for none), then the wp-cli arguments
// unchanged. The lane reads no WordPress file or table itself.
//
// A Lane is immutable after construction and safe for concurrent use from
// many threads without external synchronization; each run owns its child,
// its two capped captures and its clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/process.h"
#include "lanes/wordpress/blueprints.h"

namespace quorvane::wordpress {

struct Config {
  std::string network;  // multisite domain; sub-sites are slug + "." + network
  std::string runner;   // path of the privileged wp-cli wrapper
  std::string sudo;     // placed before the runner with "-n"; empty runs it directly
  std::string mode;     // nginx mode; "live" when empty
  Logger* logger = nullptr;
  std::vector<std::string> plugin_allowlist;  // network-wide activation list
  std::string table_prefix = "wp_";
  std::string community_url = "https://example.org";  // credited in every footer
  std::chrono::milliseconds timeout{200000};           // per run
  size_t max_output = 1 << 20;                         // per stream
};

// The outcome of one run. Output beyond the cap is dropped without a marker.
struct RunResult {
  std::string stdout_text;
  std::string stderr_text;
  int exit_code = 0;     // -1 when ended by a signal (also by the time limit)
  std::string duration;  // rounded to the millisecond, e.g. "850ms", "1.234s"
};

// A network account as wp-cli resolves a user argument.
struct RoleTarget {
  std::string id;  // decimal; empty when no account answers
  std::string login;
  bool network_admin = false;
};

// The WordPress login derived from a gateway login: lower-cased, only a-z and
// 0-9 kept; with fewer than 4 characters or digits only, "user" is appended;
// at most 60 characters.
std::string WPLoginFor(std::string_view login);

// The last line of `text` after trimming ("" for an empty text).
std::string LastLine(std::string_view text);

class Lane {
 public:
  // `runner` runs the children; it must outlive the lane.
  Lane(Config cfg, ProcessRunner* runner);
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // True when both the runner and the network are set.
  bool Enabled() const;
  const std::string& Network() const { return cfg_.network; }
  bool Live() const;
  // "" for blog ids of 1 or less; else the table prefix, the id and "_".
  std::string SiteTablePrefix(int64_t blog_id) const;
  const std::vector<std::string>& PluginAllowlist() const { return cfg_.plugin_allowlist; }
  // "https://" followed by the network domain.
  std::string MainURL() const;

  // Runs wp-cli on `url` acting as `actor` ("" acts as no user), within the
  // caller's deadline and at most the lane's time limit; at the limit the
  // child's whole process group is killed and exit_code is -1. Fails only
  // when the lane is off or nothing could be started; a non-zero exit is a
  // result. Logs one Debug record "wp" with the redacted arguments.
  Result<RunResult> Run(const Context& ctx, std::string_view url, std::string_view actor,
                        const std::vector<std::string>& args) const;

  // ---- Accounts (on the main site, no acting user) ----

  // Whether a network account `login` exists. A failed start, or a refusal
  // by sudo, is an error rather than "no".
  Result<bool> UserExists(const Context& ctx, std::string_view login) const;
  // Creates a network account with no role on any site. Refuses an e-mail
  // that is not a plain local@domain address (it is passed positionally).
  Status CreateUser(const Context& ctx, std::string_view login, std::string_view email,
                    std::string_view display_name) const;
  // Creates the account unless it exists; an existing one is left unchanged.
  Status EnsureUser(const Context& ctx, std::string_view login, std::string_view email,
                    std::string_view display_name) const;
  Status UpdateEmail(const Context& ctx, std::string_view login, std::string_view email) const;

  // ---- Credentials ----

  // A new application password named `name` for `login`, issued on `url`.
  Result<std::string> ApplicationPassword(const Context& ctx, std::string_view url,
                                          std::string_view login, std::string_view name) const;
  // Sets a fresh random 24-character password and returns it; flushes the
  // site's cache afterwards.
  Result<std::string> ResetPassword(const Context& ctx, std::string_view url,
                                    std::string_view login) const;

  // ---- Sub-sites (blog ids of 1 or less are refused without running) ----

  Status Archive(const Context& ctx, int64_t blog_id) const;
  Status Unarchive(const Context& ctx, int64_t blog_id) const;
  Status DeleteSite(const Context& ctx, int64_t blog_id) const;
  // "cache flush" on `url`; the outcome is ignored.
  void FlushCache(const Context& ctx, std::string_view url) const;

  // The network account that wp-cli acts on when a command names `user` (an
  // id, e-mail or login), looked up by wp-cli itself, and whether it is a
  // network administrator. An empty id: no account answers to `user`.
  Result<RoleTarget> ResolveUser(const Context& ctx, std::string_view user) const;

  // Creates sub-site `slug` furnished from blueprint `blueprint`, with the
  // creator (WordPress login and e-mail) as its administrator. A Created
  // returned together with an error means the sub-site exists but was not
  // fully set up. See blueprints.h.
  CreateOutcome CreateSite(const Context& ctx, std::string_view slug, std::string_view title,
                           std::string_view creator, std::string_view email,
                           std::string_view blueprint) const;

 private:
  // Runs and demands exit code 0; answers the trimmed standard output. The
  // failure text is "wp <redacted args>: <last line of the output>".
  Result<std::string> porcelain(const Context& ctx, std::string_view url, std::string_view actor,
                                const std::vector<std::string>& args) const;
  Status subSite(const Context& ctx, int64_t blog_id, std::string_view verb) const;
  // The steps of CreateSite after the sub-site exists (blueprints.cc).
  Status configure(const Context& ctx, const Blueprint& bp, Created& made, std::string_view title,
                   std::string_view creator) const;
  std::vector<std::string> furnish(const Context& ctx, const Created& made,
                                   std::string_view creator, std::string_view title,
                                   const Blueprint& bp) const;
  Status removeSampleContent(const Context& ctx, std::string_view url) const;
  Status replaceFooter(const Context& ctx, std::string_view url, std::string_view creator,
                       std::string_view title) const;

  Config cfg_;
  ProcessRunner* runner_;
  Logger* log_;
};

}  // namespace quorvane::wordpress
