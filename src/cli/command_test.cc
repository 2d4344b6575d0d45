/*
 * Drives the command-line parser end to end through a small command tree whose handlers record
 * what was called rather than doing work. A test builds the tree, passes it an argument vector,
 * then compares the recorded command name and arguments, the variables bound to the flags, and the
 * returned status or printed text. Messages and hints are compared as whole strings, so a change
 * of wording in the parser shows up here. The URL check for flag values is also tested directly,
 * without the tree.
 */
#include "cli/command.h"

#include <gtest/gtest.h>

namespace quorvane::cli {
namespace {

// Flags hold raw pointers to the members below and the handlers capture `this`, so a Tree has to
// stay where it was built. The deleted copy of Command in `root` already prevents copying one.
struct Tree {
  Command root{"quorvane", "short", "long"};
  bool json = false;
  std::string gateway, site, zone;
  // Starts at 0, yet the cases expect 200 even when `sites ls` runs, so the default given to
  // IntFlag has to land here without `logs` being selected.
  int64_t lines = 0;
  bool yes = false;
  std::vector<std::string> got;
  // Stays empty until a handler runs, which is how the tests tell that parsing or help stopped
  // short of running a command.
  std::string ran;

  Tree() {
    root.SetVersion("0.6.1");
    root.PersistentBoolFlag(&json, "json", false, "machine-readable JSON output");
    // The returned Flag reference is used to attach the check, so a bad URL is refused while
    // parsing and no handler runs.
    root.PersistentStringFlag(&gateway, "gateway", "", "gateway URL").check = CheckHttpURL;
    // A factory for handlers: the inner lambda keeps its own copy of `name`, so it remains valid
    // after `record` goes out of scope at the end of the constructor.
    auto record = [this](std::string name) {
      return [this, name](const Context&, Command&, const std::vector<std::string>& a) {
        ran = name;
        got = a;
        return Status();
      };
    };
    // The parent owns its children through unique_ptr, so this reference stays good while further
    // commands are added.
    auto& pub = root.AddCommand("publish <dir>", "Publish a directory");
    pub.SetArgs(ArgRule::Exact(1)).SetRun(record("publish"));
    pub.StringFlag(&site, "site", "", "", "site");
    auto& logs = root.AddCommand("logs <host>", "Show logs");
    logs.SetArgs(ArgRule::Exact(1)).SetRun(record("logs"));
    logs.IntFlag(&lines, "lines", "n", 200, "lines");
    // Gets no handler, which makes it a group: run alone it prints help, and its usage line ends
    // in "[command]" instead of "[flags]".
    auto& sites = root.AddCommand("sites", "Sites");
    auto& list = sites.AddCommand("list", "List");
    list.SetAliases({"ls"}).SetRun(record("sites list"));
    auto& del = sites.AddCommand("delete <host>", "Delete");
    del.SetArgs(ArgRule::Exact(1)).SetRun(record("sites delete"));
    del.BoolFlag(&yes, "yes", "", false, "confirm");
    auto& pair = root.AddCommand("pair <first> <second>", "Two arguments");
    pair.SetArgs(ArgRule::Exact(2)).SetRun(record("pair"));
    auto& appr = root.AddCommand("approvals", "Approvals");
    appr.SetArgs(ArgRule::None()).SetRun(record("approvals"));
  }

