/*
 * Checks how the serve command settles its settings from built-in values, environment and command
 * line, and how the gateway's helpers normalise such values. Most cases go through parse, which
 * swaps the process environment for a map, so the result does not depend on the machine.
 */
#include "cli/serve_cmd.h"

#include <gtest/gtest.h>

#include <map>

namespace quorvane::cli {
namespace {

struct Parsed {
  gateway::ServeSettings s;
  Status status;
};

// Builds and runs the command once against a made-up environment. The command writes into r.s by
// address, so it has to be executed before `r` is returned.
Parsed parse(std::map<std::string, std::string> env, std::vector<std::string> argv) {
  Parsed r;
  EnvFn fn = [&env](const char* k) -> const char* {
    auto it = env.find(k);
    // A missing key gives null, as an unset variable would, which keeps it distinct from a key
    // holding an empty string.
    return it == env.end() ? nullptr : it->second.c_str();
  };
  auto cmd = ServeCommand(fn, &r.s);
  // Does nothing and succeeds, so that the status reflects the parsing alone.
  cmd->SetRun([](const Context&, Command&, const std::vector<std::string>&) { return Status(); });
  std::string out;
  r.status = cmd->Execute(Context::Background(), argv, &out);
  return r;
}

TEST(ServeCommand, IntegerPrecedence) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> argv;
    int64_t want;
  };
  // Each row adds one source: built-in 20, a variable of 9 over it, then a flag of 5 over both.
  const Case cases[] = {
      {{}, {}, 20},
      {{{"QUORVANE_MAX_SITES", "abc"}}, {}, 20},
      {{{"QUORVANE_MAX_SITES", "9"}}, {}, 9},
      {{{"QUORVANE_MAX_SITES", "9"}}, {"--max-sites", "5"}, 5},
      {{{"QUORVANE_MAX_SITES", ""}}, {}, 20},
      {{{"QUORVANE_MAX_SITES", "-3"}}, {}, -3},
  };
  for (const auto& c : cases) {
    Parsed r = parse(c.env, c.argv);
    ASSERT_TRUE(r.status.ok());
    EXPECT_EQ(r.s.max_sites, c.want);
  }
}

TEST(ServeCommand, BooleanAndStrings) {
  struct Case {
    std::string value;
    bool want;
  };
  for (const Case& c : {Case{"YES", true}, Case{"on", false}, Case{"1", true}, Case{"True", true},
                        Case{"", false}, Case{"no", false}}) {
    Parsed r = parse({{"QUORVANE_PREVIEWS", c.value}}, {});
    EXPECT_EQ(r.s.previews, c.want) << c.value;
  }
  EXPECT_TRUE(parse({{"QUORVANE_PREVIEWS", "no"}}, {"--previews"}).s.previews);

  Parsed empty = parse({{"QUORVANE_DATA_DIR", ""}}, {});
  EXPECT_EQ(empty.s.data_dir, "/srv/quorvane");
  Parsed env = parse({{"QUORVANE_DATA_DIR", "/env"}, {"QUORVANE_DL_DIR", "/dl"}}, {});
  EXPECT_EQ(env.s.data_dir, "/env");
  EXPECT_EQ(env.s.downloads_dir, "/dl");
  Parsed flag = parse({{"QUORVANE_DATA_DIR", "/env"}}, {"--data-dir=/flag"});
  EXPECT_EQ(flag.s.data_dir, "/flag");
}

TEST(ServeCommand, TokenTTLHasNoEnvironment) {
  // The variable is ignored, so the built-in 2160 hours stand.
  EXPECT_EQ(parse({{"QUORVANE_TOKEN_TTL", "1h"}}, {}).s.token_ttl, std::chrono::hours(2160));
  EXPECT_EQ(parse({}, {"--token-ttl", "1h30m"}).s.token_ttl, std::chrono::minutes(90));
}

TEST(ServeCommand, SecretNeverInHelp) {
  gateway::ServeSettings s;
  EnvFn fn = [](const char* k) -> const char* {
    return std::string(k) == "QUORVANE_GITHUB_CLIENT_SECRET" ? "s3cr3t-value" : nullptr;
  };
  auto cmd = ServeCommand(fn, &s);
  // Proves that the secret did reach the settings; without it, the help check would also pass if
  // the variable were never read.
  EXPECT_EQ(s.github_client_secret, "s3cr3t-value");
  EXPECT_EQ(cmd->HelpText().find("s3cr3t-value"), std::string::npos);
}

TEST(ServeSettings, Derived) {
  // Zero selects the default of 500 MB, 500 * 1024 * 1024 = 524288000 bytes.
  EXPECT_EQ(gateway::ArchiveLimitBytes(0), 524288000);
  EXPECT_EQ(gateway::ArchiveLimitBytes(10), 10485760);
  EXPECT_EQ(gateway::PublicURLOf("https://x.test//"), "https://x.test");
  // Zones are trimmed and lowercased, and empty items are dropped.
  EXPECT_EQ(gateway::SplitZones(" Z1.Test , z2.TEST,,"),
            (std::vector<std::string>{"z1.test", "z2.test"}));
  EXPECT_TRUE(gateway::SplitZones("").empty());
  EXPECT_EQ(gateway::SplitList(" 10.0.0.1, ,10.0.0.2 "),
            (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
}

}  // namespace
}  // namespace quorvane::cli
