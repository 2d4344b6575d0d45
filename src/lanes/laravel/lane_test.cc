/*
 * Tests Lane::Run in two ways. The LaneTest cases pass in a recording fake, so they check the
 * command line and process settings the lane asks for, and how a canned result is mapped, without
 * starting a child. The LaneRunTest cases leave the process runner unset; the fixture writes a
 * shell script into a temporary directory, builds a lane on it, and the test then judges real
 * output, exit statuses and signals.
 */
#include "lanes/laravel/lane.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "base/format.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/process.h"
#include "testing/recording_runner.h"

namespace quorvane::laravel {
namespace {

using testing::RecordingRunner;

TEST(LaneTest, IsOffWithoutRunnerOrAppsFile) {
  RecordingRunner rec;
  // Each pair leaves one of the two settings empty, so either one missing has to be enough to
  // switch the lane off.
  for (auto [runner, apps] : {std::pair{"", "/etc/apps"}, std::pair{"/bin/runner", ""}}) {
    Lane lane({.runner = runner, .apps = apps, .process = &rec});
    EXPECT_FALSE(lane.Enabled());
    auto r = lane.Run(Context::Background(), "suite", {"about"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "the Laravel lane is not enabled on this gateway");
  }
  // The recorder is shared by both rounds, so an empty list shows that the refusal came before any
  // process was requested.
  EXPECT_TRUE(rec.Specs().empty());
}

TEST(LaneTest, CallsTheRunnerThroughSudoWithTheFixedEnvironment) {
  struct Case {
    std::string sudo;
    std::string want;
  };
  // With an empty sudo the "-n" has to go as well, since it is an option of sudo and not of the
  // runner.
  const Case cases[] = {
      {"/usr/bin/sudo", "/usr/bin/sudo -n /usr/local/bin/artisan-runner suite about --no-ansi"},
      {"", "/usr/local/bin/artisan-runner suite about --no-ansi"},
  };
  for (const Case& c : cases) {
    RecordingRunner rec;
    // A failing exit status with text on both streams must still come back as a result, not as an
    // error.
    rec.answer = [](const ProcessSpec&) {
      ProcessResult r;
      r.out = "Laravel\n";
      r.err = "warn\n";
      r.exit_code = 3;
      // 1,234,567 microseconds are 1234.567 ms, which rounds up to 1235 ms and prints as "1.235s";
      // cutting off the fraction would give "1.234s".
      r.duration = std::chrono::microseconds(1'234'567);
      return r;
    };
    Lane lane({.runner = "/usr/local/bin/artisan-runner",
               .sudo = c.sudo,
               .apps = "/etc/quorvane/artisan-apps.conf",
               .process = &rec});
    auto r = lane.Run(Context::Background(), "suite", {"about", "--no-ansi"});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->stdout_text, "Laravel\n");
    EXPECT_EQ(r->stderr_text, "warn\n");
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_EQ(r->duration, "1.235s");
    ASSERT_EQ(rec.Commands().size(), 1u);
    EXPECT_EQ(rec.Commands()[0], c.want);
    const ProcessSpec spec = rec.Specs()[0];
    EXPECT_EQ(spec.env, std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin"});
    EXPECT_FALSE(spec.combine_output);
    EXPECT_EQ(spec.max_output, size_t{1} << 20);
    // The config above sets no timeout, so this pins the default of 200,000 ms.
    EXPECT_EQ(spec.timeout, std::chrono::seconds(200));
  }
}

// The runner below is a real program, so the caps and the time limit are
// those of real pipes and process groups.
class LaneRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = TempDir::Create("/tmp", "laravel-lane-");
    ASSERT_TRUE(d.ok());
    dir_ = std::make_unique<TempDir>(std::move(*d));
  }

  // A runner script with `body` after the shebang line.
  std::string runner(std::string_view body) {
    const std::string path = dir_->path() + "/runner";
    // EXPECT is used because a gtest ASSERT returns without a value and cannot stand in a function
    // that returns a string.
    EXPECT_TRUE(WriteFileAtomic(path, "#!/bin/sh\n" + std::string(body), 0755).ok());
    return path;
  }

  Lane lane(const std::string& runner_path, std::chrono::milliseconds timeout) {
    // Lane cannot be copied or moved, so it must be built directly in the return statement. It
    // keeps a pointer to log_, which lives as long as the fixture.
    return Lane({.runner = runner_path,
                 .apps = dir_->path() + "/apps.conf",
                 .logger = &log_,
                 .timeout = timeout});
  }