  // Without `out`, printed text goes to a local string and is dropped, so Execute always receives
  // a valid pointer.
  Status run(std::vector<std::string> argv, std::string* out = nullptr) {
    std::string sink;
    return root.Execute(Context::Background(), argv, out ? out : &sink);
  }
};

TEST(Command, FlagsAnywhereAndForms) {
  struct Case {
    std::vector<std::string> argv;
    std::string ran;
    std::vector<std::string> args;
    bool json;
    std::string gateway;
    int64_t lines;
  };
  // `-n 5` and `-n5` must both give 5, and `--lines=7` gives 7. In the last row "--" itself is
  // dropped and "-weird" arrives as a positional argument instead of being read as short flags.
  const Case cases[] = {
      {{"--json", "logs", "a"}, "logs", {"a"}, true, "", 200},
      {{"logs", "a", "--json", "-n", "5"}, "logs", {"a"}, true, "", 5},
      {{"logs", "-n5", "a"}, "logs", {"a"}, false, "", 5},
      {{"logs", "--lines=7", "--gateway", "http://x", "a"}, "logs", {"a"}, false, "http://x", 7},
      {{"--gateway=http://y", "sites", "ls"}, "sites list", {}, false, "http://y", 200},
      {{"logs", "--", "-weird"}, "logs", {"-weird"}, false, "", 200},
  };
  for (const auto& c : cases) {
    // A new tree for each row, since flag values and the recorded call would otherwise carry over
    // into the next one.
    Tree t;
    ASSERT_TRUE(t.run(c.argv).ok()) << c.argv[0];
    EXPECT_EQ(t.ran, c.ran);
    EXPECT_EQ(t.got, c.args);
    EXPECT_EQ(t.json, c.json);
    EXPECT_EQ(t.gateway, c.gateway);
    EXPECT_EQ(t.lines, c.lines);
  }
}

// Every command line the parser cannot run is a usage error: the message
// says what is wrong, the hint offers close names, the usage line of the
// command reached, and the way to its help.
TEST(Command, ParseErrorsAreUsageErrors) {
  struct Case {
    std::vector<std::string> argv;
    std::string text;
    std::string hint;
  };
  const std::string pub =
      "Usage: quorvane publish <dir> [flags]\nRun 'quorvane publish --help' for more.";
  const std::string logs =
      "Usage: quorvane logs <host> [flags]\nRun 'quorvane logs --help' for more.";
  // Also the hint for a refused `--gateway notaurl logs a`: the value is rejected before `logs` is
  // reached, so the root is the command that reports it.
  const std::string root = "Usage: quorvane [command]\nRun 'quorvane --help' for more.";
  const std::string sites =
      "Usage: quorvane sites [command]\nRun 'quorvane sites --help' for more.";
  // Missing arguments are named from the placeholders in the usage line: `pair a` fills <first>,
  // so just <second> is reported, while `pair` alone reports both. `--lines=` supplies an empty
  // value that fails as a number, whereas a trailing `--lines` has no value at all. A command with
  // ArgRule::None reports an extra word as an unknown command, not as too many arguments.
  const Case cases[] = {
      {{"publish"}, "missing argument <dir>", pub},
      {{"publish", "a", "b"}, "too many arguments: publish takes 1 argument, got 2", pub},
      {{"pair", "a"},
       "missing argument <second>",
       "Usage: quorvane pair <first> <second> [flags]\nRun 'quorvane pair --help' for more."},
      {{"pair"},
       "missing arguments <first> <second>",
       "Usage: quorvane pair <first> <second> [flags]\nRun 'quorvane pair --help' for more."},
      {{"logs", "a", "-n", "abc"},
       "invalid argument \"abc\" for \"-n, --lines\" flag: want a whole number",
       logs},
      {{"logs", "a", "--lines="},
       "invalid argument \"\" for \"-n, --lines\" flag: want a whole number",
       logs},
      {{"logs", "a", "--lines"}, "flag needs an argument: --lines", logs},
      {{"logs", "a", "-x"}, "unknown shorthand flag: \"x\" in -x", logs},
      {{"--gateway", "notaurl", "logs", "a"},
       "invalid argument \"notaurl\" for \"--gateway\" flag: want an http:// or https:// URL",
       root},
      {{"approvals", "x"},
       "unknown command \"x\" for \"quorvane approvals\"",
       "Usage: quorvane approvals [flags]\nRun 'quorvane approvals --help' for more."},
      {{"publish", "--nope", "a"}, "unknown flag: --nope", pub},
      {{"publish", "--sit", "x", "a"}, "unknown flag: --sit", "Did you mean this? --site\n" + pub},
      {{"publish", "--sight", "x", "a"},
       "unknown flag: --sight",
       "Did you mean this? --site\n" + pub},
      {{"logs", "a", "--JSON"}, "unknown flag: --JSON", "Did you mean this? --json\n" + logs},
      {{"publsh", "a"},
       "unknown command \"publsh\" for \"quorvane\"",
       "Did you mean this? publish\n" + root},
      {{"sites", "frob"}, "unknown command \"frob\" for \"quorvane sites\"", sites},
      // An alias suggests its command once; a prefix counts as near.
      {{"sites", "lst"},
       "unknown command \"lst\" for \"quorvane sites\"",
       "Did you mean this? list\n" + sites},
      {{"sites", "de"},
       "unknown command \"de\" for \"quorvane sites\"",
       "Did you mean this? delete\n" + sites},
      {{"lgs", "a"},
       "unknown command \"lgs\" for \"quorvane\"",
       "Did you mean this? logs\n" + root},
      {{"help", "sites", "lis"}, "unknown help topic \"lis\"", "Did you mean this? list\n" + sites},
  };
  for (const auto& c : cases) {
    Tree t;
    Status s = t.run(c.argv);
    // Fatal on purpose, because the lines below read the error, which exists only in a failed
    // status.
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_EQ(s.error().code(), "usage") << c.text;
    EXPECT_EQ(s.error().message(), c.text);
    EXPECT_EQ(s.error().hint(), c.hint) << c.text;
    EXPECT_EQ(t.ran, "");
  }
}

TEST(CheckHttpURL, RefusesWhatIsNoGatewayAddress) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://gw.example.test", ""},
      {"http://127.0.0.1:8080/", ""},
      {"notaurl", "want an http:// or https:// URL"},
      {"ftp://gw.example.test", "want an http:// or https:// URL"},
      {"https://", "the URL has no host"},
      {"https:///path", "the URL has no host"},
      {"http://:8080", "the URL has no host"},
      {"https://gw.example.test/a b", "the URL holds a blank or a control character"},
      {"https://gw\x1b[2J", "the URL holds a blank or a control character"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(CheckHttpURL(url), want) << url;
}

TEST(Command, HelpAndVersion) {
  Tree t;
  std::string out;
  ASSERT_TRUE(t.run({"--version"}, &out).ok());
  EXPECT_EQ(out, "quorvane version 0.6.1\n");
  // Emptied between calls so that the exact comparison covers the output of one call.
  out.clear();
  ASSERT_TRUE(t.run({"-v"}, &out).ok());
  EXPECT_EQ(out, "quorvane version 0.6.1\n");

  out.clear();
  ASSERT_TRUE(t.run({"--help"}, &out).ok());
  // Sub-commands listed alphabetically.
  auto a = out.find("  approvals"), l = out.find("  logs"), p = out.find("  publish"),
       s = out.find("  sites");
  ASSERT_NE(a, std::string::npos);
  EXPECT_LT(a, l);
  EXPECT_LT(l, p);
  EXPECT_LT(p, s);

  // A group without an action prints its help; so do `help x` and `x -h`.
  std::string group, via_help, via_flag;
  ASSERT_TRUE(t.run({"sites"}, &group).ok());
  ASSERT_TRUE(t.run({"help", "sites"}, &via_help).ok());
  ASSERT_TRUE(t.run({"sites", "-h"}, &via_flag).ok());
  EXPECT_NE(group.find("Available Commands:"), std::string::npos);
  EXPECT_EQ(group, via_help);
  EXPECT_EQ(group, via_flag);
  // The same tree served all the calls above, so this covers them together: no help or version
  // request may reach a handler.
  EXPECT_EQ(t.ran, "");

  // Examples close the help.
  t.root.AddCommand("zones", "Zones").SetExamples({"# the zones", "quorvane zones --json"});
  std::string zones;
  ASSERT_TRUE(t.run({"zones", "--help"}, &zones).ok());
  EXPECT_NE(zones.find("\nExamples:\n  # the zones\n  quorvane zones --json\n"), std::string::npos)
      << zones;
  // 22 is the length of "quorvane zones --json\n", 21 characters plus the newline, and has to
  // change with that text. The check proves that nothing follows the examples.
  EXPECT_EQ(zones.substr(zones.size() - 22), "quorvane zones --json\n");

  std::string del;
  // `delete` requires one argument, but `--help` has to succeed without it, so help is handled
  // ahead of the argument count.
  ASSERT_TRUE(t.run({"sites", "delete", "--help"}, &del).ok());
  EXPECT_NE(del.find("quorvane sites delete <host> [flags]"), std::string::npos);
  EXPECT_NE(del.find("Global Flags:"), std::string::npos);
  EXPECT_NE(del.find("--gateway string"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::cli
