/*
 * Maps the client's call onto the shared PerformHttp and maps the answer, or the failure text,
 * back into this module's form.
 */
#include "github/transport.h"

#include <utility>

#include "base/format.h"
#include "base/http_call.h"

namespace quorvane::github::internal {

Result<HttpAnswer> Perform(const Context& ctx, const HttpCall& call) {
  quorvane::HttpCall http;
  http.method = call.method;
  http.url = call.url;
  http.headers = call.headers;
  // The method alone decides: a POST with an empty body still counts as having one, and a body set
  // on a GET is dropped.
  http.has_body = call.method == "POST";
  if (http.has_body) {
    http.body = call.body;
    // libcurl would otherwise announce larger bodies with "Expect: 100-continue".
    http.headers.push_back("Expect:");
  }
  http.timeout = call.timeout;
  http.connect_timeout = call.timeout;
  http.max_answer_bytes = call.max_body;

  Result<quorvane::HttpAnswer> answer = PerformHttp(ctx, http);
  if (!answer.ok()) {
    const Error& e = answer.error();
    if (e.Is(kHttpNoAnswer)) {
      return Error::Plain(Format("github: %s %s: %s", {call.method, call.url, e.message()}));
    }
    // Passed on without added context, so callers receive the cancellation or deadline error
    // unchanged.
    if (e.Is(kCanceled) || e.Is(kDeadlineExceeded)) return std::move(answer).error();
    return e.WithContext("github");
  }
  HttpAnswer a;
  a.status = answer->status;
  a.body = std::move(answer->body);
  a.redirect_url = std::move(answer->redirect_url);
  return a;
}

}  // namespace quorvane::github::internal
