/*
 * Decides from constant tables whether an artisan argument list may run, and masks secret option
 * values for display. Check refuses environment flags first, then finds the command and looks it
 * up in the allowed table; a few allowed commands also have their remaining arguments vetted. A
 * command outside that table is refused in any case, and the refusal tables only choose the
 * explanation, so deleting an entry there does not permit the command. RedactArgs works
 * independently of Check, and nothing here keeps state between calls.
 */
#include "lanes/laravel/policy.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "base/format.h"

namespace quorvane::laravel {
namespace {

// Commands that may run. db:show is not among them: it prints the connection's
// settings with only the top-level password removed, so a password inside the
// database URL or in the read/write connections would reach the caller.
constexpr std::string_view kAllowed[] = {
    "about",
    "env",
    "list",
    "help",
    "inspire",
    "route:list",
    "migrate:status",
    "schedule:list",
    "event:list",
    "db:table",
    "optimize",
    "optimize:clear",
    "config:cache",
    "config:clear",
    "route:cache",
    "route:clear",
    "view:cache",
    "view:clear",
    "event:cache",
    "event:clear",
    "clear-compiled",
    "cache:clear",
    "cache:forget",
    "down",
    "up",
    "auth:clear-resets",
    "sanctum:prune-expired",
};

// The shared notes are placed after "artisan <command> is not allowed: ", so they start in lower
// case and have no final period.
constexpr std::string_view kArbitraryPHP = "it runs arbitrary PHP";
constexpr std::string_view kSecrets =
    "it reads or changes the app's secrets; the administrator does this on the server";
constexpr std::string_view kDatabase =
    "it changes the database outside a deploy; migrations run with every deploy, right after a "
    "database dump";
constexpr std::string_view kWritesCode =
    "it writes code or files into the release; changes go through the app's repository and its "
    "deploy";
constexpr std::string_view kLongRunning =
    "it starts a long-running or interactive process; the server runs the app";

// In kRefused `command` is a complete name; in kRefusedPrefixes it is the start of one, with the
// colon included so that "make:" cannot match a command that merely begins with "make".
struct Refused {
  std::string_view command;
  std::string_view note;
};

// Commands refused by exact name, each with the reason users are told.
constexpr Refused kRefused[] = {
    {"tinker", kArbitraryPHP},
    {"invoke-serialized-closure", kArbitraryPHP},
    {"_complete", "shell completion internals are not available"},
    {"db", "a database shell is not available; db:table describes the database"},
    {"db:show", kSecrets},
    {"config:show",
     "it reads or changes the app's secrets; the administrator does this on the server (it prints "
     "configuration values, passwords included)"},
    {"key:generate", kSecrets},
    {"env:decrypt", kSecrets},
    {"env:encrypt", kSecrets},
    {"migrate", kDatabase},
    {"db:seed", kDatabase},
    {"db:wipe", kDatabase},
    {"model:prune", kDatabase},
    {"schema:dump", kWritesCode},
    {"storage:link", kWritesCode},
    {"storage:unlink", kWritesCode},
    {"package:discover", kWritesCode},
    {"event:generate", kWritesCode},
    {"vendor:publish", kWritesCode},
    {"stub:publish", kWritesCode},
    {"lang:publish", kWritesCode},
    {"config:publish", kWritesCode},
    {"serve", kLongRunning},
    {"dev", kLongRunning},
    {"reload", kLongRunning},
    {"docs", kLongRunning},
    {"completion", "not available"},
    {"model:show", "it instantiates any class by name"},
};

// Whole command families, tried in this order.
constexpr Refused kRefusedPrefixes[] = {
    {"make:", kWritesCode},
    {"install:", kWritesCode},
    {"migrate:", kDatabase},
    {"queue:", "the app has no queue workers here"},
    {"schedule:", "the app has no scheduler here; schedule:list shows what it would run"},
};

// Output options `down` accepts besides its own.
constexpr std::string_view kDownOutputOptions[] = {
    "-q",        "--quiet", "--silent",         "-v",     "-vv",       "-vvv",
    "--verbose", "-n",      "--no-interaction", "--ansi", "--no-ansi",
};

// These are compared with whole lower-case pieces of an option name, so a plural needs its own
// entry: "credentials" is listed, while "keys" does not match "key".
constexpr std::string_view kSecretWords[] = {
    "pass",  "password", "passwd",     "pwd",         "passphrase", "secret",
    "token", "salt",     "credential", "credentials", "key",
};

// Only the double dash counts: "-q" is not an option here, while a bare "--" is.
bool isOption(std::string_view a) { return a.starts_with("--"); }

// An option's name: the part before the first "=".
std::string_view optionName(std::string_view a) { return a.substr(0, a.find('=')); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isWordChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
}

// `s` without `prefix`, when it holds between `lo` and `hi` characters that
// all pass `ok`.
bool valueOf(std::string_view a, std::string_view prefix, size_t lo, size_t hi, bool (*ok)(char)) {
  // The limits apply to the value alone: with 1 to 6 digits, "--retry=999999" passes,
  // "--retry=1234567" is too long and "--retry=" too short.
  if (!a.starts_with(prefix)) return false;
  const std::string_view v = a.substr(prefix.size());
  return v.size() >= lo && v.size() <= hi && std::all_of(v.begin(), v.end(), ok);
}

// "/" alone, or "/" followed by word segments separated by single "/": a path
// on the app's own site, never another address.
bool localRedirect(std::string_view a) {
  // The prefix takes in the leading slash, so `path` is what follows it. "--redirect=/a/" leaves
  // "a/", whose last segment is empty, and a value starting with "//" leaves an empty first
  // segment; both are refused.
  constexpr std::string_view kPrefix = "--redirect=/";
  if (!a.starts_with(kPrefix)) return false;
  const std::string_view path = a.substr(kPrefix.size());
  if (path.empty()) return true;
  for (const std::string& seg : Split(path, '/')) {
    // isWordChar has no dot, so ".." cannot be a segment, nor can a file name with an extension.
    if (seg.empty() || !std::all_of(seg.begin(), seg.end(), isWordChar)) return false;
  }
  return true;
}

// Accepts only what is listed, so an option of `down` that is not named here is refused. Values
// must be attached with "=": in "--retry 60" the bare "--retry" already fails.
bool downArgument(std::string_view a) {
  for (std::string_view o : kDownOutputOptions) {
    if (a == o) return true;
  }
  return valueOf(a, "--retry=", 1, 6, isDigit) || valueOf(a, "--refresh=", 1, 6, isDigit) ||
         valueOf(a, "--secret=", 1, 64, isWordChar) || a == "--with-secret" || localRedirect(a);
}

std::optional<Refusal> checkDown(const std::vector<std::string>& rest) {
  for (const std::string& a : rest) {
    if (!downArgument(a)) {
      return Refusal{Format("down %s is not allowed", {a}),
                     "down takes --retry=<seconds>, --refresh=<seconds>, --secret=<letters, "
                     "digits, - or _>, --with-secret and --redirect=/<path on this site>, each "
                     "written with ="};
    }
  }
  return std::nullopt;
}

// Works the other way round from checkDown: it names what is refused and lets other options
// through.
std::optional<Refusal> checkCacheClear(const std::vector<std::string>& rest) {
  for (const std::string& a : rest) {
    // Comparing the name before "=" makes "--locks=1" fail just like "--locks".
    if (isOption(a) && optionName(a) == "--locks") {
      return Refusal{
          "cache:clear --locks is not allowed: it flushes the database that holds the sessions",
          "cache:clear alone clears the application cache"};
    }
    // A bare word is taken as a store name, the empty string included. The value in "--tags a,b"
    // looks the same, which is why the hint asks for "--tags=a,b".
    if (a != "--" && !a.starts_with("-")) {
      return Refusal{
          Format("cache:clear %s: only the app's default cache store can be cleared", {a}),
          "drop the store name; write tags as --tags=a,b"};
    }
  }
  return std::nullopt;
}

std::optional<Refusal> checkMigrateStatus(const std::vector<std::string>& rest) {
  for (const std::string& a : rest) {
    if (!isOption(a)) continue;
    // The message quotes only the name, so "--path=database/other" is reported as "--path".
    const std::string_view name = optionName(a);
    if (name == "--path" || name == "--realpath") {
      return Refusal{Format("migrate:status %s reads migrations from another directory", {name}),
                     "drop it: migrate:status covers the app's own migrations"};
    }
  }
  return std::nullopt;
}

bool allowed(std::string_view command) {
  return std::find(std::begin(kAllowed), std::end(kAllowed), command) != std::end(kAllowed);
}

// Exact names are tried before families, so a specific note wins over a general one. "migrate" has
// no colon and needs its own entry, while "migrate:fresh" is caught by the "migrate:" family.
// Check must ask allowed() first, because "migrate:status" and "schedule:list" would match a
// family here too.
std::optional<std::string_view> refusedNote(std::string_view command) {
  for (const Refused& r : kRefused) {
    if (r.command == command) return r.note;
  }
  for (const Refused& r : kRefusedPrefixes) {
    if (command.starts_with(r.command)) return r.note;
  }
  return std::nullopt;
}

std::string allowedList() {
  std::vector<std::string> names(std::begin(kAllowed), std::end(kAllowed));
  // The table is grouped by purpose; sorting a copy gives the reader an alphabetical list.
  std::sort(names.begin(), names.end());
  return Join(names, ", ");
}

// A name is secret-like when one of its pieces between "_", "-" and "." is a
// secret word ("--api_key", "--db-password").
bool secretName(std::string_view name) {
  while (!name.empty() && name.front() == '-') name.remove_prefix(1);
  std::string lower = ToLower(name);
  for (char& c : lower) {
    // Turning all separators into "_" lets one Split do the work: "--DB.Pass" becomes "db_pass",
    // and its piece "pass" matches.
    if (c == '-' || c == '.') c = '_';
  }
  for (const std::string& piece : Split(lower, '_')) {
    for (std::string_view w : kSecretWords) {
      if (piece == w) return true;
    }
  }
  return false;
}

}  // namespace

// `docs_url` is expected without a trailing slash, because the path added here begins with one.
std::string PolicyPage(std::string_view docs_url) {
  return std::string(docs_url) + "/en/laravel.html#what-is-allowed";
}

std::optional<Refusal> Check(const std::vector<std::string>& args, std::string_view policy_page) {
  // The environment picks the app's configuration; it is the server's.
  for (const std::string& a : args) {
    // Looks at every argument, before or after the command, in any letter case. The prefix match
    // covers "--env", "--env=local" and "--Environment=x" alike.
    if (ToLower(a).starts_with("--env")) {
      return Refusal{Format("%s is not allowed: the app's environment is fixed by the server", {a}),
                     "drop the flag; schedule:list without --environment shows the production "
                     "schedule"};
    }
  }

  // The command is the first argument that is not an option.
  auto cmd = std::find_if(args.begin(), args.end(),
                          [](const std::string& a) { return a.empty() || a.front() != '-'; });
  // The search above also stops at an empty argument, so {"", "about"} is refused here instead of
  // skipping ahead to "about". Past this check `cmd` can be dereferenced.
  if (cmd == args.end() || cmd->empty()) {
    return Refusal{"no artisan command given", "example: about"};
  }
  const std::string& command = *cmd;

  if (allowed(command)) {
    // Options written before the command are kept, so the checks below see "-v" in {"-v", "down"}
    // as well.
    std::vector<std::string> rest(args.begin(), cmd);
    rest.insert(rest.end(), cmd + 1, args.end());
    if (command == "down") return checkDown(rest);
    if (command == "cache:clear") return checkCacheClear(rest);
    if (command == "migrate:status") return checkMigrateStatus(rest);
    return std::nullopt;
  }

  if (auto note = refusedNote(command)) {
    return Refusal{Format("artisan %s is not allowed: %s", {command, *note}),
                   "see " + std::string(policy_page)};
  }
  return Refusal{Format("artisan %s is not on the allowed list", {command}),
                 "allowed: " + allowedList() + "; ask the owner to add a command (" +
                     std::string(policy_page) + ")"};
}

std::vector<std::string> RedactArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool redact_next = false;
  for (const std::string& a : args) {
    if (isOption(a)) {
      const std::string_view name = optionName(a);
      if (secretName(name)) {
        // A name shorter than the argument means there was an "=". The cut is at the first one, so
        // "--password=p=q" loses all of "p=q".
        if (name.size() < a.size()) {
          out.push_back(std::string(name) + "=[redacted]");
        } else {
          out.push_back(a);  // its value is the next argument
          redact_next = true;
        }
      } else {
        out.push_back(a);
      }
      // An option leaves redact_next set: in "--token --json abc" it is "abc" that gets hidden.
      continue;
    }
    // Exactly one entry is added per argument, which keeps the output as long as the input.
    out.push_back(redact_next ? "[redacted]" : a);
    redact_next = false;
  }
  return out;
}

}  // namespace quorvane::laravel
