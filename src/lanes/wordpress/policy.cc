/*
 * Decides whether a wp-cli argument list may run for one site and, if so, with which exact
 * arguments. Check sorts the arguments into positionals and flags, testing each on the way, then
 * holds the command against the refused table, the allowlist and the checks of its rule; the first
 * refusal ends the walk. An accepted list comes back as given, except that search-replace may gain
 * a table pattern. CheckPluginActivate and RoleChangeTarget count positionals with isFlag alone,
 * so their counts hold for lists that Check accepts. RedactArgs masks secret values for logs and
 * error texts.
 */
#include "lanes/wordpress/policy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>

#include "api/json_read.h"
#include "base/format.h"

namespace quorvane::wordpress {
namespace {

// ---- Argument classes -------------------------------------------------------

struct Flag {
  std::string given;  // the name as written, with its dashes ("--no-url")
  std::string name;   // wp-cli's key: without "--", and without "no-" when negated
  std::string value;  // after the first "="; "" without one
  bool has_eq = false;
  bool negated = false;  // "--no-x" without "=": wp-cli reads x=false
};

// Broader than wp-cli's own idea of a flag: "--" and "--=x" pass here too. Check can rely on it
// because checkShape has refused both by the time it sorts the arguments.
bool isFlag(std::string_view a) { return a.size() >= 2 && a[0] == '-' && a[1] == '-'; }

// wp-cli reads "--no-x" as x=false only without "=": "--no-x=y" sets a key
// named "no-x" and leaves x alone.
Flag parseFlag(std::string_view a) {
  // `a` must satisfy isFlag, since substr(2) below throws on a name shorter than two characters.
  // "--no-url" yields name "url" and negated; "--no-url=x" yields name "no-url", value "x" and not
  // negated.
  Flag f;
  size_t eq = a.find('=');
  f.has_eq = eq != std::string_view::npos;
  f.given = std::string(f.has_eq ? a.substr(0, eq) : a);
  f.value = f.has_eq ? std::string(a.substr(eq + 1)) : "";
  // `n` points into f.given, which must therefore stay unchanged until the name is copied out at
  // the end.
  std::string_view n = std::string_view(f.given).substr(2);
  // The length test leaves a lone "--no-" with the name "no-" rather than an empty one; lookupName
  // then reduces it to nothing and the shape table refuses it.
  if (!f.has_eq && n.size() > 3 && StartsWith(n, "no-")) {
    n.remove_prefix(3);
    f.negated = true;
  }
  f.name = std::string(n);
  return f;
}

// The name the refusal tables look up: one leading "no-" removed whatever
// follows, so that no spelling of a refused flag slips through.
std::string lookupName(const Flag& f) {
  // Acts on the name after parseFlag, so "--no-url=x" (name "no-url") and "--no-no-url" (also
  // "no-url") both come out as "url". For table lookups only: the flag map is keyed by wp-cli's
  // own name.
  std::string_view n = f.name;
  if (StartsWith(n, "no-")) n.remove_prefix(3);
  return std::string(n);
}

using FlagMap = std::map<std::string, Flag>;
using Positional = std::vector<std::string>;
using Args = std::vector<std::string>;

// For the checks, whose nullopt means "no objection".
std::optional<Refusal> refuse(std::string reason, std::string hint = "") {
  return Refusal{std::move(reason), std::move(hint)};
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// ---- Argument shapes ------------------------------------------------------------

// Arguments that wp-cli reads otherwise than the classes above, or that make
// it read what is not on the command line. wp-cli takes "--" followed by a
// name of at least one character other than "=" for a flag; "--=x" and "--"
// are positional to it, which would shift every positional count below.
bool bareDoubleDash(std::string_view a) { return a == "--"; }
bool bareDash(std::string_view a) { return a == "-"; }
bool unnamedFlag(std::string_view a) { return StartsWith(a, "--="); }
bool emptyFlagName(std::string_view a) { return isFlag(a) && lookupName(parseFlag(a)).empty(); }
// Only a letter after the dash counts, so a negative number such as the -5 in "option update
// gmt_offset -5" stays a positional argument.
bool shortFlag(std::string_view a) {
  return a.size() >= 2 && a[0] == '-' &&
         ((a[1] >= 'a' && a[1] <= 'z') || (a[1] >= 'A' && a[1] <= 'Z'));
}

struct RefusedShape {
  bool (*matches)(std::string_view);
  const char* reason;  // %s: the argument
  const char* hint;
};

// The first match supplies the message, so the order matters: "--" and "--=x" would also satisfy
// emptyFlagName and must be met by their own entries before it.
constexpr RefusedShape kRefusedShapes[] = {
    {bareDoubleDash, "a bare %s is not allowed: wp-cli would read what follows it", ""},
    {bareDash, "a bare %s is not allowed: wp-cli reads standard input in its place", ""},
    {unnamedFlag,
     "argument %s is not allowed: wp-cli reads it as a positional argument, not a flag", ""},
    {emptyFlagName, "flag %s is not allowed: it has no name", ""},
    {shortFlag, "flag %s is not allowed: short flags are not available",
     "spell flags out in full, e.g. --format=json"},
};

std::optional<Refusal> checkShape(std::string_view a) {
  for (const auto& r : kRefusedShapes) {
    if (r.matches(a)) return refuse(Format(r.reason, {a}), r.hint);
  }
  return std::nullopt;
}

// ---- Table 1: refused flags -------------------------------------------------

struct RefusedFlag {
  const char* name;
  const char* note;
};

// Applies to every command and at any place on the command line. Names are compared after
// lookupName, so "--network", "--no-network" and "--no-network=1" all meet the same entry; letter
// case must match exactly.
constexpr RefusedFlag kRefusedFlags[] = {
    // wp-cli's global parameters.
    {"path", "the WordPress path is fixed by the gateway"},
    {"url", "the site is fixed by the gateway"},
    {"blog", "the site is fixed by the gateway"},
    {"user", "you always act as your own WordPress user"},
    {"ssh", "remote execution is not available"},
    {"http", "remote execution is not available"},
    {"require", "loading PHP files is not allowed"},
    {"exec", "running PHP code is not allowed"},
    {"prompt", "interactive prompts are not available"},
    {"allow-root", "not applicable"},
    // Globals of newer wp-cli versions.
    {"alias", "wp-cli aliases are not available"},
    {"ssh-args", "remote execution is not available"},
    // Flags that widen a command beyond one site.
    {"network", "network-wide operations are not available through quorvane"},
    {"all-tables", "only this site's tables may be touched"},
    {"all-tables-with-prefix", "only this site's tables may be touched"},
    {"blog_id", "only this site may be addressed"},
    {"blog-id", "only this site may be addressed"},
};

// Fields that hand out password hashes or reset keys.
constexpr const char* kSecretFields[] = {"user_pass", "user_activation_key"};

std::optional<Refusal> checkFlag(const Flag& f) {
  std::string name = lookupName(f);
  for (const auto& r : kRefusedFlags) {
    if (name == r.name) return refuse(Format("flag %s is not allowed: %s", {f.given, r.note}));
  }
  // wp-cli keeps "blog_id" and "blog-id" apart, but commands differ in which
  // one they read: refuse every spelling.
  std::string norm = ToLower(name);
  // Folds case and dashes, so "--Blog-Id" is compared as "blog_id".
  std::replace(norm.begin(), norm.end(), '-', '_');
  if (norm == "blog_id") {
    return refuse(
        Format("flag %s is not allowed: %s", {f.given, "only this site may be addressed"}));
  }
  // Uses f.name, not lookupName: "--no-field=x" sets a key named "no-field", which selects no
  // field. This test covers every command, also those without an entry in fieldLists.
  // "--fields=ID, User_Pass" is split, trimmed and lower-cased, and its second piece is refused.
  if (f.name == "field" || f.name == "fields") {
    for (const auto& piece : Split(f.value, ',')) {
      std::string field = ToLower(TrimSpace(piece));
      for (const char* secret : kSecretFields) {
        if (field == secret) {
          return refuse(Format("the field %s is not available: it holds password data", {field}));
        }
      }
    }
  }
  return std::nullopt;
}

// ---- Table 2: refused commands ----------------------------------------------

struct RefusedCommand {
  const char* name;
  const char* note;
};

// Consulted before the allowlist, so an entry here wins even if rules() lists the same command.
// Its use is the specific reason: a command dropped from this table is still refused unless
// rules() has it.
constexpr RefusedCommand kRefusedCommands[] = {
    {"eval", "running PHP is not allowed"},
    {"eval-file", "running PHP is not allowed"},
    {"shell", "the PHP shell is not allowed"},
    {"db",
     "direct database access is not available through quorvane; the administrator does this on "
     "the server"},
    {"config",
     "wp-config.php is not available through quorvane; the administrator does this on the server"},
    {"core", "WordPress core is managed by the owner"},
    {"network",
     "network settings are not available through quorvane; the administrator does this on the "
     "server"},
    {"super-admin", "not available through quorvane; the administrator does this on the server"},
    {"language", "language packs are managed by the owner"},
    {"maintenance-mode", "maintenance mode affects the whole network"},
    {"package", "wp-cli packages are disabled"},
    {"scaffold", "writes code to disk"},
    {"server", "not available"},
    {"dist-archive", "not available"},
    {"i18n", "not available"},
    {"admin", "not available"},
    {"find", "not available"},
    {"profile", "not available"},
    {"doctor", "not available"},
    {"site",
     "network options and other sites' settings are not available through quorvane; create and "
     "delete sites with quorvane wp create / quorvane sites delete"},
    {"import",
     "imports read files on the server; send content with the REST API or wp-cli post/media "
     "commands"},
};

// ---- Further checks -----------------------------------------------------------

using CheckFn = std::function<std::optional<Refusal>(const Positional&, const FlagMap&)>;

// A host that the gateway must never be made to fetch from: localhost and
// loopback, private, link-local or unspecified address literals (including
// the short and numeric IPv4 forms that resolvers accept).
bool internalHost(std::string host) {
  // Case and trailing dots are removed first, so "LOCALHOST." is compared as "localhost". A host
  // with nothing left counts as internal.
  host = ToLower(host);
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return true;
  if (host == "localhost" || EndsWith(host, ".localhost")) return true;
  // inet_pton takes an IPv6 address without the brackets that a URL puts around it.
  if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    const uint8_t* b = a6.s6_addr;
    static const uint8_t kZero[16] = {};
    bool v4mapped = std::memcmp(b, kZero, 10) == 0 && b[10] == 0xff && b[11] == 0xff;
    if (!v4mapped) {
      if (std::memcmp(b, kZero, 15) == 0 && (b[15] == 0 || b[15] == 1)) return true;  // :: ::1
      if ((b[0] & 0xfe) == 0xfc) return true;                                         // fc00::/7
      if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;                         // fe80::/10
      return false;
    }
    char v4[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, b + 12, v4, sizeof v4);
    host = v4;
  }
  in_addr a4{};
  // inet_aton, unlike inet_pton, also reads short and numeric forms: "127.1" and "2130706433" both
  // give 127.0.0.1. Names are not resolved here.
  if (inet_aton(host.c_str(), &a4) == 0) return false;  // a name, not a literal
  uint32_t ip = ntohl(a4.s_addr);
  auto in = [&](uint32_t net, int bits) { return (ip >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x00000000, 8) || in(0x7f000000, 8) || in(0x0a000000, 8) || in(0xac100000, 12) ||
         in(0xc0a80000, 16) || in(0xa9fe0000, 16) || in(0x64400000, 10) || ip == 0xffffffffu;
}

// The host part of an http(s) URL, or nullopt when `url` is not one.
std::optional<std::string> urlHost(std::string_view url) {
  std::string lower = ToLower(url.substr(0, 8));
  size_t skip = StartsWith(lower, "https://") ? 8 : StartsWith(lower, "http://") ? 7 : 0;
  if (skip == 0) return std::nullopt;
  std::string_view rest = url.substr(skip);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    // Inside brackets the colons belong to the address, so the port cannot be found by the first
    // ":" as it is below.
    size_t close = authority.find(']');
    return std::string(
        authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

std::optional<Refusal> refuseInternalURL(std::string_view what, std::string_view url) {
  auto host = urlHost(url);
  // Objects only to http(s) URLs; a text with another scheme has no host here. A caller that must
  // insist on the scheme tests it first, as checkMedia does.
  if (host && internalHost(*host)) {
    return refuse(Format("%s %s: addresses on this server or its private network cannot be fetched",
                         {what, url}),
                  "use a public URL");
  }
  return std::nullopt;
}

const char kPostFileHint[] = "pass the content with --post_content=\"$(cat page.html)\"";

std::optional<Refusal> checkPost(const Positional& pos, const FlagMap&) {
  if (pos.size() < 2) return std::nullopt;
  // Index 2 is the first argument after "post create", which wp-cli takes for a file name. Without
  // one the content comes from flags, and checkPostFields looks at those.
  if (pos[1] == "create" && pos.size() >= 3) {
    return refuse("post create <file> reads a file on the server", kPostFileHint);
  }
  if (pos[1] == "update") {
    for (size_t i = 2; i < pos.size(); ++i) {
      // Every argument is tested, since wp-cli accepts several IDs and a file may stand among
      // them: "post update 12 page.html" is refused for its second one.
      if (!AllDigits(pos[i])) {
        return refuse(
            "post update takes post IDs only; a file argument would be read on the server",
            kPostFileHint);
      }
    }
  }
  return std::nullopt;
}

std::optional<Refusal> checkMedia(const Positional& pos, const FlagMap& flags) {
  if (pos.size() < 2 || pos[1] != "import") return std::nullopt;
  // Presence is what counts, so "--no-skip-copy" is refused as well, its key being the same.
  if (flags.count("skip-copy")) return refuse("media import --skip-copy is not available");
  for (size_t i = 2; i < pos.size(); ++i) {
    if (!StartsWith(pos[i], "https://") && !StartsWith(pos[i], "http://")) {
      return refuse(
          Format("media import %s: only http(s) URLs can be imported; a path would be read on the "
                 "server",
                 {pos[i]}),
          "upload a file from your computer through the REST API (POST /wp-json/wp/v2/media), or "
          "import it from a public URL");
    }
    if (auto r = refuseInternalURL("media import", pos[i])) return r;
  }
  return std::nullopt;
}

std::optional<Refusal> checkEmbed(const Positional& pos, const FlagMap&) {
  if (pos.size() < 3 || pos[1] != "fetch") return std::nullopt;
  return refuseInternalURL("embed fetch", pos[2]);
}

std::optional<Refusal> checkOption(const Positional& pos, const FlagMap&) {
  if (pos.size() < 3) return std::nullopt;
  const std::string& sub = pos[1];
  std::string name;
  if (sub == "add" || sub == "update" || sub == "delete" || sub == "set-autoload") {
    name = pos[2];
  } else if (sub == "patch") {
    if (pos.size() < 4) return std::nullopt;
    // patch names its action first: in "option patch update blogname ..." index 2 is "update" and
    // the option stands at index 3.
    name = pos[3];
  } else {
    return std::nullopt;  // reading
  }
  // WordPress trims option names and the database ignores their case.
  std::string norm = ToLower(TrimSpace(name));
  // Neither this option pair nor active_plugins below is in WritableOptions, so the list would
  // refuse them anyway; these branches exist for the more helpful message.
  if (norm == "upload_path" || norm == "upload_url_path") {
    return refuse(Format("option %s is managed by the administrator", {name}));
  }
  if (norm == "active_plugins") {
    return refuse("option active_plugins cannot be changed directly",
                  "use plugin activate / plugin deactivate");
  }
  // The list is searched with the normalized name, while the message shows the name as typed.
  if (!contains(WritableOptions(), norm)) {
    return refuse(Format("option %s cannot be changed through quorvane", {name}),
                  "options you may change: " + Join(WritableOptions(), ", "));
  }
  return std::nullopt;
}

std::optional<Refusal> checkCron(const Positional& pos, const FlagMap&) {
  if (pos.size() < 3) return std::nullopt;
  const std::string& sub = pos[1];
  const std::string& action = pos[2];
  // Stays true for "cron test". Other second words never get here, because the rule for cron
  // allows only event, schedule and test.
  bool ok = true;
  if (sub == "event") ok = action == "list" || action == "run";
  if (sub == "schedule") ok = action == "list";
  if (ok) return std::nullopt;
  return refuse(
      Format("wp cron %s %s is not allowed: only listing and running what is already scheduled",
             {sub, action}),
      "allowed: cron event list, cron event run, cron schedule list, cron test");
}

// PHP's is_numeric: optional blanks, a sign, digits with an optional
// fraction (or a fraction alone), an optional exponent, optional blanks.
bool phpNumeric(std::string_view s) {
  auto digit = [&](size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Counted across the whole and the fractional part, so ".5" and "5." are numeric and a lone "."
  // is not.
  size_t digits = 0;
  for (; digit(i); ++i) ++digits;
  if (i < s.size() && s[i] == '.') {
    for (++i; digit(i); ++i) ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // An exponent needs at least one digit: "1e5" is numeric, "1e" is a plain text.
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i == s.size();
}

bool roleChange(std::string_view sub) {
  return sub == "set-role" || sub == "add-role" || sub == "remove-role";
}

// wp-cli's user lookup takes any numeric text for an id and casts it
// ("1e00" is user 1), while a login may look like a number: only plain
// digits name an id unambiguously. The gateway resolves what is left.
std::optional<Refusal> checkRoleTarget(const Positional& pos, const FlagMap&) {
  if (pos.size() < 3 || !roleChange(pos[1])) return std::nullopt;
  const std::string& user = pos[2];
  // "1e00", "+1" and "1.0" are numeric but not plain digits and are refused; "12" passes as an id,
  // and "ann" passes because it is not numeric at all.
  if (phpNumeric(user) && !AllDigits(user)) {
    return refuse(Format("user %q is not allowed: wp-cli would read it as a user id", {user}),
                  "name the user by login, e-mail or an id in plain digits");
  }
  return std::nullopt;
}

// ---- Meta keys ------------------------------------------------------------------

// Meta keys that WordPress reads as its own. The key is first brought to what
// reaches the database: WordPress unslashes every key, and the bytes it (or
// the table's collation, which also ignores letter case) disregards are
// dropped, so "\_x" and "<zero-width space>_x" both count as "_x".
struct ProtectedMeta {
  bool prefix;  // else a suffix
  const char* text;
  const char* why;
  const char* hint;
};

constexpr char kProtectedHint[] =
    "set a featured image with post update <id> --_thumbnail_id=<attachment id>, a page "
    "template with --page_template=<file>";

// The last three are suffixes because WordPress puts the site's table prefix in front, as in
// "wp_7_capabilities". The texts must be lower-case and free of blanks, since they are compared
// with the output of metaSkeleton.
constexpr ProtectedMeta kProtectedMeta[] = {
    {true, "_",
     "WordPress keeps keys beginning with _ for itself (an attachment's file and sizes, "
     "templates, locks)",
     kProtectedHint},
    {false, "capabilities", "WordPress reads it as a user's roles", ""},
    {false, "user_level", "WordPress reads it as a user's level", ""},
    {false, "user_roles", "WordPress reads it as the site's roles", ""},
};

// PHP's stripslashes, then only printable ASCII other than the blank, lower-cased.
std::string metaSkeleton(std::string_view key) {
  // The result is for comparison only and is never passed on. "\_Edit" becomes "_edit": the
  // backslash goes, the character after it stays, and letters are lower-cased.
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c == '\\') {
      // A backslash at the very end has nothing to escape and is dropped, as stripslashes does.
      if (++i == key.size()) break;
      // stripslashes turns "\0" into a NUL byte, which the range test below then drops; keeping
      // the digit would make "\0_x" look like "0_x" and miss the prefix.
      c = key[i] == '0' ? '\0' : key[i];
    }
    // The range test drops bytes from 0x80 up whether char is signed (negative) or unsigned (above
    // 0x7f), and it keeps negative values away from tolower. A key such as "é_x" is therefore
    // judged as "_x".
    if (c > ' ' && c < 0x7f) out.push_back(static_cast<char>(std::tolower(c)));
  }
  return out;
}

std::optional<Refusal> checkMetaKey(std::string_view key) {
  std::string k = metaSkeleton(key);
  for (const auto& m : kProtectedMeta) {
    if (m.prefix ? StartsWith(k, m.text) : EndsWith(k, m.text)) {
      return refuse(Format("meta key %s is not allowed: %s", {key, m.why}), m.hint);
    }
  }
  return std::nullopt;
}

// The meta sub-commands that write, with where their key stands among the
// positional arguments (command, "meta", sub-command, object id, key; patch
// has its action before the id). "set" is wp-cli's alias of update.
struct MetaWrite {
  const char* sub;
  size_t key_at;
};

// In "post meta update 12 color blue" the key "color" is at index 4; in "post meta patch insert 12
// color ..." the action moves it to 5. A wrong index would test the id instead of the key.
constexpr MetaWrite kMetaWrites[] = {
    {"add", 4}, {"update", 4}, {"set", 4}, {"delete", 4}, {"patch", 5}, {"clean-duplicates", 4},
};

std::optional<Refusal> checkMeta(const Positional& pos, const FlagMap& flags) {
  if (pos.size() < 3 || pos[1] != "meta") return std::nullopt;
  for (const auto& w : kMetaWrites) {
    if (pos[2] != w.sub) continue;
    if (pos[2] == "delete") {
      auto all = flags.find("all");
      // Only the bare "--no-all" counts as off; "--all=false" is not marked negated and is refused
      // like "--all".
      if (all != flags.end() && !all->second.negated) {
        return refuse(Format("wp %s meta delete --all is not allowed: it deletes the keys "
                             "WordPress keeps for itself",
                             {pos[0]}),
                      "delete the keys one by one");
      }
    }
    // With no key on the command line there is nothing to compare, so this check raises no
    // objection.
    if (pos.size() > w.key_at) return checkMetaKey(pos[w.key_at]);
    return std::nullopt;
  }
  return std::nullopt;  // reading
}

// post create and update hand their flags to WordPress as the post's fields:
// --meta_input (JSON) writes meta keys, and --file sets an attachment's file,
// the protected _wp_attached_file.
std::optional<Refusal> checkPostFields(const Positional& pos, const FlagMap& flags) {
  if (pos.size() < 2 || (pos[1] != "create" && pos[1] != "update")) return std::nullopt;
  // Finds "--no-file" too, because the map is keyed by the name without "no-".
  if (auto file = flags.find("file"); file != flags.end()) {
    return refuse(Format("post %s %s is not allowed: it sets an attachment's file on the server",
                         {pos[1], file->second.given}),
                  "import media with media import <https URL>");
  }
  auto meta = flags.find("meta_input");
  if (meta == flags.end()) return std::nullopt;
  api::Json v;
  std::string_view text;
  // Text that does not parse as one whole JSON object is refused outright, because its keys could
  // not be compared with the protected ones.
  if (!api::ParseJson(meta->second.value, api::Trailing::kReject, &v, &text).ok() ||
      !v.is_object()) {
    return refuse(Format("%s must be a JSON object of meta keys and values", {meta->second.given}),
                  "--meta_input='{\"color\":\"blue\"}'");
  }
  // The top-level keys are the meta keys; what the values contain is not examined.
  for (const auto& [key, value] : v.items()) {
    if (auto r = checkMetaKey(key)) return r;
  }
  return std::nullopt;
}

// ---- Fields that may be shown ---------------------------------------------------

// Objects whose rows carry secrets, with the fields that --field and --fields
// may name and the formats that may print them. wp-cli's formatter tries a
// field as given and then behind the object's prefix ("pass" reads
// user_pass), and a WordPress user answers any of its meta keys as a field
// (session tokens, application passwords): only a list of what may be shown
// holds. Names are exact, as wp-cli's lookups are.
struct FieldList {
  const char* command;
  const char* object;
  std::vector<std::string> fields;
  std::vector<std::string> formats;
};

const std::vector<FieldList>& fieldLists() {
  // A command without an entry here has no limit on fields or formats from checkFields. An entry
  // needs both lists filled, since an empty one would refuse every value of that flag.
  static const std::vector<FieldList> kLists = {
      {"user",
       "users",
       {"ID", "user_login", "login", "display_name", "user_email", "email", "user_registered",
        "registered", "roles", "user_nicename", "nicename", "user_url", "url"},
       {"table", "csv", "json", "yaml", "ids", "count"}},
  };
  return kLists;
}

// PHP's trim, as wp-cli applies it to each name of --fields.
std::string_view phpTrim(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0' || c == '\x0b';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<Refusal> checkFields(std::string_view cmd, const FlagMap& flags) {
  for (const FieldList& list : fieldLists()) {
    if (cmd != list.command) continue;
    for (const char* name : {"field", "fields"}) {
      auto it = flags.find(name);
      if (it == flags.end()) continue;
      for (const auto& piece : Split(it->second.value, ',')) {
        std::string field(phpTrim(piece));
        // Matching is exact: "--fields=ID,pass" is refused for "pass", and "id" is refused because
        // only "ID" is listed.
        if (!contains(list.fields, field)) {
          return refuse(Format("field %q of %s is not available", {field, list.object}),
                        "fields you may show: " + Join(list.fields, ", "));
        }
      }
    }
    // Looks only when --format is given; leaving it out keeps wp-cli's default output.
    if (auto it = flags.find("format");
        it != flags.end() && !contains(list.formats, it->second.value)) {
      return refuse(Format("format %q is not available for %s", {it->second.value, list.object}),
                    "formats: " + Join(list.formats, ", "));
    }
  }
  return std::nullopt;
}

// ---- Table 3: allowed commands ------------------------------------------------

struct Rule {
  // An empty list permits every sub-command not in deny_sub, which is consulted first. The note is
  // the reason given for a refusal by either list.
  std::vector<std::string> allow_sub;
  std::vector<std::string> deny_sub;
  std::string note;
  std::vector<CheckFn> checks;  // run in order; the first refusal wins
};

const std::map<std::string, Rule>& rules() {
  // A command has to be a key here to run at all. An empty Rule permits any sub-command, so the
  // command is then limited only by the shape, flag and field tests and by what Check does for it
  // by name.
  static const std::map<std::string, Rule> kRules = {
      {"help", {}},
      {"post-type", {}},
      {"taxonomy", {}},
      {"menu", {}},
      {"widget", {}},
      {"sidebar", {}},
      {"transient", {}},
      {"rewrite", {}},
      {"embed", {{}, {}, "", {checkEmbed}}},
      {"export", {}},
      {"search-replace", {}},
      {"cli", {{"version", "info", "has-command", "cmd-dump", "completions"}, {}, "", {}}},
      {"post",
       {{},
        {"edit", "generate"},
        "interactive editing and bulk generation are not available",
        {checkPost, checkPostFields, checkMeta}}},
      {"term", {{}, {"generate"}, "bulk generation is not available", {checkMeta}}},
      {"comment", {{}, {"generate"}, "bulk generation is not available", {checkMeta}}},
      {"media", {{}, {}, "", {checkMedia}}},
      {"option", {{}, {}, "", {checkOption}}},
      {"cache",
       {{"flush", "type"},
        {},
        "object-cache keys are shared by the whole network; only flush is available",
        {}}},
      {"cron", {{"event", "schedule", "test"}, {}, "", {checkCron}}},
      {"user",
       {{"list", "create", "add-role", "set-role", "remove-role"},
        {},
        "only list, create and role changes on this site are available; for your own password or "
        "REST credentials use quorvane wp password / quorvane wp credentials",
        {checkRoleTarget}}},
      {"plugin",
       {{"list", "get", "is-active", "is-installed", "activate", "deactivate", "status", "path"},
        {},
        "installing, updating or deleting plugins is not available through quorvane; the "
        "administrator does this on the server",
        {}}},
      {"theme",
       {{"list", "get", "is-active", "is-installed", "activate", "status", "path", "mod"},
        {},
        "installing, updating or deleting themes is not available through quorvane; the "
        "administrator does this on the server",
        {}}},
  };
  return kRules;
}

const char kExportHint[] = "use export --stdout to get the WXR here";

std::optional<Refusal> checkExport(const Args& args) {
  bool to_stdout = false;
  for (const auto& a : args) {
    if (!isFlag(a)) continue;
    Flag f = parseFlag(a);
    // Tested by name only, so even the negated forms are refused.
    if (f.name == "dir" || f.name == "filename_format") {
      return refuse(Format("export %s writes a file on the server", {f.given}), kExportHint);
    }
    if (f.name == "stdout") {
      // Assigned anew for each occurrence, so the last one decides, as it does in wp-cli:
      // "--stdout --no-stdout" ends as false and is refused. Of the values, only "1" and "true"
      // switch it on.
      to_stdout = !f.negated && (!f.has_eq || f.value == "1" || f.value == "true");
    }
  }
  if (!to_stdout) return refuse("export without --stdout writes a file on the server", kExportHint);
  return std::nullopt;
}

Checked pinSearchReplace(const Args& args, const Positional& pos, const FlagMap& flags,
                         std::string_view prefix) {
  auto refused = [&](std::string reason, std::string hint) {
    return Checked{{}, Refusal{std::move(reason), std::move(hint)}};
  };
  // Lane::SiteTablePrefix answers "" for the main site. Without a prefix the pattern below would
  // be a bare "*" and StartsWith would accept every table.
  if (prefix.empty()) {
    return refused("search-replace is not available for this site: its table prefix is unknown",
                   "ask the administrator");
  }
  // Newer versions take the strings as --old/--new, which turns every
  // positional argument into a table name.
  for (const char* name : {"old", "new"}) {
    if (auto it = flags.find(name); it != flags.end()) {
      return refused(Format("flag %s is not allowed: %s",
                            {it->second.given, "pass <old> and <new> as positional arguments"}),
                     "search-replace 'http://old' 'https://new' --dry-run");
    }
  }
  for (const char* name : {"export", "log"}) {
    auto it = flags.find(name);
    if (it == flags.end()) continue;
    const std::string& v = it->second.value;
    // "--export" alone and "--export=-" write to standard output; any other value names a file.
    if (!v.empty() && v != "-") {
      std::string flag = std::string("--") + name;
      return refused(Format("%s=<file> writes to the server's disk", {flag}),
                     Format("use %s without a file name to get the output here", {flag}));
    }
  }
  if (pos.size() < 3) {
    return refused("search-replace needs <old> and <new>",
                   "search-replace 'http://old' 'https://new' --dry-run");
  }
  // Three positionals are the command, <old> and <new>, so no table was named. For prefix "wp_7_"
  // the pattern "wp_7_*" is added, which keeps the run to this site's tables. Flags at the end of
  // the list do no harm, as they are not counted as positionals.
  if (pos.size() == 3) {
    Args pinned = args;
    pinned.push_back(std::string(prefix) + "*");
    return Checked{std::move(pinned), std::nullopt};
  }
  for (size_t i = 3; i < pos.size(); ++i) {
    // The final "_" of the prefix matters: "wp_7_posts" passes for "wp_7_", whereas "wp_70_posts"
    // belongs to site 70 and is refused.
    if (!StartsWith(pos[i], prefix)) {
      return refused(Format("table %s is not one of this site's tables", {pos[i]}),
                     "this site's tables start with " + std::string(prefix) +
                         "; leave the table list out to cover all of them");
    }
  }
  return Checked{args, std::nullopt};
}

}  // namespace

const std::vector<std::string>& WritableOptions() {
  // checkOption searches this list with a lower-cased, trimmed name, so entries must be
  // lower-case. The list is also shown to the user as a hint, in this order.
  static const std::vector<std::string> kWritable = {
      // General.
      "blogname", "blogdescription", "timezone_string", "gmt_offset", "date_format", "time_format",
      "start_of_week",
      // Reading.
      "show_on_front", "page_on_front", "page_for_posts", "posts_per_page", "posts_per_rss",
      "rss_use_excerpt", "blog_public",
      // Discussion.
      "default_pingback_flag", "default_ping_status", "default_comment_status",
      "require_name_email", "comment_registration", "close_comments_for_old_posts",
      "close_comments_days_old", "thread_comments", "thread_comments_depth", "page_comments",
      "comments_per_page", "default_comments_page", "comment_order", "comments_notify",
      "moderation_notify", "comment_moderation", "comment_previously_approved", "comment_max_links",
      "moderation_keys", "disallowed_keys", "show_avatars", "avatar_rating", "avatar_default"};
  return kWritable;
}

Checked Check(const Args& args, std::string_view prefix, std::string_view policy_page) {
  // A refusal carries no arguments, so there is nothing to run by mistake.
  auto refused = [](std::string reason, std::string hint = "") {
    return Checked{{}, Refusal{std::move(reason), std::move(hint)}};
  };
  if (args.empty())
    return refused("no wp-cli command given", "example: post list --post_type=page");

  FlagMap flags;
  Positional pos;
  for (const auto& a : args) {
    // The shape test comes before isFlag and parseFlag: it removes the arguments that wp-cli and
    // isFlag would sort differently, and the positional indexes used by the checks depend on that
    // agreement.
    if (auto r = checkShape(a)) return Checked{{}, std::move(r)};
    if (isFlag(a)) {
      Flag f = parseFlag(a);
      if (auto r = checkFlag(f)) return Checked{{}, std::move(r)};
      // The key is copied before `f` is moved from. A repeated flag replaces the earlier one, but
      // each occurrence has been through checkFlag.
      std::string key = f.name;
      flags[key] = std::move(f);
      continue;
    }
    pos.push_back(a);
  }
  if (pos.empty()) return refused("no wp-cli command given");
  const std::string& cmd = pos[0];
  if (StartsWith(cmd, "@")) return refused("wp-cli aliases are not available");
  for (const auto& r : kRefusedCommands) {
    if (cmd == r.name) {
      return refused(Format("wp %s is not allowed: %s", {cmd, r.note}),
                     "see " + std::string(policy_page));
    }
  }
  auto it = rules().find(cmd);
  if (it == rules().end()) {
    return refused(Format("wp %s is not on the allowed list", {cmd}),
                   "ask the owner to allow it; the list is at " + std::string(policy_page));
  }
  const Rule& rule = it->second;
  // A command on its own, such as "post", has no sub-command to compare. For search-replace index
  // 1 is the text to find; its rule has empty lists, so any text gets through here.
  if (pos.size() >= 2) {
    const std::string& sub = pos[1];
    std::string reason = Format("wp %s %s is not allowed: %s", {cmd, sub, rule.note});
    if (contains(rule.deny_sub, sub)) return refused(reason);
    if (!rule.allow_sub.empty() && !contains(rule.allow_sub, sub)) {
      return refused(reason, "allowed: " + Join(rule.allow_sub, ", "));
    }
  }
  // Runs for every command, ahead of the rule's own checks, so its message wins when both would
  // refuse.
  if (auto r = checkFields(cmd, flags)) return Checked{{}, std::move(r)};
  for (const CheckFn& check : rule.checks) {
    if (auto r = check(pos, flags)) return Checked{{}, std::move(r)};
  }
  if (cmd == "export") {
    if (auto r = checkExport(args)) return Checked{{}, std::move(r)};
  }
  // The only branch whose accepted arguments may differ from those given, so a caller has to run
  // the returned list and not its own.
  if (cmd == "search-replace") return pinSearchReplace(args, pos, flags, prefix);
  return Checked{args, std::nullopt};
}

std::optional<Refusal> CheckPluginActivate(const Args& args, const std::vector<std::string>& site,
                                           const std::vector<std::string>& network) {
  Positional pos;
  bool all = false;
  for (const auto& a : args) {
    if (isFlag(a)) {
      // Any form of the flag sets this, "--no-all" and "--all=0" included, as only the name is
      // compared.
      all = all || parseFlag(a).name == "all";
    } else {
      pos.push_back(a);
    }
  }
  if (pos.size() < 2 || pos[0] != "plugin" || pos[1] != "activate") return std::nullopt;
  // A site's list replaces the network's list; the two are not merged. When both are empty no list
  // applies and activation is left unrestricted.
  const std::vector<std::string>& list = site.empty() ? network : site;
  if (list.empty()) return std::nullopt;
  std::string hint =
      "plugins allowed on this site: " + Join(list, ", ") + "; the administrator sets the list";
  if (all) {
    return refuse(
        "plugin activate --all is not allowed: only listed plugins may be activated on "
        "this site",
        hint);
  }
  for (size_t i = 2; i < pos.size(); ++i) {
    // Names are compared as typed, so every plugin in the call has to match an entry exactly; one
    // that does not refuses the whole command.
    if (!contains(list, pos[i])) {
      return refuse(Format("plugin %q is not on the allowed list for this site", {pos[i]}), hint);
    }
  }
  return std::nullopt;
}

std::optional<RoleChange> RoleChangeTarget(const Args& args) {
  // Counts positionals while `i` runs over everything, so the result points into `args` itself:
  // for {"user", "--format=json", "set-role", "bob", "editor"} it is index 3 and "bob".
  size_t positional = 0;
  bool role_change = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (isFlag(args[i])) continue;
    // Stops at the first positional of any other command, so only "user" lists are read further.
    if (positional == 0 && args[i] != "user") return std::nullopt;
    if (positional == 1) role_change = roleChange(args[i]);
    if (positional == 2)
      return role_change ? std::optional<RoleChange>({i, args[i]}) : std::nullopt;
    ++positional;
  }
  return std::nullopt;
}

bool SecretName(std::string_view name) {
  while (!name.empty() && name.front() == '-') name.remove_prefix(1);
  std::string lower = ToLower(name);
  // Compared with whole pieces between "_", "-" and ".": "user_pass" has the piece "pass" and is
  // secret, while "bypass" and "passport" are not.
  static const char* kPieces[] = {"pass",   "password", "passwd", "pwd",        "passphrase",
                                  "secret", "token",    "salt",   "credential", "credentials"};
  size_t start = 0;
  // Runs one step past the end so that the last piece, which no separator follows, is compared
  // too.
  for (size_t i = 0; i <= lower.size(); ++i) {
    if (i == lower.size() || lower[i] == '_' || lower[i] == '-' || lower[i] == '.') {
      std::string_view piece = std::string_view(lower).substr(start, i - start);
      for (const char* p : kPieces) {
        if (piece == p) return true;
      }
      start = i + 1;
    }
  }
  // Key names are matched by their ending because "key" alone is too common to count as a piece:
  // "mail_api_key" is secret, "meta_key" is not.
  static const char* kSuffixes[] = {"api_key",    "apikey",   "secret_key", "private_key",
                                    "access_key", "auth_key", "license_key"};
  for (const char* s : kSuffixes) {
    if (EndsWith(lower, s)) return true;
  }
  return false;
}

Args RedactArgs(const Args& args) {
  Args out;
  out.reserve(args.size());
  // Carries a secret name over to its value when the two are separate arguments: "option update
  // api_key k1" becomes "option update api_key [redacted]".
  bool redact_next = false;
  for (const auto& a : args) {
    if (isFlag(a)) {
      size_t eq = a.find('=');
      std::string_view name = std::string_view(a).substr(0, eq);
      if (SecretName(name)) {
        if (eq != std::string::npos) {
          // Keeps the flag's name, so a log line still shows which setting was passed.
          out.push_back(std::string(name) + "=[redacted]");
          continue;
        }
        // A secret flag without "=" marks the next positional argument. Flags in between are
        // copied and do not clear the mark, so in "--token --porcelain abc" it is "abc" that is
        // masked.
        redact_next = true;
      }
      out.push_back(a);
      continue;
    }
    if (redact_next) {
      out.push_back("[redacted]");
      redact_next = false;
      continue;
    }
    // Covers names given positionally, such as an option or meta key; the name itself stays
    // visible.
    if (SecretName(a)) redact_next = true;
    out.push_back(a);
  }
  return out;
}

std::string RedactedText(const Args& args) { return Join(RedactArgs(args), " "); }

}  // namespace quorvane::wordpress
