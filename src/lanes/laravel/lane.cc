/*
 * Runs artisan for one app through an external runner program and returns its output, exit code
 * and duration. Run builds the command, passes it to the process interface, then trims and logs
 * the result.
 */
#include "lanes/laravel/lane.h"

#include "base/duration.h"
#include "base/format.h"
#include "base/log.h"
#include "base/process.h"

namespace quorvane::laravel {

Lane::Lane(Config cfg) : cfg_(std::move(cfg)) {
  // A missing collaborator is created and owned by the lane; one passed in stays the caller's and
  // must outlive it.
  if (cfg_.process == nullptr) {
    own_process_ = std::make_unique<SpawnRunner>();
    cfg_.process = own_process_.get();
  }
  if (cfg_.logger == nullptr) {
    own_logger_ = std::make_unique<Logger>(2);
    cfg_.logger = own_logger_.get();
  }
}

Lane::~Lane() = default;

bool Lane::Enabled() const { return !cfg_.runner.empty() && !cfg_.apps.empty(); }

Result<std::vector<App>> Lane::Apps() const { return LoadApps(cfg_.apps); }

Result<RunResult> Lane::Run(const Context& ctx, std::string_view name,
                            const std::vector<std::string>& args) const {
  if (!Enabled()) return Error::Plain("the Laravel lane is not enabled on this gateway");

  // The runner gets the app's name and artisan's arguments unchanged.
  ProcessSpec spec;
  if (!cfg_.sudo.empty()) {
    // With -n sudo fails instead of waiting for a password, and the runner becomes its first
    // argument after that.
    spec.path = cfg_.sudo;
    spec.args = {"-n", cfg_.runner};
  } else {
    spec.path = cfg_.runner;
  }
  spec.args.emplace_back(name);
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.env = {kRunnerPath};
  spec.timeout = cfg_.timeout;
  spec.max_output = kMaxOutputBytes;

  auto ran = cfg_.process->Run(ctx, spec);
  // Only a failed start is an error here; a non-zero exit of artisan is returned in exit_code.
  if (!ran.ok()) return Error::Plain("artisan could not be started: " + ran.error().Text());

  // The byte cap may have cut a character in two; the partial bytes go too.
  if (ran->out_truncated) DropPartialUtf8Tail(ran->out);
  if (ran->err_truncated) DropPartialUtf8Tail(ran->err);

  const auto ms = std::chrono::round<std::chrono::milliseconds>(ran->duration);
  RunResult out{std::move(ran->out), std::move(ran->err), ran->exit_code, FormatDuration(ms)};
  cfg_.logger->Debug("artisan", {{"app", name},
                                 {"exit", static_cast<int64_t>(out.exit_code)},
                                 {"ms", static_cast<int64_t>(ms.count())}});
  return out;
}

}  // namespace quorvane::laravel