  std::unique_ptr<TempDir> dir_;
  Logger log_{-1};
};

TEST_F(LaneRunTest, PassesOutputAndExitStatusThrough) {
  // printf repeats its format for each argument, so the bars show the argument borders: "a b"
  // stays one argument and the empty one appears as "||".
  auto l = lane(runner("printf '%s|' \"$@\"; echo \"$PATH\"; echo oops >&2; exit 7\n"),
                std::chrono::seconds(60));
  auto r = l.Run(Context::Background(), "suite", {"route:list", "a b", ""});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->stdout_text, "suite|route:list|a b||/usr/local/bin:/usr/bin:/bin\n");
  EXPECT_EQ(r->stderr_text, "oops\n");
  EXPECT_EQ(r->exit_code, 7);
}

TEST_F(LaneRunTest, LogsTheRunWithoutItsArguments) {
  auto file = TempFile::Create(dir_->path(), "log-");
  ASSERT_TRUE(file.ok());
  // The run is logged at debug level, so a logger with a higher threshold would leave the file
  // empty and the first check below would fail.
  Logger debug(file->fd(), LogLevel::kDebug);
  Lane l({.runner = runner("exit 2\n"), .apps = dir_->path() + "/apps.conf", .logger = &debug});
  ASSERT_TRUE(l.Run(Context::Background(), "suite", {"cache:forget", "secret-key"}).ok());
  auto text = ReadFile(file->path());
  ASSERT_TRUE(text.ok());
  // The pattern stops at "ms=" because the elapsed time differs from run to run.
  EXPECT_NE(text->find("level=DEBUG msg=artisan app=suite exit=2 ms="), std::string::npos) << *text;
  EXPECT_EQ(text->find("secret-key"), std::string::npos) << *text;
}

TEST_F(LaneRunTest, CapsEachStreamWithoutSplittingACharacter) {
  // 1 MiB - 1 bytes of "a", then "é" (two bytes) that the cap cuts in half,
  // then more that is dropped; the child still runs to its end.
  auto l = lane(runner("head -c 1048575 /dev/zero | tr '\\0' a\n"
                       "printf '\\303\\251'\n"
                       "head -c 3000000 /dev/zero\n"
                       "head -c 10 /dev/zero | tr '\\0' b >&2\n"
                       "exit 0\n"),
                std::chrono::seconds(60));
  auto r = l.Run(Context::Background(), "suite", {"list"});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->exit_code, 0);
  // The cap is 1,048,576 bytes: the "a"s fill all but one, the first byte of "é" takes the last,
  // and that half character is then removed.
  EXPECT_EQ(r->stdout_text, std::string(1048575, 'a'));
  // These bytes are written after standard output has passed its cap, so they show that the script
  // went on and that the streams are capped separately.
  EXPECT_EQ(r->stderr_text, "bbbbbbbbbb");
}

TEST_F(LaneRunTest, KillsTheRunnerAndItsChildrenAtTheTimeLimit) {
  const std::string pidfile = dir_->path() + "/child.pid";
  // The shell records the pid of its background sleep and then waits, so the limit strikes while
  // both processes are alive.
  auto l = lane(runner("echo started\nsleep 60 &\necho $! > " + pidfile + "\nwait\n"),
                std::chrono::milliseconds(300));
  auto r = l.Run(Context::Background(), "suite", {"serve"});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_EQ(r->stdout_text, "started\n");
  auto pid_text = ReadFile(pidfile);
  ASSERT_TRUE(pid_text.ok());
  const pid_t child = static_cast<pid_t>(std::stol(std::string(TrimSpace(*pid_text))));
  // The grandchild was signalled with its group; it is gone or a zombie of init.
  bool gone = false;
  // The kill takes effect asynchronously, so this polls up to 500 times at 10 ms, about 5 seconds
  // in all.
  for (int i = 0; i < 500 && !gone; ++i) {
    std::string stat;
    auto s = ReadFile("/proc/" + std::to_string(child) + "/stat");
    // In /proc stat the state letter follows the command name in parentheses, so ") Z" marks a
    // zombie; an unreadable file counts as gone.
    gone = !s.ok() || s->find(") Z") != std::string::npos;
    if (!gone) usleep(10'000);
  }
  EXPECT_TRUE(gone) << "pid " << child << " still runs";
}

TEST_F(LaneRunTest, ReportsARunnerThatCannotStart) {
  auto l = lane(dir_->path() + "/missing-runner", std::chrono::seconds(60));
  auto r = l.Run(Context::Background(), "suite", {"about"});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(StartsWith(r.error().Text(), "artisan could not be started: ")) << r.error().Text();
}

}  // namespace
}  // namespace quorvane::laravel
