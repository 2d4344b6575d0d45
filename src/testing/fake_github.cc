/*
 * Answers GitHub's OAuth and profile requests from state that a test sets through the public
 * setters. The router passes a request to its handler, which first calls admit; admit records it
 * and either ends it there or hands back the form for the normal answer. Device codes go from
 * deviceCode through SetDeviceState to devicePoll, and web codes from authorize or AddCode to
 * exchange; the token that comes out is the key user looks up. Handlers and setters run on
 * different threads and share one mutex. Start has to come before URL, and the destructor ends
 * stalls before it closes the server.
 */
#include "testing/fake_github.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/format.h"

namespace quorvane::github {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";
// 1 << 20 is 1,048,576 bytes. admit sets the limit before it reads, and a body that fails to read
// is answered 413 and leaves no entry in requests.
constexpr int64_t kMaxBody = 1 << 20;

// State of one device code. SetDeviceState can create an entry before the code is handed out;
// issued stays false until deviceCode runs, and devicePoll refuses the code until then.
struct Device {
  FakeDeviceState state = FakeDeviceState::kPending;
  std::string access_token;
  bool issued = false;
  // Set once the token is handed over; later polls are then answered as for an unknown code.
  // Issuing the same code again clears it.
  bool spent = false;
  Clock::time_point expires_at = Clock::time_point::max();
  int64_t interval = 0;
  // Empty until the first poll after issue, so that poll can't count as early.
  std::optional<Clock::time_point> last_poll;
};

// What exchange needs to redeem a code. The entry is erased on success, so a code still present in
// codes has not been used.
struct Code {
  std::string redirect_uri;
  std::string access_token;
};

Fields parseForm(std::string_view body) { return http::ParseQuery(body); }

bool wantsJSON(const http::Request& r) {
  return r.Header("Accept").find("application/json") != std::string::npos;
}

void reply(http::ResponseWriter& w, const FakeReply& rep) {
  w.headers().Set("Content-Type", rep.content_type);
  w.WriteHeader(rep.status);
  (void)w.Write(rep.body);
}

// GitHub's OAuth endpoints answer JSON when asked for it and form-encoded
// text otherwise; `fields` holds text members only.
void oauthAnswer(http::ResponseWriter& w, const http::Request& r, int status, const Fields& fields,
                 std::optional<int64_t> interval = std::nullopt) {
  FakeReply rep;
  rep.status = status;
  if (wantsJSON(r)) {
    json j = json::object();
    for (const auto& [k, v] : fields) j[k] = v;
    // Kept apart from fields because JSON clients expect a number here; sent through fields, 10
    // would become the string "10".
    if (interval) j["interval"] = *interval;
    rep.body = j.dump();
  } else {
    std::vector<std::string> parts;
    // Values are escaped so that an "&" or "=" inside one can't split the field.
    for (const auto& [k, v] : fields) parts.push_back(k + "=" + http::QueryEscape(v));
    if (interval) parts.push_back("interval=" + std::to_string(*interval));
    rep.content_type = "application/x-www-form-urlencoded; charset=utf-8";
    rep.body = Join(parts, "&");
  }
  reply(w, rep);
}

void oauthError(http::ResponseWriter& w, const http::Request& r, std::string_view error,
                std::string_view description, std::optional<int64_t> interval = std::nullopt) {
  oauthAnswer(w, r, 200,
              {{"error", std::string(error)},
               {"error_description", std::string(description)},
               {"error_uri", "https://docs.github.com/developers/apps/troubleshooting"}},
              interval);
}

// The first match wins when a key repeats. An absent key looks the same as an empty value; HasForm
// tells the two apart.
std::string formValue(const Fields& form, std::string_view key) {
  for (const auto& [k, v] : form) {
    if (k == key) return v;
  }
  return "";
}

}  // namespace

std::string FakeRequest::Form(std::string_view key) const { return formValue(form, key); }

bool FakeRequest::HasForm(std::string_view key) const {
  for (const auto& [k, v] : form) {
    if (k == key) return true;
  }
  return false;
}

// The client id, secret and routes are set in the constructor and only read afterwards, so
// handlers use them without mu. The fields from grant to requests need mu.
struct FakeGitHub::Impl {
  std::string client_id;
  std::string client_secret;

