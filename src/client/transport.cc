/*
 * Translates an Exchange into the shared HTTP call and its answer back, and decides which failures
 * read as an unreachable gateway.
 */
#include "client/transport.h"

#include <utility>

#include "base/http_call.h"

namespace quorvane::client {
namespace {

Error unreachable(const Error& cause) { return cause.WithContext("gateway unreachable"); }

}  // namespace

Result<Answer> Perform(const Context& ctx, const Exchange& ex) {
  HttpCall call;
  call.method = ex.method;
  call.url = ex.url;
  call.headers = ex.headers;
  call.user_agent = ex.user_agent;
  call.has_body = ex.has_body;
  call.body = ex.body;
  if (ex.stream != nullptr) {
    // Holds only the pointer, so the stream must stay alive until PerformHttp returns.
    call.body_source = [stream = ex.stream](char* buf, size_t size) {
      return stream->Read(buf, size);
    };
  }
  call.timeout = ex.timeout;
  call.max_answer_bytes = ex.max_answer_bytes;

  Result<HttpAnswer> answer = PerformHttp(ctx, call);
  if (!answer.ok()) {
    const Error& e = answer.error();
    if (e.Is(kCanceled) || e.Is(kDeadlineExceeded)) return unreachable(e);
    if (e.Is(kHttpNoAnswer)) {
      // Names the method and URL, so the user sees which request got no answer; the other two
      // kinds keep their own text.
      return unreachable(Error::Plain(ex.method + " " + ex.url + ": " + e.message()));
    }
    return std::move(answer).error();  // the upload's own failure, or libcurl's set-up
  }
  Answer a;
  a.status = answer->status;
  a.body = std::move(answer->body);
  return a;
}

}  // namespace quorvane::client
