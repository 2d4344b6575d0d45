#include "base/http_call.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/format.h"

namespace quorvane {

const ErrorTag kHttpNoAnswer{"no HTTP answer"};
const ErrorTag kHttpAddressRefused{"address refused"};

namespace {

// curl_global_init is not thread-safe and must run once per process, before
// the first handle; it is never torn down (handles may live until exit).
Status globalInit() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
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

// What the libcurl callbacks share with PerformHttp.
struct Transfer {
  const Context* ctx = nullptr;
  const HttpCall* call = nullptr;
  std::optional<Error> source_error;
  bool address_refused = false;
  HttpAnswer answer;
};

// Opens the socket of an address that the call allows; the refusal is
// remembered so the failure can say why.
curl_socket_t onOpenSocket(void* user, curlsocktype purpose, struct curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN || !t->call->allow_address(&address->addr)) {
    t->address_refused = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

size_t onBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nmemb;
  const size_t room = t->call->max_answer_bytes - t->answer.body.size();
  if (n > room) {
    // Keep what fits and stop reading; PerformHttp treats the stop as the end.
    t->answer.body.append(data, room);
    t->answer.body_capped = true;
    return 0;
  }
  t->answer.body.append(data, n);
  return n;
}

// Keeps the wanted headers of the final answer: an interim answer (100
// Continue) starts over with the next status line.
size_t onHeader(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nmemb;
  std::string_view line(data, n);
  if (StartsWith(line, "HTTP/")) {
    t->answer.headers.clear();
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name = ToLower(TrimSpace(line.substr(0, colon)));
  const auto& wanted = t->call->wanted_headers;
  if (t->call->all_headers || std::find(wanted.begin(), wanted.end(), name) != wanted.end()) {
    t->answer.headers.try_emplace(std::move(name), TrimSpace(line.substr(colon + 1)));
  }
  return n;
}

size_t onUpload(char* buf, size_t size, size_t nitems, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx->Done()) return CURL_READFUNC_ABORT;
  Result<size_t> n = t->call->body_source(buf, size * nitems);
  if (!n.ok()) {
    t->source_error = std::move(n).error();
    return CURL_READFUNC_ABORT;
  }
  return *n;
}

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

// The exchange's limit: the call's own, shortened by the context's deadline
// when that comes first (`by_deadline` then says so); 0 for none.
std::chrono::milliseconds limitFor(const Context& ctx, std::chrono::milliseconds limit,
                                   bool* by_deadline) {
  *by_deadline = false;
  if (auto dl = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Context::Clock::now());
    left = std::max(left, std::chrono::milliseconds(1));
    if (limit.count() <= 0 || left < limit) {
      *by_deadline = true;
      return left;
    }
  }
  return limit;
}

bool needsFixedBody(const HttpCall& call) {
  return call.has_body || (!call.body_source && (call.method == "POST" || call.method == "PUT"));
}

// The caller's headers plus those the body's shape asks for.
bool buildHeaders(const HttpCall& call, HeaderList* headers) {
  bool ok = true;
  for (const std::string& line : call.headers) ok = ok && headers->Add(line);
  // libcurl labels a bare POST as a form; a request without a body has no type.
  if (!call.has_body && !call.body_source && needsFixedBody(call)) {
    ok = ok && headers->Add("Content-Type:");
  }
  if (call.body_source) ok = ok && headers->Add("Transfer-Encoding: chunked");
  return ok;
}

// Sets the options of one exchange; false when libcurl refuses one.
bool configure(CURL* h, const HttpCall& call, std::chrono::milliseconds limit, Transfer& t,
               const HeaderList& headers, char* errbuf) {
  bool ok = true;
  auto set = [&](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_URL, call.url.c_str()));
  set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf));
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  // A redirect is the answer: following one would send the request, and any
  // credential in it, where the caller never meant it to go.
  set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
  // Dot segments were escaped by the caller; libcurl must not squash the path.
  set(curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, call.https_only ? "https" : "http,https"));
  if (!call.ca_file.empty()) set(curl_easy_setopt(h, CURLOPT_CAINFO, call.ca_file.c_str()));
  if (call.allow_address) {
    set(curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket));
    set(curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t));
  }
  if (!call.unix_socket.empty()) {
    set(curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, call.unix_socket.c_str()));
  }
  if (!call.use_proxy) set(curl_easy_setopt(h, CURLOPT_PROXY, ""));
  if (limit.count() > 0)
    set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count())));
  if (call.connect_timeout.count() > 0) {
    auto connect = limit.count() > 0 ? std::min(call.connect_timeout, limit) : call.connect_timeout;
    set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count())));
  }
  set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()));
  if (!call.user_agent.empty())
    set(curl_easy_setopt(h, CURLOPT_USERAGENT, call.user_agent.c_str()));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &t));
  if (!call.wanted_headers.empty() || call.all_headers) {
    set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader));
    set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &t));
  }

  if (needsFixedBody(call)) {
    set(curl_easy_setopt(h, CURLOPT_POST, 1L));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(call.body.size())));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body.data()));
  } else if (call.body_source) {
    // A body of unknown length, pulled as libcurl sends it.
    set(curl_easy_setopt(h, CURLOPT_POST, 1L));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1)));
    set(curl_easy_setopt(h, CURLOPT_READFUNCTION, onUpload));
    set(curl_easy_setopt(h, CURLOPT_READDATA, &t));
  }
  if (call.method == "HEAD") set(curl_easy_setopt(h, CURLOPT_NOBODY, 1L));
  if (call.method != "GET" && call.method != "POST" && call.method != "HEAD") {
    set(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str()));
  }
  return ok;
}

