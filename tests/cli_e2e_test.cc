// The command-line client against a real gateway.
#include <gtest/gtest.h>
#include <signal.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fs.h"
#include "e2e_util.h"

namespace quorvane::e2e {
namespace {

// The current time as nginx writes $time_local, in UTC.
std::string NginxTimeNow() {
  // Broken down as UTC because the format ends in a fixed "+0000"; local time would move the
  // entries and upset filters such as --since 1h. The result looks like 01/Mar/2020:14:05:09
  // +0000, 26 characters, well within the buffer.
  time_t now = ::time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%d/%b/%Y:%H:%M:%S +0000", &tm);
  return buf;
}

// One gateway and one owner token serve the whole suite, so sites, invites and tokens made by one
// test are visible to those that run later. Tests therefore create sites under their own names,
// and those that save a login use a config directory of their own.
class CliE2E : public ::testing::Test {
 protected:
  // Runs once before the first test: directory, port, gateway, health check, then a token. The
  // token comes from a command that works on the data directory named on its command line, so no
  // sign-in is needed to get it.
  static void SetUpTestSuite() {
    dir_ = new TempDir(std::move(*TempDir::Create("/tmp", "qv-cli-e2e-")));
    // Chosen up front because both the listen address and the public URL need it.
    port_ = FreePort();
    root_ = dir_->path() + "/root";
    gw_ = new Proc(Binary(),
                   {"serve", "--data-dir", root_, "--listen", "127.0.0.1:" + std::to_string(port_),
                    "--nginx-mode", "dryrun", "--sudo", "", "--zones", "z1.test,z2.test",
                    "--public-url", "http://127.0.0.1:" + std::to_string(port_)},
                   {}, dir_->path() + "/gateway.log");
    ASSERT_TRUE(WaitHealthy(url() + "/healthz", std::chrono::seconds(10)));
    auto boot = RunProgram(
        Binary(), {"admin", "bootstrap-token", "--data-dir", root_, "--login", "Owner", "--json"});
    ASSERT_EQ(boot.status, 0) << boot.err;
    auto pos = boot.out.find("\"token\": \"");
    ASSERT_NE(pos, std::string::npos) << boot.out;
    // The searched text is 10 characters long, so pos + 10 is the token's first character and the
    // next quote ends it. In {"token": "abc"} pos is 1, the token starts at 11, the closing quote
    // is at 14 and the length is 3.
    token_ = boot.out.substr(pos + 10, boot.out.find('"', pos + 10) - pos - 10);
  }
  // The gateway's handle goes before the directory that holds its data and log. Both pointers
  // start as null, so this also works when the setup stopped early.
  static void TearDownTestSuite() {
    delete gw_;
    delete dir_;
  }
  static std::string url() { return "http://127.0.0.1:" + std::to_string(port_); }

  // Runs the CLI signed in through QUORVANE_TOKEN, with an empty config dir.
  RunResult cli(std::vector<std::string> args, bool signed_in = true) {
    std::map<std::string, std::string> env = {{"QUORVANE_CONFIG_DIR", dir_->path() + "/cfg"}};
    // Signed out means that neither the token nor the gateway is given. It relies on the shared
    // "cfg" directory never receiving a saved login.
    if (signed_in) {
      env["QUORVANE_TOKEN"] = token_;
      env["QUORVANE_GATEWAY"] = url();
    }
    return RunProgram(Binary(), args, env);
  }

  // Plain pointers, created and deleted by the suite hooks, so the process and directory end at a
  // known point and not during static destruction.
  static TempDir* dir_;
  static Proc* gw_;
  static int port_;
  static std::string root_;
  // The owner's token, used by every signed-in call of cli(). A test that logs out must mint its
  // own token, or the tests after it would fail as unauthorized.
  static std::string token_;
};

TempDir* CliE2E::dir_ = nullptr;
Proc* CliE2E::gw_ = nullptr;
int CliE2E::port_ = 0;
std::string CliE2E::root_;
std::string CliE2E::token_;

TEST_F(CliE2E, NotLoggedIn) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"whoami"}, {"zones"}, {"sites", "list"}, {"versions", "x"}, {"admin", "users"}}) {
    auto r = cli(args, false);
    EXPECT_EQ(r.status, 1) << args[0];
    // Errors go to the error stream only, so a script that reads the output gets nothing instead
    // of a message.
    EXPECT_EQ(r.out, "");
    // The full text is compared, so each of these commands has to fail with the very same words.
    EXPECT_EQ(r.err, "error (unauthorized): not logged in\nhint: run: quorvane login\n");
  }
  // Argument checks that come first are reported before the sign-in.
  auto pub = cli({"publish", "./site"}, false);
  // rfind with position 0 can match only at the start, so this is a prefix check; the tests here
  // use it wherever the rest of the text varies or does not matter.
  EXPECT_EQ(pub.err.rfind("error (usage): missing flag --site <slug> (or link this folder first: "
                          "quorvane link <site>)\nhint: Usage: quorvane publish <dir> [flags]\n",
                          0),
            0u)
      << pub.err;
}

