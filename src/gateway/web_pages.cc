// The browser face of the gateway: GitHub sign-in, sessions and their form
// tokens, one-shot flash messages and the page answers.
#include "gateway/web_pages.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>

#include "api/error.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/fs.h"
#include "docsite/docsite.h"
#include "gateway/core.h"
#include "gateway/pages.h"
#include "gateway/server.h"
#include "github/github.h"

namespace quorvane::gateway {
namespace {

// Request attribute that carries the signed-in session: webAuthed stores it and WebFrom reads it
// back, so both must use the same key and the same stored type.
constexpr const char* kWebAttr = "quorvane.web";
constexpr const char* kLoginCookie = "quorvane_login";
constexpr const char* kSessionCookie = "quorvane_session";
constexpr const char* kFlashCookie = "quorvane_flash";
// Cookie lifetimes in seconds. Ten minutes covers the trip to GitHub and back, 604800 is 7 *
// 86400, a week of session, and a flash lasts one minute if no page takes it sooner. The server
// keeps its own expiry for a session, which session() reads as expires_at.
constexpr int64_t kLoginAge = 600;
constexpr int64_t kSessionAge = 604800;
constexpr int64_t kFlashAge = 60;
constexpr int64_t kMaxFormBody = 64 << 10;
// The escaped return path kept in the sign-in cookie; browsers hold about
// 4 KiB per cookie.
constexpr size_t kMaxReturnPath = 3000;
// Keys every session's form token; the same for every session.
constexpr std::string_view kCSRFLabel = "quorvane-csrf";
constexpr const char* kStartAgain = "Start again at /auth/login.";

// Bytes a cookie value may carry: printable ASCII without the quote, the
// separator and the backslash (the blank too, which some parsers trim).
bool cookieSafe(std::string_view v) {
  for (unsigned char c : v) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == ';' || c == '\\' || c == ',') return false;
  }
  return true;
}

}  // namespace

// The routes registered here capture this, so the object must stay at its address for as long as
// the server can still call them. The members are set before routes() uses them.
WebPages::WebPages(Core* core, Server* server, std::string version, Logger* log)
    : core_(core), server_(server), version_(std::move(version)), log_(log) {
  routes();
}

// --- helpers ----------------------------------------------------------------

std::string WebPages::SafeNext(std::string_view next) {
  if (next.empty() || next[0] != '/' || next.starts_with("//")) return "/me";
  // Unsigned, so that bytes from 0x80 up, as in UTF-8 paths, do not turn negative and fall into
  // the control-character test.
  for (unsigned char c : next) {
    // Browsers drop tabs and newlines from URLs and read "\" as "/", so
    // "/\t/host" or "/\host" would leave the gateway.
    if (c < 0x20 || c == 0x7f || c == '\\') return "/me";
  }
  return std::string(next);
}

// The token is computed from the session id and not stored: the same session gives the same token
// each time, so a form opened earlier stays valid as long as its session does.
std::string WebPages::CSRFToken(std::string_view session_id) {
  return HexEncode(HmacSha256(session_id, kCSRFLabel));
}

bool WebPages::csrfOK(const WebSession& s,
                      const std::vector<std::pair<std::string, std::string>>& form) {
  // The first "csrf" field decides and a later duplicate is not looked at. A form without the
  // field is refused.
  for (const auto& [k, v] : form) {
    if (k != "csrf") continue;
    // The lengths are compared first; the contents then go through a comparison whose timing does
    // not tell how many leading bytes matched.
    return v.size() == s.csrf.size() && ConstantTimeEquals(v, s.csrf);
  }
  return false;
}

