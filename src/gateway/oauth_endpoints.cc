// The OAuth authorization server on HTTP: the metadata documents, dynamic
// registration, the authorization endpoint with its consent step, and the
// token and revocation endpoints.
#include "gateway/oauth_endpoints.h"

#include "base/crypto.h"
#include "base/format.h"
#include "gateway/client_documents.h"
#include "gateway/core.h"
#include "gateway/pages.h"
#include "gateway/server.h"
#include "gateway/web_pages.h"
#include "http/media_type.h"
#include "mcpserver/http_guard.h"

namespace quorvane::gateway {
namespace {

// 64 << 10 is 65536 bytes. It caps registration bodies; the form endpoints read theirs through
// WebPages::readForm.
constexpr int64_t kMaxOAuthBody = 64 << 10;
constexpr const char* kFormType = "application/x-www-form-urlencoded";

// The body of the token and revocation endpoints, and the client's Basic
// credentials.
struct OAuthForm {
  // Stays empty when the body has another content type, so the lack of a field is reported later,
  // by the call that needs it.
  OAuthParams fields;
  OAuthClientCreds creds;
};

// RFC 6749 2.3.1: Basic credentials are form-encoded before Base64; text
// that does not decode is used as it is.
std::string unescapeOr(std::string_view raw) {
  // An id that holds a colon arrives as a%3Ab and becomes a:b here.
  auto decoded = http::PercentDecode(raw, true);
  return decoded ? *decoded : std::string(raw);
}

// "Basic <base64 of id:secret>", or nothing.
OAuthClientCreds basicCreds(const http::Request& r) {
  // Each early return below leaves has_basic unset, so a header that is malformed or of another
  // scheme counts as no Basic credentials, and the caller falls back to the client_id in the body.
  OAuthClientCreds c;
  std::string auth = r.Header("Authorization");
  if (auth.size() < 6 || ToLower(auth.substr(0, 6)) != "basic ") return c;
  auto plain = DecodeBase64Std(TrimSpace(std::string_view(auth).substr(6)));
  if (!plain.ok()) return c;
  // Split before decoding: a%3Ab:x gives the id a:b and the secret x, while decoding first would
  // cut the id at its own colon. Further colons stay in the secret.
  size_t colon = plain->find(':');
  if (colon == std::string::npos) return c;
  c.basic_id = unescapeOr(std::string_view(*plain).substr(0, colon));
  c.basic_secret = unescapeOr(std::string_view(*plain).substr(colon + 1));
  c.has_basic = true;
  return c;
}

// The input of the token and revocation endpoints: the client's Basic
// credentials and the fields of `body` (as WebPages::readForm read it, nothing
// when unreadable). Only the body counts (never the query), and only a form
// body has fields.
Result<OAuthForm> oauthForm(const http::Request& r, std::optional<OAuthParams> body) {
  const Error bad =
      OAuthErr("invalid_request", "the body must be application/x-www-form-urlencoded");
  std::string content_type = r.Header("Content-Type");
  http::MediaType mt = http::ParseMediaType(content_type);
  // A header that is present but yields no type with a slash is refused. An absent header gets
  // past this check.
  if (!content_type.empty() && mt.type.find('/') == std::string::npos) return bad;
  if (!body) return bad;
  OAuthForm f;
  f.creds = basicCreds(r);
  // A readable body of another type, such as text/plain, is no error here; its content is dropped
  // and the request goes on with empty fields.
  if (mt.type == kFormType) f.fields = std::move(*body);
  return f;
}

// Call this before the status or body is written, since headers go out ahead of them.
void noStore(http::ResponseWriter& w) { w.headers().Set("Cache-Control", "no-store"); }

}  // namespace

// The limits are 20 registrations an hour for one address and 60 token requests a minute for one
// client id. Routes are registered last because routes() uses the core, server and web pointers,
// and the handlers keep this object's address, so it must live as long as the server can call
// them.
OAuthEndpoints::OAuthEndpoints(Core* core, Server* server, WebPages* web, Logger* log)
    : core_(core),
      server_(server),
      web_(web),
      log_(log),
      registrations_(20, std::chrono::hours(1)),
      clients_(60, std::chrono::seconds(60)) {
  routes();
}

void OAuthEndpoints::routes() {
  // Turns a private member function into a handler. It captures the raw this pointer, which stays
  // right because the class cannot be copied.
  auto bind = [this](void (OAuthEndpoints::*h)(http::ResponseWriter&, http::Request&)) {
    return [this, h](http::ResponseWriter& w, http::Request& r) { (this->*h)(w, r); };
  };
  server_->mux().Handle("GET /.well-known/oauth-authorization-server",
                        bind(&OAuthEndpoints::serverMetadata));
  // Built once: the document never changes while the gateway runs.
  std::string resource_doc = ToJson(core_->oauth.ProtectedResourceMetadata());
  // The text is captured by value since the local string ends with routes(). Both paths below
  // serve this one handler.
  auto resource = [resource_doc](http::ResponseWriter& w, http::Request&) {
    auto& h = w.headers();
    h.Set("Access-Control-Allow-Origin", "*");
    h.Set("Access-Control-Allow-Methods", "GET, OPTIONS");
    h.Set("Access-Control-Allow-Headers", "Content-Type");
    Server::WriteJsonText(w, 200, resource_doc);
  };
  server_->mux().Handle("GET /.well-known/oauth-protected-resource", resource);
  server_->mux().Handle("GET /.well-known/oauth-protected-resource/mcp", resource);

  auto preflight =
      server_->cors([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); });
  // Preflights get the CORS headers but skip limited(), so they do not use up the address's
  // allowance there.
  for (const char* path : {"/oauth/register", "/oauth/token", "/oauth/revoke"}) {
    server_->mux().Handle(std::string("OPTIONS ") + path, preflight);
  }
  // These three answer refusals in the OAuth JSON shape through this class's limited(). The
  // authorize page uses the server's own wrapper instead, and decide must stay behind webAuthed
  // because it dereferences the session found with WebFrom.
  server_->mux().Handle("POST /oauth/register", limited(bind(&OAuthEndpoints::registerClient)));
  server_->mux().Handle("POST /oauth/token", limited(bind(&OAuthEndpoints::token)));
  server_->mux().Handle("POST /oauth/revoke", limited(bind(&OAuthEndpoints::revoke)));
  server_->mux().Handle("GET /oauth/authorize", server_->limited(bind(&OAuthEndpoints::authorize)));
  server_->mux().Handle("POST /oauth/authorize/decision",
                        web_->webAuthed(bind(&OAuthEndpoints::decide)));
}