TEST_F(CliE2E, Whoami) {
  auto who = cli({"whoami"});
  ASSERT_EQ(who.status, 0) << who.err;
  // "bootstrap" is the name a token gets when none is given, as in the suite setup. The comparison
  // stops before the expiry, which changes with each run.
  EXPECT_EQ(who.out.rfind("Owner (owner)\ntoken: bootstrap, scopes read,publish, expires ", 0), 0u)
      << who.out;
  EXPECT_NE(who.out.find("gateway: " + url() + "\n"), std::string::npos);
  // The flag is accepted after the command here and before it in other tests; both places have to
  // work.
  auto json = cli({"whoami", "--json"});
  EXPECT_NE(json.out.find("\"login\": \"Owner\""), std::string::npos) << json.out;
}

TEST_F(CliE2E, Zones) {
  auto z = cli({"zones"});
  ASSERT_EQ(z.status, 0) << z.err;
  // Only the first line is fixed: the zones in the order of the gateway's --zones flag.
  EXPECT_EQ(z.out.substr(0, z.out.find('\n')), "zones: z1.test, z2.test");
  auto zj = cli({"zones", "--json"});
  ASSERT_EQ(zj.status, 0) << zj.err;
  EXPECT_NE(zj.out.find("\"reserved_slugs\""), std::string::npos);
}

