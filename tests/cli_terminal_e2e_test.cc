// The command-line client at a real terminal: publish phases and Ctrl-C in a
// pseudo-terminal, and completion in bash, zsh and fish under tmux.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "base/fs.h"
#include "e2e_util.h"
#include "terminal_util.h"
#include "testing/stalling_gateway.h"

namespace quorvane::e2e {
namespace {

using namespace std::chrono_literals;

// Runs the client inside a pseudo-terminal, feeds it keys or signals, and checks the raw bytes it
// draws, escape sequences included. SetUp starts a gateway in dry-run mode and takes an owner
// token, which env() hands to the children. The cli() helper runs the client without a terminal,
// to prepare sites and to compare plain output. A test can pass env() another address, which is
// how the interruption test swaps in a gateway that stalls and the logout test one that cannot be
// reached.
class CliTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    root_ = dir_.path() + "/root";
    tmp_ = dir_.path() + "/clitmp";
    ASSERT_TRUE(MakeDirs(tmp_).ok());
    // Dry-run mode with an empty --sudo: nothing in these tests asks nginx for a page, so none has
    // to be installed.
    gw_ = std::make_unique<Proc>(
        Binary(),
        std::vector<std::string>{"serve", "--data-dir", root_, "--listen", "127.0.0.1:" + port(),
                                 "--nginx-mode", "dryrun", "--sudo", "", "--zones",
                                 "z1.test,z2.test", "--public-url", url()},
        std::map<std::string, std::string>{}, dir_.path() + "/gateway.log");
    ASSERT_TRUE(WaitHealthy(url() + "/healthz", 10s));
    auto boot = RunProgram(
        Binary(), {"admin", "bootstrap-token", "--data-dir", root_, "--login", "Owner", "--json"});
    ASSERT_EQ(boot.status, 0) << boot.err;
    // The search text is 10 characters long, so the token starts at pos + 10 and runs to the next
    // quote. This relies on the single space the command prints after the colon.
    auto pos = boot.out.find("\"token\": \"");
    token_ = boot.out.substr(pos + 10, boot.out.find('"', pos + 10) - pos - 10);
  }

  std::string port() const { return std::to_string(port_); }
  std::string url() const { return "http://127.0.0.1:" + port(); }
  // An empty argument means the fixture's own gateway.
  std::map<std::string, std::string> env(const std::string& gateway = "") const {
    return {{"QUORVANE_GATEWAY", gateway.empty() ? url() : gateway},
            {"QUORVANE_TOKEN", token_},
            {"QUORVANE_CONFIG_DIR", dir_.path() + "/cfg"},
            {"TMPDIR", tmp_}};
  }
  RunResult cli(const std::vector<std::string>& args) { return RunProgram(Binary(), args, env()); }

  void write(const std::string& path, const std::string& text) {
    ASSERT_TRUE(MakeDirs(path.substr(0, path.rfind('/'))).ok());
    ASSERT_TRUE(WriteFileAtomic(path, text).ok());
  }
  // `count` files of `bytes` random (incompressible) bytes each.
  void randomFiles(const std::string& dir, int count, size_t bytes) {
    // Random data keeps its size when packed, so the archive stays as large as the files, and each
    // file gets different content.
    std::ifstream urandom("/dev/urandom", std::ios::binary);
    std::string chunk(bytes, '\0');
    for (int i = 0; i < count; ++i) {
      urandom.read(chunk.data(), static_cast<std::streamsize>(bytes));
      write(dir + "/blob" + std::to_string(i) + ".bin", chunk);
    }
  }
  std::string leftInTmp() { return RunProgram("/bin/ls", {"-A", tmp_}).out; }

  // Declared before gw_ and so destroyed after it, as the gateway keeps its data and log below
  // this directory.
  TempDir dir_ = std::move(*TempDir::Create("/tmp", "qv-cli-term-"));
  std::string root_, tmp_, token_;
  int port_ = 0;
  std::unique_ptr<Proc> gw_;
};

