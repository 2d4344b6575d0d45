/*
 * Runs wp-cli through an external runner program and builds the account, credential and sub-site
 * operations on top of it. Run assembles the command line, starts the process and reports exit
 * code and output; porcelain turns a non-zero exit into an error and returns the trimmed output.
 * The two user lookups call Run directly, because they must tell a missing account from a command
 * that failed. Account and sub-site commands address the main site, while credentials and cache
 * flushes use the URL the caller gives.
 */
#include "lanes/wordpress/lane.h"

#include <cctype>
#include <tuple>

#include "api/json_read.h"
#include "base/crypto.h"
#include "base/duration.h"
#include "base/format.h"
#include "lanes/wordpress/email.h"
#include "lanes/wordpress/policy.h"

namespace quorvane::wordpress {
namespace {

// The child's whole environment.
constexpr const char* kRunnerPath = "PATH=/usr/local/bin:/usr/bin:/bin";

// The answer of `user get <user> --fields=ID,user_login --format=json`.
struct FetchedUser {
  std::string id;  // wp-cli sends a number; kept as its text
  std::string login;

  static constexpr std::string_view kWireName = "user";
  static constexpr auto kWireFields = std::tuple{
      api::TextOrIntField("ID", &FetchedUser::id),
      api::Field("user_login", &FetchedUser::login),
  };
};

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

}  // namespace

// Keeps only ASCII letters and digits, in lower case. Results that are shorter than four
// characters or all digits get "user" appended: "Jo-1" becomes "jo1user" and "12345" becomes
// "12345user", while an input with nothing usable gives "user". Different inputs can give the same
// login, such as "an.na" and "anna".
std::string WPLoginFor(std::string_view login) {
  std::string out;
  for (char c : login) {
    // tolower is undefined for negative values, which a plain char above 127 may be; hence the
    // cast.
    char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) out.push_back(l);
  }
  bool has_letter = false;
  // Only digits and lower-case letters are left in `out`, so anything but a digit is a letter.
  for (char c : out) has_letter = has_letter || !(c >= '0' && c <= '9');
  if (out.size() < 4 || !has_letter) out += "user";
  if (out.size() > 60) out.resize(60);
  return out;
}

std::string LastLine(std::string_view text) {
  // Trimmed first, as the newline that ends the output would otherwise make the last line empty.
  std::string_view t = TrimSpace(text);
  size_t nl = t.rfind('\n');
  return std::string(nl == std::string_view::npos ? t : t.substr(nl + 1));
}

// The runner is used through this pointer on later calls, so it has to outlive the lane. Without a
// logger in the config a null logger steps in, so log_ can be used without a check.
Lane::Lane(Config cfg, ProcessRunner* runner)
    : cfg_(std::move(cfg)), runner_(runner), log_(cfg_.logger ? cfg_.logger : &NullLogger()) {}

bool Lane::Enabled() const { return !cfg_.runner.empty() && !cfg_.network.empty(); }

// An unset mode counts as live.
bool Lane::Live() const { return cfg_.mode.empty() || cfg_.mode == "live"; }

// Sub-site tables carry the blog id: with the table prefix "wp_", blog 12 gives "wp_12_". The main
// site has no such prefix, so ids up to 1 give an empty string.
std::string Lane::SiteTablePrefix(int64_t blog_id) const {
  if (blog_id <= 1) return "";
  return cfg_.table_prefix + std::to_string(blog_id) + "_";
}

std::string Lane::MainURL() const { return "https://" + cfg_.network; }