TEST_F(CliE2E, SitesAndErrors) {
  auto created = cli({"sites", "create", "Meetup", "--title", "Meetup 2026"});
  ASSERT_EQ(created.status, 0) << created.err;
  // A bare name is turned to lower case and placed in the first zone, so "Meetup" becomes
  // meetup.z1.test.
  EXPECT_EQ(created.out,
            "Created meetup.z1.test (empty). Publish with: quorvane publish ./dir --site "
            "meetup.z1.test\n");
  auto list = cli({"sites", "ls"});
  ASSERT_EQ(list.status, 0) << list.err;
  // Columns are as wide as their longest cell plus two blanks, here the 14 characters of
  // meetup.z1.test plus 2. A longer host on the shared gateway would widen the first column, so a
  // test that creates one, such as visited.z1.test with 15, has to run after this one.
  EXPECT_EQ(list.out.substr(0, list.out.find('\n')),
            "HOST            KIND    STATUS  VERSION  OWNER  TITLE");
  EXPECT_NE(list.out.find("meetup.z1.test  static  empty   -        Owner  Meetup 2026\n"),
            std::string::npos)
      << list.out;

  auto show = cli({"sites", "show", "meetup"});
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_EQ(show.out.rfind("meetup.z1.test\n  status: empty\n  version: -\n  owner: Owner\n", 0),
            0u);

  auto missing = cli({"--json", "sites", "show", "nope"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err.rfind("{\"error\":{\"code\":\"not_found\"", 0), 0u) << missing.err;
  // Exactly one newline: with --json an error is a single line that a script can read whole.
  EXPECT_EQ(std::count(missing.err.begin(), missing.err.end(), '\n'), 1);

  auto noarg = cli({"sites", "show"});
  EXPECT_EQ(noarg.status, 1);
  EXPECT_EQ(noarg.err,
            "error (usage): missing argument <host|slug>\n"
            "hint: Usage: quorvane sites show <host|slug> [flags]\n"
            "Run 'quorvane sites show --help' for more.\n"
            "docs: " +
                url() + "/docs/errors.html#usage\n");

  // Refused without --yes, so the site stays.
  auto del = cli({"sites", "delete", "meetup"});
  EXPECT_EQ(del.err,
            "error (invalid_request): refusing to delete without --yes\n"
            "hint: quorvane sites delete meetup --yes\n");

  // One leading "v" is allowed and digits must follow to the end: "vv3" has one too many, "3a" has
  // a tail and "v" has no number.
  for (const char* bad : {"vv3", "3a", "v"}) {
    auto r = cli({"rollback", "meetup", bad});
    // The site has no published version at all, yet the complaint is about the argument, so the
    // number is checked first.
    EXPECT_EQ(r.err.rfind("error (usage): version must be a number, such as 3 or v3\n"
                          "hint: Usage: quorvane rollback <host|slug> <version> [flags]\n",
                          0),
              0u)
        << bad << ": " << r.err;
  }
}

TEST_F(CliE2E, AdminInvitesAndTokens) {
  auto inv = cli({"admin", "invite", "@NewPerson"});
  ASSERT_EQ(inv.status, 0) << inv.err;
  // As on the HTTP route, the "@" is dropped, the case is kept and the role defaults to staff.
  EXPECT_EQ(inv.out, "Invited NewPerson as staff. They can now run: quorvane login\n");
  auto invites = cli({"admin", "invites", "--json"});
  EXPECT_NE(invites.out.find("\"login\": \"NewPerson\""), std::string::npos) << invites.out;
  auto tokens = cli({"admin", "tokens"});
  EXPECT_NE(tokens.out.find("bootstrap  read,publish"), std::string::npos) << tokens.out;
  auto bad = cli({"admin", "revoke-token", "abc"});
  // The id is checked as an argument, hence a usage error and not an answer about a missing token.
  EXPECT_EQ(bad.err.rfind("error (usage): token id must be a number\n", 0), 0u) << bad.err;
  auto audit = cli({"admin", "audit", "-n", "5"});
  // The invite made above has to be among the five rows asked for.
  EXPECT_NE(audit.out.find("invite.create"), std::string::npos) << audit.out;
}

TEST_F(CliE2E, CompletionScripts) {
  for (const char* shell : {"bash", "zsh", "fish"}) {
    auto r = cli({"completion", shell});
    EXPECT_EQ(r.status, 0);
    // The scripts call the program's own __complete command for candidates, so the names live in
    // the program and not in each shell's script.
    EXPECT_NE(r.out.find("__complete"), std::string::npos) << shell;
  }
  auto c = cli({"__complete", "si"});
  // The whole output is compared, so a new command that starts with "si" would have to be added
  // here.
  EXPECT_EQ(c.out, "sites\n");
  auto f = cli({"__complete", "publish", "--si"});
  EXPECT_EQ(f.out, "--site\n");
}

// A second token for the owner, minted on the gateway host.
std::string mintToken(const std::string& root, const std::string& name) {
  auto boot = RunProgram(Binary(), {"admin", "bootstrap-token", "--data-dir", root, "--login",
                                    "Owner", "--name", name, "--json"});
  auto pos = boot.out.find("\"token\": \"");
  // A function that returns a value cannot use ASSERT, so failure is reported as an empty string,
  // which callers must check.
  if (boot.status != 0 || pos == std::string::npos) return "";
  return boot.out.substr(pos + 10, boot.out.find('"', pos + 10) - pos - 10);
}

TEST_F(CliE2E, LoginWithTokenChecksAndSavesIt) {
  // A directory of its own, since a login saved in the shared one would sign in the tests that
  // expect none.
  std::string cfg = dir_->path() + "/with-token";
  std::map<std::string, std::string> env = {{"QUORVANE_CONFIG_DIR", cfg},
                                            {"QUORVANE_GATEWAY", url()}};
  // Nothing is saved for an empty or a wrong token.
  auto empty = RunProgramWithInput(Binary(), {"login", "--with-token"}, env, "\n");
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err.rfind("error (invalid_request): no token on standard input\n", 0), 0u)
      << empty.err;
  // Well formed as a line but unknown to the gateway, so the token is tried there before it is
  // written.
  auto wrong = RunProgramWithInput(Binary(), {"login", "--with-token"}, env, "qvn_nope\n");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.err.rfind("error (unauthorized): ", 0), 0u) << wrong.err;
  // Reads back as empty, so neither of the two failed attempts left anything behind.
  EXPECT_EQ(ReadFileText(cfg + "/credentials.json"), "");

  // The blanks around the token are part of the test: the file is checked below for the token in
  // quotes, which fails if any blank is kept.
  auto ok = RunProgramWithInput(Binary(), {"login", "--with-token"}, env, "  " + token_ + "\n");
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "Logged in as Owner (owner). Token saved to " + cfg + "/credentials.json\n");
  std::string saved = ReadFileText(cfg + "/credentials.json");
  EXPECT_NE(saved.find("\"gateway\": \"" + url() + "\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"token\": \"" + token_ + "\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"login\": \"Owner\""), std::string::npos) << saved;
  // The saved login now serves commands without the environment.
  auto who = RunProgram(Binary(), {"whoami"}, {{"QUORVANE_CONFIG_DIR", cfg}});
  // Only the config directory is passed, so both the gateway address and the token have to come
  // from the file.
  EXPECT_EQ(who.out.rfind("Owner (owner)\n", 0), 0u) << who.err;

  auto help = cli({"login", "--help"});
  for (const char* named :
       {"QUORVANE_TOKEN", "QUORVANE_GATEWAY", "credentials.json", "--with-token", "Examples:"}) {
    EXPECT_NE(help.out.find(named), std::string::npos) << named;
  }
}

