#include "cli/command.h"

#include <gtest/gtest.h>

namespace quorvane::cli {
namespace {

struct Tree {
  Command root{"quorvane", "short", "long"};
  bool json = false;
  std::string gateway, site, zone;
  int64_t lines = 0;
  bool yes = false;
  std::vector<std::string> got;
  std::string ran;

  Tree() {
    root.SetVersion("0.6.1");
    root.PersistentBoolFlag(&json, "json", false, "machine-readable JSON output");
    root.PersistentStringFlag(&gateway, "gateway", "", "gateway URL");
    auto record = [this](std::string name) {
      return [this, name](const Context&, Command&, const std::vector<std::string>& a) {
        ran = name;
        got = a;
        return Status();
      };
    };
    auto& pub = root.AddCommand("publish <dir>", "Publish a directory");
    pub.SetArgs(ArgRule::Exact(1)).SetRun(record("publish"));
    pub.StringFlag(&site, "site", "", "", "site");
    auto& logs = root.AddCommand("logs <host>", "Show logs");
    logs.SetArgs(ArgRule::Exact(1)).SetRun(record("logs"));
    logs.IntFlag(&lines, "lines", "n", 200, "lines");
    auto& sites = root.AddCommand("sites", "Sites");
    auto& list = sites.AddCommand("list", "List");
    list.SetAliases({"ls"}).SetRun(record("sites list"));
    auto& del = sites.AddCommand("delete <host>", "Delete");
    del.SetArgs(ArgRule::Exact(1)).SetRun(record("sites delete"));
    del.BoolFlag(&yes, "yes", "", false, "confirm");
    auto& appr = root.AddCommand("approvals", "Approvals");
    appr.SetArgs(ArgRule::None()).SetRun(record("approvals"));
  }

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
  const Case cases[] = {
      {{"--json", "logs", "a"}, "logs", {"a"}, true, "", 200},
      {{"logs", "a", "--json", "-n", "5"}, "logs", {"a"}, true, "", 5},
      {{"logs", "-n5", "a"}, "logs", {"a"}, false, "", 5},
      {{"logs", "--lines=7", "--gateway", "http://x", "a"}, "logs", {"a"}, false, "http://x", 7},
      {{"--gateway=http://y", "sites", "ls"}, "sites list", {}, false, "http://y", 200},
      {{"logs", "--", "-weird"}, "logs", {"-weird"}, false, "", 200},
  };
  for (const auto& c : cases) {
    Tree t;
    ASSERT_TRUE(t.run(c.argv).ok()) << c.argv[0];
    EXPECT_EQ(t.ran, c.ran);
    EXPECT_EQ(t.got, c.args);
    EXPECT_EQ(t.json, c.json);
    EXPECT_EQ(t.gateway, c.gateway);
    EXPECT_EQ(t.lines, c.lines);
  }
}

TEST(Command, ParseErrors) {
  struct Case {
    std::vector<std::string> argv;
    std::string text;
  };
  const Case cases[] = {
      {{"publish"}, "accepts 1 arg(s), received 0"},
      {{"publish", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"publish", "--nope", "a"}, "unknown flag: --nope"},
      {{"logs", "a", "-n", "abc"}, "invalid argument \"abc\" for \"-n, --lines\" flag"},
      {{"logs", "a", "--lines"}, "flag needs an argument: --lines"},
      {{"approvals", "x"}, "unknown command \"x\" for \"quorvane approvals\""},
      {{"sites", "frob"}, "unknown command \"frob\" for \"quorvane sites\""},
  };
  for (const auto& c : cases) {
    Tree t;
    Status s = t.run(c.argv);
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_EQ(s.error().Text(), c.text);
    EXPECT_FALSE(s.error().coded());
    EXPECT_EQ(t.ran, "");
  }
}

TEST(Command, HelpAndVersion) {
  Tree t;
  std::string out;
  ASSERT_TRUE(t.run({"--version"}, &out).ok());
  EXPECT_EQ(out, "quorvane version 0.6.1\n");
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
  EXPECT_EQ(t.ran, "");

  std::string del;
  ASSERT_TRUE(t.run({"sites", "delete", "--help"}, &del).ok());
  EXPECT_NE(del.find("quorvane sites delete <host> [flags]"), std::string::npos);
  EXPECT_NE(del.find("Global Flags:"), std::string::npos);
  EXPECT_NE(del.find("--gateway string"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::cli