// Packing, the skipped-directory note, the upload bar, "verifying..." and
// the receipt on a line of its own, in that order; none of it with --json.
TEST_F(CliTerminal, PublishShowsEveryPhase) {
  std::string site = dir_.path() + "/site";
  write(site + "/index.html", "<h1>home</h1>");
  // With index.html this makes 300 files. The letter repeats every 26 pages, so there are 26 page
  // contents plus the home page: 27 uploads.
  for (int i = 0; i < 299; ++i) {
    write(site + "/pages/p" + std::to_string(i) + ".html", std::string(2000, 'a' + i % 26));
  }
  write(site + "/node_modules/a/index.js", "1");
  write(site + "/node_modules/b/index.js", "2");
  write(site + "/.cache/x", "3");

  PtyProc p(Binary(), {"publish", site, "--site", "phases", "--create"}, env());
  ASSERT_EQ(p.Wait(120s), 0) << p.Output();
  const std::string& out = p.Output();
  // The pages hold 26 different contents: each travels once.
  std::vector<std::string> phases = {"Created phases.z1.test\r\n",
                                     "300 files changed, 27 uploaded (",
                                     "Left out: .cache/ (1 file), node_modules/ (2 files)\r\n",
                                     "packing: 27 of 27 files",
                                     "[####################] 100% ",
                                     "verifying...",
                                     "\r\x1b[K\x1b[32mphases.z1.test is live"};
  // Each search starts after the previous match, so a phase that shows up too early counts as
  // missing.
  size_t at = 0;
  for (const auto& phase : phases) {
    size_t found = out.find(phase, at);
    ASSERT_NE(found, std::string::npos) << "missing after " << at << ": " << phase << "\n" << out;
    at = found + phase.size();
  }
  EXPECT_NE(out.find("  live: https://phases.z1.test\r\n", at), std::string::npos) << out;

  // This run has a terminal too, so the check covers a place where progress could be drawn. The
  // percent sign stands for the upload bar in any state.
  PtyProc quiet(Binary(), {"--json", "publish", site, "--site", "phases"}, env());
  ASSERT_EQ(quiet.Wait(120s), 0) << quiet.Output();
  for (const char* drawn : {"packing:", "verifying", "%", "Left out"}) {
    EXPECT_EQ(quiet.Output().find(drawn), std::string::npos) << drawn << "\n" << quiet.Output();
  }
}

// Ctrl-C or SIGTERM in each phase of a publish: the run stops at once,
// removes its archive and says "cancelled" on a line of its own.
TEST_F(CliTerminal, InterruptedPublishStopsInEveryPhase) {
  std::string site = dir_.path() + "/big";
  write(site + "/index.html", "<h1>big</h1>");
  // 16 files of 4 MiB, 64 MiB in all, to make packing and uploading last long enough to be
  // interrupted.
  randomFiles(site, 16, 4 << 20);
  const std::string site_json = R"({"host":"slow.z1.test","kind":"static","status":"live"})";
  struct Case {
    std::string phase;
    testing::StallingGateway::Mode mode;
    std::string seen;  // what shows that the phase runs
    int sig;           // 0: Ctrl-C typed at the terminal
    // The exit status is 128 plus the signal number: 130 for SIGINT (2) and 143 for SIGTERM (15).
    int status;
  };
  // The verifying phase needs the other gateway mode, because the client gets there only once its
  // upload is through. The space in "% " follows the number in the upload bar.
  const Case cases[] = {
      {"packing", testing::StallingGateway::Mode::kStall, "packing: ", 0, 130},
      {"uploading", testing::StallingGateway::Mode::kStall, "% ", 0, 130},
      {"uploading", testing::StallingGateway::Mode::kStall, "% ", SIGTERM, 143},
      {"verifying", testing::StallingGateway::Mode::kSwallow, "verifying...", 0, 130},
  };
  for (const Case& c : cases) {
    // Uploading occurs twice, so the status is needed to tell the two cases apart.
    SCOPED_TRACE(c.phase + " " + std::to_string(c.status));
    testing::StallingGateway gateway(c.mode, site_json);
    ASSERT_FALSE(gateway.url().empty());
    PtyProc p(Binary(), {"publish", site, "--site", "slow.z1.test"}, env(gateway.url()));
    // Waiting for the phase's own text makes sure the signal arrives during that phase and not
    // before it.
    ASSERT_TRUE(p.WaitFor(c.seen, 120s)) << p.Output();
    if (c.sig == 0) {
      // The byte a terminal sends for Ctrl-C; the pseudo-terminal turns it into SIGINT for the
      // client.
      p.Send("\x03");
    } else {
      p.Signal(c.sig);
    }
    EXPECT_EQ(p.Wait(10s), c.status) << p.Output();
    const std::string& out = p.Output();
    // "cancelled" and the line end take 9 + 2 = 11 bytes. Shorter output must stop here, as the
    // subtraction below would wrap around and substr would throw.
    ASSERT_GE(out.size(), 11u);
    EXPECT_EQ(out.substr(out.size() - 11), "cancelled\r\n") << out;
    EXPECT_EQ(out.find("error"), std::string::npos) << out;
    // The cases share one temporary directory, so an archive left by one case also fails the cases
    // after it.
    EXPECT_EQ(leftInTmp(), "");
  }
}

