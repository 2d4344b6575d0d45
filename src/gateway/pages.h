// The gateway's HTML pages: the account, approvals, consent and error pages,
// each inside one frame (head and foot) that carries the documentation's
// stylesheet. Every inserted value is escaped for HTML (& < > " '), every
// attribute is quoted, and only the stylesheet is inserted as trusted text.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/error.h"
#include "base/timetext.h"
#include "store/records.h"

namespace quorvane::gateway {

// One file of the downloads page.
struct DownloadFile {
  std::string name;
  int64_t size = 0;
  std::string sha256;  // from SHA256SUMS; "" when not listed there
};

// What the downloads page shows.
struct DownloadsData {
  std::string version;       // of the published program, "" when no file names one
  std::string install_line;  // "" when there is no install.sh
  std::vector<DownloadFile> files;
};

// What the consent page shows and posts back.
struct ConsentData {
  std::string client_name;
  std::string redirect_host;
  // For a client known only by its metadata document: the document's host.
  std::string document_host;
  // The client asked for reading alone.
  bool read_only = false;
  // Hidden form fields posted with the decision, by name.
  std::map<std::string, std::string> fields;
};

// The data of every page; each page reads the members it needs.
struct PageData {
  std::string title;
  std::string css;      // trusted stylesheet text
  std::string version;  // the program version
  std::optional<store::User> user;
  // Browser sign-in is configured: the header offers "Sign in" to visitors.
  bool sign_in = true;
  bool owner = false;
  std::string csrf;
  Time expires_at;
  std::string message;  // error page
  std::string hint;     // error page, "" for none
  std::string back;     // error page: where "Back to the application" leads, "" for none
  std::vector<api::Approval> pending;
  std::vector<api::Approval> recent;
  std::string notice;   // flash "ok"
  std::string problem;  // flash "problem"
  ConsentData consent;
  DownloadsData downloads;
  Time now;  // the moment ages are measured from; Now() when zero
};

// Where the gateway serves the documentation's fonts and icons from the
// binary ("/assets/fonts/lexend-latin.woff2"), so its pages need no docs
// directory to look like the documentation.
inline constexpr std::string_view kAssetPrefix = "/assets/";

// The documentation's stylesheet with its font addresses under kAssetPrefix,
// followed by the pages' own rules: the `css` of every page.
const std::string& PageStylesheet();

// Renders page `name` ("me", "logout", "approvals", "consent" or "error") framed by the
// head and foot. Fails for an unknown page name.
Result<std::string> RenderPage(std::string_view name, const PageData& d);

// How long ago `then` was, seen from `now`: "just now" under a minute, then
// whole minutes ("5m ago") under an hour, whole hours under 48 hours, and
// whole days beyond.
std::string Age(Time then, Time now);

// "2026-12-16 05:55 UTC".
std::string UTCMinutes(Time t);

}  // namespace quorvane::gateway