OAuthEndpoints::H OAuthEndpoints::limited(H inner) {
  // The CORS wrapper is outermost so that a 429 carries its headers too and a browser script can
  // read the refusal.
  return server_->cors([this, inner = std::move(inner)](http::ResponseWriter& w, http::Request& r) {
    auto d = server_->rl().Allow(server_->ClientIP(r));
    if (!d.allowed) return tooMany(w, d.retry_after);
    inner(w, r);
  });
}

void OAuthEndpoints::tooMany(http::ResponseWriter& w, std::chrono::steady_clock::duration left) {
  // Rounded up to whole seconds and at least 1: 200 ms gives 1 and 1.2 s gives 2. Rounding down
  // would invite a retry while the limit still holds.
  auto secs = std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(left).count());
  w.headers().Set("Retry-After", std::to_string(secs));
  noStore(w);
  Server::WriteJsonText(
      w, 429,
      OAuthErrorJson(OAuthErr("temporarily_unavailable",
                              Format("too many requests; retry in %d seconds", {secs}), 429)));
}

void OAuthEndpoints::writeErr(http::ResponseWriter& w, const http::Request& r, const Error& e) {
  const Error* coded = e.FindCoded();
  // Declared outside the branch because coded may point at it until the response has been written.
  Error internal = OAuthErr("server_error", "internal error", 500);
  // An error without an OAuth code may hold internal detail, so its text goes to the log and the
  // client gets only the general message.
  if (coded == nullptr) {
    log_->Error("oauth request failed", {{"path", r.path()}, {"err", e.Text()}});
    coded = &internal;
  }
  // A coded error with status 0 names none of its own and is answered as 400. A 401 must tell the
  // client which scheme to use, hence the header below.
  int status = coded->status() == 0 ? 400 : coded->status();
  if (status == 401) w.headers().Set("WWW-Authenticate", "Basic realm=\"quorvane\"");
  noStore(w);
  Server::WriteJsonText(w, status, OAuthErrorJson(*coded));
}