// `logs --follow` runs until interrupted, and ends on Ctrl-C with 130 like
// every other command, so a script can tell it from a clean end.
TEST_F(CliTerminal, FollowedLogsEndOnCtrlCWith130) {
  ASSERT_EQ(cli({"sites", "create", "tail"}).status, 0);
  // Written by hand in the place where the gateway looks for the site's access log, since no nginx
  // runs here to produce one.
  write(root_ + "/logs/tail.z1.test.access.log",
        "203.0.113.9 - - [01/Mar/2026:14:05:09 +0000] \"GET / HTTP/1.1\" 200 12 \"-\" \"curl\"\n");
  PtyProc p(Binary(), {"logs", "tail", "--follow", "--poll-interval", "100ms"}, env());
  // Seeing the line proves that the command has started to follow the log before it is
  // interrupted.
  ASSERT_TRUE(p.WaitFor("\"GET / HTTP/1.1\" 200", 30s)) << p.Output();
  p.Send("\x03");
  EXPECT_EQ(p.Wait(10s), 130) << p.Output();
  EXPECT_EQ(p.Output().find("error"), std::string::npos) << p.Output();
}

// Colour marks errors, warnings and the receipt's news on a terminal, and
// nothing with NO_COLOR, --no-color or to a pipe.
TEST_F(CliTerminal, ColourOnlyOnATerminalThatWantsIt) {
  // The misspelt command is deliberate: it fails without needing a gateway and prints a short
  // error to check for colour.
  PtyProc typo(Binary(), {"publsh"}, env());
  EXPECT_EQ(typo.Wait(30s), 1) << typo.Output();
  // Bold red covers the word "error" alone and is reset before the rest of the line.
  EXPECT_NE(typo.Output().find("\x1b[1;31merror\x1b[0m (usage): unknown command \"publsh\""),
            std::string::npos)
      << typo.Output();
  auto no_color = env();
  no_color["NO_COLOR"] = "1";
  PtyProc by_env(Binary(), {"publsh"}, no_color);
  EXPECT_EQ(by_env.Wait(30s), 1);
  PtyProc by_flag(Binary(), {"--no-color", "publsh"}, env());
  EXPECT_EQ(by_flag.Wait(30s), 1);
  for (const PtyProc* plain : {&by_env, &by_flag}) {
    EXPECT_NE(plain->Output().find("error (usage)"), std::string::npos) << plain->Output();
    // The search is for the start of any escape sequence, so a stray reset code fails as well as a
    // colour.
    EXPECT_EQ(plain->Output().find("\x1b["), std::string::npos) << plain->Output();
  }
  EXPECT_EQ(cli({"publsh"}).err.find('\x1b'), std::string::npos);

  // A gateway that cannot be reached: the token is forgotten all the same,
  // with a warning.
  PtyProc away(Binary(), {"logout"}, env("http://127.0.0.1:1"));
  EXPECT_EQ(away.Wait(60s), 0) << away.Output();
  EXPECT_NE(away.Output().find("\x1b[33mwarning:\x1b[0m could not revoke token remotely"),
            std::string::npos)
      << away.Output();

  std::string site = dir_.path() + "/colours";
  write(site + "/index.html", "<h1>page</h1>");
  // Still authorised after the logout: the token comes from the environment, and the revocation
  // never reached this gateway.
  PtyProc p(Binary(), {"publish", site, "--site", "colours", "--create"}, env());
  ASSERT_EQ(p.Wait(120s), 0) << p.Output();
  EXPECT_NE(p.Output().find("\x1b[32mcolours.z1.test is live at https://colours.z1.test (version "
                            "1).\x1b[0m\r\n"),
            std::string::npos)
      << p.Output();
}

