/*
 * Starts real programs through SpawnRunner and checks what comes back: the captured streams, the
 * exit status or signal, and the error text when nothing could be started. Many cases build a
 * ProcessSpec with shell(), change a field or two and hand it to run(), which uses a fresh runner
 * and a background context unless given another. Some checks read /proc, so the suite needs Linux
 * as well as the usual small tools in /bin and /usr/bin. Timing checks leave wide margins: a child
 * that would sleep 30 seconds must be done within 4.
 */
#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/fs.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

// The 20 second timeout is a backstop: a child that hangs shows up as a failed check instead of
// stalling the suite. The deadline tests replace it with a much shorter one.
ProcessSpec shell(std::string script) {
  ProcessSpec spec;
  spec.path = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  spec.env = {kChildPath};
  spec.timeout = 20s;
  return spec;
}

Result<ProcessResult> run(const ProcessSpec& spec, const Context& ctx = Context::Background()) {
  SpawnRunner runner;
  return runner.Run(ctx, spec);
}

// True when `pid` no longer runs (gone, or a zombie waiting for its reaper).
bool goneNow(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // No readable stat line means the process has been reaped and its /proc entry is gone.
  if (!std::getline(stat, line)) return true;
  // The line looks like "123 (name) S ...", and the name may itself hold spaces or parentheses.
  // Searching from the end finds the parenthesis that closes it; the state letter is two
  // characters further on.
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && line.size() > paren + 2 && line[paren + 2] == 'Z';
}

// A signalled process needs a moment to finish dying (and an orphan to be
// reaped by init), so ask for up to two seconds.
bool notRunning(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    if (goneNow(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(SpawnRunner, ExitCodeAndSeparateStreams) {
  auto r = run(shell("echo out; echo err >&2; exit 3"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->signal, 0);
  EXPECT_FALSE(r->timed_out);
  EXPECT_GT(r->duration.count(), 0);
}

TEST(SpawnRunner, CombinedStreams) {
  ProcessSpec spec = shell("echo out; echo err >&2; echo again");
  spec.combine_output = true;
  auto r = run(spec);
  ASSERT_TRUE(r.ok());
  // The exact order matters here: two separate captures joined afterwards would give
  // "out\nagain\nerr\n".
  EXPECT_EQ(r->out, "out\nerr\nagain\n");
  EXPECT_EQ(r->err, "");
  EXPECT_EQ(r->exit_code, 0);
}

TEST(SpawnRunner, ExactEnvironmentArgumentsAndNoStdin) {
  ::setenv("QV_PARENT_ONLY", "leak", 1);
  ProcessSpec spec;
  spec.path = "/usr/bin/env";
  spec.env = {"HOME=/nonexistent", "ODD=a b;$(no shell)", kChildPath};
  auto r = run(spec);
  ::unsetenv("QV_PARENT_ONLY");
  ASSERT_TRUE(r.ok());
  // With no arguments env prints its environment in order, so a full comparison catches an
  // inherited QV_PARENT_ONLY as well as a changed, missing or reordered entry.
  EXPECT_EQ(r->out, std::string("HOME=/nonexistent\nODD=a b;$(no shell)\n") + kChildPath + "\n");

  // Arguments reach the program as they are, without a shell reading them.
  spec.path = "/bin/echo";
  spec.args = {"$HOME", "a  b", "'q'"};
  r = run(spec);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "$HOME a  b 'q'\n");

  spec.path = "/bin/cat";  // would block forever on an inherited terminal or pipe
  spec.args = {};
  r = run(spec);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->exit_code, 0);
}

TEST(SpawnRunner, BareNameSearchesTheChildPath) {
  ProcessSpec spec;
  spec.path = "echo";
  spec.args = {"found"};
  // The search has to get past a relative entry and a missing directory before it reaches /bin.
  spec.env = {"PATH=relative:/nonexistent:/bin"};
  auto r = run(spec);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->out, "found\n");

  // Only the child's PATH counts, not this process's.
  spec.env = {"PATH=/nonexistent"};
  r = run(spec);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "start echo: executable file not found in PATH");

  spec.env = {};  // no PATH given: the fixed child PATH
  r = run(spec);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->out, "found\n");
}

TEST(SpawnRunner, WorkingDirectory) {
  auto dir = TempDir::Create("", "qv-proc-");
  ASSERT_TRUE(dir.ok());
  char real[PATH_MAX];
  // The temporary directory may lie behind a symbolic link, and pwd -P prints the physical path,
  // so the expected value is resolved too.
  ASSERT_NE(::realpath(dir->path().c_str(), real), nullptr);
  ProcessSpec spec;
  spec.path = "/bin/pwd";
  spec.args = {"-P"};
  spec.dir = dir->path();
  auto r = run(spec);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, std::string(real) + "\n");
}

