/*
 * Exercises the CLI reference writer and the `docs build` command on real temporary directories. A
 * small made-up command tree is passed in where the program would pass its own, so the expected
 * pages can be written out here in full. One test renders that tree and compares file names and
 * page text; the other runs `build` with paths it must refuse, then with a good pair, then with a
 * source that cannot be read. The second test changes the working directory of the whole process
 * while it runs, because the paths it passes are mostly relative.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "cli/commands.h"

namespace quorvane::cli {
namespace {

namespace fs = std::filesystem;

// Its long help takes one paragraph through each way synopsis() has of laying text out: wrapped
// prose, indented commands, aligned columns, and prose followed by indented variables.
std::unique_ptr<Command> smallTree() {
  // Static because the returned tree holds the addresses of these flag targets and outlives this
  // call; trees built by separate calls share them.
  static bool json = false, yes = false;
  static std::string gateway;
  auto root = std::make_unique<Command>(
      "quorvane", "Publish hotsites",
      "Long text,\nwrapped.\n\n  quorvane login\n  quorvane publish ./site\n\n"
      "Start with:  quorvane login\nThen:        quorvane publish\n\n"
      "Or through the environment:\n  QUORVANE_TOKEN    the token\n  QUORVANE_GATEWAY  the URL");
  root->SetVersion("1.0");
  root->PersistentBoolFlag(&json, "json", false, "machine-readable JSON output");
  root->PersistentStringFlag(&gateway, "gateway", "", "gateway URL");
  auto ok = [](const Context&, Command&, const std::vector<std::string>&) { return Status(); };
  auto& sites = root->AddCommand("sites", "Manage sites");
  sites.AddCommand("list", "List your hotsites").SetRun(ok);
  sites.AddCommand("delete <host>", "Take a hotsite offline")
      .SetRun(ok)
      .BoolFlag(&yes, "yes", "", false, "confirm");
  // The chain above ends in BoolFlag, so `delete` is fetched again as the last child added.
  sites.children().back()->SetExamples(
      {"# confirm without a prompt", "quorvane sites delete meetup --yes"});
  // Runnable but hidden, while `empty` below is visible but has nothing to run: the two separate
  // reasons for a command to get no page.
  root->AddCommand("secret", "Hidden").SetRun(ok).SetHidden();
  root->AddCommand("empty", "A group with nothing to run");
  return root;
}

// A failed read becomes a marker naming the path, so a comparison fails with a readable message
// instead of dereferencing an error.
std::string read(const std::string& p) {
  auto r = ReadFile(p);
  return r.ok() ? *r : "<missing " + p + ">";
}

TEST(CliReference, OnePagePerAvailableCommand) {
  auto dir = TempDir::Create(::testing::TempDir(), "cliref-");
  ASSERT_TRUE(dir.ok());
  auto root = smallTree();
  ASSERT_TRUE(WriteCliReference(*root, dir->path()).ok());

  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir->path())) names.push_back(e.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"quorvane.md", "quorvane_sites.md",
                                      "quorvane_sites_delete.md", "quorvane_sites_list.md"}));

  // Compared whole to pin the order and spacing of the sections. There is no Synopsis, since
  // `delete` has no long help, and the usage line joins the parent's path "quorvane sites" with
  // "delete <host>".
  EXPECT_EQ(read(dir->path() + "/quorvane_sites_delete.md"),
            "## quorvane sites delete\n\nTake a hotsite offline\n\n"
            "```\nquorvane sites delete <host> [flags]\n```\n\n"
            "### Options\n\n```\n  -h, --help   help for delete\n      --yes    confirm\n```\n\n"
            "### Options inherited from parent commands\n\n```\n"
            "      --gateway string   gateway URL\n      --json             machine-readable JSON "
            "output\n```\n\n"
            "### Examples\n\n```sh\n# confirm without a prompt\nquorvane sites delete meetup "
            "--yes\n```\n\n"
            "### SEE ALSO\n\n* [quorvane sites](quorvane_sites.md)\t - Manage sites\n\n");
  std::string root_page = read(dir->path() + "/quorvane.md");
  // Prose reflows, indented commands become a code block, aligned lines keep
  // their breaks.
  EXPECT_NE(
      root_page.find("### Synopsis\n\nLong text,\nwrapped.\n\n```sh\nquorvane login\n"
                     "quorvane publish ./site\n```\n\nStart with:  quorvane login\\\n"
                     "Then:        quorvane publish\n\nOr through the environment:\n\n"
                     "```text\nQUORVANE_TOKEN    the token\nQUORVANE_GATEWAY  the URL\n```\n\n"
                     "### Options"),
      std::string::npos)
      << "a group runs nothing, so it has no usage block\n"
      << root_page;
  EXPECT_NE(root_page.find("* [quorvane sites](quorvane_sites.md)\t - Manage sites\n"),
            std::string::npos);
  EXPECT_EQ(root_page.find("secret"), std::string::npos);
  // `list` was added before `delete`, yet `delete` must come first here: children are listed by
  // name, not in the order they were added.
  std::string sites_page = read(dir->path() + "/quorvane_sites.md");
  EXPECT_NE(
      sites_page.find("* [quorvane](quorvane.md)\t - Publish hotsites\n"
                      "* [quorvane sites delete](quorvane_sites_delete.md)\t - Take a hotsite "
                      "offline\n* [quorvane sites list]"),
      std::string::npos)
      << sites_page;
}

TEST(DocsBuild, RefusesDangerousDirectories) {
  auto dir = TempDir::Create(::testing::TempDir(), "docsbuild-");
  ASSERT_TRUE(dir.ok());
  const std::string d = dir->path();
  fs::create_directories(d + "/docs/sub");
  ASSERT_TRUE(WriteFile(d + "/docs/index.md", "# Home\n").ok());
  fs::create_directories(d + "/home");
  fs::path cwd = fs::current_path();
  fs::current_path(d);
  App app;
  app.out_fd = app.err_fd = -1;
  // HOME points into the temporary directory, so the home-directory rule is tried without
  // involving the real one. The string is static so that the returned pointer stays valid after
  // the call.
  app.getenv = [&](const char* k) -> const char* {
    static std::string home;
    home = d + "/home";
    return std::string_view(k) == "HOME" ? home.c_str() : nullptr;
  };
  // `why` is a fragment of the expected message, so a case refused for another reason fails too.
  // For example "docs/sub/../out" cleans to docs/out, which lies inside --src docs, and ".." is
  // the parent of the working directory.
  struct Case {
    std::string src, out, why;
  } cases[] = {
      {"docs", "", "the path is empty"},
      {"docs", ".", "contains the current directory"},
      {"docs", "/", "file-system root"},
      {"docs", d + "/home", "home directory"},
      {"docs", "docs", "contains --src"},
      {"docs/sub", "docs", "contains --src"},
      {"docs", "docs/sub/../out", "inside --src"},
      {"docs", "..", "contains the current directory"},
      {"/", "out", "file-system root"},
      {"", "out", "the path is empty"},
  };
  for (const Case& c : cases) {
    auto cmd = DocsCommand(app, smallTree);
    std::string out;
    // The `docs` group is the root here, so the arguments start at "build".
    Status s = cmd->Execute(Context::Background(), {"build", "--src", c.src, "--out", c.out}, &out);
    ASSERT_FALSE(s.ok()) << c.src << " " << c.out;
    EXPECT_EQ(s.error().code(), "invalid_request");
    EXPECT_NE(s.error().message().find(c.why), std::string::npos) << s.error().message();
  }
  EXPECT_TRUE(fs::exists(d + "/docs/index.md")) << "nothing was removed";

  // A sound pair builds, and a failing build leaves the previous site whole.
  auto cmd = DocsCommand(app, smallTree);
  std::string out;
  // Without --src the default "docs" applies, resolved against the working directory set above.
  // The reference is first written as Markdown into docs/cli and then rendered with the rest into
  // site/cli.
  ASSERT_TRUE(cmd->Execute(Context::Background(), {"build", "--out", "site"}, &out).ok());
  EXPECT_TRUE(fs::exists(d + "/site/index.html"));
  EXPECT_TRUE(fs::exists(d + "/site/cli/quorvane_sites_list.html"));
  EXPECT_TRUE(fs::exists(d + "/docs/cli/quorvane.md"));
  // A source that cannot be read, even by root: reading this process's memory
  // from offset 0 fails.
  fs::create_symlink("/proc/self/mem", d + "/docs/zz.bin");
  Status failed = cmd->Execute(Context::Background(), {"build", "--out", "site"}, &out);
  // Restored before the checks, which use paths built from `d` and no longer need it.
  fs::current_path(cwd);
  EXPECT_FALSE(failed.ok());
  EXPECT_TRUE(fs::exists(d + "/site/index.html"));
  // The site is built in a sibling directory whose name starts with ".site.new-"; a failed build
  // must not leave it behind.
  for (auto& e : fs::directory_iterator(d)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".site.new-")) << e.path();
  }
}

}  // namespace
}  // namespace quorvane::cli