// Completion scripts loaded the way the help says, in the real shells.
TEST_F(CliTerminal, CompletionInBashZshAndFish) {
  std::string site = dir_.path() + "/small";
  write(site + "/index.html", "<h1>small</h1>");
  // Gives completion exactly one site and one version to offer, so a single Tab can fill in each
  // of them.
  ASSERT_EQ(cli({"publish", site, "--site", "comp", "--create"}).status, 0);
  // The shells call quorvane by name, so its directory must go into PATH as an absolute path. A
  // binary given as build/quorvane yields "build", which gets the working directory put in front;
  // one given without a slash yields ".".
  std::string bin_dir = Binary().substr(0, Binary().rfind('/'));
  if (bin_dir.empty() || bin_dir == Binary()) bin_dir = ".";
  char cwd[4096];
  if (bin_dir[0] != '/') bin_dir = std::string(::getcwd(cwd, sizeof cwd)) + "/" + bin_dir;
  std::string home = dir_.path() + "/home";
  ASSERT_TRUE(MakeDirs(home + "/zcomp").ok());
  auto zsh_script = cli({"completion", "zsh"});
  write(home + "/zcomp/_quorvane", zsh_script.out);
  // The fpath line must come before compinit, which scans those directories for completion files
  // such as _quorvane. With -u it does not stop to ask about directory permissions, and with -D it
  // writes no dump file.
  write(home + "/.zshrc",
        "fpath=(" + home + "/zcomp $fpath)\nautoload -Uz compinit\ncompinit -u -D\nPS1='$ '\n");

  auto shell_env = env();
  // The tested binary's directory comes first, so an installed quorvane cannot be picked up
  // instead.
  shell_env["PATH"] = bin_dir + ":/usr/local/bin:/usr/bin:/bin";
  shell_env["HOME"] = home;
  shell_env["ZDOTDIR"] = home;
  shell_env["XDG_CONFIG_HOME"] = home + "/.config";
  shell_env["XDG_DATA_HOME"] = home + "/.local/share";
  shell_env["PS1"] = "$ ";
  struct Shell {
    // The first word of command is the shell's path, and load is the line typed to enable
    // completion. It is empty for zsh, whose .zshrc has already done that.
    std::string name, command, load;
  };
  const Shell shells[] = {
      {"bash", "/bin/bash --norc --noprofile", "source <(quorvane completion bash)"},
      {"zsh", "/usr/bin/zsh", ""},
      {"fish", "/usr/bin/fish --no-config", "quorvane completion fish | source"},
  };
  int n = 0;
  for (const Shell& sh : shells) {
    SCOPED_TRACE(sh.name);
    // Without a space find returns npos and the whole command is taken as the path, as for zsh. A
    // missing shell is recorded as a failure, but the remaining shells are still tested.
    if (::access(sh.command.substr(0, sh.command.find(' ')).c_str(), X_OK) != 0) {
      ADD_FAILURE() << sh.name << " is not installed (scripts/install-deps)";
      continue;
    }
    Tmux t(dir_.path() + "/tmux" + std::to_string(n++), sh.command, shell_env);
    ASSERT_TRUE(t.ok());
    if (!sh.load.empty()) {
      t.Type(sh.load);
      t.Press("Enter");
    }
    t.Type("echo ready");
    t.Press("Enter");
    // The typed line also contains "ready", but after "echo "; only the command's output stands on
    // a line of its own. Once it shows, the completion script has been loaded.
    ASSERT_TRUE(t.WaitScreen("\nready\n", 20s)) << t.Screen();
    // The first Tab completes a command; the next one a site from the gateway.
    t.Type("quorvane vers");
    t.Press("Tab");
    EXPECT_TRUE(t.WaitScreen("quorvane versions", 20s)) << t.Screen();
    // Pressed only after the first completion is on the screen, so that the two Tabs are not taken
    // as one request.
    t.Press("Tab");
    EXPECT_TRUE(t.WaitScreen("quorvane versions comp.z1.test", 20s)) << t.Screen();
    // Completing the argument must not offer the command word again.
    EXPECT_EQ(t.Screen().find("versions versions"), std::string::npos) << t.Screen();
    // Drops the unfinished line without running it, so the next one starts at an empty prompt.
    t.Press("C-c");
    // A version number for rollback.
    t.Type("quorvane rollback comp.z1.test ");
    t.Press("Tab");
    EXPECT_TRUE(t.WaitScreen("quorvane rollback comp.z1.test 1", 20s)) << t.Screen();
    t.Press("C-c");
  }
}

}  // namespace
}  // namespace quorvane::e2e
