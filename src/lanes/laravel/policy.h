// The artisan command policy: which artisan arguments may reach the runner,
// and how arguments are shown in the audit log.
//
// Users may inspect an app, rebuild its caches and switch maintenance mode;
// everything that runs code, changes the database, the code or the secrets is
// refused before anything is started. The tables match the literal command
// text exactly and case-sensitively: artisan accepts unambiguous
// abbreviations ("migrate:stat", "c:c"), and none of them is on the allowed
// list, so every abbreviation is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::laravel {

// Why a command is refused: the message shown to the caller and a hint
// (possibly empty).
struct Refusal {
  std::string reason;
  std::string hint;

  bool operator==(const Refusal&) const = default;
};

// Vets `args` (artisan's arguments, without "artisan"). Nothing when they may
// run unchanged. `policy_page` is the address of the documentation's section
// on what is allowed, quoted in some hints.
std::optional<Refusal> Check(const std::vector<std::string>& args, std::string_view policy_page);

// The address of the policy section under the documentation base `docs_url`.
std::string PolicyPage(std::string_view docs_url);

// `args` with the values of secret-looking options replaced by "[redacted]",
// for the audit log; same length as `args`.
std::vector<std::string> RedactArgs(const std::vector<std::string>& args);

}  // namespace quorvane::laravel
