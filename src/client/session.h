// Building the CLI's client from the credentials file and the environment,
// and the device-login loop of `quorvane login`.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "client/client.h"
#include "config/credentials.h"

namespace quorvane::client {

// User-Agent of the CLI: this prefix followed by the program's version.
inline constexpr char kUserAgentPrefix[] = "quorvane-cli/";

// The client for `target`: its gateway and token, User-Agent
// "quorvane-cli/<version>", 600 seconds per request.
std::unique_ptr<Client> NewClient(const config::Target& target, std::string_view version);

// The client a command uses when it needs no sign-in (`login`, `logout`):
// gateway and token chosen by config::Choose(gateway_flag, env). Fails only
// when the credentials file cannot be read or parsed.
Result<std::unique_ptr<Client>> ClientFor(std::string_view gateway_flag, std::string_view version,
                                          const config::Environment& env);

// The same for commands that need a signed-in user: fails with unauthorized
// "not logged in", hint "run: quorvane login" (or "run: quorvane login
// --gateway <url>" when the gateway is not the one the saved token belongs
// to), when no token may be sent to the chosen gateway.
Result<std::unique_ptr<Client>> AuthedClientFor(std::string_view gateway_flag,
                                                std::string_view version,
                                                const config::Environment& env);

// Time for the login loop; tests substitute it.
class LoginClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~LoginClock() = default;
  virtual TimePoint Now() = 0;
  // Waits `d`; fails with the context's error as soon as `ctx` is done.
  virtual Status Sleep(const Context& ctx, std::chrono::seconds d) = 0;
};

// The steady clock and real waiting.
LoginClock& SystemLoginClock();

// Polls a started device login until it is decided: waits the start's
// `interval` (the same for the whole login; 5 seconds when the gateway gave
// none) before every poll, so the first poll comes one interval after the
// start, and stops at `expires_in` seconds after the call. Returns the
// approved answer, whose token and user are present. Fails with:
//  - the poll's error (denied, expired, not invited, transport), at once;
//  - the context's error when interrupted while waiting;
//  - device_expired "login timed out" when the time runs out;
//  - internal when the gateway approves without a token or a user.
Result<api::DevicePollResponse> PollDeviceLogin(const Context& ctx, Client& client,
                                                const api::DeviceStartResponse& start,
                                                LoginClock& clock);

// The whole device login: DeviceStart with `client_name` (a refusal such as
// login_unavailable is returned as is), then `show_code` with the start
// answer (the CLI prints the address and the code), then PollDeviceLogin.
Result<api::DevicePollResponse> DeviceLogin(
    const Context& ctx, Client& client, std::string_view client_name, LoginClock& clock,
    const std::function<void(const api::DeviceStartResponse&)>& show_code);

// The credentials `login` saves after an approved login: `loaded` with the
// client's gateway, the new token, the user's login and the scopes. A token
// taken from QUORVANE_TOKEN is thereby never written.
config::Credentials LoggedIn(config::Credentials loaded, const Client& client,
                             const api::DevicePollResponse& approved);

}  // namespace quorvane::client
