// The program's entry: builds the command tree, runs the named command with a
// context that SIGINT and SIGTERM cancel, and reports any failure through one
// error printer ("error (code): message", exit status 1).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/credentials.h"

namespace quorvane::cli {

// Looks up an environment variable; null when unset.
using EnvFn = std::function<const char*(const char*)>;

// Runs the program with `args` (without the program name); returns the exit status.
int Execute(const std::vector<std::string>& args);

// The state shared by the commands of one run.
struct App {
  bool json = false;
  bool no_color = false;  // --no-color
  std::string gateway;
  int in_fd = 0;
  int out_fd = 1;
  int err_fd = 2;
  EnvFn getenv;
  config::Environment env;  // QUORVANE_CONFIG_DIR, QUORVANE_GATEWAY, QUORVANE_TOKEN, HOME
  // The exit status of a run that succeeded: a remote command's exit code
  // (wp-cli, artisan) passed on; -1 becomes 255.
  int exit_status = 0;
  // A status line is drawn on standard error and not yet ended (StatusLine).
  mutable bool err_line_open = false;
};

// Reports `e` the one way every failed command is reported: with --json the
// compact error envelope on one line, else "error (%s): %s", "hint: %s",
// "docs: %s". A failure without a code is reported as code "internal"; a
// usage error, raised on this machine, links to `usage_docs`.
std::string FailureText(const Error& e, bool json, const std::string& usage_docs = "");

// Where the usage code is documented: on the run's gateway (the default one
// when no valid gateway is chosen).
std::string UsageDocsURL(const App& app);

}  // namespace quorvane::cli