void OAuthEndpoints::serverMetadata(http::ResponseWriter& w, http::Request& r) {
  w.headers().Set("Access-Control-Allow-Origin", "*");
  w.headers().Set("Cache-Control", "public, max-age=3600");
  Server::WriteJsonText(w, 200, ToJson(core_->oauth.OAuthServerMetadata()));
}

void OAuthEndpoints::registerClient(http::ResponseWriter& w, http::Request& r) {
  // This limit comes on top of the one in limited(). It is asked before the body is read, so
  // malformed registrations are held to it as well.
  std::string ip = server_->ClientIP(r);
  // Registration is open: one address may not churn through the slots.
  if (auto d = registrations_.Allow(ip); !d.allowed) return tooMany(w, d.retry_after);
  const Error bad =
      OAuthErr("invalid_client_metadata", "the body must be a JSON object of client metadata");
  // The cap has to be set before ReadAll. An oversized body then fails the read and gets the same
  // answer as one that does not parse, while errors from RegisterOAuthClient keep their own codes.
  r.LimitBody(kMaxOAuthBody);
  auto body = r.ReadAll();
  if (!body.ok()) return writeErr(w, r, bad);
  auto reg = ParseOAuthRegistration(*body);
  if (!reg.ok()) return writeErr(w, r, bad);
  auto info = core_->oauth.RegisterOAuthClient(r.context(), ip, *reg);
  if (!info.ok()) return writeErr(w, r, info.error());
  noStore(w);
  Server::WriteJsonText(w, 201, ToJson(*info));
}

void OAuthEndpoints::token(http::ResponseWriter& w, http::Request& r) {
  auto form = oauthForm(r, WebPages::readForm(r));
  if (!form.ok()) return writeErr(w, r, form.error());
  // The Basic id wins over the body's when choosing which limit applies. A conflict between the
  // two is not settled here: OAuthToken gets both the fields and the credentials and refuses it.
  std::string client_id =
      form->creds.has_basic ? form->creds.basic_id : FirstParam(form->fields, "client_id");
  // Requests without an id skip this limit, as they would otherwise all share the entry for the
  // empty string. OAuthToken then rejects them.
  if (!client_id.empty()) {
    if (auto d = clients_.Allow(client_id); !d.allowed) return tooMany(w, d.retry_after);
  }
  auto tokens =
      core_->oauth.OAuthToken(r.context(), server_->ClientIP(r), form->fields, form->creds);
  if (!tokens.ok()) return writeErr(w, r, tokens.error());
  noStore(w);
  // For HTTP/1.0 caches, which do not know Cache-Control.
  w.headers().Set("Pragma", "no-cache");
  Server::WriteJsonText(w, 200, ToJson(*tokens));
}

void OAuthEndpoints::revoke(http::ResponseWriter& w, http::Request& r) {
  auto form = oauthForm(r, WebPages::readForm(r));
  if (!form.ok()) return writeErr(w, r, form.error());
  // There is no per-client limit here, only the per-address one from limited(). Success is an
  // empty 200.
  Status s = core_->oauth.OAuthRevoke(r.context(), server_->ClientIP(r), form->fields, form->creds);
  if (!s.ok()) return writeErr(w, r, s.error());
  noStore(w);
  w.WriteHeader(200);
}

