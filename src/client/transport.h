// One HTTP exchange with the gateway, in the client's terms (a streamed
// upload from a ByteSource, "gateway unreachable" failures) over the one HTTP
// call of base/http_call.h: never follows redirects, keeps the path exactly as
// given, speaks only http and https, and stops at once when the caller's
// context is done.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "api/byte_source.h"
#include "base/context.h"
#include "base/error.h"

namespace quorvane::client {

struct Exchange {
  std::string method;                // GET, POST, PUT, DELETE
  std::string url;                   // complete, already escaped
  std::vector<std::string> headers;  // "Name: value"
  std::string user_agent;            // not sent when empty
  // A fixed body (sent with Content-Length) when `has_body`; otherwise, when
  // `stream` is set, a body of unknown length pulled from it and sent chunked.
  bool has_body = false;
  std::string body;
  api::ByteSource* stream = nullptr;
  std::chrono::milliseconds timeout{600000};
  size_t max_answer_bytes = 8 << 20;  // the rest of a longer body is not read
};

struct Answer {
  int status = 0;
  std::string body;  // at most max_answer_bytes
};

// Performs the exchange. Fails with:
//  - the stream's own error when `stream` fails while the body is sent;
//  - "gateway unreachable: <context error>" when `ctx` is done first;
//  - "gateway unreachable: <cause>" for any transport failure.
// Any HTTP answer is a success here, whatever its status.
Result<Answer> Perform(const Context& ctx, const Exchange& ex);

}  // namespace quorvane::client
