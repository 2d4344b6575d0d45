#include "client/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvane::client {
namespace {

// curl_global_init is not thread-safe and must run once per process.
Status globalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) {
    return Error::Plain(std::string("initialise libcurl: ") + curl_easy_strerror(rc));
  }
  return OkStatus();
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList() { curl_slist_free_all(list_); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  bool Add(const std::string& line) {
    curl_slist* next = curl_slist_append(list_, line.c_str());
    if (next == nullptr) return false;
    list_ = next;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// Keeps `easy` attached to `multi` for the guard's lifetime.
class Attachment {
 public:
  Attachment(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    ok_ = curl_multi_add_handle(multi_, easy_) == CURLM_OK;
  }
  ~Attachment() {
    if (ok_) curl_multi_remove_handle(multi_, easy_);
  }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;
  bool ok() const { return ok_; }

 private:
  CURLM* multi_;
  CURL* easy_;
  bool ok_;
};

// Wakes the transfer loop when the context is cancelled. The context may run
// its callbacks on another thread after RemoveCallback has returned, so the
// callback holds this shared state and finds the multi handle gone.
class ContextWaker {
 public:
  ContextWaker(const Context& ctx, CURLM* multi) : ctx_(ctx), state_(std::make_shared<State>()) {
    state_->multi = multi;
    id_ = ctx_.OnDone([s = state_] {
      std::lock_guard<std::mutex> l(s->mu);
      if (s->multi != nullptr) curl_multi_wakeup(s->multi);
    });
  }
  ~ContextWaker() {
    ctx_.RemoveCallback(id_);
    std::lock_guard<std::mutex> l(state_->mu);
    state_->multi = nullptr;
  }
  ContextWaker(const ContextWaker&) = delete;
  ContextWaker& operator=(const ContextWaker&) = delete;

 private:
  struct State {
    std::mutex mu;
    CURLM* multi = nullptr;
  };
  Context ctx_;
  std::shared_ptr<State> state_;
  uint64_t id_ = 0;
};

// What the curl callbacks share with Perform.
struct Transfer {
  const Context* ctx = nullptr;
  api::ByteSource* stream = nullptr;
  std::optional<Error> stream_error;
  std::string body;
  size_t max_body = 0;
  bool body_capped = false;
};

size_t onBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nmemb;
  const size_t room = t->max_body - t->body.size();
  if (n > room) {
    // Keep what fits and stop reading; Perform treats the stop as the end.
    t->body.append(data, room);
    t->body_capped = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

size_t onUpload(char* buf, size_t size, size_t nitems, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx->Done()) return CURL_READFUNC_ABORT;
  Result<size_t> n = t->stream->Read(buf, size * nitems);
  if (!n.ok()) {
    t->stream_error = std::move(n).error();
    return CURL_READFUNC_ABORT;
  }
  return *n;
}

Error unreachable(const Error& cause) { return cause.WithContext("gateway unreachable"); }

Error unreachable(std::string cause) { return unreachable(Error::Plain(std::move(cause))); }

// How long one wait for socket activity may last: short enough to notice a
// context deadline, which fires no callback.
int pollMillis(const Context& ctx) {
  int ms = 1000;
  if (auto dl = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Context::Clock::now());
    ms = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 1, ms));
  }
  return ms;
}

// Sets the options common to every exchange; false when curl refuses one.
bool configure(CURL* h, const Exchange& ex, Transfer& t, const HeaderList& headers, char* errbuf) {
  bool ok = true;
  auto set = [&](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_URL, ex.url.c_str()));
  set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf));
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  // A redirect means the request did not reach its handler; never follow one.
  set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
  // Dot segments were escaped by the caller; curl must not squash the path.
  set(curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(ex.timeout.count())));
  set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()));
  if (!ex.user_agent.empty()) set(curl_easy_setopt(h, CURLOPT_USERAGENT, ex.user_agent.c_str()));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &t));

  if (ex.has_body || ex.method == "POST" || ex.method == "PUT") {
    // A fixed body (possibly empty) with its length.
    set(curl_easy_setopt(h, CURLOPT_POST, 1L));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex.body.size())));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, ex.body.data()));
  }
  if (ex.stream != nullptr) {
    // A body of unknown length, pulled as curl sends it.
    set(curl_easy_setopt(h, CURLOPT_POST, 1L));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1)));
    set(curl_easy_setopt(h, CURLOPT_READFUNCTION, onUpload));
    set(curl_easy_setopt(h, CURLOPT_READDATA, &t));
  }
  if (ex.method != "GET" && ex.method != "POST") {
    set(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, ex.method.c_str()));
  }
  return ok;
}

}  // namespace

Result<Answer> Perform(const Context& ctx, const Exchange& ex) {
  TRY(globalInit());
  if (ctx.Done()) return unreachable(ctx.Err().error());

  HeaderList headers;
  bool headers_ok = true;
  for (const std::string& line : ex.headers) headers_ok = headers_ok && headers.Add(line);
  const bool fixed_body = ex.has_body || ex.method == "POST" || ex.method == "PUT";
  // curl labels a bare POST as a form; a request without a body has no type.
  if (!ex.has_body && ex.stream == nullptr && fixed_body)
    headers_ok = headers_ok && headers.Add("Content-Type:");
  if (ex.stream != nullptr) headers_ok = headers_ok && headers.Add("Transfer-Encoding: chunked");
  if (!headers_ok) return Error::Plain("build request headers: out of memory");

  EasyHandle easy(curl_easy_init());
  MultiHandle multi(curl_multi_init());
  if (!easy || !multi) return Error::Plain("initialise libcurl handle: out of memory");

  Transfer t;
  t.ctx = &ctx;
  t.stream = ex.stream;
  t.max_body = ex.max_answer_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  if (!configure(easy.get(), ex, t, headers, errbuf)) {
    return Error::Plain("configure libcurl request: unsupported option");
  }

  // The multi interface lets a cancelled context interrupt a transfer at once
  // (curl_multi_wakeup) instead of at curl's next progress call.
  Attachment attached(multi.get(), easy.get());
  if (!attached.ok()) return Error::Plain("attach libcurl handle");
  ContextWaker waker(ctx, multi.get());
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) return unreachable(curl_multi_strerror(mc));
    if (running == 0) break;
    if (ctx.Done()) return unreachable(ctx.Err().error());
    mc = curl_multi_poll(multi.get(), nullptr, 0, pollMillis(ctx), nullptr);
    if (mc != CURLM_OK) return unreachable(curl_multi_strerror(mc));
  }

  CURLcode rc = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy.get()) rc = msg->data.result;
  }
  if (t.stream_error) return std::move(*t.stream_error);
  if (rc == CURLE_WRITE_ERROR && t.body_capped) rc = CURLE_OK;  // the cap, not a failure
  if (rc != CURLE_OK) {
    if (ctx.Done()) return unreachable(ctx.Err().error());
    std::string cause = ex.method + " " + ex.url + ": " + curl_easy_strerror(rc);
    if (errbuf[0] != '\0') cause += std::string(" (") + errbuf + ")";
    return unreachable(std::move(cause));
  }

  Answer a;
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  a.status = static_cast<int>(status);
  a.body = std::move(t.body);
  return a;
}

}  // namespace quorvane::client