void OAuthEndpoints::authorize(http::ResponseWriter& w, http::Request& r) {
  // The order of checks matters: first the client and its redirect address, then the other
  // parameters, then the session, and last the consent page. Until the first step succeeds there
  // is no known address that could even be linked to.
  OAuthParams q = r.QueryAll();
  auto resolved = core_->oauth.OAuthClientRedirect(r.context(), FirstParam(q, "client_id"),
                                                   FirstParam(q, "redirect_uri"));
  if (!resolved.ok()) {
    const Error* e = resolved.error().FindCoded();
    return web_->htmlError(
        w, r, e ? e->status() : 500, "Cannot authorize", e ? e->message() : "internal error",
        "The application that sent you here must register again or fix its redirect "
        "address; nothing was granted.");
  }
  const auto& [client, redirect_uri] = *resolved;
  OAuthAuthz a;
  if (Status s = core_->oauth.OAuthValidateAuthorize(q, client, redirect_uri, &a); !s.ok()) {
    // Registration is open, so anyone may register a redirect address: until
    // the signed-in user has seen the consent page, an error is shown here
    // rather than sent to that address.
    std::string origin = mcpserver::OriginOf(redirect_uri);
    return web_->htmlError(w, r, s.error().status(), "Cannot authorize", s.error().message(),
                           "The application sent a request this gateway cannot accept; nothing was "
                           "granted.",
                           origin.empty() ? "" : origin + "/");
  }
  auto s = web_->session(r);
  // The target is escaped whole so that its own & and = stay inside next. After sign-in the
  // browser comes back with the full query and passes every check again.
  if (!s) return http::Redirect(w, r, "/auth/login?next=" + http::QueryEscape(r.target()), 302);
  ConsentData c;
  c.client_name = client.name;
  c.redirect_host = RedirectHost(redirect_uri);
  if (IsDocumentClientID(client.client_id)) {
    c.document_host = BrowserHost(client.client_id).value_or("");
  }
  // True just when the granted scope equals kScopeRead; a wider one must not be shown as
  // read-only.
  c.read_only = a.scope == kScopeRead;
  // The consent form carries the request on to decide(), which builds its answer from the posted
  // fields alone. A parameter left out of this list would be lost on the way; empty ones are
  // dropped, which FirstParam reads the same as missing.
  for (const char* name : {"client_id", "redirect_uri", "response_type", "code_challenge",
                           "code_challenge_method", "scope", "state", "resource"}) {
    std::string v = FirstParam(q, name);
    if (!v.empty()) c.fields[name] = v;
  }
  web_->consentPage(w, *s, c);
}

void OAuthEndpoints::decide(http::ResponseWriter& w, http::Request& r) {
  const WebPages::WebSession* s = WebPages::WebFrom(r);
  auto form = WebPages::readForm(r);
  // The first test guards the dereference in the second. An unreadable form and a wrong CSRF token
  // get the same answer.
  if (!form || !WebPages::csrfOK(*s, *form)) {
    return web_->htmlError(w, r, 403, "Form expired", "The form did not belong to this session.",
                           "Go back to the application and start the sign-in again.");
  }
  // The fields have been through the browser since authorize() checked them, so the client, the
  // redirect address and the parameters are all checked again.
  auto resolved = core_->oauth.OAuthClientRedirect(r.context(), FirstParam(*form, "client_id"),
                                                   FirstParam(*form, "redirect_uri"));
  if (!resolved.ok()) {
    const Error* e = resolved.error().FindCoded();
    return web_->htmlError(w, r, e ? e->status() : 500, "Cannot authorize",
                           e ? e->message() : "internal error",
                           "Start the sign-in again from the application.");
  }
  const auto& [client, redirect_uri] = *resolved;
  // Sent with every redirect to the client, so that a client using several authorization servers
  // can tell which one answered.
  const std::string iss = NormalizePublicURL(core_->cfg().public_url);
  OAuthAuthz a;
  if (Status v = core_->oauth.OAuthValidateAuthorize(*form, client, redirect_uri, &a); !v.ok()) {
    // Unlike in authorize(), the error goes to the client's address, as the CSRF check has tied
    // the post to this session. A 303 makes the browser follow with a GET instead of posting the
    // form again.
    return http::Redirect(w, r,
                          WithQuery(redirect_uri, {{"error", v.error().code()},
                                                   {"error_description", v.error().message()},
                                                   {"state", a.state},
                                                   {"iss", iss}}),
                          303);
  }
  // Anything but the exact word approve is a denial, a missing field included, so a code is issued
  // only on an explicit choice.
  if (FirstParam(*form, "decision") != "approve") {
    core_->oauth.OAuthDeny(s->p, a);
    return http::Redirect(
        w, r,
        WithQuery(redirect_uri, {{"error", "access_denied"},
                                 {"error_description", "the user denied the request"},
                                 {"state", a.state},
                                 {"iss", iss}}),
        303);
  }
  auto code = core_->oauth.OAuthApprove(r.context(), s->p, a);
  // A failure to issue the code is shown on a page here and is not redirected to the client.
  if (!code.ok()) return web_->htmlErr(w, r, code.error());
  noStore(w);  // the address carries the code
  http::Redirect(w, r, WithQuery(redirect_uri, {{"code", *code}, {"state", a.state}, {"iss", iss}}),
                 303);
}

}  // namespace quorvane::gateway