  mutable std::mutex mu;
  std::condition_variable cv;
  FakeDeviceGrant grant;
  int64_t next_device = 1;
  int64_t next_code = 1;
  // std::less<> lets find take a string_view without building a std::string, as DeviceInterval
  // does.
  std::map<std::string, Device, std::less<>> devices;
  bool enforce_interval = false;
  std::map<std::string, Code, std::less<>> codes;
  std::string authorize_token;
  // authorize checks this before authorize_token, so a set error wins; with both empty it shows
  // the chooser page.
  std::string authorize_error;
  std::string authorize_description;
  std::map<std::string, FakeUser, std::less<>> users;
  std::map<std::string, std::deque<FakeReply>, std::less<>> canned;
  bool stall = false;
  bool stopping = false;
  std::vector<FakeRequest> requests;

  http::Router router;
  std::unique_ptr<http::Server> server;
  std::thread serving;

  // Records the request, then lets a canned reply or a stall take over.
  // Returns the decoded form, or nothing when the request was answered.
  std::optional<Fields> admit(http::ResponseWriter& w, http::Request& r) {
    FakeRequest rec;
    rec.method = r.method();
    rec.path = r.path();
    rec.query = std::string(r.raw_query());
    rec.headers = r.headers();
    rec.at = Clock::now();
    r.LimitBody(kMaxBody);
    auto body = r.ReadAll();
    if (!body.ok()) {
      http::PlainError(w, "request body too large", 413);
      return std::nullopt;
    }
    rec.body = std::move(*body);
    // Lowercased and matched as a prefix, so letter case and a trailing "; charset=..." don't
    // matter. With another content type the form stays empty and lookups in it return "".
    if (StartsWith(ToLower(r.Header("Content-Type")), "application/x-www-form-urlencoded")) {
      rec.form = parseForm(rec.body);
    }
    // Copied because rec is moved into the log below, and the handler still needs the form after
    // mu is released.
    Fields form = rec.form;

    std::unique_lock<std::mutex> l(mu);
    // Recorded before the stall, so a test can see a request while it is being held.
    requests.push_back(std::move(rec));
    // wait_for releases mu while it sleeps, so setters and other requests get through. The 20 ms
    // timeout is what notices a connection that has gone away.
    while (stall && !stopping && !r.context().Done()) {
      cv.wait_for(l, std::chrono::milliseconds(20));
    }
    if (stopping || r.context().Done()) return std::nullopt;
    auto it = canned.find(r.path());
    if (it != canned.end() && !it->second.empty()) {
      // Taken and removed under mu so two requests at once can't use the same reply, then sent
      // after unlocking so a slow client doesn't hold up the others.
      FakeReply rep = std::move(it->second.front());
      it->second.pop_front();
      l.unlock();
      reply(w, rep);
      return std::nullopt;
    }
    return form;
  }

  bool knownClient(const Fields& form) const { return formValue(form, "client_id") == client_id; }

  // Dereferences server, so Start must have created it.
  std::string origin() const { return "http://" + server->Addr(); }

  void deviceCode(http::ResponseWriter& w, http::Request& r) {
    auto form = admit(w, r);
    if (!form) return;
    if (!knownClient(*form)) {
      FakeReply rep;
      rep.status = 404;
      rep.body = R"({"error":"Not Found"})";
      reply(w, rep);
      return;
    }
    std::unique_lock<std::mutex> l(mu);
    // Works on a copy: the code and URL filled in below belong to this answer, and grant keeps its
    // empty fields for the next request.
    FakeDeviceGrant g = grant;
    if (g.device_code.empty()) g.device_code = "fake-device-" + std::to_string(next_device++);
    if (g.verification_uri.empty()) g.verification_uri = origin() + "/login/device";
    // Reuses an entry that SetDeviceState made in advance and leaves its state and access_token
    // alone, so a code approved before it was issued yields its token on the first poll.
    Device& d = devices[g.device_code];
    d.issued = true;
    d.spent = false;
    d.interval = g.interval;
    d.last_poll.reset();
    d.expires_at = Clock::now() + std::chrono::seconds(g.expires_in);
    l.unlock();

    Fields fields = {{"device_code", g.device_code},
                     {"user_code", g.user_code},
                     {"verification_uri", g.verification_uri}};
    if (!g.verification_uri_complete.empty()) {
      fields.emplace_back("verification_uri_complete", g.verification_uri_complete);
    }
    // Built here and not by oauthAnswer because expires_in and interval must be JSON numbers, and
    // oauthAnswer writes its fields as strings.
    if (wantsJSON(r)) {
      json j = json::object();
      for (const auto& [k, v] : fields) j[k] = v;
      j["expires_in"] = g.expires_in;
      j["interval"] = g.interval;
      reply(w, FakeReply{200, "application/json; charset=utf-8", j.dump()});
    } else {
      fields.emplace_back("expires_in", std::to_string(g.expires_in));
      fields.emplace_back("interval", std::to_string(g.interval));
      oauthAnswer(w, r, 200, fields);
    }
  }

