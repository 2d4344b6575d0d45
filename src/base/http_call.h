// One HTTP exchange as a client, the only place the program sets up libcurl.
// Every call: http and https only, redirects never followed (a redirect is an
// answer), the path sent exactly as given, no signals, and an end as soon as
// the caller's context is done. Thread-safe: calls share nothing but libcurl's
// process-wide set-up, which runs once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

struct sockaddr;

namespace quorvane {

struct HttpCall {
  std::string method = "GET";        // a HEAD answer has no body to wait for
  std::string url;                   // complete and already escaped
  std::vector<std::string> headers;  // "Name: value"; "Name:" drops one libcurl would add
  std::string user_agent;            // not sent when empty
  // A fixed body, sent with its length, when `has_body`; a POST or PUT
  // without one sends an empty body and no Content-Type.
  bool has_body = false;
  std::string body;
  // Otherwise, when set, a body of unknown length sent chunked: each call
  // fills at most `size` bytes of `buf` and returns how many, 0 at the end.
  // Its failure ends the call with that very error.
  std::function<Result<size_t>(char* buf, size_t size)> body_source;
  std::string unix_socket;                       // connect here instead of to the URL's host
  std::chrono::milliseconds timeout{0};          // whole exchange; 0: none
  std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's default
  bool use_proxy = true;                         // false: ignore any proxy named in the environment
  // Bytes of the answer's body kept; the rest is not read and is no error.
  size_t max_answer_bytes = 1 << 20;
  // Lower-case names of the answer headers wanted in HttpAnswer::headers;
  // `all_headers` keeps every one.
  std::vector<std::string> wanted_headers;
  bool all_headers = false;
  // Only https (an http URL fails before anything is sent).
  bool https_only = false;
  // Certificates trusted instead of the system's; "" for the system's.
  std::string ca_file;
  // Asked about every address before it is connected to; a refused one is
  // never connected to, and when none was allowed the call fails with
  // kHttpAddressRefused. Unset: every address.
  std::function<bool(const struct sockaddr* addr)> allow_address;
};

struct HttpAnswer {
  int status = 0;
  std::string body;  // at most max_answer_bytes
  bool body_capped = false;
  std::string redirect_url;  // where a redirect points (not followed), else ""
  // Of the wanted headers, by lower-case name, the first value of each in the
  // final answer.
  std::map<std::string, std::string> headers;
};

// Set on the error of a call that got no answer (refused, reset, timed out):
// the error's message is libcurl's text, for the caller to place in its own.
extern const ErrorTag kHttpNoAnswer;
// Set on the error of a call whose every address `allow_address` refused.
extern const ErrorTag kHttpAddressRefused;

// An address on the public internet: not loopback (unless `allow_loopback`),
// private, shared, link-local, unspecified, multicast, reserved or an IPv6
// unique-local one; IPv4-mapped IPv6 is judged as its IPv4. For
// HttpCall::allow_address when the URL came from outside.
bool PublicAddress(const struct sockaddr* addr, bool allow_loopback);

// Performs `call`. Any HTTP status is an answer. Fails with:
//  - the context's own error when `ctx` is done first (a time-out that the
//    context's deadline imposed counts as that deadline);
//  - the body source's error when it fails;
//  - an error carrying kHttpAddressRefused when every address was refused;
//  - an error carrying kHttpNoAnswer when no answer came;
//  - a plain error when libcurl cannot be set up.
Result<HttpAnswer> PerformHttp(const Context& ctx, const HttpCall& call);

}  // namespace quorvane
