// The browser face of the gateway: GitHub sign-in, sessions and their form
// tokens, one-shot flash messages, the caller's page, the owners' approvals
// page, the consent page of the OAuth server, and the page answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/timetext.h"
#include "gateway/principal.h"
#include "http/http.h"

namespace quorvane::gateway {

class Core;
class Server;
struct ConsentData;
struct PageData;

class WebPages {
 public:
  using H = http::Handler;

  // Registers the pages' routes with `server`, whose wrappers they use.
  WebPages(Core* core, Server* server, std::string version, Logger* log);
  WebPages(const WebPages&) = delete;
  WebPages& operator=(const WebPages&) = delete;

  // The signed-in browser behind a request.
  struct WebSession {
    Principal p;
    std::string id;
    std::string csrf;  // derived from the id, never stored
    Time expires_at;
  };
  // GET /dl/: the files of the downloads directory `dir` with their sizes and
  // SHA-256 sums (from its SHA256SUMS), the program's version and the
  // install line.
  void DownloadsPage(http::ResponseWriter& w, http::Request& r, const std::string& dir);

  // The session attached by the signed-in wrapper, or null.
  static const WebSession* WebFrom(const http::Request& r);
  // Where a sign-in may return to: `next` when it is a path on this gateway
  // (starts with one "/", no backslash, no control byte), "/me" otherwise.
  static std::string SafeNext(std::string_view next);
  // The form token of session `id`: 64 lower-case hex digits.
  static std::string CSRFToken(std::string_view session_id);
  // A Set-Cookie value: Path=/, HttpOnly, Secure, SameSite=Lax. A negative
  // `max_age` clears the cookie. A value with bytes a cookie cannot carry is
  // sent empty.
  static std::string Cookie(std::string_view name, std::string_view value, int64_t max_age);
  // The first value of cookie `name` across every Cookie header, or nothing.
  static std::optional<std::string> CookieValue(const http::Request& r, std::string_view name);
  // True when the posted form's `csrf` field is the session's token.
  static bool csrfOK(const WebSession& s,
                     const std::vector<std::pair<std::string, std::string>>& form);
  // The fields of a form body of at most 64 KiB; nothing when it is larger
  // or unreadable.
  static std::optional<std::vector<std::pair<std::string, std::string>>> readForm(http::Request& r);

  // `inner` for a signed-in browser (its session attached for WebFrom); any
  // other gets the sign-in page.
  H webAuthed(H inner);
  // The signed-in session of the request's cookie, or nothing.
  std::optional<WebSession> session(const http::Request& r);
  // The consent page of the OAuth authorization endpoint: "Authorize <client>"
  // with status 200 for the signed-in session `s` (from `session` or
  // WebFrom). Its form posts to /oauth/authorize/decision the session's token
  // as `csrf`, every entry of `consent.fields` as a hidden field of that name,
  // and the pressed button as `decision`, "approve" or "deny". The decision
  // handler reads the form with readForm and checks it with csrfOK before
  // acting; a mismatch answers htmlError 403 "Form expired".
  void consentPage(http::ResponseWriter& w, const WebSession& s, const ConsentData& consent);
  // `back`, when not empty, is an address the page links back to.
  void htmlError(http::ResponseWriter& w, http::Request& r, int status, std::string_view title,
                 std::string_view message, std::string_view hint, std::string_view back = {});
  // A coded error as its page; anything else is logged and shown as a 500.
  void htmlErr(http::ResponseWriter& w, http::Request& r, const Error& e);

 private:
  void routes();
  // The documentation's stylesheet, fonts and icons, from the binary.
  void assetRoutes();
  void webLogin(http::ResponseWriter& w, http::Request& r);
  void webCallback(http::ResponseWriter& w, http::Request& r);
  // GET shows the sign-out button; only its form, posted with the
  // session's token, ends the session. Tokens of the CLI and of MCP clients
  // are not touched.
  void logoutPage(http::ResponseWriter& w, http::Request& r);
  void webLogout(http::ResponseWriter& w, http::Request& r);
  void mePage(http::ResponseWriter& w, http::Request& r);
  // The owner's approvals page and its forms (web_approvals.cc).
  void approvalsPage(http::ResponseWriter& w, http::Request& r);
  void webDecide(http::ResponseWriter& w, http::Request& r, bool approve);
  void flash(http::ResponseWriter& w, std::string_view kind, std::string_view text);
  // The flash message (kind, text), cleared once read.
  std::optional<std::pair<std::string, std::string>> takeFlash(http::ResponseWriter& w,
                                                               const http::Request& r);
  // Answers 403 "Owners only" and returns false unless the session's user is an owner.
  bool requireWebOwner(http::ResponseWriter& w, http::Request& r, const WebSession& s);
  void render(http::ResponseWriter& w, int status, std::string_view page, PageData& d);

  Core* core_;
  Server* server_;
  std::string version_;
  Logger* log_;
};

}  // namespace quorvane::gateway
