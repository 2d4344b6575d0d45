// The command-line client's credentials file and the choice of gateway and
// token for a command.
//
// One small JSON file per user account remembers which gateway the CLI talks
// to and with which bearer token:
//   {
//     "gateway": "https://gateway.example.net",
//     "token": "...",
//     "login": "alice",
//     "scopes": ["read", "publish"]
//   }
// It lives in $QUORVANE_CONFIG_DIR, else $XDG_CONFIG_HOME/quorvane, else
// ~/.config/quorvane. Only `login` writes it and only `logout` removes it.
//
// A saved token belongs to the gateway it was saved with: a command pointed at
// another gateway (by --gateway or QUORVANE_GATEWAY) never sends it there, and
// uses QUORVANE_TOKEN or nothing.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/wire_fields.h"
#include "base/error.h"

namespace quorvane::config {

// The gateway used when nothing else names one, fixed when the program is
// built (QUORVANE_DEFAULT_GATEWAY in CMake).
extern const char kDefaultGateway[];

// The file's name inside the configuration directory.
inline constexpr char kFileName[] = "credentials.json";

// The file's members; the field list drives both reading and writing it.
struct Credentials {
  std::string gateway;
  std::string token;                // the bearer secret
  std::string login;                // left out of the file when empty
  std::vector<std::string> scopes;  // left out of the file when empty

  bool operator==(const Credentials&) const = default;

  static constexpr std::string_view kWireName = "credentials";
  static constexpr auto kWireFields = std::tuple{
      api::Field("gateway", &Credentials::gateway),
      api::Field("token", &Credentials::token),
      api::Field("login", &Credentials::login, Omit::kEmpty),
      api::Field("scopes", &Credentials::scopes, Omit::kEmpty),
  };
};

// The environment variables the CLI reads. Tests build their own; commands
// use FromProcess().
struct Environment {
  std::string config_dir;       // QUORVANE_CONFIG_DIR
  std::string xdg_config_home;  // XDG_CONFIG_HOME
  std::string xdg_cache_home;   // XDG_CACHE_HOME
  std::string home;             // HOME, or the account's home from the password database
  std::string gateway;          // QUORVANE_GATEWAY
  std::string token;            // QUORVANE_TOKEN

  static Environment FromProcess();
};

// The configuration directory: QUORVANE_CONFIG_DIR when not empty, else
// "quorvane" under XDG_CONFIG_HOME when not empty, else ~/.config/quorvane.
// Fails when none of them is known (no home directory).
Result<std::string> Dir(const Environment& env);
// Where the CLI keeps what it can always compute again (the digests of
// published folders): "quorvane" under XDG_CACHE_HOME when not empty, else
// ~/.cache/quorvane; "" when neither is known.
std::string CacheDir(const Environment& env);
// Dir() + "/credentials.json".
Result<std::string> Path(const Environment& env);

// The file as stored, without environment overrides: members that are missing
// keep their defaults (gateway kDefaultGateway, nothing else). A missing file
// gives those defaults. Fails on any other read error with the system's text,
// and on a malformed file with "parse <path>: <cause>".
Result<Credentials> LoadFile(const Environment& env);

// The effective credentials: the file (LoadFile), then QUORVANE_GATEWAY and
// QUORVANE_TOKEN over it when not empty; an empty gateway becomes
// kDefaultGateway. Fails as LoadFile does.
Result<Credentials> Load(const Environment& env);

// Writes `c` as the file: the directory is created with mode 0700 (parents
// too), the text goes to a fresh temporary file created exclusively with mode
// 0600 in that directory, which is then renamed over credentials.json, so a
// reader sees the old file or the new one, never a part. On failure the old
// file is unchanged and no temporary file is left.
Status Save(const Credentials& c, const Environment& env);

// Removes the file; a missing file is success.
Status Clear(const Environment& env);

// The file's text for `c`: two-space indentation, members in the order
// gateway, token, login, scopes, and a final newline.
std::string Render(const Credentials& c);

// The gateway and token one command uses.
struct Target {
  std::string gateway;  // without trailing "/"
  std::string token;    // empty when no token may be sent to `gateway`
  // True when the file holds a token that was not used because it belongs to
  // another gateway.
  bool token_withheld = false;
  // The command that signs in to `gateway`: "quorvane login", or
  // "quorvane login --gateway <url>" when the gateway is not the file's.
  std::string login_command;
};

// Chooses the gateway (`gateway_flag` when not empty, then QUORVANE_GATEWAY,
// then the file, then kDefaultGateway) and the token: QUORVANE_TOKEN when set,
// else the file's token, but only when the chosen gateway is the one the file
// was saved for (compared without trailing "/"). Fails as Load does.
Result<Target> Choose(std::string_view gateway_flag, const Environment& env);

// Fails with unauthorized "not logged in" (hint "run: " + the target's login
// command) when the target has no token.
Status RequireToken(const Target& t);

// `url` without trailing "/".
std::string TrimGateway(std::string_view url);

}  // namespace quorvane::config