// A token from QUORVANE_TOKEN is revoked by logout, but the login saved in
// the file is another one and stays; a plain logout then forgets the file.
TEST_F(CliE2E, LogoutOfAnEnvironmentTokenKeepsTheSavedLogin) {
  std::string cfg = dir_->path() + "/two-logins";
  // Both tokens are minted for this test because logout revokes them; the suite's own token has to
  // outlive it.
  std::string saved_token = mintToken(root_, "laptop");
  std::string env_token = mintToken(root_, "ci");
  ASSERT_FALSE(saved_token.empty());
  ASSERT_FALSE(env_token.empty());
  std::map<std::string, std::string> file_env = {{"QUORVANE_CONFIG_DIR", cfg},
                                                 {"QUORVANE_GATEWAY", url()}};
  ASSERT_EQ(RunProgramWithInput(Binary(), {"login", "--with-token"}, file_env, saved_token).status,
            0);
  // A copy, so that file_env goes on describing a user who has only the saved login.
  auto with_env = file_env;
  with_env["QUORVANE_TOKEN"] = env_token;

  auto out = RunProgram(Binary(), {"logout"}, with_env);
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, "Logged out.\n");
  // The output stays the plain success line, and the remark about the variable goes to the error
  // stream.
  EXPECT_NE(out.err.find("QUORVANE_TOKEN"), std::string::npos) << out.err;
  // The file still holds its token, which the logout of the other one did not touch.
  EXPECT_NE(ReadFileText(cfg + "/credentials.json").find(saved_token), std::string::npos);
  auto revoked = RunProgram(Binary(), {"whoami"}, with_env);
  EXPECT_EQ(revoked.status, 1);
  // The variable wins over the file even when its token is revoked: the command fails instead of
  // falling back to the saved login.
  EXPECT_EQ(revoked.err.rfind("error (unauthorized)", 0), 0u) << revoked.err;
  auto still = RunProgram(Binary(), {"whoami"}, file_env);
  ASSERT_EQ(still.status, 0) << still.err;

  // The environment holding the saved token itself: both go.
  file_env["QUORVANE_TOKEN"] = saved_token;
  auto same = RunProgram(Binary(), {"logout"}, file_env);
  ASSERT_EQ(same.status, 0) << same.err;
  // No remark this time, as no other login is left in the file.
  EXPECT_EQ(same.err, "");
  EXPECT_EQ(ReadFileText(cfg + "/credentials.json"), "");
}