  void accessToken(http::ResponseWriter& w, http::Request& r) {
    auto form = admit(w, r);
    if (!form) return;
    std::string grant_type = formValue(*form, "grant_type");
    if (grant_type == kDeviceGrant) return devicePoll(w, r, *form);
    // A missing grant_type means the web flow, so only an explicit unknown value reaches the error
    // below.
    if (grant_type.empty() || grant_type == "authorization_code") return exchange(w, r, *form);
    oauthError(w, r, "unsupported_grant_type", "The grant type is not supported.");
  }

  void devicePoll(http::ResponseWriter& w, http::Request& r, const Fields& form) {
    // The device flow checks the client id alone; exchange also wants the secret.
    if (!knownClient(form)) {
      return oauthError(w, r, "incorrect_client_credentials",
                        "The client_id and/or client_secret passed are incorrect.");
    }
    std::unique_lock<std::mutex> l(mu);
    auto it = devices.find(formValue(form, "device_code"));
    if (it == devices.end() || !it->second.issued || it->second.spent) {
      l.unlock();
      return oauthError(w, r, "incorrect_device_code", "The device_code provided is not valid.");
    }
    Device& d = it->second;
    Clock::time_point now = Clock::now();
    // With enforcement on and an interval of 5, a poll 3 s after the last one is early and is told
    // slow_down with 10. Another poll 7 s later is early again and raises the interval to 15.
    bool early =
        enforce_interval && d.last_poll && now - *d.last_poll < std::chrono::seconds(d.interval);
    // Updated for early polls too, so the wait runs from the latest poll, not from the last one
    // that was on time.
    d.last_poll = now;
    // Checked before the state, so an approved code past its deadline still gets expired_token.
    if (now >= d.expires_at) {
      l.unlock();
      return oauthError(w, r, "expired_token", "The device_code has expired.");
    }
    // Comes before the approved case, so an early poll of an approved code gets slow_down and
    // leaves the token unspent.
    if (early || d.state == FakeDeviceState::kSlowDown) {
      // GitHub answers an early poll with a longer interval to keep from now on.
      d.interval += 5;
      int64_t interval = d.interval;
      l.unlock();
      return oauthError(w, r, "slow_down",
                        "Too many requests have been made in the same timeframe.", interval);
    }
    if (d.state == FakeDeviceState::kApproved) {
      d.spent = true;  // a device code yields its token once
      std::string token = d.access_token;
      l.unlock();
      return oauthAnswer(w, r, 200,
                         {{"access_token", token}, {"token_type", "bearer"}, {"scope", ""}});
    }
    // Copied under mu, since SetDeviceState may change the entry once the lock is gone.
    FakeDeviceState state = d.state;
    l.unlock();
    if (state == FakeDeviceState::kExpired) {
      return oauthError(w, r, "expired_token", "The device_code has expired.");
    }
    if (state == FakeDeviceState::kDenied) {
      return oauthError(w, r, "access_denied", "The authorization request was denied.");
    }
    oauthError(w, r, "authorization_pending", "The authorization request is still pending.");
  }

  void exchange(http::ResponseWriter& w, http::Request& r, const Fields& form) {
    if (!knownClient(form) || formValue(form, "client_secret") != client_secret) {
      return oauthError(w, r, "incorrect_client_credentials",
                        "The client_id and/or client_secret passed are incorrect.");
    }
    std::unique_lock<std::mutex> l(mu);
    auto it = codes.find(formValue(form, "code"));
    if (it == codes.end()) {
      l.unlock();
      return oauthError(w, r, "bad_verification_code", "The code passed is incorrect or expired.");
    }
    std::string redirect_uri = formValue(form, "redirect_uri");
    // An omitted redirect_uri is accepted, but one that is sent must match exactly. A mismatch
    // leaves the code in place, so a corrected request can still redeem it.
    if (!redirect_uri.empty() && redirect_uri != it->second.redirect_uri) {
      l.unlock();
      return oauthError(w, r, "redirect_uri_mismatch",
                        "The redirect_uri MUST match the registered callback URL for this "
                        "application.");
    }
    std::string token = it->second.access_token;
    // Looking up and erasing under one lock keeps two simultaneous exchanges from both getting the
    // token. The token is copied first because erase invalidates the iterator.
    codes.erase(it);
    l.unlock();
    oauthAnswer(w, r, 200, {{"access_token", token}, {"token_type", "bearer"}, {"scope", ""}});
  }

