#include "github/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/format.h"

namespace quorvane::github::internal {
namespace {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// libcurl's global set-up is not thread-safe, so it runs exactly once, before
// the first handle; it is never torn down (handles may live until exit).
Status globalInit() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) {
    return Error::Plain(Format("github: curl init: %s", {curl_easy_strerror(rc)}));
  }
  return {};
}

// Keeps at most `max` bytes; past that the transfer is stopped, which is how
// the remainder of an oversized answer goes unread.
struct Sink {
  std::string body;
  size_t max = 0;
  bool truncated = false;
};

size_t onData(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  size_t room = sink->max - sink->body.size();
  if (n > room) {
    sink->body.append(data, room);
    sink->truncated = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

// Called by libcurl often during a transfer and about once a second while it
// waits, so a cancelled context ends the request within a second.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(user)->Done() ? 1 : 0;
}

// The request's limit: the configured time-out, shortened by the context's
// deadline when that comes first (`by_deadline` then says so).
long timeoutMs(const Context& ctx, std::chrono::milliseconds limit, bool* by_deadline) {
  auto ms = limit;
  *by_deadline = false;
  if (auto dl = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Context::Clock::now());
    left = std::max(left, std::chrono::milliseconds(1));
    if (left < ms) {
      ms = left;
      *by_deadline = true;
    }
  }
  return static_cast<long>(ms.count());
}

}  // namespace

Result<HttpAnswer> Perform(const Context& ctx, const HttpCall& call) {
  TRY(globalInit());
  if (auto err = ctx.Err(); !err.ok()) return std::move(err).error();

  EasyHandle easy(curl_easy_init());
  if (!easy) return Error::Plain("github: curl: cannot create a handle");
  CURL* h = easy.get();

  HeaderList headers;
  for (const auto& line : call.headers) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return Error::Plain("github: curl: out of memory");
    headers.release();
    headers.reset(next);
  }
  // libcurl would otherwise announce larger bodies with "Expect: 100-continue".
  if (call.method == "POST") {
    curl_slist* next = curl_slist_append(headers.get(), "Expect:");
    if (next == nullptr) return Error::Plain("github: curl: out of memory");
    headers.release();
    headers.reset(next);
  }

  Sink sink;
  sink.max = call.max_body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  bool by_deadline = false;
  long limit = timeoutMs(ctx, call.timeout, &by_deadline);

  curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limit);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, limit);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (call.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  CURLcode rc = curl_easy_perform(h);
  bool capped = rc == CURLE_WRITE_ERROR && sink.truncated;
  if (rc != CURLE_OK && !capped) {
    if (auto err = ctx.Err(); !err.ok()) return std::move(err).error();
    // libcurl's clock may fire a hair before the context's own.
    if (rc == CURLE_OPERATION_TIMEDOUT && by_deadline) return Error::Sentinel(kDeadlineExceeded);
    std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return Error::Plain(Format("github: %s %s: %s", {call.method, call.url, why}));
  }

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  HttpAnswer answer;
  answer.status = static_cast<int>(status);
  answer.body = std::move(sink.body);
  char* location = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    answer.redirect_url = location;
  }
  return answer;
}

}  // namespace quorvane::github::internal
