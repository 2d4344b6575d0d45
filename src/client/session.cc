/*
 * Builds gateway clients from the chosen target and runs the device login. ClientFor and
 * AuthedClientFor share config::Choose and NewClient and differ only in the token check between
 * them. DeviceLogin starts the login, shows the code and hands over to PollDeviceLogin; LoggedIn
 * then turns the approved answer into the credentials to save. The polling loop takes its time
 * only from the LoginClock, so it can run without real waiting.
 */
#include "client/session.h"

#include <utility>

#include "api/error.h"

namespace quorvane::client {
namespace {

// The interval a device login uses when the gateway names none (the usual
// default of the device flow); never poll in a tight loop.
constexpr std::chrono::seconds kDefaultPollInterval{5};

// The steady clock is not moved by changes to the system's date, so a login's deadline keeps its
// distance.
class SystemClock final : public LoginClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  Status Sleep(const Context& ctx, std::chrono::seconds d) override {
    if (ctx.WaitFor(d)) return ctx.Err();
    return OkStatus();
  }
};

}  // namespace

std::unique_ptr<Client> NewClient(const config::Target& target, std::string_view version) {
  ClientOptions opts;
  opts.base_url = config::TrimGateway(target.gateway);
  opts.token = target.token;
  opts.user_agent = std::string(kUserAgentPrefix) + std::string(version);
  opts.timeout = std::chrono::seconds(600);
  return std::make_unique<Client>(std::move(opts));
}

Result<std::unique_ptr<Client>> ClientFor(std::string_view gateway_flag, std::string_view version,
                                          const config::Environment& env) {
  TRY_ASSIGN(target, config::Choose(gateway_flag, env));
  return NewClient(target, version);
}

Result<std::unique_ptr<Client>> AuthedClientFor(std::string_view gateway_flag,
                                                std::string_view version,
                                                const config::Environment& env) {
  TRY_ASSIGN(target, config::Choose(gateway_flag, env));
  // Checked before the client exists, so a command without a token fails with the login hint and
  // sends nothing.
  TRY(config::RequireToken(target));
  return NewClient(target, version);
}

LoginClock& SystemLoginClock() {
  static SystemClock clock;
  return clock;
}

Result<api::DevicePollResponse> PollDeviceLogin(const Context& ctx, Client& client,
                                                const api::DeviceStartResponse& start,
                                                LoginClock& clock) {
  const auto interval =
      start.interval > 0 ? std::chrono::seconds(start.interval) : kDefaultPollInterval;
  // Fixed once, before the first wait. With an expires_in of zero or less the loop body does not
  // run and the login times out without a poll.
  const auto deadline = clock.Now() + std::chrono::seconds(start.expires_in);
  while (clock.Now() < deadline) {
    TRY(clock.Sleep(ctx, interval));
    TRY_ASSIGN(poll, client.DevicePoll(ctx, start.device_code));
    // Each status other than "approved" counts as pending, so an unknown one keeps the loop going
    // until the deadline.
    if (poll.status != "approved") continue;  // "pending": the user has not answered yet
    // Saving an empty token would leave a login that looks done but is not.
    if (poll.token.empty() || !poll.user.has_value()) {
      return api::NewError(api::kInternal, "gateway approved the login without a token or user");
    }
    return poll;
  }
  return api::NewError(api::kDeviceExpired, "login timed out");
}

Result<api::DevicePollResponse> DeviceLogin(
    const Context& ctx, Client& client, std::string_view client_name, LoginClock& clock,
    const std::function<void(const api::DeviceStartResponse&)>& show_code) {
  TRY_ASSIGN(start, client.DeviceStart(ctx, client_name));
  // Must come before the polling, which blocks until the user has acted on the code. An empty
  // function is skipped.
  if (show_code) show_code(start);
  return PollDeviceLogin(ctx, client, start, clock);
}

config::Credentials LoggedIn(config::Credentials loaded, const Client& client,
                             const api::DevicePollResponse& approved) {
  loaded.gateway = client.base_url();
  loaded.token = approved.token;
  // PollDeviceLogin returns no answer without a user; the check covers answers built elsewhere,
  // which then give an empty login.
  loaded.login = approved.user ? approved.user->login : std::string();
  loaded.scopes = approved.scopes;
  return loaded;
}

}  // namespace quorvane::client