Error noAnswer(CURLcode rc, const char* errbuf) {
  return Error::Sentinel(kHttpNoAnswer, errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
}

bool publicV4(uint32_t ip, bool allow_loopback) {
  auto in = [&](uint32_t net, int bits) { return (ip >> (32 - bits)) == (net >> (32 - bits)); };
  if (in(0x7f000000, 8)) return allow_loopback;
  return !(in(0x00000000, 8) || in(0x0a000000, 8) || in(0x64400000, 10) || in(0xa9fe0000, 16) ||
           in(0xac100000, 12) || in(0xc0000000, 24) || in(0xc0a80000, 16) || in(0xc6120000, 15) ||
           in(0xe0000000, 3));
}

}  // namespace

bool PublicAddress(const struct sockaddr* addr, bool allow_loopback) {
  if (addr->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(addr);
    return publicV4(ntohl(a->sin_addr.s_addr), allow_loopback);
  }
  if (addr->sa_family != AF_INET6) return false;
  const uint8_t* b = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr.s6_addr;
  static const uint8_t kZero[16] = {};
  if (std::memcmp(b, kZero, 10) == 0 && b[10] == 0xff && b[11] == 0xff) {
    return publicV4(
        (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15],
        allow_loopback);
  }
  if (std::memcmp(b, kZero, 15) == 0 && b[15] == 1) return allow_loopback;  // ::1
  if (std::memcmp(b, kZero, 16) == 0) return false;                         // ::
  if ((b[0] & 0xfe) == 0xfc) return false;                                  // fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;                  // fe80::/10
  if (b[0] == 0xff) return false;                                           // multicast
  return true;
}

Result<HttpAnswer> PerformHttp(const Context& ctx, const HttpCall& call) {
  TRY(globalInit());
  TRY(ctx.Err());

  HeaderList headers;
  if (!buildHeaders(call, &headers)) return Error::Plain("build request headers: out of memory");
  EasyHandle easy(curl_easy_init());
  MultiHandle multi(curl_multi_init());
  if (!easy || !multi) return Error::Plain("initialise libcurl handle: out of memory");

  Transfer t;
  t.ctx = &ctx;
  t.call = &call;
  char errbuf[CURL_ERROR_SIZE] = {0};
  bool by_deadline = false;
  const std::chrono::milliseconds limit = limitFor(ctx, call.timeout, &by_deadline);
  if (!configure(easy.get(), call, limit, t, headers, errbuf)) {
    return Error::Plain("configure libcurl request: unsupported option");
  }

  // The multi interface lets a cancelled context interrupt a transfer at once
  // (curl_multi_wakeup) instead of at libcurl's next progress call.
  Attachment attached(multi.get(), easy.get());
  if (!attached.ok()) return Error::Plain("attach libcurl handle");
  ContextWaker waker(ctx, multi.get());
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) return Error::Sentinel(kHttpNoAnswer, curl_multi_strerror(mc));
    if (running == 0) break;
    TRY(ctx.Err());
    mc = curl_multi_poll(multi.get(), nullptr, 0, pollMillis(ctx), nullptr);
    if (mc != CURLM_OK) return Error::Sentinel(kHttpNoAnswer, curl_multi_strerror(mc));
  }

  CURLcode rc = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy.get()) rc = msg->data.result;
  }
  if (t.source_error) return std::move(*t.source_error);
  if (rc == CURLE_WRITE_ERROR && t.answer.body_capped) rc = CURLE_OK;  // the cap, not a failure
  if (rc != CURLE_OK) {
    TRY(ctx.Err());
    // libcurl's clock may fire a hair before the context's own.
    if (rc == CURLE_OPERATION_TIMEDOUT && by_deadline) return Error::Sentinel(kDeadlineExceeded);
    if (t.address_refused && rc == CURLE_COULDNT_CONNECT) {
      return Error::Sentinel(kHttpAddressRefused, "the host's addresses are not allowed");
    }
    return noAnswer(rc, errbuf);
  }

  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  t.answer.status = static_cast<int>(status);
  char* location = nullptr;
  if (curl_easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
      location != nullptr) {
    t.answer.redirect_url = location;
  }
  return std::move(t.answer);
}

}  // namespace quorvane
