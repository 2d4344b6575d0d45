/*
 * Pins the policy through its public functions, using tables of argument lists. One table must
 * pass Check, one must be refused with an exact reason and hint, and one holds commands that match
 * no table at all and so receive the full allowed list. The texts are compared in full, so a
 * change of wording or of the allowed table in the policy has to be repeated here. The remaining
 * tests cover the policy page address and the masking of secret values.
 */
#include "lanes/laravel/policy.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace quorvane::laravel {
namespace {

using Args = std::vector<std::string>;

// Serves both as the page handed to Check and as the result expected from PolicyPage, so the hints
// are tested with an address of the real form.
constexpr const char* kPage = "https://gw.test/docs/en/laravel.html#what-is-allowed";

// Labels a failing case. Arguments are joined with spaces, so "a b" as one argument looks the same
// as two.
std::string show(const Args& a) { return "[" + Join(a, " ") + "]"; }

TEST(CheckTest, AllowsInspectingCachesAndMaintenance) {
  // Several rows sit on a limit: "--retry=999999" has the full six digits, the long secret has
  // exactly 64 characters, and "--redirect=/" is the shortest path accepted. {"-v", "about"} shows
  // that an option may come before the command, and the row with "--" that this separator is not
  // taken for a store name.
  const Args cases[] = {
      {"about"},
      {"route:list", "--json"},
      {"route:list", "--path=cfp"},
      {"migrate:status"},
      {"migrate:status", "--database=sqlite"},
      {"config:cache"},
      {"cache:clear"},
      {"cache:clear", "--tags=a,b"},
      {"cache:clear", "--", "--tags=a"},
      {"up"},
      {"-v", "about"},
      {"inspire"},
      {"db:table", "users"},
      {"down", "--retry=60", "--refresh=15", "--secret=Ab_9-x", "--redirect=/", "--with-secret",
       "-q", "--no-ansi"},
      {"down", "--redirect=/maintenance/page_1", "--retry=999999"},
      {"down", "--secret=" + std::string(64, 'a')},
  };
  for (const Args& a : cases) {
    auto r = Check(a, kPage);
    // The streamed text is evaluated only when the expectation fails, which is when `r` holds a
    // refusal, so reading `r->reason` here never touches an empty optional.
    EXPECT_FALSE(r.has_value()) << show(a) << ": " << r->reason;
  }
}

TEST(CheckTest, RefusesWithReasonAndHint) {
  const std::string see = std::string("see ") + kPage;
  // One hint serves every refused `down` argument, whichever rule it broke; only the reason names
  // the argument.
  const std::string down_hint =
      "down takes --retry=<seconds>, --refresh=<seconds>, --secret=<letters, digits, - or _>, "
      "--with-secret and --redirect=/<path on this site>, each written with =";
  const std::string env_hint =
      "drop the flag; schedule:list without --environment shows the production schedule";
  const std::string store_hint = "drop the store name; write tags as --tags=a,b";
  // Used for "migrate", which has an entry of its own, and for "migrate:fresh" and "migrate:stat",
  // which reach the same note through the "migrate:" family.
  const std::string db_note =
      "it changes the database outside a deploy; migrations run with every deploy, right after a "
      "database dump";
  struct Case {
    Args args;
    std::string reason;
    std::string hint;
  };
  // Many rows are near misses of accepted forms: seven digits instead of six, "--retry" separated
  // from its value, a redirect with a trailing or doubled slash, an empty secret. In
  // {"cache:clear", "--tags", "a,b"} the reason names "a,b", because the option passes and its
  // detached value is read as a store name. {"-v", "--", "tinker"} shows that the command is still
  // found behind options and the separator.
  const Case cases[] = {
      {{}, "no artisan command given", "example: about"},
      {{"-v"}, "no artisan command given", "example: about"},
      {{"", "about"}, "no artisan command given", "example: about"},
      {{"schedule:list", "--env=production"},
       "--env=production is not allowed: the app's environment is fixed by the server",
       env_hint},
      {{"--Environment=x", "about"},
       "--Environment=x is not allowed: the app's environment is fixed by the server",
       env_hint},
      {{"about", "--env", "local"},
       "--env is not allowed: the app's environment is fixed by the server",
       env_hint},
      {{"migrate:status", "--path=database/other"},
       "migrate:status --path reads migrations from another directory",
       "drop it: migrate:status covers the app's own migrations"},
      {{"migrate:status", "--realpath"},
       "migrate:status --realpath reads migrations from another directory",
       "drop it: migrate:status covers the app's own migrations"},
      {{"down", "--retry=1234567"}, "down --retry=1234567 is not allowed", down_hint},
      {{"down", "--retry", "60"}, "down --retry is not allowed", down_hint},
      {{"down", "--redirect=https://evil.test/"},
       "down --redirect=https://evil.test/ is not allowed",
       down_hint},
      {{"down", "--redirect=/a/"}, "down --redirect=/a/ is not allowed", down_hint},
      {{"down", "--redirect=//evil.test"}, "down --redirect=//evil.test is not allowed", down_hint},
      {{"down", "--render=errors::503"}, "down --render=errors::503 is not allowed", down_hint},
      {{"down", "--secret="}, "down --secret= is not allowed", down_hint},
      {{"down", "--secret=a b"}, "down --secret=a b is not allowed", down_hint},
      {{"down", "now"}, "down now is not allowed", down_hint},
      {{"cache:clear", "redis"},
       "cache:clear redis: only the app's default cache store can be cleared",
       store_hint},
      {{"cache:clear", "--tags", "a,b"},
       "cache:clear a,b: only the app's default cache store can be cleared",
       store_hint},
      {{"cache:clear", ""},
       "cache:clear : only the app's default cache store can be cleared",
       store_hint},
      {{"cache:clear", "--locks"},
       "cache:clear --locks is not allowed: it flushes the database that holds the sessions",
       "cache:clear alone clears the application cache"},
      {{"tinker"}, "artisan tinker is not allowed: it runs arbitrary PHP", see},
      {{"config:show", "database"},
       "artisan config:show is not allowed: it reads or changes the app's secrets; the "
       "administrator does this on the server (it prints configuration values, passwords "
       "included)",
       see},
      {{"db:show"},
       "artisan db:show is not allowed: it reads or changes the app's secrets; the administrator "
       "does this on the server",
       see},
      {{"db"},
       "artisan db is not allowed: a database shell is not available; db:table describes the "
       "database",
       see},
      {{"make:model", "Post"},
       "artisan make:model is not allowed: it writes code or files into the release; changes go "
       "through the app's repository and its deploy",
       see},
      {{"queue:work"}, "artisan queue:work is not allowed: the app has no queue workers here", see},
      {{"migrate:fresh"}, "artisan migrate:fresh is not allowed: " + db_note, see},
      {{"migrate"}, "artisan migrate is not allowed: " + db_note, see},
      {{"schedule:run"},
       "artisan schedule:run is not allowed: the app has no scheduler here; schedule:list shows "
       "what it would run",
       see},
      {{"serve"},
       "artisan serve is not allowed: it starts a long-running or interactive process; the server "
       "runs the app",
       see},
      // artisan runs unambiguous abbreviations; none of them is allowed.
      {{"migrate:stat"}, "artisan migrate:stat is not allowed: " + db_note, see},
      {{"-v", "--", "tinker"}, "artisan tinker is not allowed: it runs arbitrary PHP", see},
  };
  for (const Case& c : cases) {
    auto r = Check(c.args, kPage);
    // Must be an ASSERT, since the next lines read through the optional and a missing refusal has
    // to end the test first.
    ASSERT_TRUE(r.has_value()) << show(c.args);
    EXPECT_EQ(r->reason, c.reason) << show(c.args);
    EXPECT_EQ(r->hint, c.hint) << show(c.args);
  }
}

TEST(CheckTest, UnknownCommandsAndAbbreviationsListTheAllowedOnes) {
  // The names are in the sorted order that the policy produces, not in the order of its table, so
  // a newly allowed command has to be inserted here at its alphabetical place.
  const std::string hint =
      "allowed: about, auth:clear-resets, cache:clear, cache:forget, clear-compiled, "
      "config:cache, config:clear, db:table, down, env, event:cache, event:clear, event:list, "
      "help, inspire, list, migrate:status, optimize, optimize:clear, route:cache, route:clear, "
      "route:list, sanctum:prune-expired, schedule:list, up, view:cache, view:clear; ask the "
      "owner to add a command (" +
      std::string(kPage) + ")";
  // None of these equals an entry or starts with a refused family. "About" and "DOWN" differ from
  // allowed names only in case, and "db:sh" and "config:sho" are cut-off forms of refused names,
  // but "db:" and "config:" are not families. "migrate:stat" would not fit in this list, because
  // the "migrate:" family gives it a different reason.
  for (const char* command : {"foo", "c:c", "cache:cl", "route:l", "inspir", "About", "DOWN",
                              "db:sh", "config:sho", "tink"}) {
    auto r = Check({command}, kPage);
    ASSERT_TRUE(r.has_value()) << command;
    EXPECT_EQ(r->reason, Format("artisan %s is not on the allowed list", {command}));
    EXPECT_EQ(r->hint, hint);
  }
}

TEST(PolicyPageTest, FollowsTheDocumentationBase) {
  // The base has no trailing slash; the joined path supplies it.
  EXPECT_EQ(PolicyPage("https://gw.test/docs"), kPage);
}

TEST(RedactArgsTest, HidesSecretValues) {
  struct Case {
    Args in;
    Args want;
  };
  // The rows trace the masking rules. After "--token" only the next argument that is not an option
  // is hidden, so "def" stays visible, and "--json" in between does not use up the masking. A
  // plain "password" is an ordinary argument and hides nothing after it. "--keys" and "--monkey"
  // contain "key" but not as a whole piece, so their values stay. A final "--secret" has no value
  // to hide and is kept as it is.
  const Case cases[] = {
      {{}, {}},
      {{"route:list", "--json"}, {"route:list", "--json"}},
      {{"down", "--secret=abc"}, {"down", "--secret=[redacted]"}},
      {{"x", "--password=p=q"}, {"x", "--password=[redacted]"}},
      {{"x", "--token", "abc", "def"}, {"x", "--token", "[redacted]", "def"}},
      {{"x", "--token", "--json", "abc"}, {"x", "--token", "--json", "[redacted]"}},
      {{"x", "password", "visible"}, {"x", "password", "visible"}},
      {{"x", "--api_key=k"}, {"x", "--api_key=[redacted]"}},
      {{"x", "--DB.Pass=k"}, {"x", "--DB.Pass=[redacted]"}},
      {{"x", "--keys=k", "--monkey=m"}, {"x", "--keys=k", "--monkey=m"}},
      {{"x", "--secret"}, {"x", "--secret"}},
  };
  // Comparing whole vectors also checks that no argument is dropped or added.
  for (const Case& c : cases) EXPECT_EQ(RedactArgs(c.in), c.want) << show(c.in);
}

}  // namespace
}  // namespace quorvane::laravel
