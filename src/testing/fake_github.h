// A stand-in for GitHub in tests: a real HTTP server on 127.0.0.1 (port 0)
// that speaks the parts of GitHub the gateway uses, in GitHub's shapes:
//
//   POST /login/device/code         device code for the configured client id
//   POST /login/oauth/access_token  device grant (answers set by the test) and
//                                   web code exchange (client secret checked)
//   GET  /login/oauth/authorize     the browser's stop at GitHub: redirects back
//                                   with a code (or an error) as the test set,
//                                   or, with nothing set, a page of links, one
//                                   per account known to GET /user, that sign
//                                   in as that account, and one that cancels
//   GET  /user                      the profile of a bearer token
//
// Like GitHub, the OAuth endpoints read form-encoded bodies and answer JSON
// only when asked with "Accept: application/json" (form-encoded otherwise);
// refusals of the token endpoint are HTTP 200 with `error` and
// `error_description`; a bad token on /user is a 401 with GitHub's message.
// Every request is recorded so a test can check what was sent and when.
// Its origin (URL()) serves as both the web and the API origin.
// The account page (links of class "account" with the login in
// "data-login", and one of class "cancel") lets a real browser pick who
// signs in.
// All methods are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/http.h"

namespace quorvane::github {

// A profile served by GET /user.
struct FakeUser {
  int64_t id = 0;
  std::string login;
  std::string name;   // "" is served as null, as GitHub does
  std::string email;  // "" is served as null
};

// What POST /login/device/code hands out.
struct FakeDeviceGrant {
  std::string device_code;  // "" → "fake-device-<n>", unique per request
  std::string user_code = "WDJB-MJHT";
  std::string verification_uri;           // "" → URL() + "/login/device"
  std::string verification_uri_complete;  // left out of the answer when ""
  int64_t expires_in = 900;               // seconds; polls after that get expired_token
  int64_t interval = 5;                   // seconds, announced as is
};

// How polls of one device code are answered.
enum class FakeDeviceState {
  kPending,   // authorization_pending (the state of every new code)
  kSlowDown,  // slow_down, with the code's interval raised by 5 s and announced
  kExpired,   // expired_token
  kDenied,    // access_denied
  kApproved,  // the access token, once; the code is spent afterwards
};

// A canned answer that replaces the normal one.
struct FakeReply {
  int status = 200;
  std::string content_type = "application/json; charset=utf-8";
  std::string body;
};

// One request as the stand-in received it.
struct FakeRequest {
  std::string method;
  std::string path;   // decoded, without the query
  std::string query;  // raw, without "?"
  http::Headers headers;
  std::string body;
  std::vector<std::pair<std::string, std::string>> form;  // decoded fields of a form body
  std::chrono::steady_clock::time_point at;               // arrival

  // The first value of form field `key`, "" when absent.
  std::string Form(std::string_view key) const;
  bool HasForm(std::string_view key) const;
};

class FakeGitHub {
 public:
  static constexpr const char* kClientID = "Iv1.fake0client0id";
  static constexpr const char* kClientSecret = "fake-client-secret";

  // The OAuth application the stand-in knows; requests naming another client
  // id (or, for the code exchange, another secret) are refused like GitHub.
  explicit FakeGitHub(std::string client_id = kClientID, std::string client_secret = kClientSecret);
  // Stops the server; stalled requests are released.
  ~FakeGitHub();
  FakeGitHub(const FakeGitHub&) = delete;
  FakeGitHub& operator=(const FakeGitHub&) = delete;

  // Listens on 127.0.0.1 with a free port and serves on a background thread.
  Status Start();
  // "http://127.0.0.1:<port>" (after Start).
  std::string URL() const;

  // --- Device flow ---
  // The fields of later device-code answers.
  void SetDeviceGrant(FakeDeviceGrant grant);
  // Changes how later polls of `device_code` are answered; `access_token` is
  // handed out in kApproved. Works for codes not issued yet, too.
  void SetDeviceState(std::string_view device_code, FakeDeviceState state,
                      std::string access_token = "");
  void Approve(std::string_view device_code, std::string access_token) {
    SetDeviceState(device_code, FakeDeviceState::kApproved, std::move(access_token));
  }
  // When on, a poll that comes sooner than the code's interval after the
  // previous one is answered slow_down and the interval grows by 5 s, as
  // GitHub does. Off by default.
  void SetEnforceInterval(bool on);
  // The current interval of an issued code (grows with slow_down), 0 if unknown.
  int64_t DeviceInterval(std::string_view device_code) const;

  // --- Web flow ---
  // Makes `code` exchangeable once for `access_token`; the exchange must name
  // the same `redirect_uri`.
  void AddCode(std::string code, std::string redirect_uri, std::string access_token);
  // GET /login/oauth/authorize then signs in as the owner of `access_token`:
  // it redirects (302) to the redirect_uri with a fresh code and the state.
  void AuthorizeAs(std::string access_token);
  // GET /login/oauth/authorize then redirects with `error` (for example
  // "access_denied") and `description` instead of a code.
  void AuthorizeError(std::string error, std::string description);
  // GET /login/oauth/authorize then shows the page of accounts (the start).
  void AuthorizeByChoice();

  // --- Profiles ---
  // GET /user with "Bearer <access_token>" (or "token <access_token>")
  // answers `user`.
  void AddUser(std::string access_token, FakeUser user);

  // --- Faults ---
  // The next request for `path` gets `reply` instead of the normal answer
  // (replies queue up, each used once).
  void QueueReply(std::string path, FakeReply reply);
  // While on, every request is recorded and then held until the stall ends,
  // its connection goes away or the stand-in stops.
  void SetStall(bool on);

  // --- Recorded requests, oldest first ---
  std::vector<FakeRequest> Requests() const;
  std::vector<FakeRequest> Requests(std::string_view path) const;
  void ClearRequests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::github