// Command lines that cannot run are usage errors, told apart from the
// gateway's errors by their code, with the usage line and a close name.
TEST_F(CliE2E, MistakesOnTheCommandLineAreUsageErrors) {
  // One command line and the complete error text expected for it.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Last line of each expected error; the address is built from the gateway that cli() puts in the
  // environment.
  const std::string docs = "docs: " + url() + "/docs/errors.html#usage\n";
  // The cases cover misspelt commands at the top level and one level down, misspelt flags, missing
  // arguments and bad flag values. The usage line names the deepest command that was recognised,
  // so "sites lsit" points to "quorvane sites" and not to the program as a whole.
  const Case cases[] = {
      {{"publsh", "./site"},
       "error (usage): unknown command \"publsh\" for \"quorvane\"\n"
       "hint: Did you mean this? publish\nUsage: quorvane [command]\n"
       "Run 'quorvane --help' for more.\n" +
           docs},
      {{"sites", "lsit"},
       "error (usage): unknown command \"lsit\" for \"quorvane sites\"\n"
       "hint: Did you mean this? list\nUsage: quorvane sites [command]\n"
       "Run 'quorvane sites --help' for more.\n" +
           docs},
      {{"logs", "x", "--folow"},
       "error (usage): unknown flag: --folow\n"
       "hint: Did you mean this? --follow\nUsage: quorvane logs <host|slug> [flags]\n"
       "Run 'quorvane logs --help' for more.\n" +
           docs},
      {{"publish", "./site", "--sight", "x"},
       "error (usage): unknown flag: --sight\n"
       "hint: Did you mean this? --site\nUsage: quorvane publish <dir> [flags]\n"
       "Run 'quorvane publish --help' for more.\n" +
           docs},
      {{"rollback", "mysite"},
       "error (usage): missing argument <version>\n"
       "hint: Usage: quorvane rollback <host|slug> <version> [flags]\n"
       "Run 'quorvane rollback --help' for more.\n" +
           docs},
      {{"publish"},
       "error (usage): missing argument <dir>\n"
       "hint: Usage: quorvane publish <dir> [flags]\n"
       "Run 'quorvane publish --help' for more.\n" +
           docs},
      {{"logs", "x", "-n", "abc"},
       "error (usage): invalid argument \"abc\" for \"-n, --lines\" flag: want a whole number\n"
       "hint: Usage: quorvane logs <host|slug> [flags]\n"
       "Run 'quorvane logs --help' for more.\n" +
           docs},
      // The bad gateway cannot hold the docs: the link goes to the chosen one.
      {{"--gateway", "notaurl", "whoami"},
       "error (usage): invalid argument \"notaurl\" for \"--gateway\" flag: want an http:// or "
       "https:// URL\nhint: Usage: quorvane [command]\nRun 'quorvane --help' for more.\n" +
           docs},
  };
  for (const auto& c : cases) {
    auto r = cli(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err);
  }
  auto json = cli({"--json", "publsh"});
  EXPECT_EQ(json.status, 1);
  // The same facts as the text form, with the lines of the hint joined by escaped newlines and the
  // docs address in a field of its own. --json takes effect even though the command itself is
  // unknown.
  EXPECT_EQ(json.err,
            "{\"error\":{\"code\":\"usage\",\"message\":\"unknown command \\\"publsh\\\" for "
            "\\\"quorvane\\\"\",\"hint\":\"Did you mean this? publish\\nUsage: quorvane "
            "[command]\\nRun 'quorvane --help' for more.\",\"docs_url\":\"" +
                url() + "/docs/errors.html#usage\"}}\n");
}

TEST_F(CliE2E, PublishAsksBeforePackingAndDryRunSendsNothing) {
  // One folder used by all steps below; files are added to it along the way, so the order of the
  // steps matters.
  std::string site = dir_->path() + "/dry";
  ASSERT_TRUE(MakeDirs(site + "/node_modules/x").ok());
  ASSERT_TRUE(WriteFileAtomic(site + "/index.html", "<h1>hi</h1>").ok());
  ASSERT_TRUE(WriteFileAtomic(site + "/node_modules/x/a.js", "1").ok());

  // A missing site is answered before any packing, with the way to create it.
  auto missing = cli({"publish", site, "--site", "nosuch"});
  EXPECT_EQ(missing.status, 1);
  // Packing would have printed "Packed", so its absence shows that the site was looked up first.
  EXPECT_EQ(missing.err.find("Packed"), std::string::npos) << missing.err;
  EXPECT_EQ(missing.err.rfind("error (not_found): no site named \"nosuch.z1.test\"\n", 0), 0u)
      << missing.err;
  // The hint repeats the command with the folder and site as typed, ready to be copied.
  EXPECT_NE(missing.err.find("hint: to create it, add --create: quorvane publish " + site +
                             " --site nosuch --create\n"),
            std::string::npos)
      << missing.err;

  // A dry run needs neither a sign-in nor a site.
  auto dry = cli({"publish", site, "--dry-run"}, false);
  ASSERT_EQ(dry.status, 0) << dry.err;
  // "<h1>hi</h1>" is 4 + 2 + 5 = 11 bytes. The node_modules folder is left out by default and
  // shown as one entry with its file count.
  EXPECT_EQ(dry.out,
            "SIZE  PATH\n11    index.html\n"
            "Would publish 1 file (11 B). Left out: node_modules/ (1 file). Nothing was "
            "sent.\n");
  auto dry_json = cli({"--json", "publish", site, "--dry-run"}, false);
  ASSERT_EQ(dry_json.status, 0) << dry_json.err;
  EXPECT_NE(dry_json.out.find("\"path\": \"node_modules\""), std::string::npos) << dry_json.out;
  auto sites = cli({"--json", "sites", "list"});
  // Neither the failed publish nor the dry runs created the site.
  EXPECT_EQ(sites.out.find("nosuch"), std::string::npos);

  // Every refusal is listed at once, and the run fails after the listing.
  ASSERT_TRUE(WriteFileAtomic(site + "/.env", "SECRET=1").ok());
  ASSERT_TRUE(WriteFileAtomic(site + "/api.php", "<?php").ok());
  ASSERT_TRUE(WriteFileAtomic(site + "/draft.md", "draft").ok());
  auto refused = cli({"publish", site, "--dry-run"}, false);
  EXPECT_EQ(refused.status, 1);
  // Refused files are missing from the listing and the total: 5 bytes of draft.md and 11 of
  // index.html make 16. Both refusals appear together, so they can be dealt with in one go.
  EXPECT_EQ(refused.out,
            "SIZE  PATH\n5     draft.md\n11    index.html\n"
            "Refused:\n  .env (credential-like file)\n"
            "  api.php (server-side code is never executed on the static lane)\n"
            "Would publish 2 files (16 B) once the refusals above are resolved. Left out: "
            "node_modules/ (1 file). Nothing was sent.\n");
  EXPECT_EQ(refused.err.rfind("error (archive_forbidden_file): 2 file(s) cannot be published:", 0),
            0u)
      << refused.err;
  // Left out by the ignore file and --exclude, the same folder can go.
  ASSERT_TRUE(WriteFileAtomic(site + "/.quorvaneignore", ".env\n*.md\n").ok());
  auto excluded = cli({"publish", site, "--dry-run", "--exclude", "*.php"}, false);
  ASSERT_EQ(excluded.status, 0) << excluded.err;
  // The first and last names come from the ignore file and api.php from the flag, merged into one
  // sorted list. An excluded file is no longer a reason to refuse, and the ignore file itself
  // appears nowhere.
  EXPECT_EQ(excluded.out,
            "SIZE  PATH\n11    index.html\nExcluded: .env, api.php, draft.md\n"
            "Would publish 1 file (11 B). Left out: node_modules/ (1 file). Nothing was "
            "sent.\n");
  auto excluded_json = cli({"--json", "publish", site, "--dry-run", "--exclude", "*.php"}, false);
  ASSERT_EQ(excluded_json.status, 0) << excluded_json.err;
  auto ej = nlohmann::json::parse(excluded_json.out);
  EXPECT_EQ(ej["excluded"], nlohmann::json::parse(R"([".env", "api.php", "draft.md"])"));
  // With nothing refused the field is an empty array; a missing field would read as null and fail
  // here.
  EXPECT_EQ(ej["refused"], nlohmann::json::array());
  EXPECT_EQ(ej["file_count"], 1);
}