TEST(SpawnRunner, StartFailuresNameTheProgram) {
  ProcessSpec spec;
  spec.path = "/nonexistent/tool";
  auto r = run(spec);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "start /nonexistent/tool: No such file or directory");

  // A slash makes this neither a bare name nor an absolute path, so it is refused outright and not
  // looked up.
  spec.path = "bin/sh";
  r = run(spec);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "start bin/sh: program must be an absolute path or a bare name");

  spec.path = "no-such-tool-here";
  r = run(spec);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "start no-such-tool-here: executable file not found in PATH");

  // The program exists this time, so the failure comes from the directory, and the text must name
  // both.
  spec.path = "/bin/pwd";
  spec.dir = "/nonexistent-dir";
  r = run(spec);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "start /bin/pwd: chdir /nonexistent-dir: No such file or directory");
}

TEST(SpawnRunner, ChildInheritsNoOtherDescriptors) {
  const int fd = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  // Descriptors 0 to 2 are expected in the child, so the check means something only for a higher
  // number.
  ASSERT_GE(fd, 3);
  // `$$` is the shell's pid, so the commands look at the shell's descriptor table. Listing
  // /proc/self/fd would also show the descriptor ls opens to read the directory.
  auto r =
      run(shell("[ -e /proc/$$/fd/" + std::to_string(fd) + " ] && echo inherited; ls /proc/$$/fd"));
  ::close(fd);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out.find("inherited"), std::string::npos);
  EXPECT_EQ(r->out, "0\n1\n2\n") << r->out;
}

TEST(SpawnRunner, OutputCapKeepsDrainingPipes) {
  // Far more than a pipe buffer on both streams: the child must not block.
  ProcessSpec spec =
      shell("head -c 3000000 /dev/zero; head -c 500000 /dev/zero >&2; echo done >&2");
  spec.max_output = 1000;
  auto r = run(spec);
  ASSERT_TRUE(r.ok());
  // The last command writes to standard error after both streams are far past the cap. A zero
  // status shows that the pipe was still open and being read at that point.
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_TRUE(r->out_truncated);
  EXPECT_EQ(r->err.size(), 1000u);
  EXPECT_TRUE(r->err_truncated);

  // Output of exactly the cap, 5 bytes of 5, is complete: the truncated flag needs at least one
  // dropped byte.
  spec = shell("printf 12345");
  spec.max_output = 5;
  r = run(spec);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "12345");
  EXPECT_FALSE(r->out_truncated);
}

TEST(SpawnRunner, DeadlineEndsChildAndItsGroup) {
  // The shell starts a background sleeper, reports its pid and waits.
  ProcessSpec spec = shell("sleep 30 & echo $!; wait");
  spec.timeout = 300ms;
  spec.kill_grace = 5s;
  const auto before = std::chrono::steady_clock::now();
  auto r = run(spec);
  ASSERT_TRUE(r.ok());
  // The bound is below the 5 second grace, so it also shows that the runner returns once SIGTERM
  // has worked and does not sit out the grace period.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 4s);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->signal, SIGTERM);
  EXPECT_EQ(r->exit_code, -1);
  const pid_t grandchild = std::atoi(r->out.c_str());
  // Without a pid in the output atoi gives 0, and /proc/0 does not exist, so notRunning would
  // succeed without having checked anything.
  ASSERT_GT(grandchild, 0) << r->out;
  EXPECT_TRUE(notRunning(grandchild));
}

TEST(SpawnRunner, KillAfterGraceWhenTermIgnored) {
  // An ignored signal stays ignored across exec, so the sleep started by the shell does not react
  // to SIGTERM either. Only the SIGKILL, due about 400 ms after the start, ends them.
  ProcessSpec spec = shell("trap '' TERM; echo ready; sleep 30");
  spec.timeout = 200ms;
  spec.kill_grace = 200ms;
  auto r = run(spec);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_EQ(r->out, "ready\n");
}

TEST(SpawnRunner, ContextCancellationAndDeadline) {
  Context ctx = Context::Background().WithCancel();
  // The thread holds its own copy of the context, so the test relies on copies sharing one
  // cancellation state.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(150ms);
    ctx.Cancel();
  });
  auto r = run(shell("sleep 30"), ctx);
  // Join before the first ASSERT: a failed ASSERT returns from the test, and destroying a joinable
  // thread would terminate the whole process.
  canceller.join();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->signal, SIGTERM);
  // The spec still allows 20 seconds, so an end within 4 can only come from the context.
  EXPECT_LT(r->duration, 4s);

  // A context deadline shorter than the child's own timeout wins.
  r = run(shell("sleep 30"), Context::Background().WithTimeout(150ms));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  EXPECT_LT(r->duration, 4s);

  // Nothing starts under a context that is already done.
  Context done = Context::Background().WithCancel();
  done.Cancel();
  r = run(shell("echo started"), done);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(kCanceled));
  EXPECT_EQ(r.error().Text(), "start /bin/sh: context canceled");
}

}  // namespace
}  // namespace quorvane
