// The command-line side of the gateway's HTTP API under /v1/.
//
// Every operation is one HTTP request: the caller's values go into the path
// (each one percent-encoded as a single segment, "." and ".." included, so
// a value can never change which route it reaches) or into a JSON body, and
// the answer comes back as the wire records of api/records.h. A failed answer
// comes back as the gateway's coded error with the HTTP status; see `Client`
// for the rules. Publishing streams the archive as a multipart upload without
// holding it in memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/byte_source.h"
#include "api/error.h"
#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "service/service.h"

namespace quorvane::client {

// True when `e` is, or wraps, a coded error whose code is `code`.
using api::IsCode;

// At most this much of an answer's body is read.
inline constexpr size_t kMaxAnswerBytes = 8 << 20;

struct ClientOptions {
  // Gateway URL without trailing "/" (trailing slashes are removed); request
  // paths are appended to it. Only http and https are spoken.
  std::string base_url;
  // Bearer token; empty sends unauthenticated requests.
  std::string token;
  // Sent as User-Agent when not empty.
  std::string user_agent;
  // Overall time limit of one request, upload included.
  std::chrono::milliseconds timeout = std::chrono::seconds(600);
};

// The HTTP client of one gateway. Immutable after construction; safe to use
// from several threads at once (each request has its own connection state).
//
// Answer handling, common to every operation:
//  - the context's cancellation or deadline aborts the request at once and
//    fails with "gateway unreachable: context canceled" (or "... context
//    deadline exceeded"); the sentinel is kept for Error::Is;
//  - a transport failure fails with "gateway unreachable: <cause>";
//  - redirects are never followed: a 3xx answer fails with internal "gateway
//    returned HTTP <status>" carrying that status, since the request never
//    reached its handler;
//  - status 400 or above fails with the gateway's error envelope (code,
//    message, hint, docs_url) carrying the HTTP status, or, when the body
//    holds no envelope, with internal "gateway returned HTTP <status>";
//  - other answers succeed (202 like 200); the record is decoded from the body
//    when it is not empty (an empty body gives an empty record) and a body
//    that does not decode fails with "decode answer of <METHOD> <path>: ...".
//  - At most kMaxAnswerBytes of a body are read.
// Path values that are empty fail with invalid_request ("site host must not
// be empty") before anything is sent.
class Client final : public service::Service {
 public:
  explicit Client(ClientOptions opts);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& base_url() const { return opts_.base_url; }
  const std::string& token() const { return opts_.token; }

  // ---- service::Service ----

  // Every operation of the table (service/operations.h) is one request to
  // its route: the request's path fields fill the route's "{key}" segments,
  // its other fields go in the query (GET, DELETE) or as a JSON body (POST,
  // PUT), and the answer is decoded as the row's answer record.
  QUORVANE_OPERATIONS(QUORVANE_SERVICE_OVERRIDE)

  // POST /v1/sites/{host}/versions as multipart/form-data: a `message` part
  // first (only when `message` is not empty), then the file part `archive`
  // ("site.zip", application/octet-stream) read from `archive` as the upload
  // goes, then the closing boundary. X-Archive-Size is sent when `size` > 0.
  // The body is sent chunked while it is produced; only a transfer buffer is
  // ever held. A failing `archive` fails the call with the archive's own
  // error (the request is aborted, the gateway never sees a complete body).
  // When the gateway answers before reading the whole body, the upload stops.
  Result<api::PublishReceipt> Publish(const Context& ctx, std::string_view host,
                                      api::ByteSource& archive, int64_t size,
                                      std::string_view message) override;

  // POST /v1/sites/{host}/versions/manifest as multipart/form-data: the
  // parts `message` (when not empty), `force` ("true", only when set),
  // `manifest` (a ManifestRequest as JSON), then the file part `archive`
  // read from `missing` unless it is null, streamed as Publish streams.
  Result<api::PublishReceipt> PublishManifest(const Context& ctx, std::string_view host,
                                              const std::vector<std::string>& manifest,
                                              api::ByteSource* missing, int64_t size,
                                              std::string_view message, bool force) override;

  // ---- Sign-in, before there is a token ----

  // POST /v1/auth/device: starts a device login named `client_name`.
  Result<api::DeviceStartResponse> DeviceStart(const Context& ctx, std::string_view client_name);
  // POST /v1/auth/device/poll: status "pending" (HTTP 202) until the user has
  // answered, then "approved" with the token; refusals are errors.
  Result<api::DevicePollResponse> DevicePoll(const Context& ctx, std::string_view device_code);

 private:
  // One operation of the table as its request.
  template <typename Op>
  Result<typename Op::Answer> run(const Context& ctx, const typename Op::Request& request);

  ClientOptions opts_;
};

// `value` percent-encoded as one URL path segment: everything but ASCII
// letters, digits and "-._~" is escaped, and the dot segments "." and ".."
// become "%2E" and "%2E%2E" so no URL parser removes them.
std::string PathSegment(std::string_view value);

}  // namespace quorvane::client
