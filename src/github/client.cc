/*
 * Talks to GitHub's OAuth and user endpoints for two sign-in flows. In the device flow StartDevice
 * obtains a code and PollDevice is called until it yields a token; in the web flow AuthorizeURL
 * builds the address for the browser and ExchangeCode trades the returned code for a token. Either
 * token then goes to User, which reads the profile. The POST calls share postForm for transport
 * and status, then decode for the JSON. The request methods are const and store nothing between
 * calls, so the caller holds codes, state and tokens.
 */
#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

#include "api/json_read.h"
#include "base/format.h"
#include "github/github.h"
#include "github/transport.h"
#include "http/http.h"

namespace quorvane::github {

// Each text is the literal value of GitHub's error member. PollDevice compares against it, so
// changing one stops that answer from being recognised.
const ErrorTag kAuthorizationPending{"authorization_pending"};
const ErrorTag kSlowDown{"slow_down"};
const ErrorTag kExpiredToken{"expired_token"};
const ErrorTag kAccessDenied{"access_denied"};

bool IsAuthorizationPending(const Error& e) { return e.Is(kAuthorizationPending); }
bool IsSlowDown(const Error& e) { return e.Is(kSlowDown); }
bool IsExpiredToken(const Error& e) { return e.Is(kExpiredToken); }
bool IsAccessDenied(const Error& e) { return e.Is(kAccessDenied); }

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr size_t kMaxAnswer = 1 << 20;
// In seconds. The type has to match DeviceCode's interval, because std::max deduces one type from
// both arguments.
constexpr int64_t kMinInterval = 5;
constexpr const char* kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";

// GitHub's answer of the token endpoint (device poll and code exchange).
struct TokenAnswer {
  // An absent or null member leaves its string empty, so callers tell the cases apart by
  // emptiness: a non-empty error means failure, whatever access_token holds.
  std::string access_token;
  std::string error;
  std::string error_description;

  static constexpr std::string_view kWireName = "TokenAnswer";
  static constexpr auto kWireFields = std::tuple{
      api::Field("access_token", &TokenAnswer::access_token),
      api::Field("error", &TokenAnswer::error),
      api::Field("error_description", &TokenAnswer::error_description),
  };
};

// "k1=v1&k2=v2" with the fields in key order.
std::string formEncode(Fields fields) {
  // Sorting makes the output independent of the order in which callers list the fields; being
  // stable, it keeps repeated keys in the order given.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += http::QueryEscape(k);
    out += '=';
    out += http::QueryEscape(v);
  }
  return out;
}

// Reads an answer that must be a JSON object (null counts as empty); members
// that are absent or null keep their defaults. The errors name the member
// that failed but never quote the body: a malformed answer may hold a token.
template <typename T>
Result<T> decode(std::string_view body) {
  T out{};
  api::ReadFailure failure;
  if (api::FromJson(body, &out, api::Trailing::kReject, &failure).ok()) return out;
  switch (failure.stage) {
    case api::ReadFailure::Stage::kSyntax:
      // Positions count from 1: an answer that starts with '<' fails at byte 1. A 0 therefore
      // points at no byte and is left out of the text.
      if (failure.byte == 0) return Error::Plain("github: answer is not valid JSON");
      return Error::Plain(Format("github: answer is not valid JSON (at byte %d)",
                                 {static_cast<int64_t>(failure.byte)}));
    case api::ReadFailure::Stage::kField: {
      std::string_view want = failure.kind == api::FieldKind::kInteger ? "an integer" : "text";
      return Error::Plain(Format("github: answer member %q is not %s", {failure.key, want}));
    }
    default:
      return Error::Plain("github: answer is not a JSON object");
  }
}