TEST_F(CliE2E, LogsFollowPrintsNewLinesOnce) {
  ASSERT_EQ(cli({"sites", "create", "tail"}).status, 0);
  // The suite runs nginx in dryrun mode, so the test writes the access log itself, at the place
  // where the gateway reads it for this host.
  std::string log = root_ + "/logs/tail.z1.test.access.log";
  // Writes the old text again with the new lines behind it, so what the follower has already read
  // stays unchanged at the start of the file.
  auto append = [&](const std::string& lines) {
    std::string text = ReadFileText(log) + lines;
    ASSERT_TRUE(WriteFileAtomic(log, text).ok());
  };
  ASSERT_TRUE(MakeDirs(root_ + "/logs").ok());
  append("one\ntwo\nthree\n");
  std::string out_path = dir_->path() + "/follow.out";
  // Two lines back are asked for, so "one" must never show up. The short poll interval keeps the
  // test quick.
  Proc follow(Binary(), {"logs", "tail", "-n", "2", "--follow", "--poll-interval", "50ms"},
              {{"QUORVANE_CONFIG_DIR", dir_->path() + "/cfg"},
               {"QUORVANE_TOKEN", token_},
               {"QUORVANE_GATEWAY", url()}},
              out_path);
  // Waits up to 300 times 50 ms, 15 seconds, for the exact text. When time runs out it returns
  // what is there, so the failed comparison shows the difference.
  auto wait_for = [&](const std::string& want) {
    for (int i = 0; i < 300 && ReadFileText(out_path) != want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ReadFileText(out_path);
  };
  EXPECT_EQ(wait_for("two\nthree\n"), "two\nthree\n");
  // "three" is repeated on purpose: a follower that recognised old lines by their text would drop
  // the second one.
  append("four\nthree\n");
  EXPECT_EQ(wait_for("two\nthree\nfour\nthree\n"), "two\nthree\nfour\nthree\n");
  // Interrupted, it ends as every command does on Ctrl-C.
  follow.Signal(SIGINT);
  // 130 is the shell's convention for a program ended by Ctrl-C: 128 plus signal number 2.
  EXPECT_EQ(follow.Wait(std::chrono::seconds(10)), 130);
  // Compares the whole output once more after the end, which also catches a line printed twice
  // after the last wait had already matched.
  EXPECT_EQ(ReadFileText(out_path), "two\nthree\nfour\nthree\ncancelled\n");
}

// The gateway's own checks stay out unless --all; --since and --status
// narrow; --json parses each request; mistakes in the values are usage errors.
TEST_F(CliE2E, LogsForPeople) {
  ASSERT_EQ(cli({"sites", "create", "visited"}).status, 0);
  ASSERT_TRUE(MakeDirs(root_ + "/logs").ok());
  // Fixed far in the past, so any recent --since window leaves it out.
  const std::string old_visit =
      "203.0.113.9 - - [01/Mar/2020:14:05:09 +0000] \"visited.z1.test\" \"GET /old HTTP/1.1\" "
      "200 10 \"-\" \"curl/8\"";
  // Stamped with the present time, so it falls within --since 1h whenever the test runs.
  const std::string missing =
      "203.0.113.9 - - [" + NginxTimeNow() +
      "] \"visited.z1.test\" \"GET /nope HTTP/1.1\" 404 153 \"-\" \"curl/8\"";
  // Stands for a request made by the gateway itself: it comes from the local address and carries
  // the verifier's agent name.
  const std::string check = "127.0.0.1 - - [" + NginxTimeNow() +
                            "] \"visited.z1.test\" \"GET / HTTP/1.1\" 200 12 \"-\" "
                            "\"quorvane-verifier\"";
  ASSERT_TRUE(WriteFileAtomic(root_ + "/logs/visited.z1.test.access.log",
                              old_visit + "\n" + missing + "\n" + check + "\n")
                  .ok());
  struct Case {
    std::vector<std::string> flags;
    std::string out;
  };
  // With "-n 1" the answer is the 404 line although the gateway's check is the last in the file,
  // so filtering comes before counting. The --since time in 2020 is 5 minutes and 9 seconds before
  // the old visit and lets it in; status 200 then drops the 404, and the check stays out for want
  // of --all.
  const Case cases[] = {
      {{}, old_visit + "\n" + missing + "\n"},
      {{"--all"}, old_visit + "\n" + missing + "\n" + check + "\n"},
      {{"--since", "1h", "--all"}, missing + "\n" + check + "\n"},
      {{"--status", "4xx"}, missing + "\n"},
      {{"--since", "2020-03-01T14:00:00Z", "--status", "200"}, old_visit + "\n"},
      {{"-n", "1"}, missing + "\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"logs", "visited"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = cli(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // Exact comparison, so both the order of the file and the untouched text of each line are
    // covered.
    EXPECT_EQ(r.out, c.out) << args.back();
  }
  auto j = cli({"--json", "logs", "visited", "--status", "404"});
  ASSERT_EQ(j.status, 0) << j.err;
  auto entries = nlohmann::json::parse(j.out)["entries"];
  // One entry of three: the status filter applies to the JSON form too.
  ASSERT_EQ(entries.size(), 1u) << j.out;
  EXPECT_EQ(entries[0]["path"], "/nope");
  // Status and bytes are compared as numbers, so strings such as "404" would fail.
  EXPECT_EQ(entries[0]["status"], 404);
  EXPECT_EQ(entries[0]["bytes"], 153);
  EXPECT_EQ(entries[0]["address"], "203.0.113.9");
  EXPECT_EQ(entries[0]["method"], "GET");
  EXPECT_EQ(entries[0]["host"], "visited.z1.test");

  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--since", "yesterday"}, {"--status", "4x"}}) {
    auto r = cli({"logs", "visited", bad[0], bad[1]});
    EXPECT_EQ(r.status, 1);
    // Stops after "want ", since what follows depends on the flag.
    EXPECT_EQ(r.err.rfind("error (usage): invalid argument \"" + bad[1] + "\" for \"" + bad[0] +
                              "\" flag: want ",
                          0),
              0u)
        << r.err;
  }
}

// A linked folder names its site for the commands run in it and below it.
TEST_F(CliE2E, ALinkedFolderNeedsNoSite) {
  ASSERT_EQ(cli({"sites", "create", "linked"}).status, 0);
  const std::string project = dir_->path() + "/project";
  ASSERT_TRUE(MakeDirs(project + "/site").ok());
  ASSERT_TRUE(WriteFileAtomic(project + "/site/index.html", "<h1>linked</h1>").ok());
  // The link is found through the working directory, so the command is started by a shell that
  // changes there first. exec replaces the shell, which makes the exit status the program's own.
  // Arguments are put in single quotes and so must not contain one themselves.
  auto in = [&](const std::string& dir, std::vector<std::string> args) {
    std::string line = "cd '" + dir + "' && exec '" + Binary() + "'";
    for (const auto& a : args) line += " '" + a + "'";
    return RunProgram("/bin/sh", {"-c", line},
                      {{"QUORVANE_CONFIG_DIR", dir_->path() + "/cfg"},
                       {"QUORVANE_TOKEN", token_},
                       {"QUORVANE_GATEWAY", url()}});
  };
  // Not linked yet: the site is missing, and the way to link is named.
  auto unlinked = in(project, {"versions"});
  EXPECT_EQ(unlinked.status, 1);
  EXPECT_EQ(unlinked.err.rfind("error (usage): missing argument <host|slug> (or link this folder "
                               "first: quorvane link <site>)\n",
                               0),
            0u)
      << unlinked.err;

  auto link = in(project, {"link", "linked"});
  ASSERT_EQ(link.status, 0) << link.err;
  EXPECT_EQ(link.out.rfind("Linked " + project + " to linked.z1.test on " + url() + ".\n", 0), 0u)
      << link.out;
  // The link records just the gateway and the host; the token stays out of the project folder.
  EXPECT_EQ(ReadFileText(project + "/.quorvane/site.json"),
            "{\n  \"gateway\": \"" + url() + "\",\n  \"host\": \"linked.z1.test\"\n}\n");

  // Publishing the folder itself leaves the link out.
  ASSERT_TRUE(WriteFileAtomic(project + "/index.html", "<h1>root</h1>").ok());
  auto dry = in(project, {"--json", "publish", ".", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  // The link folder is reported as excluded, with a slash at the end that marks it as a folder.
  EXPECT_EQ(nlohmann::json::parse(dry.out)["excluded"], nlohmann::json::parse(R"([".quorvane/"])"));

  auto published = in(project + "/site", {"--json", "publish", "."});
  ASSERT_EQ(published.status, 0) << published.err;
  // Run one level below the linked folder and without --site, so the host can only come from the
  // link in the parent.
  EXPECT_EQ(nlohmann::json::parse(published.out)["site"]["host"], "linked.z1.test");
  auto versions = in(project + "/site", {"versions"});
  ASSERT_EQ(versions.status, 0) << versions.err;
  EXPECT_NE(versions.out.find("v1 "), std::string::npos) << versions.out;
  auto logs = in(project, {"logs"});
  // The test has written no access log for this site, and asking for it still succeeds.
  EXPECT_EQ(logs.status, 0) << logs.err;
  // In a linked folder a lone argument that is a number is taken as the version, and the site
  // comes from the link.
  auto same = in(project, {"rollback", "1"});
  ASSERT_EQ(same.status, 0) << same.err;
  // Version 1 is the only one and already live, so the rollback succeeds without doing anything.
  EXPECT_EQ(same.out.rfind("Nothing changed: version 1 of linked.z1.test is already live", 0), 0u)
      << same.out;
  auto wrong = in(project, {"rollback", "linked"});
  // A lone argument that is not a number is read as the site, which leaves the version missing
  // even though the folder is linked.
  EXPECT_EQ(wrong.err.rfind("error (usage): missing argument <version>\n", 0), 0u) << wrong.err;

  // open prints the address when there is no browser (a pipe here).
  auto open = in(project, {"--json", "open"});
  ASSERT_EQ(open.status, 0) << open.err;
  auto o = nlohmann::json::parse(open.out);
  EXPECT_EQ(o["url"], "https://linked.z1.test");
  EXPECT_EQ(o["opened"], false);
  // The text form prints the bare address, and naming the site gives the same result as the link.
  EXPECT_EQ(in(project, {"open", "linked"}).out, "https://linked.z1.test\n");
  auto preview = in(project, {"open", "--preview", "7"});
  EXPECT_EQ(preview.status, 1);
  // Only version 1 was published, so a preview of 7 is refused instead of printing an address that
  // leads nowhere.
  EXPECT_EQ(preview.err.rfind("error (not_found): linked.z1.test has no version 7", 0), 0u)
      << preview.err;

  auto unlink = in(project + "/site", {"unlink"});
  ASSERT_EQ(unlink.status, 0) << unlink.err;
  // Called from the subfolder, yet the message names the parent: unlink removes the link it finds
  // on the way up.
  EXPECT_EQ(unlink.out, "Unlinked " + project + " from linked.z1.test.\n");
  // A second unlink finds nothing and says so without changing anything.
  EXPECT_EQ(in(project, {"unlink"}).out, project + " is not linked to a site; nothing changed.\n");
  // Back to the state at the start: without the link the site argument is missing again.
  EXPECT_EQ(in(project, {"versions"}).status, 1);
}

}  // namespace
}  // namespace quorvane::e2e
