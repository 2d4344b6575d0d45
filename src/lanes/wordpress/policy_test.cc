/*
 * Runs argument lists through the policy functions and compares the verdicts, the rewritten
 * arguments and the wording of refusals with fixed expectations. Four of the five tests are tables
 * of cases walked by a loop, so a new rule is covered by adding a row; the test of role targets
 * uses single assertions. The tests share only the helper that splits a line into arguments and
 * the page address, and neither holds state, so the tests can run in any order. Because the policy
 * works on strings alone, no WordPress site, database or network is needed.
 */
#include "lanes/wordpress/policy.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace quorvane::wordpress {
namespace {

// Passed to Check as its policy page. The rows that expect a link build it from this same
// constant, so the comparison shows that the given address reaches the hint unchanged. It is only
// compared as text.
const char kPage[] = "https://gw.test/docs/en/wordpress.html#what-is-allowed";
using Args = std::vector<std::string>;

// Arguments written as one line, split at blanks ("" is the empty list).
Args args(std::string_view line) {
  // Splitting at blanks means this helper cannot produce an argument that contains a blank or is
  // empty. Rows that need one, such as " 1" or "--fields=ID, user_pass", spell the list out in
  // braces instead; rewriting them with the helper would test a different command.
  Args out;
  for (auto& a : Split(line, ' ')) {
    // Leading, trailing and doubled blanks yield empty pieces, which would otherwise count as
    // positional arguments and shift the command and sub-command. With the skip, "post  list" with
    // two blanks still gives {"post", "list"}.
    if (!a.empty()) out.push_back(a);
  }
  return out;
}

TEST(PolicyTest, AllowsWhatStaysWithinTheSite) {
  struct Case {
    Args in;
    // Many rows leave the prefix empty, which shows that an unknown blog id blocks only commands
    // that depend on it: "cache flush" passes with "", whereas "search-replace old new" with "" is
    // a refusal in the next table.
    std::string prefix;
    // Empty can stand for "unchanged" because no allowed command has an empty result: an empty
    // argument list is itself refused with "no wp-cli command given".
    Args want;  // empty: the input unchanged
  };
  // In "search-replace old new --export --no-log=x" the flags do not count as positionals, so only
  // old and new follow the command, no table is named, and wp_7_* is appended at the end. With
  // wp_7_posts a table is named and nothing is added. "gmt_offset -3" passes although -u is
  // refused elsewhere, so a minus before a digit is a value, not a short flag. "0x1A" passes as a
  // user because PHP does not treat hexadecimal strings as numbers, so it can only be a login.
  const Case cases[] = {
      {args("post list --post_type=page --format=json"), "wp_7_", {}},
      {args("cli version"), "", {}},
      {args("cache flush"), "", {}},
      {args("user list"), "", {}},
      {args("user list --fields=ID,user_login,user_email"), "", {}},
      // Users show only the fields on their list, in the formats that print them.
      {args("user list --field=login --format=json"), "", {}},
      {{"user", "list", "--fields=ID, display_name,roles", "--format=csv"}, "", {}},
      {args("user list --format=count"), "", {}},
      {args("user set-role 12 editor"), "", {}},
      {args("user set-role ana@example.org editor"), "", {}},
      {args("user add-role 0x1A editor"), "", {}},
      // Meta that is not WordPress's own, and reading any of it.
      {args("post meta update 5 color blue"), "", {}},
      {args("post meta get 5 _wp_attached_file"), "", {}},
      {args("post meta list 5 --format=json"), "", {}},
      {args("term meta add 3 icon star"), "", {}},
      {args("comment meta delete 4 rating"), "", {}},
      {{"post", "create", "--post_title=A", R"(--meta_input={"color":"blue"})"}, "", {}},
      {args("post update 5 --_thumbnail_id=9 --page_template=wide.php"), "", {}},
      // wp-cli reads --no-x as x=false only without "=".
      {args("search-replace old new --export --no-log=x"), "wp_7_",
       args("search-replace old new --export --no-log=x wp_7_*")},
      {args("export --stdout"), "", {}},
      {args("search-replace old new"), "wp_7_", args("search-replace old new wp_7_*")},
      {args("search-replace old new wp_7_posts"), "wp_7_", {}},
      {args("search-replace old new --export"), "wp_7_",
       args("search-replace old new --export wp_7_*")},
      {args("post create --post_title=A"), "", {}},
      {args("post update 12 13 --post_status=draft"), "", {}},
      {args("media import https://example.org/a.jpg"), "", {}},
      {args("media import http://93.184.216.34/a.jpg"), "", {}},
      {args("embed fetch https://www.youtube.com/watch?v=x"), "", {}},
      {args("option get active_plugins"), "", {}},
      {args("option list --search=blog*"), "", {}},
      {args("option update blogdescription Comunidade"), "", {}},
      {args("option update BlogName Nome"), "", {}},
      {args("option update gmt_offset -3"), "", {}},
      {args("cron event run --due-now"), "", {}},
      {args("cron test"), "", {}},
      {args("plugin activate akismet"), "", {}},
      {args("help post"), "", {}},
  };
  for (const auto& c : cases) {
    Checked got = Check(c.in, c.prefix, kPage);
    // The message may dereference the refusal because it is evaluated only when the assertion
    // fails, which is when a refusal exists. ASSERT leaves the test at once, so rows after the
    // first wrongly refused one are not reported until that one is settled.
    ASSERT_FALSE(got.refusal.has_value()) << Join(c.in, " ") << ": " << got.refusal->reason;
    // Compares the whole list, including order and spelling. "option update BlogName Nome"
    // therefore has to come back with its capitals, even though the option is looked up without
    // regard to case.
    EXPECT_EQ(got.args, c.want.empty() ? c.in : c.want) << Join(c.in, " ");
  }
}

// Matches reason and hint word for word, since both reach the user. Rewording a message in the
// policy means changing it here too. Where a command breaks several rules, the expected text also
// fixes which one is reported.
TEST(PolicyTest, RefusesWhatReachesBeyondTheSite) {
  // The explicit std::string is needed because two character arrays cannot be joined with +.
  // Commands that are known and refused carry this hint; an unknown command such as foo gets a
  // different one, which tells the user to ask for it.
  const std::string see = std::string("see ") + kPage;
  // Shared by the four export rows. --stdout counts only when it is really on: "--stdout=false"
  // and "--no-stdout" are answered like a missing flag, and "--stdout --dir=/tmp" is still refused
  // because of --dir.
  const std::string export_hint = "use export --stdout to get the WXR here";
  // Expected when a post command has a positional that would be opened as a file on the server. In
  // "post update 12 x.html" the 12 is an ID and x.html is not, so the command is refused, while
  // "post update 12 13" in the other table passes.
  const std::string file_hint = "pass the content with --post_content=\"$(cat page.html)\"";
  // One text covers both event and schedule, because cron is decided on the word after the
  // sub-command as well: "cron event run" passes and "cron event delete" does not.
  const std::string cron_hint =
      "allowed: cron event list, cron event run, cron schedule list, cron test";
  // Names on this list match by exact case, so User_Login is refused although user_login is
  // listed. The list is split at commas and blanks around a name are ignored: "ID,
  // display_name,roles" passes, while "ID," leaves an empty last name and is refused as "". The
  // password fields user_pass and user_activation_key are caught earlier, in any case and for post
  // list too, with their own message and no hint.
  const std::string user_fields =
      "fields you may show: ID, user_login, login, display_name, user_email, email, "
      "user_registered, registered, roles, user_nicename, nicename, user_url, url";
  // PHP reads numeric strings loosely: 1e00 is 1 times 10 to the power 0, and "+1", " 1" and "1.0"
  // are also 1. Each would act on user 1 although the text does not look like that id, so only
  // plain digits such as 12 are taken as an id.
  const std::string role_hint = "name the user by login, e-mail or an id in plain digits";
  const std::string protected_why =
      "WordPress keeps keys beginning with _ for itself (an attachment's file and sizes, "
      "templates, locks)";
  // The advice must itself pass the policy; the row with --_thumbnail_id=9 and
  // --page_template=wide.php in the previous test keeps it so. Keys refused as a user's roles or
  // level have an empty hint instead.
  const std::string protected_hint =
      "set a featured image with post update <id> --_thumbnail_id=<attachment id>, a page "
      "template with --page_template=<file>";
  struct Case {
    Args in;
    std::string reason;
    std::string hint;
    // A row that gives three values gets this prefix through the default initializer. The
    // search-replace row for an unknown prefix passes "" as a fourth value to override it.
    std::string prefix = "wp_7_";
  };
  const Case cases[] = {
      {{}, "no wp-cli command given", "example: post list --post_type=page"},
      {args("--format=json"), "no wp-cli command given", ""},
      // The globals that choose the site, the user or the code that runs.
      {args("post list --url=https://other.test"),
       "flag --url is not allowed: the site is fixed by the gateway", ""},
      {args("--url post list"), "flag --url is not allowed: the site is fixed by the gateway", ""},
      {args("post list --user=admin"),
       "flag --user is not allowed: you always act as your own WordPress user", ""},
      {args("post list --exec=phpinfo();"),
       "flag --exec is not allowed: running PHP code is not allowed", ""},
      {args("post list --require=/tmp/x.php"),
       "flag --require is not allowed: loading PHP files is not allowed", ""},
      {args("user list --network"),
       "flag --network is not allowed: network-wide operations are not available through quorvane",
       ""},
      {args("user list --blog_id=1"),
       "flag --blog_id is not allowed: only this site may be addressed", ""},
      // wp-cli reads --no-x as x=false: the lookups strip "no-".
      {args("post list --no-url"), "flag --no-url is not allowed: the site is fixed by the gateway",
       ""},
      {args("user list --no-blog_id"),
       "flag --no-blog_id is not allowed: only this site may be addressed", ""},
      {args("user list --Blog-ID=1"),
       "flag --Blog-ID is not allowed: only this site may be addressed", ""},
      {args("post list --alias=@prod"),
       "flag --alias is not allowed: wp-cli aliases are not available", ""},
      {args("post list --ssh-args=-oProxyCommand=x"),
       "flag --ssh-args is not allowed: remote execution is not available", ""},
      {args("post list -- --url=x"), "a bare -- is not allowed: wp-cli would read what follows it",
       ""},
      {args("post list -u"), "flag -u is not allowed: short flags are not available",
       "spell flags out in full, e.g. --format=json"},
      {args("post list -x=1"), "flag -x=1 is not allowed: short flags are not available",
       "spell flags out in full, e.g. --format=json"},
      // Password hashes and reset keys.
      {args("user list --fields=ID,user_pass,user_activation_key"),
       "the field user_pass is not available: it holds password data", ""},
      {args("user list --field=User_Activation_Key"),
       "the field user_activation_key is not available: it holds password data", ""},
      {{"post", "list", "--fields=ID, user_pass"},
       "the field user_pass is not available: it holds password data",
       ""},
      // Arguments that wp-cli counts otherwise, or that read standard input.
      {args("post create --=x"),
       "argument --=x is not allowed: wp-cli reads it as a positional argument, not a flag", ""},
      {args("user set-role --=admin administrator"),
       "argument --=admin is not allowed: wp-cli reads it as a positional argument, not a flag",
       ""},
      {args("search-replace old new --=wp_users"),
       "argument --=wp_users is not allowed: wp-cli reads it as a positional argument, not a flag",
       ""},
      {args("option update blogdescription -"),
       "a bare - is not allowed: wp-cli reads standard input in its place", ""},
      {args("post list --no-"), "flag --no- is not allowed: it has no name", ""},
      {args("post list --no-=x"), "flag --no-=x is not allowed: it has no name", ""},
      {args("search-replace old new --log=/etc/cron.d/x --no-log="),
       "--log=<file> writes to the server's disk",
       "use --log without a file name to get the output here"},
      // Users: only the listed fields, whatever the prefix rule would map.
      {args("user list --field=pass --format=json"), "field \"pass\" of users is not available",
       user_fields},
      {args("user list --fields=login,pass --format=csv"),
       "field \"pass\" of users is not available", user_fields},
      {args("user list --field=activation_key"),
       "field \"activation_key\" of users is not available", user_fields},
      {args("user list --field=session_tokens"),
       "field \"session_tokens\" of users is not available", user_fields},
      {args("user list --fields=ID,User_Login"), "field \"User_Login\" of users is not available",
       user_fields},
      {args("user list --fields=ID,"), "field \"\" of users is not available", user_fields},
      {args("user list --format=xml"), "format \"xml\" is not available for users",
       "formats: table, csv, json, yaml, ids, count"},
      // Role changes: numbers that are not plain digits name another user.
      {args("user set-role 1e00 administrator"),
       "user \"1e00\" is not allowed: wp-cli would read it as a user id", role_hint},
      {args("user add-role +1 editor"),
       "user \"+1\" is not allowed: wp-cli would read it as a user id", role_hint},
      {{"user", "remove-role", " 1"},
       "user \" 1\" is not allowed: wp-cli would read it as a user id",
       role_hint},
      {args("user set-role 1.0 editor"),
       "user \"1.0\" is not allowed: wp-cli would read it as a user id", role_hint},
      // Meta keys WordPress keeps for itself or reads as roles.
      {args("post meta update 5 _wp_attached_file /var/www/html/x"),
       "meta key _wp_attached_file is not allowed: " + protected_why, protected_hint},
      {{"post", "meta", "update", "5", "_wp_attachment_metadata",
        R"({"sizes":{"a":{"file":"wp-config.php"}}})", "--format=json"},
       "meta key _wp_attachment_metadata is not allowed: " + protected_why,
       protected_hint},
      {args("post meta set 5 _wp_page_template x"),
       "meta key _wp_page_template is not allowed: " + protected_why, protected_hint},
      {{"post", "meta", "add", "5", "\\_wp_attached_file", "x"},
       "meta key \\_wp_attached_file is not allowed: " + protected_why,
       protected_hint},
      {{"post", "meta", "add", "5", "\xe2\x80\x8b_wp_attached_file", "x"},
       "meta key \xe2\x80\x8b_wp_attached_file is not allowed: " + protected_why,
       protected_hint},
      {args("post meta patch insert 5 _wp_attachment_metadata sizes x"),
       "meta key _wp_attachment_metadata is not allowed: " + protected_why, protected_hint},
      {args("term meta delete 3 _edit_lock"),
       "meta key _edit_lock is not allowed: " + protected_why, protected_hint},
      {args("comment meta update 4 WP_2_Capabilities x"),
       "meta key WP_2_Capabilities is not allowed: WordPress reads it as a user's roles", ""},
      {args("post meta add 5 wp_user_level 10"),
       "meta key wp_user_level is not allowed: WordPress reads it as a user's level", ""},
      {args("comment meta delete 4 --all"),
       "wp comment meta delete --all is not allowed: it deletes the keys WordPress keeps for "
       "itself",
       "delete the keys one by one"},
      {{"post", "create", "--post_type=attachment",
        R"(--meta_input={"color":"x","_wp_attached_file":"/var/www"})"},
       "meta key _wp_attached_file is not allowed: " + protected_why,
       protected_hint},
      {{"post", "update", "5", R"(--meta_input={"\u005fwp_attached_file":"/x"})"},
       "meta key _wp_attached_file is not allowed: " + protected_why,
       protected_hint},
      {args("post update 5 --meta_input=[1]"),
       "--meta_input must be a JSON object of meta keys and values",
       "--meta_input='{\"color\":\"blue\"}'"},
      {args("post update 5 --file=/var/www/html/wp-config.php"),
       "post update --file is not allowed: it sets an attachment's file on the server",
       "import media with media import <https URL>"},
      // Refused and unknown commands.
      {args("eval phpinfo();"), "wp eval is not allowed: running PHP is not allowed", see},
      {args("shell"), "wp shell is not allowed: the PHP shell is not allowed", see},
      {args("db query SELECT"),
       "wp db is not allowed: direct database access is not available through quorvane; the "
       "administrator does this on the server",
       see},
      {args("config get"),
       "wp config is not allowed: wp-config.php is not available through quorvane; the "
       "administrator does this on the server",
       see},
      {args("super-admin add x"),
       "wp super-admin is not allowed: not available through quorvane; the administrator does this "
       "on the server",
       see},
      {args("foo"), "wp foo is not on the allowed list",
       std::string("ask the owner to allow it; the list is at ") + kPage},
      {args("@prod post list"), "wp-cli aliases are not available", ""},
      // Sub-commands.
      {args("cache delete key"),
       "wp cache delete is not allowed: object-cache keys are shared by the whole network; only "
       "flush is available",
       "allowed: flush, type"},
      {args("cli update"), "wp cli update is not allowed: ",
       "allowed: version, info, has-command, cmd-dump, completions"},
      {args("user update 1 --user_pass=x"),
       "wp user update is not allowed: only list, create and role changes on this site are "
       "available; for your own password or REST credentials use quorvane wp password / quorvane "
       "wp credentials",
       "allowed: list, create, add-role, set-role, remove-role"},
      {args("plugin install hello"),
       "wp plugin install is not allowed: installing, updating or deleting plugins is not "
       "available through quorvane; the administrator does this on the server",
       "allowed: list, get, is-active, is-installed, activate, deactivate, status, path"},
      {args("post generate --count=1000"),
       "wp post generate is not allowed: interactive editing and bulk generation are not available",
       ""},
      // Export writes files unless it goes to standard output.
      {args("export"), "export without --stdout writes a file on the server", export_hint},
      {args("export --stdout=false"), "export without --stdout writes a file on the server",
       export_hint},
      {args("export --no-stdout"), "export without --stdout writes a file on the server",
       export_hint},
      {args("export --stdout --dir=/tmp"), "export --dir writes a file on the server", export_hint},
      // search-replace stays on the site's tables.
      {args("search-replace old new wp_posts"), "table wp_posts is not one of this site's tables",
       "this site's tables start with wp_7_; leave the table list out to cover all of them"},
      {args("search-replace old new"),
       "search-replace is not available for this site: its table prefix is unknown",
       "ask the administrator", ""},
      {args("search-replace old new --export=dump.sql"),
       "--export=<file> writes to the server's disk",
       "use --export without a file name to get the output here"},
      {args("search-replace old"), "search-replace needs <old> and <new>",
       "search-replace 'http://old' 'https://new' --dry-run"},
      {args("search-replace --old=zz zz wp_users --export"),
       "flag --old is not allowed: pass <old> and <new> as positional arguments",
       "search-replace 'http://old' 'https://new' --dry-run"},
      {args("search-replace zz --new=zz wp_users"),
       "flag --new is not allowed: pass <old> and <new> as positional arguments",
       "search-replace 'http://old' 'https://new' --dry-run"},
      {args("search-replace old new wp_7_posts --all-tables"),
       "flag --all-tables is not allowed: only this site's tables may be touched", ""},
      // Files on the server.
      {args("post create page.html"), "post create <file> reads a file on the server", file_hint},
      {args("post update 12 x.html"),
       "post update takes post IDs only; a file argument would be read on the server", file_hint},
      {args("media import ./photo.jpg"),
       "media import ./photo.jpg: only http(s) URLs can be imported; a path would be read on the "
       "server",
       "upload a file from your computer through the REST API (POST /wp-json/wp/v2/media), or "
       "import it from a public URL"},
      {args("media import https://a.test/x.jpg --skip-copy"),
       "media import --skip-copy is not available", ""},
      // Addresses the gateway must not be made to fetch.
      {args("media import http://localhost/x.jpg"),
       "media import http://localhost/x.jpg: addresses on this server or its private network "
       "cannot be fetched",
       "use a public URL"},
      {args("media import https://127.0.0.1:8080/x"),
       "media import https://127.0.0.1:8080/x: addresses on this server or its private network "
       "cannot be fetched",
       "use a public URL"},
      {args("media import http://2130706433/x"),
       "media import http://2130706433/x: addresses on this server or its private network cannot "
       "be fetched",
       "use a public URL"},
      {args("media import http://user@10.1.2.3/x"),
       "media import http://user@10.1.2.3/x: addresses on this server or its private network "
       "cannot be fetched",
       "use a public URL"},
      {args("media import http://[::1]/x"),
       "media import http://[::1]/x: addresses on this server or its private network cannot be "
       "fetched",
       "use a public URL"},
      {args("media import http://[::ffff:192.168.0.1]/x"),
       "media import http://[::ffff:192.168.0.1]/x: addresses on this server or its private "
       "network cannot be fetched",
       "use a public URL"},
      {args("embed fetch http://169.254.169.254/latest"),
       "embed fetch http://169.254.169.254/latest: addresses on this server or its private network "
       "cannot be fetched",
       "use a public URL"},
      {args("embed fetch http://app.localhost./x"),
       "embed fetch http://app.localhost./x: addresses on this server or its private network "
       "cannot be fetched",
       "use a public URL"},
      // Options: only what a site editor changes, whatever the spelling.
      {args("option update active_plugins x"), "option active_plugins cannot be changed directly",
       "use plugin activate / plugin deactivate"},
      {args("option update ACTIVE_PLUGINS x"), "option active_plugins cannot be changed directly",
       "use plugin activate / plugin deactivate"},
      {{"option", "update", " active_plugins", "x"},
       "option active_plugins cannot be changed directly",
       "use plugin activate / plugin deactivate"},
      {args("option patch insert upload_path x"),
       "option upload_path is managed by the administrator", ""},
      {args("option patch insert wp_12_user_roles administrator capabilities manage_network_users "
            "1"),
       "option wp_12_user_roles cannot be changed through quorvane",
       "options you may change: " + Join(WritableOptions(), ", ")},
      {args("option update cron x"), "option cron cannot be changed through quorvane",
       "options you may change: " + Join(WritableOptions(), ", ")},
      {args("option add siteurl https://evil.test"),
       "option siteurl cannot be changed through quorvane",
       "options you may change: " + Join(WritableOptions(), ", ")},
      {args("option delete home"), "option home cannot be changed through quorvane",
       "options you may change: " + Join(WritableOptions(), ", ")},
      {args("option set-autoload template yes"),
       "option template cannot be changed through quorvane",
       "options you may change: " + Join(WritableOptions(), ", ")},
      // Cron only lists and runs what is scheduled.
      {args("cron event delete hook"),
       "wp cron event delete is not allowed: only listing and running what is already scheduled",
       cron_hint},
      {args("cron schedule add x"),
       "wp cron schedule add is not allowed: only listing and running what is already scheduled",
       cron_hint},
  };
  for (const auto& c : cases) {
    Checked got = Check(c.in, c.prefix, kPage);
    // Has to be ASSERT and not EXPECT: the next two lines dereference the refusal, which is
    // undefined behaviour on an empty optional.
    ASSERT_TRUE(got.refusal.has_value()) << Join(c.in, " ");
    // EXPECT lets the hint be compared even when the reason differs, so one run shows both
    // mismatches and goes on to the remaining rows.
    EXPECT_EQ(got.refusal->reason, c.reason) << Join(c.in, " ");
    EXPECT_EQ(got.refusal->hint, c.hint) << Join(c.in, " ");
  }
}

// Calls CheckPluginActivate directly with commands that Check lets through, which is the order its
// callers must keep: it looks only at the plugin lists and repeats none of the general rules.
TEST(PolicyTest, PluginActivationFollowsTheGoverningList) {
  // The two lists have no plugin in common, so a verdict tells which of them governed.
  const std::vector<std::string> network = {"akismet", "jetpack"};
  const std::vector<std::string> site = {"hello"};
  // Expects the plugins in list order, joined by a comma and a blank. The row governed by the
  // site's list expects that list's name in the hint instead, so the user is never pointed to
  // plugins that would be refused again.
  const std::string net_hint =
      "plugins allowed on this site: akismet, jetpack; the administrator sets the list";
  struct Case {
    Args in;
    std::vector<std::string> site;
    std::vector<std::string> network;
    std::optional<Refusal> want;
  };
  // With site {hello} and the network list both given, hello passes and a plugin found only on the
  // network list is refused: the lists are not merged. --all names no plugin, so it cannot be
  // matched and is refused as soon as a list governs. Deactivating is not limited by either list.
  const Case cases[] = {
      {args("plugin activate akismet"), {}, network, std::nullopt},
      {args("plugin activate akismet jetpack"), {}, network, std::nullopt},
      {args("plugin activate hello"),
       {},
       network,
       Refusal{"plugin \"hello\" is not on the allowed list for this site", net_hint}},
      {args("plugin activate --all"),
       {},
       network,
       Refusal{"plugin activate --all is not allowed: only listed plugins may be activated on this "
               "site",
               net_hint}},
      // The site's own list replaces the network's.
      {args("plugin activate hello"), site, network, std::nullopt},
      {args("plugin activate akismet"), site, network,
       Refusal{"plugin \"akismet\" is not on the allowed list for this site",
               "plugins allowed on this site: hello; the administrator sets the list"}},
      {args("plugin activate anything"), {}, {}, std::nullopt},
      {args("plugin deactivate anything"), {}, network, std::nullopt},
  };
  for (const auto& c : cases) {
    // Compares two optionals: nullopt equals only nullopt, and two refusals are equal when both
    // reason and hint match. Nothing is dereferenced, so EXPECT is enough and the loop continues
    // after a mismatch.
    EXPECT_EQ(CheckPluginActivate(c.in, c.site, c.network), c.want) << Join(c.in, " ");
  }
}

// The index matters as much as the name, because the caller puts the resolved id at that position.
// An index that ignored flags would overwrite the wrong argument. The parentheses around
// RoleChange{...} keep the preprocessor from splitting the macro's arguments at the comma inside
// the braces.
TEST(PolicyTest, RoleChangesNameTheirTarget) {
  EXPECT_EQ(RoleChangeTarget(args("user set-role alice editor")), (RoleChange{2, "alice"}));
  // The user is the third positional, but the index counts flags too: user is 0, add-role 1,
  // --quiet 2 and 12 is 3.
  EXPECT_EQ(RoleChangeTarget(args("user add-role --quiet 12 author")), (RoleChange{3, "12"}));
  EXPECT_EQ(RoleChangeTarget(args("user remove-role bob")), (RoleChange{2, "bob"}));
  EXPECT_EQ(RoleChangeTarget(args("user list")), std::nullopt);
  // A role change without a user has no target and gives nullopt, so the lookup must not assume
  // that a third positional exists.
  EXPECT_EQ(RoleChangeTarget(args("user set-role")), std::nullopt);
  // The sub-command alone does not decide; the command has to be user as well.
  EXPECT_EQ(RoleChangeTarget(args("post set-role alice editor")), std::nullopt);
}

// Checks that secrets are hidden while the rest stays readable and the number of arguments stays
// the same, so a logged command still lines up with the one that ran.
TEST(PolicyTest, RedactsSecretValues) {
  struct Case {
    Args in;
    Args want;
  };
  // A secret is recognised by name, and its value may sit in three places: after "=" in the same
  // argument, in the argument after a flag without "=", or after an option name given as a
  // positional. Only that one value is replaced, so "--api_key abc next" keeps next. Names are
  // compared by whole pieces: mailserver_pass splits into mailserver and pass and is a secret,
  // while compass is a single piece that merely ends in the same letters and keeps its value.
  const Case cases[] = {
      {args("user update bob --user_pass=hunter2 --skip-email"),
       args("user update bob --user_pass=[redacted] --skip-email")},
      {args("option update mailserver_pass s3cret"),
       args("option update mailserver_pass [redacted]")},
      {args("config set --api_key abc next"), args("config set --api_key [redacted] next")},
      {args("search-replace --dry-run old new"), args("search-replace --dry-run old new")},
      {args("option update stripe.secret_key sk other"),
       args("option update stripe.secret_key [redacted] other")},
      {args("option update compass value"), args("option update compass value")},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactArgs(c.in), c.want) << Join(c.in, " ");
}

}  // namespace
}  // namespace quorvane::wordpress