// A negative max_age deletes the cookie: the value stays empty and the age becomes 0, so the name
// with "" and -1 yields "name=; Path=/; Max-Age=0" and the flags. A value that cookieSafe refuses
// is also sent empty, but with its age kept, so callers escape free text first.
std::string WebPages::Cookie(std::string_view name, std::string_view value, int64_t max_age) {
  std::string c(name);
  c += '=';
  if (max_age >= 0 && cookieSafe(value)) c += value;
  c += "; Path=/; Max-Age=" + std::to_string(max_age < 0 ? 0 : max_age);
  // Lax and not Strict: GitHub sends the browser back to /auth/callback by a cross-site
  // navigation, and a Strict sign-in cookie would be held back there. HttpOnly hides the values
  // from page scripts.
  c += "; HttpOnly; Secure; SameSite=Lax";
  return c;
}

// Returns the first cookie with this name, without surrounding blanks and one pair of quotes. A
// cookie that is present but empty gives an empty string, not nullopt, and callers treat the two
// differently.
std::optional<std::string> WebPages::CookieValue(const http::Request& r, std::string_view name) {
  for (const std::string& line : r.headers().Values("Cookie")) {
    for (const std::string& piece : Split(line, ';')) {
      std::string_view kv = TrimSpace(piece);
      size_t eq = kv.find('=');
      if (eq == std::string_view::npos || TrimSpace(kv.substr(0, eq)) != name) continue;
      std::string_view v = TrimSpace(kv.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

// Gives null on a route that webAuthed does not wrap. The request's attribute owns the session, so
// the pointer must not be kept beyond the request.
const WebPages::WebSession* WebPages::WebFrom(const http::Request& r) {
  const std::any* a = r.Attr(kWebAttr);
  if (a == nullptr) return nullptr;
  auto* s = std::any_cast<std::shared_ptr<const WebSession>>(a);
  return s ? s->get() : nullptr;
}

std::optional<WebPages::WebSession> WebPages::session(const http::Request& r) {
  auto id = CookieValue(r, kSessionCookie);
  if (!id || id->empty()) return std::nullopt;
  // Each call asks the sign-in service again, so a session ended on the server stops working at
  // once, whatever the cookie's age. Any failure here counts as not signed in.
  auto caller = core_->sign_in.WebPrincipal(r.context(), *id, server_->ClientIP(r));
  if (!caller.ok()) return std::nullopt;
  WebSession s;
  s.p = std::move(caller->principal);
  s.id = *id;
  s.csrf = CSRFToken(*id);
  s.expires_at = caller->session.expires_at;
  return s;
}

std::optional<std::vector<std::pair<std::string, std::string>>> WebPages::readForm(
    http::Request& r) {
  // The limit has to be set before the body is read. A body that cannot be read gives nullopt,
  // which callers answer like a wrong form token.
  r.LimitBody(kMaxFormBody);
  auto body = r.ReadAll();
  if (!body.ok()) return std::nullopt;
  return http::ParseQuery(*body);
}

void WebPages::flash(http::ResponseWriter& w, std::string_view kind, std::string_view text) {
  // Kind and text are joined by a bar and escaped together, since messages hold blanks that
  // cookieSafe would refuse. The kind must not contain a bar, because takeFlash cuts at the first
  // one; the text may.
  std::string raw = std::string(kind) + "|" + std::string(text);
  w.headers().Add("Set-Cookie", Cookie(kFlashCookie, http::QueryEscape(raw), kFlashAge));
}

std::optional<std::pair<std::string, std::string>> WebPages::takeFlash(http::ResponseWriter& w,
                                                                       const http::Request& r) {
  auto v = CookieValue(r, kFlashCookie);
  if (!v) return std::nullopt;
  // Cleared before decoding, so a malformed flash is dropped as well and does not come back on the
  // next page. This adds a header, so it must run before render sends them.
  w.headers().Add("Set-Cookie", Cookie(kFlashCookie, "", -1));
  auto raw = http::PercentDecode(*v, true);
  if (!raw) return std::nullopt;
  size_t bar = raw->find('|');
  if (bar == std::string::npos) return std::nullopt;
  return std::make_pair(raw->substr(0, bar), raw->substr(bar + 1));
}

// On false the 403 page has already been written, and the caller must return without writing more.
bool WebPages::requireWebOwner(http::ResponseWriter& w, http::Request& r, const WebSession& s) {
  if (s.p.IsOwner()) return true;
  htmlError(w, r, 403, "Owners only", "The approvals page is for the owner role.",
            "Your own requests are listed by: quorvane approvals");
  return false;
}

void WebPages::render(http::ResponseWriter& w, int status, std::string_view page, PageData& d) {
  d.css = PageStylesheet();
  d.version = version_;
  d.sign_in = core_->sign_in.WebLoginEnabled();
  // The whole page is built in memory before any header goes out, so a failed render can still be
  // answered with a 500.
  auto html = RenderPage(page, d);
  if (!html.ok()) {
    log_->Error("render", {{"page", std::string(page)}, {"err", html.error().Text()}});
    // Plain text and not htmlError, which would call render again and could fail the same way
    // without end.
    return http::PlainError(w, "internal error", 500);
  }
  auto& h = w.headers();
  h.Set("Content-Type", "text/html; charset=utf-8");
  // Pages carry the user's details and form tokens, which no cache should keep.
  h.Set("Cache-Control", "no-store");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "same-origin");
  // Hotsites share the gateway's site, so a framing page would carry the
  // Lax cookies along: no page may be framed.
  h.Set("X-Frame-Options", "DENY");
  // Nothing on these pages may run as a script, while inline styles stay allowed. With base-uri
  // 'none' a base element cannot redirect the relative links, and frame-ancestors repeats the
  // framing ban for browsers that prefer it to X-Frame-Options.
  h.Set("Content-Security-Policy",
        "default-src 'self'; script-src 'none'; style-src 'unsafe-inline'; img-src 'self' data:; "
        "object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
  w.WriteHeader(status);
  (void)w.Write(*html);
}

void WebPages::htmlError(http::ResponseWriter& w, http::Request& r, int status,
                         std::string_view title, std::string_view message, std::string_view hint,
                         std::string_view back) {
  PageData d;
  d.title = title;
  d.message = message;
  d.hint = hint;
  d.back = back;
  // Behind webAuthed the session is already on the request; elsewhere it is looked up here, so
  // that a signed-in user is still shown as such on an error page.
  if (const WebSession* s = WebFrom(r)) {
    d.user = s->p.user;
  } else if (auto found = session(r)) {
    d.user = found->p.user;
  }
  render(w, status, "error", d);
}

void WebPages::DownloadsPage(http::ResponseWriter& w, http::Request& r, const std::string& dir) {
  // Bounds on what one page lists and reads.
  constexpr size_t kMaxFiles = 200;
  constexpr size_t kMaxSums = 64 * 1024;
  PageData d;
  d.title = "Downloads";
  std::map<std::string, std::string> sums;
  // A missing or oversized list leaves the map empty, and the files are then shown without sums.
  if (auto text = ReadFile(dir + "/SHA256SUMS"); text.ok() && text->size() <= kMaxSums) {
    // "<64 hex digits>  <name>" (or " *<name>" for binary mode), one a line.
    for (const std::string& line : Split(*text, '\n')) {
      // 64 digits, two separator characters and at least one byte of name make 67, so the name
      // begins at offset 66.
      if (line.size() < 67 || line[64] != ' ') continue;
      std::string hash = line.substr(0, 64);
      if (hash.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
      std::string name = line.substr(66);
      sums[name] = hash;
    }
  }
  std::error_code ec;
  // A directory that cannot be opened sets ec and ends the loop at once; the page then shows an
  // empty list instead of an error.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Kept apart from ec, which the loop tests: trouble with one file skips that file and does not
    // end the listing.
    std::error_code fec;
    // Only what the file server serves: it refuses symbolic links.
    if (name.empty() || name[0] == '.' || it->is_symlink(fec) || !it->is_regular_file(fec)) {
      continue;
    }
    // The cut comes before the sort, so in a fuller directory the order of the directory decides
    // which files are kept.
    if (d.downloads.files.size() >= kMaxFiles) break;
    const auto size = it->file_size(fec);
    if (fec) continue;
    auto sum = sums.find(name);
    d.downloads.files.push_back(
        {name, static_cast<int64_t>(size), sum == sums.end() ? "" : sum->second});
    // quorvane_<version>_linux_<arch>.tar.gz names the published version.
    if (StartsWith(name, "quorvane_") && name.find("_linux_") != std::string::npos) {
      // "quorvane_" is 9 characters long. In quorvane_1.2.3_linux_amd64.tar.gz the "_linux_"
      // starts at 14, so 14 - 9 = 5 characters are taken: 1.2.3.
      d.downloads.version = name.substr(9, name.find("_linux_") - 9);
    }
    if (name == "install.sh") {
      d.downloads.install_line = "curl -fsSL " + core_->cfg().public_url + "/install.sh | sh";
    }
  }
  std::sort(d.downloads.files.begin(), d.downloads.files.end(),
            [](const DownloadFile& a, const DownloadFile& b) { return a.name < b.name; });
  if (const WebSession* s = WebFrom(r)) {
    d.user = s->p.user;
  } else if (auto found = session(r)) {
    d.user = found->p.user;
  }
  render(w, 200, "downloads", d);
}

// An error without a code goes to the log in full while the browser sees only "internal error". A
// coded error is shown with its own message and hint, and is not logged here.
void WebPages::htmlErr(http::ResponseWriter& w, http::Request& r, const Error& e) {
  const Error* coded = e.FindCoded();
  if (coded == nullptr) {
    log_->Error("web request failed", {{"path", r.path()}, {"err", e.Text()}});
    return htmlError(w, r, 500, "Error: " + std::string(api::kInternal), "internal error", "");
  }
  int status = coded->status() == 0 ? 500 : coded->status();
  htmlError(w, r, status, "Error: " + coded->code(), coded->message(), coded->hint());
}

// --- routes -----------------------------------------------------------------

void WebPages::routes() {
  auto bind = [this](void (WebPages::*h)(http::ResponseWriter&, http::Request&)) {
    return [this, h](http::ResponseWriter& w, http::Request& r) { (this->*h)(w, r); };
  };
  server_->mux().Handle("GET /auth/login", server_->limited(bind(&WebPages::webLogin)));
  server_->mux().Handle("GET /auth/callback", server_->limited(bind(&WebPages::webCallback)));
  // Both logout routes stay outside webAuthed and check the session themselves, so a visitor whose
  // session is gone lands on "/" instead of being sent to sign in first.
  server_->mux().Handle("GET /auth/logout", bind(&WebPages::logoutPage));
  server_->mux().Handle("POST /auth/logout", bind(&WebPages::webLogout));
  server_->mux().Handle("GET /me", webAuthed(bind(&WebPages::mePage)));
  server_->mux().Handle("GET /approvals", webAuthed(bind(&WebPages::approvalsPage)));
  server_->mux().Handle(
      "POST /approvals/{id}/approve",
      webAuthed([this](http::ResponseWriter& w, http::Request& r) { webDecide(w, r, true); }));
  server_->mux().Handle(
      "POST /approvals/{id}/deny",
      webAuthed([this](http::ResponseWriter& w, http::Request& r) { webDecide(w, r, false); }));
  assetRoutes();
}

void WebPages::assetRoutes() {
  for (const docsite::Asset& a : docsite::SiteAssets()) {
    std::string pattern = "GET " + std::string(kAssetPrefix) + std::string(a.path);
    server_->mux().Handle(pattern, [a](http::ResponseWriter& w, http::Request& r) {
      auto& h = w.headers();
      h.Set("Content-Type", std::string(a.content_type));
      h.Set("Content-Length", std::to_string(a.data.size()));
      h.Set("Cache-Control", "public, max-age=86400");
      h.Set("X-Content-Type-Options", "nosniff");
      w.WriteHeader(200);
      // A HEAD request gets the same headers, including the full length, but no body.
      if (r.method() != "HEAD") (void)w.Write(a.data);
    });
  }
}

WebPages::H WebPages::webAuthed(H inner) {
  return [this, inner = std::move(inner)](http::ResponseWriter& w, http::Request& r) {
    auto s = session(r);
    if (!s) {
      // Drops the stale cookie, so the browser stops sending an id that no longer works.
      w.headers().Add("Set-Cookie", Cookie(kSessionCookie, "", -1));
      // A page can be opened again after sign-in, so its address travels along as next. A post
      // cannot be repeated by a redirect, so it gets an error page instead.
      if (r.method() == "GET" || r.method() == "HEAD") {
        return http::Redirect(w, r, "/auth/login?next=" + http::QueryEscape(r.target()), 302);
      }
      return htmlError(w, r, 403, "Session expired", "Sign in again and retry.", "");
    }
    // The stored type must be exactly what WebFrom casts to; with another one it would return
    // null, and the handlers dereference its result unchecked.
    r.SetAttr(kWebAttr, std::make_shared<const WebSession>(std::move(*s)));
    inner(w, r);
  };
}

void WebPages::webLogin(http::ResponseWriter& w, http::Request& r) {
  if (!core_->sign_in.WebLoginEnabled()) {
    // Says only what is true of this gateway: without a client id the CLI
    // login is unavailable too.
    const github::Client* gh = core_->sign_in.github();
    if (gh != nullptr && gh->DeviceEnabled()) {
      return htmlError(w, r, 503, "Sign-in unavailable",
                       "GitHub sign-in in the browser is not configured on this gateway.",
                       "The owner must set QUORVANE_GITHUB_CLIENT_SECRET (the OAuth app's client "
                       "secret) and restart the gateway. The CLI login, quorvane login, works "
                       "regardless.");
    }
    return htmlError(w, r, 503, "Sign-in unavailable",
                     "GitHub sign-in is not configured on this gateway, in the browser or with "
                     "quorvane login.",
                     "The owner must set QUORVANE_GITHUB_CLIENT_ID and "
                     "QUORVANE_GITHUB_CLIENT_SECRET (see the production guide) and restart the "
                     "gateway; until then an owner signs people in with tokens from quorvane "
                     "admin bootstrap-token on the server.");
  }
  // 24 bytes encode to 32 Base64 characters without padding. That alphabet has no bar, so the
  // first bar in the cookie ends the state.
  auto random = RandomBytes(24);
  if (!random.ok()) return htmlErr(w, r, random.error());
  std::string state = Base64Url(*random);
  // The return path travels escaped: a cookie cannot carry every byte a path may hold.
  std::string next = http::QueryEscape(SafeNext(r.Query("next")));
  // Browsers drop an oversized cookie whole, and every callback would then
  // fail as "expired": such a path gives way to the account page.
  if (next.size() > kMaxReturnPath) next = http::QueryEscape("/me");
  w.headers().Add("Set-Cookie", Cookie(kLoginCookie, state + "|" + next, kLoginAge));
  // The code exchange in webCallback must name this same address, because OAuth ties a code to the
  // redirect address it was requested with.
  std::string callback = core_->cfg().public_url + "/auth/callback";
  http::Redirect(w, r, core_->sign_in.github()->AuthorizeURL(callback, state), 302);
}

void WebPages::webCallback(http::ResponseWriter& w, http::Request& r) {
  // The sign-in state is spent by this one answer, whatever it is.
  auto stored = CookieValue(r, kLoginCookie);
  w.headers().Add("Set-Cookie", Cookie(kLoginCookie, "", -1));
  if (!stored) {
    return htmlError(w, r, 400, "Sign-in expired",
                     "The sign-in took too long or started in another browser.", kStartAgain);
  }
  size_t bar = stored->find('|');
  std::string state = stored->substr(0, bar);
  std::string back = bar == std::string::npos ? "" : stored->substr(bar + 1);
  std::string got = r.Query("state");
  // The state must match before anything else in the query is used, so an error text or a code
  // from a response this browser did not ask for goes no further. The empty tests keep two missing
  // values from counting as a match.
  if (got.empty() || state.empty() || !ConstantTimeEquals(got, state)) {
    return htmlError(w, r, 400, "Sign-in did not match",
                     "The response from GitHub does not belong to this sign-in.", kStartAgain);
  }
  if (std::string err = r.Query("error"); !err.empty()) {
    return htmlError(w, r, 403, "Sign-in denied",
                     "GitHub reported: " + err + ". " + r.Query("error_description"), "");
  }
  std::string code = r.Query("code");
  if (code.empty()) {
    return htmlError(w, r, 400, "Sign-in incomplete", "GitHub sent no code back.", kStartAgain);
  }
  auto signed_in = core_->sign_in.WebLogin(
      r.context(), code, core_->cfg().public_url + "/auth/callback", server_->ClientIP(r));
  if (!signed_in.ok()) return htmlErr(w, r, signed_in.error());
  // Added and not set, since the answer already carries the header that clears the sign-in cookie.
  w.headers().Add("Set-Cookie", Cookie(kSessionCookie, signed_in->session.id, kSessionAge));
  // The path comes back from the browser, so it goes through SafeNext a second time. One that is
  // missing or cannot be decoded leads to /me.
  auto next = http::PercentDecode(back, true);
  http::Redirect(w, r, SafeNext(next ? *next : ""), 303);
}

// Only shows the form and ends nothing, so a mere link to this address cannot sign anyone out;
// webLogout does the work once the form is posted with its token.
void WebPages::logoutPage(http::ResponseWriter& w, http::Request& r) {
  auto s = session(r);
  if (!s) {
    w.headers().Add("Set-Cookie", Cookie(kSessionCookie, "", -1));
    return http::Redirect(w, r, "/", 303);
  }
  PageData d;
  d.title = "Sign out";
  d.user = s->p.user;
  d.owner = s->p.IsOwner();
  d.csrf = s->csrf;
  render(w, 200, "logout", d);
}

void WebPages::webLogout(http::ResponseWriter& w, http::Request& r) {
  // Only this browser's own form signs it out: another site can make it
  // post here, but cannot read the form token.
  if (auto s = session(r)) {
    auto form = readForm(r);
    if (!form || !csrfOK(*s, *form)) {
      return htmlError(w, r, 403, "Form expired", "Open the page again and retry.", "");
    }
    // Ends the session on the server too; clearing the cookie alone would leave the id usable
    // until it expired.
    core_->sign_in.WebLogout(&s->p, s->id);
  }
  w.headers().Add("Set-Cookie", Cookie(kSessionCookie, "", -1));
  http::Redirect(w, r, "/", 303);
}

// The caller passes the session in, so this also works on a route without webAuthed. The page gets
// that session's form token, which csrfOK can check when the answer is posted.
void WebPages::consentPage(http::ResponseWriter& w, const WebSession& s,
                           const ConsentData& consent) {
  PageData d;
  d.title = "Authorize " + consent.client_name;
  d.user = s.p.user;
  d.owner = s.p.IsOwner();
  d.csrf = s.csrf;
  d.expires_at = s.expires_at;
  d.consent = consent;
  render(w, 200, "consent", d);
}

void WebPages::mePage(http::ResponseWriter& w, http::Request& r) {
  // Not null here: the route is wrapped in webAuthed, which calls this handler only after storing
  // a session.
  const WebSession* s = WebFrom(r);
  PageData d;
  d.title = s->p.user.login;
  d.user = s->p.user;
  d.owner = s->p.IsOwner();
  d.csrf = s->csrf;
  d.expires_at = s->expires_at;
  render(w, 200, "me", d);
}

}  // namespace quorvane::gateway