  void authorize(http::ResponseWriter& w, http::Request& r) {
    if (!admit(w, r)) return;
    if (r.Query("client_id") != client_id) {
      return http::PlainError(w, "unknown client_id", 404);
    }
    std::string redirect_uri = r.Query("redirect_uri");
    // Without a redirect_uri there is nowhere to send an OAuth error, so the browser gets a plain
    // 400.
    if (redirect_uri.empty()) return http::PlainError(w, "missing redirect_uri", 400);
    std::string state = r.Query("state");
    Fields back;
    {
      // Held through mintCode and chooser, which both need mu; the redirect itself is written
      // after this block.
      std::lock_guard<std::mutex> l(mu);
      if (!authorize_error.empty()) {
        back = {{"error", authorize_error}, {"error_description", authorize_description}};
      } else if (!authorize_token.empty()) {
        back = {{"code", mintCode(redirect_uri, authorize_token)}};
      } else {
        return chooser(w, redirect_uri, state);
      }
    }
    back.emplace_back("state", state);
    w.headers().Set("Location", backTo(redirect_uri, back));
    w.WriteHeader(302);
  }

  // A code exchangeable once for `access_token` (mu held).
  std::string mintCode(const std::string& redirect_uri, const std::string& access_token) {
    std::string code = "fake-code-" + std::to_string(next_code++);
    codes[code] = Code{redirect_uri, access_token};
    return code;
  }

  // Turns "/cb" with code a and state b into "/cb?code=a&state=b", and "/cb?x=1" into
  // "/cb?x=1&code=a&state=b".
  static std::string backTo(const std::string& redirect_uri, const Fields& fields) {
    std::string query;
    for (const auto& [k, v] : fields) {
      query += query.empty() ? "" : "&";
      query += k + "=" + http::QueryEscape(v);
    }
    return redirect_uri + (redirect_uri.find('?') == std::string::npos ? "?" : "&") + query;
  }

  // The page a browser sees at GitHub when no outcome is set: one link per
  // known account, each carrying a fresh code back, and a link that cancels
  // (mu held).
  void chooser(http::ResponseWriter& w, const std::string& redirect_uri, const std::string& state) {
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<title>Authorize application</title></head><body>\n<h1>Sign in to continue</h1>\n<ul>\n";
    // Links come in token order, the key order of users. Each page view mints one new code per
    // account, and the codes of links nobody follows stay in codes.
    for (const auto& [token, user] : users) {
      std::string href =
          backTo(redirect_uri, {{"code", mintCode(redirect_uri, token)}, {"state", state}});
      page += "<li><a class=\"account\" data-login=\"" + HtmlEscape(user.login) + "\" href=\"" +
              HtmlEscape(href) + "\">Authorize as " + HtmlEscape(user.login) + "</a></li>\n";
    }
    std::string cancel =
        backTo(redirect_uri, {{"error", "access_denied"},
                              {"error_description", "The user has denied your application access."},
                              {"state", state}});
    page += "</ul>\n<p><a class=\"cancel\" href=\"" + HtmlEscape(cancel) +
            "\">Cancel</a></p>\n</body></html>\n";
    w.headers().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write(page);
  }