// A command that ran and failed is still a result here, with its exit code; an error means that
// the lane is disabled or the process could not be started.
Result<RunResult> Lane::Run(const Context& ctx, std::string_view url, std::string_view actor,
                            const std::vector<std::string>& args) const {
  if (!Enabled()) return Error::Plain("the WordPress lane is not enabled on this gateway");

  // The runner's calling convention: URL, acting login or "-", then wp-cli's
  // arguments unchanged. No shell is involved.
  std::string who = actor.empty() ? "-" : std::string(actor);
  ProcessSpec spec;
  if (cfg_.sudo.empty()) {
    spec.path = cfg_.runner;
  } else {
    spec.path = cfg_.sudo;
    // With -n sudo fails at once where it would otherwise ask for a password, which nobody could
    // type here.
    spec.args = {"-n", cfg_.runner};
  }
  spec.args.emplace_back(url);
  spec.args.push_back(who);
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.env = {kRunnerPath};
  spec.dir = "/";
  spec.timeout = cfg_.timeout;
  spec.max_output = cfg_.max_output;

  auto ran = runner_->Run(ctx, spec);
  if (!ran.ok()) return Error::Plain("wp-cli could not be started: " + ran.error().Text());

  RunResult r;
  r.stdout_text = std::move(ran->out);
  r.stderr_text = std::move(ran->err);
  // A signal, the time limit included, is -1.
  r.exit_code = (ran->signal != 0 || ran->timed_out) ? -1 : ran->exit_code;
  auto ms = std::chrono::round<std::chrono::milliseconds>(ran->duration);
  r.duration = FormatDuration(ms);
  // The arguments are redacted because ResetPassword passes a password among them.
  log_->Debug("wp", {{"site", std::string(url)},
                     {"actor", who},
                     {"args", RedactArgs(args)},
                     {"exit", r.exit_code},
                     {"ms", static_cast<int64_t>(ms.count())}});
  return r;
}

Result<std::string> Lane::porcelain(const Context& ctx, std::string_view url,
                                    std::string_view actor,
                                    const std::vector<std::string>& args) const {
  TRY_ASSIGN(r, Run(ctx, url, actor, args));
  if (r.exit_code != 0) {
    // The reason is taken from stderr, or from stdout if stderr is blank; only its last line goes
    // into the message.
    std::string why = trimmed(r.stderr_text);
    if (why.empty()) why = trimmed(r.stdout_text);
    // The arguments may carry a password: never show them unredacted.
    return Error::Plain(Format("wp %s: %s", {RedactedText(args), LastLine(why)}));
  }
  return trimmed(r.stdout_text);
}

// ---- Accounts ---------------------------------------------------------------

Result<bool> Lane::UserExists(const Context& ctx, std::string_view login) const {
  TRY_ASSIGN(r, Run(ctx, MainURL(), "", {"user", "get", std::string(login), "--field=ID"}));
  if (r.exit_code != 0) {
    // sudo refusing to run the runner says nothing about the account.
    if (StartsWith(TrimSpace(r.stderr_text), "sudo:")) {
      return Error::Plain("wp user get: " + LastLine(r.stderr_text));
    }
    // Run reports a signal or timeout as -1, which says nothing about the account. Only a positive
    // exit code is read as "no such user".
    if (r.exit_code < 0) return Error::Plain("wp user get: the command was killed");
    return false;
  }
  return !TrimSpace(r.stdout_text).empty();
}

Status Lane::CreateUser(const Context& ctx, std::string_view login, std::string_view email,
                        std::string_view display_name) const {
  // Both travel as positional arguments: anything wp-cli could read as a
  // flag is refused here.
  if (!PlainEmail(email)) return Error::Plain(Format("%q is not a valid email address", {email}));
  if (login.empty() || login.front() == '-') {
    return Error::Plain(Format("%q is not a valid WordPress login", {login}));
  }
  TRY(porcelain(ctx, MainURL(), "",
                {"user", "create", std::string(login), std::string(email), "--role=subscriber",
                 "--display_name=" + std::string(display_name), "--porcelain"}));
  // In a multisite network this drops only the membership of the main site:
  // the account stays on the network with no role until a site grants one.
  (void)porcelain(ctx, MainURL(), "", {"user", "delete", std::string(login), "--yes"});
  return {};
}

// An existing account is left as it is: the email and display name given here are used only for a
// new one.
Status Lane::EnsureUser(const Context& ctx, std::string_view login, std::string_view email,
                        std::string_view display_name) const {
  TRY_ASSIGN(exists, UserExists(ctx, login));
  if (exists) return {};
  return CreateUser(ctx, login, email, display_name);
}

Status Lane::UpdateEmail(const Context& ctx, std::string_view login, std::string_view email) const {
  TRY(porcelain(ctx, MainURL(), "",
                {"user", "update", std::string(login), "--user_email=" + std::string(email),
                 "--skip-email"}));
  return {};
}

