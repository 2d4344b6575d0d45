/*
 * Turns typed gateway operations into HTTP exchanges and decodes the JSON that comes back. For an
 * operation from the table, run has callOf build a Call from the request's fields, then passes it
 * to record or list, which decode what send returns. Publishing and device sign-in build their
 * Call by hand but go through the same record and send. The options in opts_ are the state they
 * share: base address, token, user agent and timeout. Failures come back as Result errors, and an
 * empty path value is refused before anything is sent.
 */
#include "client/client.h"

#include <optional>
#include <type_traits>
#include <utility>

#include "base/format.h"
#include "base/json_writer.h"
#include "client/multipart.h"
#include "client/transport.h"

namespace quorvane::client {

namespace {

// One request as an operation describes it.
struct Call {
  Call(std::string m, std::string p) : method(std::move(m)), path(std::move(p)) {}

  std::string method;
  std::string path;  // escaped, starting with "/v1/"
  std::string json;  // the record sent, when `has_json`
  // Decides whether send adds a body and its content type; with it false, `json` is ignored.
  bool has_json = false;
  // Streamed body (publish) with its content type and extra headers.
  api::ByteSource* stream = nullptr;
  // Complete "Name: value" lines, which send appends after its own headers.
  std::vector<std::string> extra_headers;
};

// Takes an unsigned char so that bytes from 0x80 up compare above the letters and get escaped. The
// ranges are spelled out, which keeps the result independent of the locale.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// An empty value would address another route (or none); refuse it here.
Result<std::string> segment(std::string_view value, std::string_view what) {
  if (value.empty()) return api::Errorf(api::kInvalidRequest, "%s must not be empty", {what});
  return PathSegment(value);
}

// Only the host is escaped. `rest` is appended as it stands, so it must be a fixed route part with
// its own leading slash, such as "/versions".
Result<std::string> sitePath(std::string_view host, std::string_view rest = "") {
  TRY_ASSIGN(seg, segment(host, "site host"));
  return "/v1/sites/" + seg + std::string(rest);
}

template <typename T>
std::string body(const T& record) {
  return api::ToJson(record, 0);
}

Call post(std::string path) { return Call("POST", std::move(path)); }
template <typename T>
Call withJson(std::string method, std::string path, const T& record) {
  Call c(std::move(method), std::move(path));
  c.json = body(record);
  c.has_json = true;
  return c;
}

bool blank(std::string_view s) { return TrimSpace(s).empty(); }

std::string trimBase(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// ---- Common request form and answer handling ----

Result<std::string> send(const ClientOptions& opts, const Context& ctx, const Call& call) {
  Exchange ex;
  ex.method = call.method;
  ex.url = opts.base_url + call.path;
  ex.user_agent = opts.user_agent;
  ex.timeout = opts.timeout;
  ex.max_answer_bytes = kMaxAnswerBytes;
  ex.headers.push_back("Accept: application/json");
  // With no token the header is left out altogether, so a client without one can still make the
  // device sign-in calls.
  if (!opts.token.empty()) ex.headers.push_back("Authorization: Bearer " + opts.token);
  if (call.has_json) {
    ex.headers.push_back("Content-Type: application/json");
    ex.has_body = true;
    ex.body = call.json;
  }
  // Borrowed, not owned: the stream must stay alive until Perform returns. Its content type comes
  // from extra_headers, since the JSON one above is added only for `has_json`.
  ex.stream = call.stream;
  for (const std::string& h : call.extra_headers) ex.headers.push_back(h);

  TRY_ASSIGN(answer, Perform(ctx, ex));
  if (answer.status >= 400) return api::ErrorFromResponse(answer.body, answer.status);
  if (answer.status >= 300 || answer.status < 200) {
    // A redirect (or an interim answer) never reached the operation's
    // handler, so it must not pass for success.
    return Error::Coded(api::kInternal, answer.status,
                        Format("gateway returned HTTP %d", {answer.status}));
  }
  // The explicit move matters because a member of a local is not moved implicitly on return;
  // without it the whole answer would be copied.
  return std::move(answer.body);
}

template <typename T>
Result<T> record(const ClientOptions& opts, const Context& ctx, const Call& call) {
  TRY_ASSIGN(text, send(opts, ctx, call));
  // Value-initialized, so a successful answer with a blank body yields a record of default values
  // instead of a decoding error.
  T out{};
  if (blank(text)) return out;
  Status s = api::FromJson(text, &out);
  if (!s.ok()) return s.error().WithContext("decode answer of " + call.method + " " + call.path);
  return out;
}

// Like record, but the items are read from the member `key` of the answer's JSON object. A blank
// body gives an empty vector.
template <typename T>
Result<std::vector<T>> list(const ClientOptions& opts, const Context& ctx, const Call& call,
                            std::string_view key) {
  TRY_ASSIGN(text, send(opts, ctx, call));
  std::vector<T> out;
  if (blank(text)) return out;
  Status s = api::FromJsonMember(text, key, &out);
  if (!s.ok()) return s.error().WithContext("decode answer of " + call.method + " " + call.path);
  return out;
}

}  // namespace

// Escapes one value for a path or a query, byte by byte: "a b/c" becomes "a%20b%2Fc", so a slash
// inside a value cannot start a new segment. "." and ".." consist of unreserved characters and
// would pass unchanged, to be read as dot segments, hence the two special cases.
std::string PathSegment(std::string_view value) {
  if (value == ".") return "%2E";
  if (value == "..") return "%2E%2E";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first, then low: '/' is 0x2F, which picks entries 2 and 15 and gives "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Client::Client(ClientOptions opts) : opts_(std::move(opts)) {
  opts_.base_url = trimBase(std::move(opts_.base_url));
}

Client::~Client() = default;

// ---- The operations of the table ----

namespace {

// What an empty value of a path key is called in the refusal.
std::string_view pathNoun(std::string_view key) {
  if (key == "host") return "site host";
  if (key == "app") return "app name";
  return key;
}

// The text of a field that travels in the path or the query; only text and
// integers do.
template <typename M>
std::optional<std::string> fieldText(const M& value) {
  // The match is on the exact type, so a bool or a vector ends in nullopt. callOf leaves such a
  // field out of a query and refuses it in a path.
  if constexpr (std::is_same_v<M, std::string>) {
    return value;
  } else if constexpr (std::is_same_v<M, int64_t>) {
    return std::to_string(value);
  } else {
    return std::nullopt;
  }
}

// The request of operation Op: its route with the path fields filled in, its
// other fields in the query or the JSON body.
template <typename Op>
Result<Call> callOf(const typename Op::Request& request) {
  // The loop needs the keys in the order of their placeholders in the route, and each key must
  // name a field of the request, because `seg` is set only when a field matches.
  const std::vector<std::string_view>& keys = service::OpPathKeys<Op>();
  std::string path;
  std::string_view rest = Op::kPath;
  for (std::string_view key : keys) {
    size_t open = rest.find('{');
    path += rest.substr(0, open);
    // Skips the placeholder, the 2 being its braces. For a route "/v1/sites/{host}/x", `open` is
    // 10, "/v1/sites/" is copied, and 10 + 4 + 2 = 16 characters go, leaving "/x".
    rest.remove_prefix(open + key.size() + 2);
    std::optional<Result<std::string>> seg;
    api::ForEachField(request, [&](std::string_view k, const auto& value) {
      if (k != key) return;
      auto text = fieldText(value);
      seg = text ? segment(*text, pathNoun(key))
                 : Result<std::string>(Error::Plain("path field is not text"));
    });
    if (!seg->ok()) return seg->error();
    path += **seg;
  }
  // Adds what follows the last placeholder, or the whole route when it has none.
  path += rest;

  Call call{std::string(Op::kMethod), std::string()};
  if (service::HasBody<Op>()) {
    JsonWriter jw(0);
    // The path fields are left out of the body, since the route already carries them.
    api::WriteJsonWithout(jw, request, keys);
    call.json = jw.Take();
    call.has_json = true;
  } else if (Op::kMethod == "GET" || Op::kMethod == "DELETE") {
    // The first pair is introduced by '?' and later ones by '&', as in "?limit=20&q=a%20b". An
    // empty text field is still sent, as "q=". An operation with neither a body nor one of these
    // two methods sends its route alone.
    char sep = '?';
    api::ForEachField(request, [&](std::string_view k, const auto& value) {
      auto text = fieldText(value);
      if (service::InPath<Op>(k) || !text) return;
      path += sep + std::string(k) + "=" + PathSegment(*text);
      sep = '&';
    });
  }
  call.path = std::move(path);
  return call;
}

}  // namespace

template <typename Op>
Result<typename Op::Answer> Client::run(const Context& ctx, const typename Op::Request& request) {
  TRY_ASSIGN(call, callOf<Op>(request));
  using Answer = typename Op::Answer;
  // Must be decided at compile time: a plain record type need not have a value_type, so the list
  // branch may not be instantiated for it. The element type itself supplies the key its list is
  // stored under.
  if constexpr (service::IsList<Answer>::value) {
    return list<typename Answer::value_type>(opts_, ctx, call, Answer::value_type::kListKey);
  } else {
    return record<Answer>(opts_, ctx, call);
  }
}

// Defines one Client method for each row of the table. Only the name and the request and answer
// types are used here; the method and route reach callOf through service::ops::Name.
#define QUORVANE_CLIENT_OPERATION(Name, Method, Path, Req, Ans, Scope, Status, Domain) \
  Result<Ans> Client::Name(const Context& ctx, const Req& request) {                   \
    return run<service::ops::Name>(ctx, request);                                      \
  }
QUORVANE_OPERATIONS(QUORVANE_CLIENT_OPERATION)
#undef QUORVANE_CLIENT_OPERATION

// ---- Publishing and sign-in ----

Result<api::PublishReceipt> Client::Publish(const Context& ctx, std::string_view host,
                                            api::ByteSource& archive, int64_t size,
                                            std::string_view message) {
  TRY_ASSIGN(path, sitePath(host, "/versions"));
  TRY_ASSIGN(upload, MultipartUpload::Create(archive, message));
  Call call = post(path);
  // The call keeps only a pointer to the local `upload`, so the request has to finish inside this
  // function, as it does in record.
  call.stream = &upload;
  call.extra_headers.push_back("Content-Type: " + upload.ContentType());
  // The declared size lets the gateway refuse an oversized archive before
  // the upload starts.
  if (size > 0) call.extra_headers.push_back("X-Archive-Size: " + std::to_string(size));
  return record<api::PublishReceipt>(opts_, ctx, call);
}

Result<api::PublishReceipt> Client::PublishManifest(const Context& ctx, std::string_view host,
                                                    const std::vector<std::string>& manifest,
                                                    api::ByteSource* missing, int64_t size,
                                                    std::string_view message, bool force) {
  TRY_ASSIGN(path, sitePath(host, "/versions/manifest"));
  std::vector<MultipartUpload::TextField> fields;
  // Message and force become form fields only when set, whereas the manifest is always sent, even
  // with an empty file list.
  if (!message.empty()) fields.emplace_back("message", std::string(message));
  if (force) fields.emplace_back("force", "true");
  api::ManifestRequest m;
  m.files = manifest;
  fields.emplace_back("manifest", api::ToJson(m, 0));
  TRY_ASSIGN(upload, MultipartUpload::Create(missing, fields));
  Call call = post(path);
  call.stream = &upload;
  call.extra_headers.push_back("Content-Type: " + upload.ContentType());
  // The size describes the archive, so it is announced only when there is one and its size is
  // positive.
  if (missing != nullptr && size > 0) {
    call.extra_headers.push_back("X-Archive-Size: " + std::to_string(size));
  }
  return record<api::PublishReceipt>(opts_, ctx, call);
}

Result<api::DeviceStartResponse> Client::DeviceStart(const Context& ctx,
                                                     std::string_view client_name) {
  return record<api::DeviceStartResponse>(
      opts_, ctx,
      withJson("POST", "/v1/auth/device", api::DeviceStartRequest{std::string(client_name)}));
}

// Makes a single exchange and returns its answer; waiting and asking again are left to the caller.
Result<api::DevicePollResponse> Client::DevicePoll(const Context& ctx,
                                                   std::string_view device_code) {
  return record<api::DevicePollResponse>(
      opts_, ctx,
      withJson("POST", "/v1/auth/device/poll", api::DevicePollRequest{std::string(device_code)}));
}

}  // namespace quorvane::client
