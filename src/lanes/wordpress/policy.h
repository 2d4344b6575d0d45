// The wp-cli command policy: decides, before anything runs, whether a
// user-supplied wp-cli argument list stays within one site and within what a
// site's editor may do. Pure functions over string lists and fixed tables;
// safe to call from any thread.
//
// An argument that begins with "--" is a flag (name before the first "=",
// value after it); every other argument is positional. The first positional
// argument is the command, the second the sub-command, as wp-cli counts
// them: arguments that wp-cli would read otherwise ("--=x", "-") are
// refused. Flag names are looked up with one leading "no-" removed, as wp-cli
// reads "--no-x" as x=false.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::wordpress {

// Why a command is refused; becomes the wp_refused error (hint may be empty).
struct Refusal {
  std::string reason;
  std::string hint;

  bool operator==(const Refusal&) const = default;
};

// The outcome of `Check`: the arguments to run, or a refusal.
struct Checked {
  std::vector<std::string> args;
  std::optional<Refusal> refusal;
};

// Vets `args` for a site whose table prefix is `table_prefix` (for example
// "wp_12_"; empty when the site's blog id is unknown). `policy_page` is the
// address of the documentation's policy section, used in two hints. When
// allowed, the arguments equal the input except for search-replace, which
// gets the site's table pattern appended when no table is named.
Checked Check(const std::vector<std::string>& args, std::string_view table_prefix,
              std::string_view policy_page);

// Refuses "plugin activate" of a plugin that is not on the governing list:
// the site's own list when it has entries, else the network's allowlist; with
// both empty every activation passes. Call on the arguments `Check` allowed.
std::optional<Refusal> CheckPluginActivate(const std::vector<std::string>& args,
                                           const std::vector<std::string>& site_list,
                                           const std::vector<std::string>& network_list);

// The user a role change (user set-role, add-role, remove-role) acts on.
struct RoleChange {
  size_t arg;        // its index in the argument list
  std::string user;  // as given: an id, an e-mail or a login

  bool operator==(const RoleChange&) const = default;
};

// For a role change among arguments that `Check` allowed: the user it acts
// on; nullopt for any other command. The caller resolves the user to an id
// as wp-cli does, refuses network administrators, and runs the id in its
// place, so that what was checked is what wp-cli acts on.
std::optional<RoleChange> RoleChangeTarget(const std::vector<std::string>& args);

// A copy of `args` of the same length in which the values of secret-like
// flags and options are "[redacted]", for logs, audit rows and error texts.
std::vector<std::string> RedactArgs(const std::vector<std::string>& args);

// `RedactArgs` joined by single spaces.
std::string RedactedText(const std::vector<std::string>& args);

// True when a flag or option name (leading "-" ignored, any case) names a
// secret: a piece between "_", "-" and "." is pass, password, passwd, pwd,
// passphrase, secret, token, salt, credential or credentials, or the name
// ends with api_key, apikey, secret_key, private_key, access_key, auth_key or
// license_key.
bool SecretName(std::string_view name);

// The options a site editor may change (title, tagline, time zone and
// formats, reading and discussion settings, front page), lower-case.
const std::vector<std::string>& WritableOptions();

}  // namespace quorvane::wordpress
