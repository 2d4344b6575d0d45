// One HTTP exchange as the GitHub client needs it, over the one HTTP call of
// base/http_call.h: no redirects followed, http and https only, an overall
// time-out, the caller's Context for cancellation and a cap on the bytes of
// the answer kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quorvane::github::internal {

struct HttpCall {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"; nothing else is added but Host and length
  std::string body;                  // sent with POST
  std::chrono::milliseconds timeout{20000};
  size_t max_body = 1 << 20;  // bytes of the answer kept; the rest is not read
};

struct HttpAnswer {
  int status = 0;
  std::string body;          // at most max_body bytes
  std::string redirect_url;  // where a redirect answer points (not followed), else ""
};

// Performs `call`. Any status is an answer. Fails with the context's error
// when `ctx` ended first, otherwise with a plain error "github: <method>
// <url>: <libcurl text>" for a transport failure (including the time-out).
Result<HttpAnswer> Perform(const Context& ctx, const HttpCall& call);

}  // namespace quorvane::github::internal