  void user(http::ResponseWriter& w, http::Request& r) {
    if (!admit(w, r)) return;
    std::string auth = r.Header("Authorization");
    std::string token;
    for (std::string_view scheme : {"Bearer ", "token "}) {
      if (StartsWith(auth, scheme)) token = auth.substr(scheme.size());
    }
    std::unique_lock<std::mutex> l(mu);
    // An empty token skips the lookup, so a missing or unsupported Authorization header ends in
    // 401 even if a profile was added under "".
    auto it = token.empty() ? users.end() : users.find(token);
    if (it == users.end()) {
      l.unlock();
      return reply(w, FakeReply{401, "application/json; charset=utf-8",
                                R"({"message":"Bad credentials",)"
                                R"("documentation_url":"https://docs.github.com/rest"})"});
    }
    FakeUser u = it->second;
    l.unlock();
    // nlohmann::json makes an object of this list of pairs. Both branches for name and email are
    // wrapped in json because a conditional needs one common type.
    json j = {{"login", u.login},
              {"id", u.id},
              {"node_id", "U_fake" + std::to_string(u.id)},
              {"type", "User"},
              {"site_admin", false},
              {"name", u.name.empty() ? json(nullptr) : json(u.name)},
              {"email", u.email.empty() ? json(nullptr) : json(u.email)}};
    reply(w, FakeReply{200, "application/json; charset=utf-8", j.dump()});
  }
};

FakeGitHub::FakeGitHub(std::string client_id, std::string client_secret)
    : impl_(std::make_unique<Impl>()) {
  impl_->client_id = std::move(client_id);
  impl_->client_secret = std::move(client_secret);
  // The routes capture this raw pointer, so handlers depend on impl_ staying alive; the destructor
  // waits for them before it is freed.
  Impl* im = impl_.get();
  im->router.Handle("POST /login/device/code",
                    [im](http::ResponseWriter& w, http::Request& r) { im->deviceCode(w, r); });
  im->router.Handle("POST /login/oauth/access_token",
                    [im](http::ResponseWriter& w, http::Request& r) { im->accessToken(w, r); });
  im->router.Handle("GET /login/oauth/authorize",
                    [im](http::ResponseWriter& w, http::Request& r) { im->authorize(w, r); });
  im->router.Handle("GET /user",
                    [im](http::ResponseWriter& w, http::Request& r) { im->user(w, r); });
}

// Sets stopping first so held requests leave admit, then closes the server, joins the serving
// thread and gives running handlers up to 5 s. Without a Start there is no server, and after a
// failed Listen there is no thread to join.
FakeGitHub::~FakeGitHub() {
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  if (impl_->server) {
    impl_->server->Close();
    if (impl_->serving.joinable()) impl_->serving.join();
    impl_->server->WaitIdle(std::chrono::seconds(5));
  }
}

Status FakeGitHub::Start() {
  http::ServerOptions opts;
  opts.listen = "127.0.0.1:0";
  impl_->server = std::make_unique<http::Server>(opts, impl_->router.AsHandler());
  // Listening before the thread starts means the port is known when Start returns. A failure
  // returns here, before a thread exists.
  TRY(impl_->server->Listen());
  http::Server* server = impl_->server.get();
  impl_->serving = std::thread([server] { (void)server->Serve(); });
  return {};
}

std::string FakeGitHub::URL() const { return impl_->origin(); }

void FakeGitHub::SetDeviceGrant(FakeDeviceGrant grant) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->grant = std::move(grant);
}

void FakeGitHub::SetDeviceState(std::string_view device_code, FakeDeviceState state,
                                std::string access_token) {
  std::lock_guard<std::mutex> l(impl_->mu);
  Device& d = impl_->devices[std::string(device_code)];
  // Leaves spent, interval and expiry alone, so approving a code again after its token was taken
  // doesn't revive it.
  d.state = state;
  d.access_token = std::move(access_token);
}

void FakeGitHub::SetEnforceInterval(bool on) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->enforce_interval = on;
}

int64_t FakeGitHub::DeviceInterval(std::string_view device_code) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  auto it = impl_->devices.find(device_code);
  return it == impl_->devices.end() || !it->second.issued ? 0 : it->second.interval;
}

void FakeGitHub::AddCode(std::string code, std::string redirect_uri, std::string access_token) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->codes[std::move(code)] = Code{std::move(redirect_uri), std::move(access_token)};
}

void FakeGitHub::AuthorizeAs(std::string access_token) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->authorize_token = std::move(access_token);
  // authorize looks at the error first, so one left from an earlier AuthorizeError would hide the
  // new token.
  impl_->authorize_error.clear();
  impl_->authorize_description.clear();
}

void FakeGitHub::AuthorizeError(std::string error, std::string description) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->authorize_error = std::move(error);
  impl_->authorize_description = std::move(description);
}

void FakeGitHub::AuthorizeByChoice() {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->authorize_token.clear();
  impl_->authorize_error.clear();
  impl_->authorize_description.clear();
}

void FakeGitHub::AddUser(std::string access_token, FakeUser user) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->users[std::move(access_token)] = std::move(user);
}

void FakeGitHub::QueueReply(std::string path, FakeReply reply) {
  std::lock_guard<std::mutex> l(impl_->mu);
  // admit looks this up by the path without its query, and replies for one path come out in the
  // order they were queued.
  impl_->canned[std::move(path)].push_back(std::move(reply));
}

void FakeGitHub::SetStall(bool on) {
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->stall = on;
  }
  impl_->cv.notify_all();
}

std::vector<FakeRequest> FakeGitHub::Requests() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  // Returns a copy, so a test can go through it while new requests are being recorded.
  return impl_->requests;
}

std::vector<FakeRequest> FakeGitHub::Requests(std::string_view path) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  std::vector<FakeRequest> out;
  for (const auto& r : impl_->requests) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void FakeGitHub::ClearRequests() {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->requests.clear();
}

}  // namespace quorvane::github
