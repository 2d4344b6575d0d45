// `quorvane serve --check`: the gateway's start-up checks, run without
// serving, each reported with what to do about it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "gateway/serve.h"

namespace quorvane {
class ProcessRunner;
}  // namespace quorvane

namespace quorvane::gateway {

enum class CheckLevel { kOk, kWarn, kFail };

// "ok", "warn" or "fail".
const char* CheckLevelName(CheckLevel l);

// One check's outcome. `name` is stable (tools match on it); `fix` says what
// to do and is empty for "ok".
struct CheckLine {
  std::string name;
  CheckLevel level = CheckLevel::kOk;
  std::string detail;
  std::string fix;
};

// What the checks look at beyond the settings, so tests can stage a broken
// machine. RealSetupProbes fills every member.
struct SetupProbes {
  // Runs `sudo -n nginx -t` and the allowlist script.
  ProcessRunner* runner = nullptr;
  std::string nginx_bin = "/usr/sbin/nginx";
  // nginx's main configuration file; its includes are followed from here.
  std::string nginx_conf = "/etc/nginx/nginx.conf";
  // The open-file limit nginx's site logs must fit in: the master's (it opens
  // them at every reload), lowered by worker_rlimit_nofile; nullopt when it
  // cannot be told (nginx not running).
  std::function<std::optional<uint64_t>()> nginx_nofile;
  // The hard open-file limit of this process: serve raises its own soft limit
  // to it at start.
  std::function<uint64_t()> own_nofile;
  // Network checks (GitHub, DNS) are skipped when true.
  bool offline = false;
  // Asks GitHub for a device code with the settings' client id.
  std::function<Status(const Context&)> github_device;
  // The addresses `host` resolves to; empty when it does not resolve.
  std::function<std::vector<std::string>(const std::string& host)> resolve;
  // This machine's own addresses.
  std::function<std::vector<std::string>()> local_addresses;
};

// The probes of the machine this runs on.
SetupProbes RealSetupProbes(const ServeSettings& s, ProcessRunner* runner, bool offline);

// Runs every check in a fixed order. Never changes the machine beyond what
// the gateway's own start does (the allowlist script runs, as after any
// change of the allowlist; an existing database is opened and brought to the
// current schema; a missing one is left for the first start).
std::vector<CheckLine> RunSetupChecks(const Context& ctx, const ServeSettings& s,
                                      const SetupProbes& probes);

// True when no line failed.
bool SetupPassed(const std::vector<CheckLine>& lines);

// One line per check: "ok    name: detail", and for the others an indented
// "      -> fix" line after it.
std::string SetupReportText(const std::vector<CheckLine>& lines);
// {"ok": bool, "checks": [{"name","level","detail","fix"}]}
std::string SetupReportJson(const std::vector<CheckLine>& lines);

// True for a reserved example name (example.com/.net/.org and names under
// them, and names under .example, .invalid, .test and .localhost): the
// placeholders of the package's settings.
bool IsPlaceholderHost(std::string_view host);
// True for an IPv4 address of the documentation ranges (192.0.2.0/24,
// 198.51.100.0/24, 203.0.113.0/24) or IPv6's 2001:db8::/32.
bool IsDocumentationAddress(std::string_view ip);

}  // namespace quorvane::gateway
