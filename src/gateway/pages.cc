/*
 * Builds complete HTML pages as strings from a single PageData. RenderPage picks a body builder by
 * page name, refuses unknown names, and sets the body between head and foot, which open and close
 * the same outer elements. The builders share no mutable state; they join markup by concatenation,
 * so text has to be escaped at the point where it is inserted. PageStylesheet is a separate entry
 * point that prepares one combined stylesheet, while head inlines whatever text it finds in d.css.
 * Age and UTCMinutes supply the wording for times.
 */
#include "gateway/pages.h"

#include <cstdio>
#include <ctime>

#include "base/format.h"
#include "docsite/docsite.h"
#include "gateway/principal.h"

namespace quorvane::gateway {
namespace {

// For plain text on its way into markup. Helpers such as hidden, request and ageCell return
// finished HTML that is already escaped inside; passing their result through here again would show
// tags and entities as text.
std::string esc(std::string_view s) { return HtmlEscape(s); }

// Rules the documentation's stylesheet has no use for: buttons, notices, the
// tables of the approvals page. Colours come from the stylesheet's variables,
// so the pages follow its light and dark schemes.
constexpr std::string_view kPageRules = R"css(
body .frame.landing-frame { max-width: 64rem; }
main.page { max-width: none; }
.who { font-size: 0.9rem; color: var(--text); text-decoration: none; border: 1px solid var(--line);
  border-radius: 0.4rem; padding: 0.2rem 0.6rem; }
button { font: inherit; font-size: 0.92rem; font-weight: 500; color: var(--text);
  background: transparent; border: 1px solid var(--line); border-radius: 0.4rem;
  padding: 0.3rem 0.9rem; cursor: pointer; }
button:hover { border-color: var(--accent); }
button.approve { background: var(--accent); border-color: var(--accent); color: var(--bg); }
.notice { background: var(--accent-soft); border: 1px solid var(--accent); border-radius: 0.4rem;
  padding: 0.6rem 0.9rem; margin: 1rem 0; }
.notice.problem { background: transparent; border: 2px solid #c0392b; }
.muted { color: var(--muted); }
td.actions { white-space: nowrap; }
td.actions form { display: inline; }
.rationale { display: block; color: var(--muted); font-style: italic; }
.status { font-size: 0.8rem; padding: 0 0.45rem; border-radius: 1rem;
  border: 1px solid var(--line); white-space: nowrap; }
.downloads code { word-break: break-all; font-size: .8em; }
.links { list-style: none; padding: 0; display: flex; gap: 1.25rem; flex-wrap: wrap; }
)css";

// Leaves the body, the frame div and the main element open for foot to close, so a change to the
// nesting here needs the matching change there.
std::string head(const PageData& d) {
  std::string h;
  h += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  h += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  h += "<meta name=\"robots\" content=\"noindex, nofollow\">\n";
  h += "<title>" + esc(d.title) + " · quorvane</title>\n";
  // The prefix and the file name are joined with nothing between them, so kAssetPrefix has to
  // bring its own trailing slash.
  h += "<link rel=\"icon\" href=\"" + std::string(kAssetPrefix) +
       "favicon.svg\" type=\"image/svg+xml\">\n";
  h += "<link rel=\"icon\" href=\"" + std::string(kAssetPrefix) +
       "favicon-32.png\" type=\"image/png\" sizes=\"32x32\">\n";
  // Browsers fetch fonts in anonymous CORS mode, even from the same origin. Without crossorigin
  // the preload would not match the stylesheet's later request and the font would be loaded twice.
  h += "<link rel=\"preload\" href=\"" + std::string(kAssetPrefix) +
       "fonts/lexend-latin.woff2\" as=\"font\" type=\"font/woff2\" crossorigin>\n";
  // The stylesheet is the program's own text, never outside data; "</" is
  // broken up all the same so no text can end the element early.
  std::string css = d.css;
  // Each two-character match becomes three characters, a backslash now standing between the
  // bracket and the slash. The search therefore resumes three past the match, just behind the
  // replacement.
  for (size_t at = css.find("</"); at != std::string::npos; at = css.find("</", at + 3)) {
    css.replace(at, 2, "<\\/");
  }
  // The stylesheet goes in unescaped because a style element's content is raw text: entities would
  // not be decoded there and would break quoted values in the CSS.
  h += "<style>" + css + "</style>\n</head>\n<body>\n";
  h += "<header class=\"top\"><a class=\"brand\" href=\"/\"><img src=\"" +
       std::string(kAssetPrefix) + "favicon.svg\" alt=\"\">quorvane</a>";
  h += "<span class=\"tag\">hotsites · Velloria</span><span class=\"spacer\"></span>";
  // A signed-in user takes precedence over d.sign_in. With neither set, the header shows no
  // account link at all, which suits pages where signing in makes no sense.
  if (d.user) {
    h += "<a class=\"who\" href=\"/me\" title=\"Signed in\">" + esc(d.user->login) + "</a>";
  } else if (d.sign_in) {
    h += "<a class=\"who\" href=\"/auth/login\">Sign in</a>";
  }
  h += "</header>\n<div class=\"frame landing-frame\">\n<main class=\"page\">\n";
  return h;
}

std::string foot(const PageData& d) {
  return "<footer class=\"foot\"><p>quorvane " + esc(d.version) +
         " · <a "
         "href=\"/docs/\">documentation</a></p></footer>\n</main>\n</div>\n</body>\n</html>\n";
}

// Name and value both land inside double-quoted attributes, so both are escaped; consentPage
// passes names that come from data, not just literals.
std::string hidden(std::string_view name, std::string_view value) {
  return "<input type=\"hidden\" name=\"" + esc(name) + "\" value=\"" + esc(value) + "\">";
}

// Signing out takes the session's form token: a link another site could
// follow would sign the browser out.
std::string signOutForm(const PageData& d) {
  return "<form method=\"post\" action=\"/auth/logout\">" + hidden("csrf", d.csrf) +
         "<button type=\"submit\">Sign out</button></form>\n";
}

// Dereferences d.user without a test, relying on RenderPage having refused the page when there is
// no user.
std::string mePage(const PageData& d) {
  std::string b;
  const store::User& u = *d.user;
  b += "<h1>" + esc(u.login) + "</h1>\n";
  b += "<p>Signed in as <strong>" + esc(u.login) + "</strong> (" + esc(u.role) + ")";
  if (!u.name.empty()) b += ", " + esc(u.name);
  b += ".</p>\n";
  b += "<p>This session ends on " + esc(UTCMinutes(d.expires_at)) + ".</p>\n";
  b += "<p class=\"muted\">Publishing and the day-to-day work happen through the CLI or an "
       "agent; these pages only cover your account";
  b += d.owner ? " and the approval requests.</p>\n" : ".</p>\n";
  b += "<ul class=\"links\">\n";
  if (d.owner) b += "<li><a href=\"/approvals\">Approvals</a></li>\n";
  b += "<li><a href=\"/docs/\">Documentation</a></li>\n</ul>\n";
  b += signOutForm(d);
  return b;
}

std::string logoutPage(const PageData& d) {
  std::string b = "<h1>Sign out</h1>\n";
  b += "<p>Sign out of quorvane as <strong>" + esc(d.user ? d.user->login : "") +
       "</strong> in this browser? Logins of the CLI and of MCP clients stay as they are.</p>\n";
  b += signOutForm(d);
  return b;
}

// Shared by the pending and the recent table, so a request reads the same before and after its
// decision. The rationale is left out entirely when empty.
std::string request(const api::Approval& a) {
  std::string s = "<strong>" + esc(a.action) + "</strong> " + esc(a.target);
  if (!a.rationale.empty()) s += "<span class=\"rationale\">" + esc(a.rationale) + "</span>";
  return s;
}

// Shows the relative age as the cell's text and keeps the exact UTC minute in the tooltip.
std::string ageCell(Time t, Time now) {
  return "<span title=\"" + esc(UTCMinutes(t)) + "\">" + esc(Age(t, now)) + "</span>";
}

std::string approvalsPage(const PageData& d) {
  std::string b;
  // Read once, so that the ages in both tables are measured against the same instant. A caller can
  // set d.now to get repeatable output; a zero value falls back to the clock.
  Time now = d.now.IsZero() ? Now() : d.now;
  b += "<h1>Approvals</h1>\n";
  b += "<p>Only the owner may allow these requests. Approving runs the action at once; "
       "requests nobody decides expire after a week. The same decisions work from the CLI: "
       "<code>quorvane approvals approve &lt;id&gt;</code>.</p>\n";
  if (!d.notice.empty()) b += "<p class=\"notice\" role=\"status\">" + esc(d.notice) + "</p>\n";
  if (!d.problem.empty()) {
    b += "<p class=\"notice problem\" role=\"alert\">" + esc(d.problem) + "</p>\n";
  }
  b += "<h2>Pending</h2>\n";
  if (d.pending.empty()) {
    b += "<p class=\"muted\">Nothing is waiting for you.</p>\n";
  } else {
    b += "<table class=\"list\"><thead><tr><th>#</th><th>Request</th><th>By</th><th>Age</th>"
         "<th></th></tr></thead><tbody>\n";
    for (const auto& a : d.pending) {
      // A decimal number made here, so it can go into both the cell and the form paths without
      // escaping.
      std::string id = std::to_string(a.id);
      b += "<tr><td>" + id + "</td><td>" + request(a) + "</td><td>" + esc(a.requested_by) +
           "</td><td>" + ageCell(a.created_at, now) + "</td><td class=\"actions\">";
      // Approve and Deny are separate POST forms, each with its own copy of the form token,
      // because the decision is carried by the path and not by a field.
      b += "<form method=\"post\" action=\"/approvals/" + id + "/approve\">" +
           hidden("csrf", d.csrf) +
           "<button class=\"approve\" type=\"submit\">Approve</button></form> ";
      b += "<form method=\"post\" action=\"/approvals/" + id + "/deny\">" + hidden("csrf", d.csrf) +
           "<button type=\"submit\">Deny</button></form>";
      b += "</td></tr>\n";
    }
    b += "</tbody></table>\n";
  }
  // Unlike the pending section, which keeps its heading and says that nothing is waiting, this one
  // disappears completely when empty.
  if (!d.recent.empty()) {
    b += "<h2>Recent decisions</h2>\n";
    b += "<table class=\"list\"><thead><tr><th>#</th><th>Status</th><th>Request</th><th>By</th>"
         "<th>Decided</th><th>Result</th></tr></thead><tbody>\n";
    for (const auto& a : d.recent) {
      b += "<tr><td>" + std::to_string(a.id) + "</td><td><span class=\"status\">" + esc(a.status) +
           "</span></td><td>" + request(a) + "</td><td>" + esc(a.requested_by) + "</td><td>" +
           esc(a.decided_by) + " ";
      // decided_at is optional and is dereferenced only when set; otherwise a dash stands in for
      // the age.
      b += a.decided_at ? ageCell(*a.decided_at, now) : "—";
      b += "</td><td>" + esc(a.result) + "</td></tr>\n";
    }
    b += "</tbody></table>\n";
  }
  return b;
}

// Shows who is asking, what approval would allow and where the browser goes next, then posts the
// decision. It tolerates a missing user by printing an empty login.
std::string consentPage(const PageData& d) {
  const ConsentData& c = d.consent;
  std::string login = d.user ? d.user->login : "";
  std::string b;
  b += "<h1>" + esc(c.client_name);
  if (!c.document_host.empty()) {
    b += " <span class=\"muted\">(" + esc(c.document_host) + ")</span>";
  }
  b += "</h1>\n";
  if (!c.document_host.empty()) {
    // Anyone can write a name into a document: say where this one came from.
    b += "<p class=\"muted\">not registered here; identity from " + esc(c.document_host) + "</p>\n";
  }
  b += "<p><strong>" + esc(c.client_name) + "</strong> wants to use quorvane as <strong>" +
       esc(login) + "</strong>.</p>\n";
  if (c.read_only) {
    b += "<p>Approving lets it see your hotsites, their versions and logs, and your requests "
         "to the owner, but change nothing. Everything it does is audited under your "
         "name.</p>\n";
  } else {
    b += "<p>Approving lets it do what your own CLI login can: see, create, publish, roll back "
         "and delete your hotsites, work on your WordPress sites, and file requests for the "
         "owner. Everything it does is audited under your name.</p>\n";
  }
  b += "<p class=\"muted\">Your browser then returns to <strong>" + esc(c.redirect_host) +
       "</strong>. The access renews itself for up to 90 days; take it away with "
       "<code>quorvane admin revoke-token</code>, where it shows as <code>oauth:" +
       esc(c.client_name) + "</code> in <code>quorvane admin tokens</code>.</p>\n";
  b += "<form method=\"post\" action=\"/oauth/authorize/decision\">" + hidden("csrf", d.csrf);
  // Sends the caller's name and value pairs back with the decision, in the order given. This
  // function does not interpret them, so whatever the decision handler needs must already be in
  // c.fields.
  for (const auto& [name, value] : c.fields) b += hidden(name, value);
  // Both buttons submit the same form under the name decision. A browser sends only the value of
  // the button that was pressed, which is how the two answers are told apart.
  b += "<button class=\"approve\" type=\"submit\" name=\"decision\" value=\"approve\">Approve"
       "</button> <button type=\"submit\" name=\"decision\" value=\"deny\">Deny</button></form>\n";
  b += "<p class=\"muted\">Not " + esc(login) +
       "? <a href=\"/auth/logout\">Sign out</a> and start again from the application.</p>\n";
  return b;
}

std::string errorPage(const PageData& d) {
  std::string b = "<h1>" + esc(d.title) + "</h1>\n<p>" + esc(d.message) + "</p>\n";
  if (!d.hint.empty()) b += "<p class=\"muted\">" + esc(d.hint) + "</p>\n";
  if (!d.back.empty()) {
    // With noreferrer the browser does not pass this page's address on to the application.
    b += "<p><a href=\"" + esc(d.back) + "\" rel=\"noreferrer\">Back to the application</a></p>\n";
  }
  b += "<p><a href=\"/\">Back to the start</a>";
  if (d.user) b += " · <a href=\"/me\">Your account</a>";
  b += "</p>\n";
  return b;
}

// Uses decimal units. 999 stays "999 bytes"; from 1000 on, adding 500 before the integer division
// rounds to the nearest kB, so 1499 gives "1 kB" and 1500 gives "2 kB". From 1000000 on it prints
// one decimal, as in "1.0 MB".
std::string sizeText(int64_t bytes) {
  if (bytes < 1000) return Format("%d bytes", {bytes});
  if (bytes < 1000 * 1000) return Format("%d kB", {(bytes + 500) / 1000});
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return buf;
}

std::string downloadsPage(const PageData& d) {
  const DownloadsData& dl = d.downloads;
  std::string b = "<h1>Downloads</h1>\n";
  if (!dl.version.empty()) b += "<p>quorvane " + esc(dl.version) + "</p>\n";
  if (!dl.install_line.empty()) {
    b += "<p>Install the command-line client for your user (Linux, checked against "
         "SHA256SUMS):</p>\n<pre><code>" +
         esc(dl.install_line) + "</code></pre>\n";
  }
  // Returns early, so an empty list gets neither the table nor the checksum instructions. The
  // version and install line above are independent of it and may still appear.
  if (dl.files.empty()) return b + "<p class=\"muted\">Nothing is published here yet.</p>\n";
  b +=
      "<table class=\"list downloads\">\n<thead><tr><th>File</th><th>Size</th><th>SHA-256</th></tr>"
      "</thead>\n<tbody>\n";
  for (const DownloadFile& f : dl.files) {
    b += "<tr><td><a href=\"/dl/" + esc(f.name) + "\">" + esc(f.name) + "</a></td><td>" +
         esc(sizeText(f.size)) + "</td><td><code>" + esc(f.sha256) + "</code></td></tr>\n";
  }
  b += "</tbody>\n</table>\n";
  // The --ignore-missing option skips listed files that are not present, so someone who fetched a
  // single file can still check it against the full list.
  b += "<p>Check what you downloaded:</p>\n<pre><code>sha256sum --check --ignore-missing "
       "SHA256SUMS</code></pre>\n";
  return b;
}

}  // namespace

// Matches the name exactly. The body is built before anything is joined, so a failure returns just
// an error and never part of a page. Only "me" and "logout" insist on a user; the other pages
// render without one.
Result<std::string> RenderPage(std::string_view name, const PageData& d) {
  std::string body;
  if (name == "me") {
    if (!d.user) return Error::Plain("page \"me\" needs a user");
    body = mePage(d);
  } else if (name == "approvals") {
    body = approvalsPage(d);
  } else if (name == "logout") {
    if (!d.user) return Error::Plain("page \"logout\" needs a user");
    body = logoutPage(d);
  } else if (name == "consent") {
    body = consentPage(d);
  } else if (name == "error") {
    body = errorPage(d);
  } else if (name == "downloads") {
    body = downloadsPage(d);
  } else {
    return Error::Plain(Format("no page named %q", {name}));
  }
  return head(d) + body + foot(d);
}

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. Initialisation of a function-local static is thread-safe in C++.
const std::string& PageStylesheet() {
  // The documentation's stylesheet names its fonts relative to itself; inline
  // in a page at any depth they must name the gateway's copies.
  static const std::string css = [] {
    std::string text(docsite::Stylesheet());
    const std::string from = "url(\"fonts/";
    const std::string to = "url(\"" + std::string(kAssetPrefix) + "fonts/";
    // With a prefix of /x/, url("fonts/a.woff2") becomes url("/x/fonts/a.woff2"). Only this
    // double-quoted form is matched. The search resumes behind the inserted text, so a replacement
    // is never scanned again.
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
    // The page rules come last so that they win over documentation rules of equal specificity.
    return text + std::string(kPageRules);
  }();
  return css;
}

// Rounds down at every step: 90 seconds gives "1m ago". Hours run up to two days, so 47 hours
// gives "47h ago", 48 gives "2d ago" and 71 still "2d ago". A time later than now yields a
// negative difference and reads "just now".
std::string Age(Time then, Time now) {
  auto d = Sub(now, then);
  if (d < std::chrono::minutes(1)) return "just now";
  auto minutes = std::chrono::duration_cast<std::chrono::minutes>(d).count();
  if (d < std::chrono::hours(1)) return Format("%dm ago", {static_cast<int64_t>(minutes)});
  auto hours = std::chrono::duration_cast<std::chrono::hours>(d).count();
  if (d < std::chrono::hours(48)) return Format("%dh ago", {static_cast<int64_t>(hours)});
  return Format("%dd ago", {static_cast<int64_t>(hours / 24)});
}

std::string UTCMinutes(Time t) {
  // time_t counts whole seconds, so the nanoseconds are divided away. The format then drops the
  // seconds without rounding: 12:34:59 prints as 12:34.
  std::time_t secs = static_cast<std::time_t>(t.unix_nanos / 1000000000);
  std::tm tm{};
  // Fills the caller's own struct, whereas gmtime returns a shared static one that concurrent page
  // renders could overwrite.
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
  return buf;
}

}  // namespace quorvane::gateway