// ---- Credentials ------------------------------------------------------------

Result<std::string> Lane::ApplicationPassword(const Context& ctx, std::string_view url,
                                              std::string_view login, std::string_view name) const {
  return porcelain(ctx, url, "",
                   {"user", "application-password", "create", std::string(login), std::string(name),
                    "--porcelain"});
}

Result<std::string> Lane::ResetPassword(const Context& ctx, std::string_view url,
                                        std::string_view login) const {
  TRY_ASSIGN(raw, RandomBytes(18));
  // Base64 turns every 3 bytes into 4 characters, so 18 bytes come out even at 24.
  std::string password = Base64Url(raw);  // 24 characters, no padding
  TRY(porcelain(ctx, url, "",
                {"user", "update", std::string(login), "--user_pass=" + password, "--skip-email"}));
  // Reached only once the password has been changed; the password is returned even if the flush
  // fails.
  FlushCache(ctx, url);
  return password;
}

// ---- Sub-sites --------------------------------------------------------------

Status Lane::subSite(const Context& ctx, int64_t blog_id, std::string_view verb) const {
  // Blog 1 is the main site; the same test stops 0, the value of a Created whose id was never set.
  if (blog_id <= 1) return Error::Plain(Format("refusing to %s the main site", {verb}));
  std::vector<std::string> args = {"site", std::string(verb), std::to_string(blog_id)};
  // Deleting asks for confirmation, which --yes answers in advance; the other verbs do not ask.
  if (verb == "delete") args.push_back("--yes");
  TRY(porcelain(ctx, MainURL(), "", args));
  return {};
}

Status Lane::Archive(const Context& ctx, int64_t blog_id) const {
  return subSite(ctx, blog_id, "archive");
}

Status Lane::Unarchive(const Context& ctx, int64_t blog_id) const {
  return subSite(ctx, blog_id, "unarchive");
}

Status Lane::DeleteSite(const Context& ctx, int64_t blog_id) const {
  return subSite(ctx, blog_id, "delete");
}

// Best effort: the result is dropped, so callers cannot tell whether the flush worked.
void Lane::FlushCache(const Context& ctx, std::string_view url) const {
  (void)porcelain(ctx, url, "", {"cache", "flush"});
}

Result<RoleTarget> Lane::ResolveUser(const Context& ctx, std::string_view user) const {
  TRY_ASSIGN(r, Run(ctx, MainURL(), "",
                    {"user", "get", std::string(user), "--fields=ID,user_login", "--format=json"}));
  if (r.exit_code != 0) {
    // As for UserExists: only wp-cli's own answer means "no such account".
    if (StartsWith(TrimSpace(r.stderr_text), "sudo:")) {
      return Error::Plain("wp user get: " + LastLine(r.stderr_text));
    }
    if (r.exit_code < 0) return Error::Plain("wp user get: the command was killed");
    // An unknown user is no error: the caller gets a default RoleTarget.
    return RoleTarget{};
  }
  FetchedUser got;
  Status read = api::FromJson(TrimSpace(r.stdout_text), &got);
  if (!read.ok()) return read.error().WithContext("unexpected user get output");
  // The id must look like a positive decimal number; 19 digits is the length of the largest signed
  // 64-bit value.
  if (!AllDigits(got.id) || got.id.size() > 19 || got.id.front() == '0' || got.login.empty()) {
    return Error::Plain(Format("unexpected user get output: id %q, login %q", {got.id, got.login}));
  }
  // Network admins are not part of the `user get` answer, so a second command lists their logins,
  // one per line. If it fails, the whole lookup fails and the user is not reported as an ordinary
  // one.
  TRY_ASSIGN(supers, porcelain(ctx, MainURL(), "", {"super-admin", "list"}));
  RoleTarget t{got.id, got.login, false};
  for (const auto& line : Split(supers, '\n')) {
    // Compared with the login WordPress returned, not with the `user` argument, which may be
    // written in another form, such as an id.
    t.network_admin = t.network_admin || TrimSpace(line) == got.login;
  }
  return t;
}

}  // namespace quorvane::wordpress
