// The gateway's only link to GitHub: the OAuth device flow (command-line
// login), the OAuth web flow (browser sign-in) and the read of the signed-in
// account's profile.
//
// A Client holds no state between calls and keeps no GitHub token: the access
// token returned by PollDevice or ExchangeCode is meant for the one User call
// that follows it, and is never logged by this module.
//
// Every request has an overall time-out of 20 seconds and is cancelled by the
// caller's Context (within about a second; the error then carries kCanceled or
// kDeadlineExceeded). Redirects are never followed. At most 1 MiB of an answer
// is read. Transport failures (connection, time-out) come back as plain errors
// with libcurl's text. A Client is safe to share between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "api/wire_fields.h"
#include "base/context.h"
#include "base/error.h"

namespace quorvane::github {

// GitHub's public origins.
inline constexpr const char* kDefaultBaseURL = "https://github.com";
inline constexpr const char* kDefaultAPIURL = "https://api.github.com";

// Sentinels of the device poll; their texts are GitHub's error codes.
extern const ErrorTag kAuthorizationPending;  // "authorization_pending"
extern const ErrorTag kSlowDown;              // "slow_down"
extern const ErrorTag kExpiredToken;          // "expired_token"
extern const ErrorTag kAccessDenied;          // "access_denied"

bool IsAuthorizationPending(const Error& e);
bool IsSlowDown(const Error& e);
bool IsExpiredToken(const Error& e);
bool IsAccessDenied(const Error& e);

// GitHub's answer to a device-code request. The field lists name GitHub's
// JSON members, in the order they are read.
struct DeviceCode {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;  // "" when GitHub sent none
  int64_t expires_in = 0;                 // seconds
  int64_t interval = 0;                   // seconds; at least 5

  static constexpr std::string_view kWireName = "DeviceCode";
  static constexpr auto kWireFields = std::tuple{
      api::Field("device_code", &DeviceCode::device_code),
      api::Field("user_code", &DeviceCode::user_code),
      api::Field("verification_uri", &DeviceCode::verification_uri),
      api::Field("verification_uri_complete", &DeviceCode::verification_uri_complete),
      api::Field("expires_in", &DeviceCode::expires_in),
      api::Field("interval", &DeviceCode::interval),
  };
};

// The part of a GitHub profile the gateway uses.
struct User {
  std::string login;
  int64_t id = 0;
  std::string name;   // "" when the profile has none
  std::string email;  // public e-mail address, "" when none

  static constexpr std::string_view kWireName = "User";
  static constexpr auto kWireFields = std::tuple{
      api::Field("login", &User::login),
      api::Field("id", &User::id),
      api::Field("name", &User::name),
      api::Field("email", &User::email),
  };
};

// Checks an origin setting: "http://" or "https://", a host (optionally with
// a port) and optionally a path prefix (GitHub Enterprise's API lives under
// "/api/v3"); no user info, query or fragment. Returns a plain error naming
// the problem.
Status CheckOrigin(std::string_view url);

class Client {
 public:
  // `client_id` empty disables GitHub login; `client_secret` is needed only
  // for the web flow. `base_url` is GitHub's web origin (OAuth endpoints),
  // `api_url` its REST API origin (profile); trailing slashes are dropped.
  // Requires: both origins pass CheckOrigin (the gateway checks its settings
  // at start).
  Client(std::string client_id, std::string client_secret, std::string base_url = kDefaultBaseURL,
         std::string api_url = kDefaultAPIURL);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& client_id() const { return client_id_; }
  const std::string& base_url() const { return base_url_; }
  const std::string& api_url() const { return api_url_; }

  // True when a client id is set (the device login can run).
  bool DeviceEnabled() const { return !client_id_.empty(); }
  // True when both the client id and the client secret are set.
  bool WebEnabled() const { return !client_id_.empty() && !client_secret_.empty(); }

  // Asks GitHub for a device code (client id only, no scope). An interval
  // below 5 seconds is raised to 5. Fails with "github: empty device code
  // response" when GitHub sent no device code, "github: HTTP <status>: <body>"
  // for an HTTP error, or a decoding error.
  Result<DeviceCode> StartDevice(const Context& ctx) const;

  // Asks GitHub once whether the device login `device_code` was confirmed.
  // Returns GitHub's access token; fails with the sentinel matching GitHub's
  // `error` (kAuthorizationPending, kSlowDown, kExpiredToken, kAccessDenied),
  // "github: <error>: <description>" for any other GitHub error, "github: no
  // access token in response", or an HTTP, decoding or transport error.
  Result<std::string> PollDevice(const Context& ctx, std::string_view device_code) const;

  // Reads the profile of the account `access_token` belongs to. Fails with
  // "github: user lookup HTTP <status>" for any status but 200, "github: user
  // has no login" for a profile without login, a decoding error, or "github:
  // malformed access token" for a token that cannot travel in a header.
  Result<github::User> User(const Context& ctx, std::string_view access_token) const;

  // The address the browser is sent to for the web flow: base URL +
  // "/login/oauth/authorize?" + the encoded query client_id, redirect_uri,
  // state (no scope, so only public profile access is granted).
  std::string AuthorizeURL(std::string_view redirect_uri, std::string_view state) const;

  // Exchanges a web-flow authorization code for GitHub's access token (sends
  // the client secret). Fails with "github: <error>: <description>" when
  // GitHub refused, "github: no access token in response", or an HTTP,
  // decoding or transport error.
  Result<std::string> ExchangeCode(const Context& ctx, std::string_view code,
                                   std::string_view redirect_uri) const;

  // Overall limit per request; 20 seconds unless a test shortens it.
  void set_timeout(std::chrono::milliseconds t) { timeout_ = t; }

 private:
  std::string client_id_;
  std::string client_secret_;
  std::string base_url_;
  std::string api_url_;
  std::chrono::milliseconds timeout_{20000};
};

}  // namespace quorvane::github
