#include "lanes/wordpress/policy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>

#include "base/format.h"

namespace quorvane::wordpress {
namespace {

// ---- Argument classes -------------------------------------------------------

struct Flag {
  std::string given;  // the name as written, with its dashes ("--no-url")
  std::string name;   // without "--" and one leading "no-" ("url")
  std::string value;  // after the first "="; "" without one
  bool has_eq = false;
  bool negated = false;  // "--no-x": wp-cli reads x=false
};

bool isFlag(std::string_view a) { return a.size() >= 2 && a[0] == '-' && a[1] == '-'; }

Flag parseFlag(std::string_view a) {
  Flag f;
  size_t eq = a.find('=');
  f.has_eq = eq != std::string_view::npos;
  f.given = std::string(f.has_eq ? a.substr(0, eq) : a);
  f.value = f.has_eq ? std::string(a.substr(eq + 1)) : "";
  std::string_view n = std::string_view(f.given).substr(2);
  if (StartsWith(n, "no-")) {
    n.remove_prefix(3);
    f.negated = true;
  }
  f.name = std::string(n);
  return f;
}

using FlagMap = std::map<std::string, Flag>;
using Positional = std::vector<std::string>;
using Args = std::vector<std::string>;

std::optional<Refusal> refuse(std::string reason, std::string hint = "") {
  return Refusal{std::move(reason), std::move(hint)};
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// ---- Table 1: refused flags -------------------------------------------------

struct RefusedFlag {
  const char* name;
  const char* note;
};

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
  for (const auto& r : kRefusedFlags) {
    if (f.name == r.name) return refuse(Format("flag %s is not allowed: %s", {f.given, r.note}));
  }
  // wp-cli keeps "blog_id" and "blog-id" apart, but commands differ in which
  // one they read: refuse every spelling.
  std::string norm = ToLower(f.name);
  std::replace(norm.begin(), norm.end(), '-', '_');
  if (norm == "blog_id") {
    return refuse(
        Format("flag %s is not allowed: %s", {f.given, "only this site may be addressed"}));
  }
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
  host = ToLower(host);
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return true;
  if (host == "localhost" || EndsWith(host, ".localhost")) return true;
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
    size_t close = authority.find(']');
    return std::string(
        authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

std::optional<Refusal> refuseInternalURL(std::string_view what, std::string_view url) {
  auto host = urlHost(url);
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
  if (pos[1] == "create" && pos.size() >= 3) {
    return refuse("post create <file> reads a file on the server", kPostFileHint);
  }
  if (pos[1] == "update") {
    for (size_t i = 2; i < pos.size(); ++i) {
      bool digits = !pos[i].empty() && std::all_of(pos[i].begin(), pos[i].end(),
                                                   [](char c) { return c >= '0' && c <= '9'; });
      if (!digits) {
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
    name = pos[3];
  } else {
    return std::nullopt;  // reading
  }
  // WordPress trims option names and the database ignores their case.
  std::string norm = ToLower(TrimSpace(name));
  if (norm == "upload_path" || norm == "upload_url_path") {
    return refuse(Format("option %s is managed by the administrator", {name}));
  }
  if (norm == "active_plugins") {
    return refuse("option active_plugins cannot be changed directly",
                  "use plugin activate / plugin deactivate");
  }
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
  bool ok = true;
  if (sub == "event") ok = action == "list" || action == "run";
  if (sub == "schedule") ok = action == "list";
  if (ok) return std::nullopt;
  return refuse(
      Format("wp cron %s %s is not allowed: only listing and running what is already scheduled",
             {sub, action}),
      "allowed: cron event list, cron event run, cron schedule list, cron test");
}

// ---- Table 3: allowed commands ------------------------------------------------

struct Rule {
  std::vector<std::string> allow_sub;
  std::vector<std::string> deny_sub;
  std::string note;
  CheckFn check;
};

const std::map<std::string, Rule>& rules() {
  static const std::map<std::string, Rule> kRules = {
      {"help", {}},
      {"post-type", {}},
      {"taxonomy", {}},
      {"menu", {}},
      {"widget", {}},
      {"sidebar", {}},
      {"transient", {}},
      {"rewrite", {}},
      {"embed", {{}, {}, "", checkEmbed}},
      {"export", {}},
      {"search-replace", {}},
      {"cli", {{"version", "info", "has-command", "cmd-dump", "completions"}, {}, "", nullptr}},
      {"post",
       {{},
        {"edit", "generate"},
        "interactive editing and bulk generation are not available",
        checkPost}},
      {"term", {{}, {"generate"}, "bulk generation is not available", nullptr}},
      {"comment", {{}, {"generate"}, "bulk generation is not available", nullptr}},
      {"media", {{}, {}, "", checkMedia}},
      {"option", {{}, {}, "", checkOption}},
      {"cache",
       {{"flush", "type"},
        {},
        "object-cache keys are shared by the whole network; only flush is available",
        nullptr}},
      {"cron", {{"event", "schedule", "test"}, {}, "", checkCron}},
      {"user",
       {{"list", "create", "add-role", "set-role", "remove-role"},
        {},
        "only list, create and role changes on this site are available; for your own password or "
        "REST credentials use quorvane wp password / quorvane wp credentials",
        nullptr}},
      {"plugin",
       {{"list", "get", "is-active", "is-installed", "activate", "deactivate", "status", "path"},
        {},
        "installing, updating or deleting plugins is not available through quorvane; the "
        "administrator does this on the server",
        nullptr}},
      {"theme",
       {{"list", "get", "is-active", "is-installed", "activate", "status", "path", "mod"},
        {},
        "installing, updating or deleting themes is not available through quorvane; the "
        "administrator does this on the server",
        nullptr}},
  };
  return kRules;
}

const char kExportHint[] = "use export --stdout to get the WXR here";

std::optional<Refusal> checkExport(const Args& args) {
  bool to_stdout = false;
  for (const auto& a : args) {
    if (!isFlag(a)) continue;
    Flag f = parseFlag(a);
    if (f.name == "dir" || f.name == "filename_format") {
      return refuse(Format("export %s writes a file on the server", {f.given}), kExportHint);
    }
    if (f.name == "stdout") {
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
  if (pos.size() == 3) {
    Args pinned = args;
    pinned.push_back(std::string(prefix) + "*");
    return Checked{std::move(pinned), std::nullopt};
  }
  for (size_t i = 3; i < pos.size(); ++i) {
    if (!StartsWith(pos[i], prefix)) {
      return refused(Format("table %s is not one of this site's tables", {pos[i]}),
                     "this site's tables start with " + std::string(prefix) +
                         "; leave the table list out to cover all of them");
    }
  }
  return Checked{args, std::nullopt};
}

bool shortFlag(std::string_view a) {
  return a.size() >= 2 && a[0] == '-' &&
         ((a[1] >= 'a' && a[1] <= 'z') || (a[1] >= 'A' && a[1] <= 'Z'));
}

}  // namespace

const std::vector<std::string>& WritableOptions() {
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
  auto refused = [](std::string reason, std::string hint = "") {
    return Checked{{}, Refusal{std::move(reason), std::move(hint)}};
  };
  if (args.empty())
    return refused("no wp-cli command given", "example: post list --post_type=page");

  FlagMap flags;
  Positional pos;
  for (const auto& a : args) {
    if (a == "--") return refused("a bare -- is not allowed: wp-cli would read what follows it");
    if (isFlag(a)) {
      Flag f = parseFlag(a);
      if (auto r = checkFlag(f)) return Checked{{}, std::move(r)};
      std::string key = f.name;
      flags[key] = std::move(f);
      continue;
    }
    if (shortFlag(a)) {
      return refused(Format("flag %s is not allowed: short flags are not available", {a}),
                     "spell flags out in full, e.g. --format=json");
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
  if (pos.size() >= 2) {
    const std::string& sub = pos[1];
    std::string reason = Format("wp %s %s is not allowed: %s", {cmd, sub, rule.note});
    if (contains(rule.deny_sub, sub)) return refused(reason);
    if (!rule.allow_sub.empty() && !contains(rule.allow_sub, sub)) {
      return refused(reason, "allowed: " + Join(rule.allow_sub, ", "));
    }
  }
  if (rule.check) {
    if (auto r = rule.check(pos, flags)) return Checked{{}, std::move(r)};
  }
  if (cmd == "export") {
    if (auto r = checkExport(args)) return Checked{{}, std::move(r)};
  }
  if (cmd == "search-replace") return pinSearchReplace(args, pos, flags, prefix);
  return Checked{args, std::nullopt};
}

std::optional<Refusal> CheckPluginActivate(const Args& args, const std::vector<std::string>& site,
                                           const std::vector<std::string>& network) {
  Positional pos;
  bool all = false;
  for (const auto& a : args) {
    if (isFlag(a)) {
      all = all || parseFlag(a).name == "all";
    } else {
      pos.push_back(a);
    }
  }
  if (pos.size() < 2 || pos[0] != "plugin" || pos[1] != "activate") return std::nullopt;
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
    if (!contains(list, pos[i])) {
      return refuse(Format("plugin %q is not on the allowed list for this site", {pos[i]}), hint);
    }
  }
  return std::nullopt;
}

std::optional<std::string> RoleChangeTarget(const Args& args) {
  Positional pos;
  for (const auto& a : args) {
    if (!isFlag(a)) pos.push_back(a);
  }
  if (pos.size() < 3 || pos[0] != "user") return std::nullopt;
  if (pos[1] != "set-role" && pos[1] != "add-role" && pos[1] != "remove-role") return std::nullopt;
  return pos[2];
}

bool SecretName(std::string_view name) {
  while (!name.empty() && name.front() == '-') name.remove_prefix(1);
  std::string lower = ToLower(name);
  static const char* kPieces[] = {"pass",   "password", "passwd", "pwd",        "passphrase",
                                  "secret", "token",    "salt",   "credential", "credentials"};
  size_t start = 0;
  for (size_t i = 0; i <= lower.size(); ++i) {
    if (i == lower.size() || lower[i] == '_' || lower[i] == '-' || lower[i] == '.') {
      std::string_view piece = std::string_view(lower).substr(start, i - start);
      for (const char* p : kPieces) {
        if (piece == p) return true;
      }
      start = i + 1;
    }
  }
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
  bool redact_next = false;
  for (const auto& a : args) {
    if (isFlag(a)) {
      size_t eq = a.find('=');
      std::string_view name = std::string_view(a).substr(0, eq);
      if (SecretName(name)) {
        if (eq != std::string::npos) {
          out.push_back(std::string(name) + "=[redacted]");
          continue;
        }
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
    if (SecretName(a)) redact_next = true;
    out.push_back(a);
  }
  return out;
}

std::string RedactedText(const Args& args) { return Join(RedactArgs(args), " "); }

}  // namespace quorvane::wordpress