// A token travels in a header line, so it must be visible ASCII only.
bool headerSafe(std::string_view token) {
  return !token.empty() && std::all_of(token.begin(), token.end(),
                                       [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

// Request paths are appended with their own leading '/', so a base that kept its final slash would
// produce "//login/device/code".
std::string dropTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// POSTs `fields` form-encoded, asking for JSON, and returns the body of an
// answer below 400; 400 and above fail with the status and GitHub's text.
Result<std::string> postForm(const Context& ctx, std::chrono::milliseconds timeout, std::string url,
                             Fields fields) {
  internal::HttpCall call;
  call.method = "POST";
  call.url = std::move(url);
  call.headers = {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"};
  call.body = formEncode(std::move(fields));
  call.timeout = timeout;
  call.max_body = kMaxAnswer;
  TRY_ASSIGN(answer, internal::Perform(ctx, call));
  // The body is trimmed for the message, so "  Bad client\n" with 401 reads "github: HTTP 401: Bad
  // client". A redirect counts as below 400 and its body goes on to the caller's decode.
  if (answer.status >= 400) {
    return Error::Plain(Format("github: HTTP %d: %s", {answer.status, TrimSpace(answer.body)}));
  }
  return std::move(answer.body);
}

Error githubError(const TokenAnswer& t) {
  return Error::Plain(Format("github: %s: %s", {t.error, t.error_description}));
}

}  // namespace

Status CheckOrigin(std::string_view url) {
  std::string_view rest;
  if (StartsWith(url, "https://")) {
    rest = url.substr(8);
  } else if (StartsWith(url, "http://")) {
    rest = url.substr(7);
  } else {
    return Error::Plain(Format("%q must start with https:// or http://", {url}));
  }
  // Without a '/', find gives npos and substr takes the whole rest. A third slash right after the
  // scheme leaves the host empty, which the next check rejects.
  std::string_view host = rest.substr(0, rest.find('/'));
  if (host.empty()) return Error::Plain(Format("%q has no host", {url}));
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7f || c == '?' || c == '#' || c == '\\') {
      return Error::Plain(Format("%q must be an origin without query or fragment", {url}));
    }
  }
  // Only the host part is searched, so an '@' further along in the path is accepted.
  if (host.find('@') != std::string_view::npos) {
    return Error::Plain(Format("%q must not carry user information", {url}));
  }
  return {};
}

Client::Client(std::string client_id, std::string client_secret, std::string base_url,
               std::string api_url)
    : client_id_(std::move(client_id)),
      client_secret_(std::move(client_secret)),
      base_url_(dropTrailingSlashes(std::move(base_url))),
      api_url_(dropTrailingSlashes(std::move(api_url))) {}

Result<DeviceCode> Client::StartDevice(const Context& ctx) const {
  // No scope: the login needs nothing beyond the public profile.
  TRY_ASSIGN(
      body, postForm(ctx, timeout_, base_url_ + "/login/device/code", {{"client_id", client_id_}}));
  TRY_ASSIGN(device, decode<DeviceCode>(body));
  // decode accepts an object without device_code and leaves the string empty, so its presence has
  // to be checked here; PollDevice needs that code.
  if (device.device_code.empty()) return Error::Plain("github: empty device code response");
  // Polling faster than GitHub's floor only earns slow_down answers.
  device.interval = std::max(device.interval, kMinInterval);
  return device;
}

Result<std::string> Client::PollDevice(const Context& ctx, std::string_view device_code) const {
  TRY_ASSIGN(body, postForm(ctx, timeout_, base_url_ + "/login/oauth/access_token",
                            {{"client_id", client_id_},
                             {"device_code", std::string(device_code)},
                             {"grant_type", kDeviceGrant}}));
  TRY_ASSIGN(answer, decode<TokenAnswer>(body));
  if (answer.error.empty()) {
    if (answer.access_token.empty()) return Error::Plain("github: no access token in response");
    return std::move(answer.access_token);
  }
  // A listed error becomes its sentinel, which callers test with IsSlowDown and its siblings, and
  // the description is dropped. Another error goes to githubError with both texts. Since postForm
  // fails at 400 and above, sentinels come only from answers below 400.
  for (const ErrorTag* tag : {&kAuthorizationPending, &kSlowDown, &kExpiredToken, &kAccessDenied}) {
    if (answer.error == tag->text) return Error::Sentinel(*tag);
  }
  return githubError(answer);
}

Result<User> Client::User(const Context& ctx, std::string_view access_token) const {
  if (!headerSafe(access_token)) return Error::Plain("github: malformed access token");
  internal::HttpCall call;
  call.method = "GET";
  call.url = api_url_ + "/user";
  call.headers = {"Authorization: Bearer " + std::string(access_token),
                  "Accept: application/vnd.github+json", "User-Agent: quorvane-gateway"};
  call.timeout = timeout_;
  call.max_body = kMaxAnswer;
  TRY_ASSIGN(answer, internal::Perform(ctx, call));
  // Stricter than postForm: a status other than 200 fails, 301 included, and the body stays out of
  // the message.
  if (answer.status != 200) {
    return Error::Plain(Format("github: user lookup HTTP %d", {answer.status}));
  }
  // The type is qualified because plain User inside Client finds this method.
  TRY_ASSIGN(user, decode<github::User>(answer.body));
  if (user.login.empty()) return Error::Plain("github: user has no login");
  return user;
}

// Only builds a string and sends no request. The browser sees the result, so client_secret_ is not
// part of it. Checking the state that comes back is left to the caller.
std::string Client::AuthorizeURL(std::string_view redirect_uri, std::string_view state) const {
  return base_url_ + "/login/oauth/authorize?" +
         formEncode({{"client_id", client_id_},
                     {"redirect_uri", std::string(redirect_uri)},
                     {"state", std::string(state)}});
}

Result<std::string> Client::ExchangeCode(const Context& ctx, std::string_view code,
                                         std::string_view redirect_uri) const {
  TRY_ASSIGN(body, postForm(ctx, timeout_, base_url_ + "/login/oauth/access_token",
                            {{"client_id", client_id_},
                             {"client_secret", client_secret_},
                             {"code", std::string(code)},
                             {"redirect_uri", std::string(redirect_uri)}}));
  TRY_ASSIGN(answer, decode<TokenAnswer>(body));
  // Tested before the token, so an answer holding both fails. Unlike PollDevice, this gives plain
  // errors even for the texts that have sentinels.
  if (!answer.error.empty()) return githubError(answer);
  if (answer.access_token.empty()) return Error::Plain("github: no access token in response");
  return std::move(answer.access_token);
}

}  // namespace quorvane::github
