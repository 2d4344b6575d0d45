/*
 * Checks the text of a record through the static Format call, then levels and threads through a
 * Logger writing to a real pipe. In the pipe tests the writing must be finished before drain,
 * which closes the write end.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <thread>

namespace quorvane {
namespace {

TEST(Log, FormatQuotesOnlyWhenNeeded) {
  struct Case {
    LogField field;
    const char* want;
  };
  // A backslash alone doesn't ask for quotes, so it stays single and bare. A list is joined with
  // blanks before the check, so one host stays bare and two are quoted.
  const Case cases[] = {
      {{"path", "/healthz"}, "path=/healthz"},
      {{"status", 200}, "status=200"},
      {{"ok", true}, "ok=true"},
      {{"err", "open x: no such file"}, R"(err="open x: no such file")"},
      {{"q", "a=b"}, R"(q="a=b")"},
      {{"q", "say \"hi\""}, R"(q="say \"hi\"")"},
      {{"q", ""}, R"(q="")"},
      {{"q", "line\nbreak"}, R"(q="line\nbreak")"},
      {{"q", "tab\there"}, R"(q="tab\there")"},
      {{"q", "back\\slash"}, R"(q=back\slash)"},
      {{"q", "ação"}, "q=ação"},
      {{"q", "nb\xC2\xA0sp"}, R"(q="nb\u00a0sp")"},
      {{"q", "bad\xff"}, R"(q="bad\xff")"},
      {{"hosts", std::vector<std::string>{"a.test"}}, "hosts=[a.test]"},
      {{"hosts", std::vector<std::string>{"a.test", "b.test"}}, R"(hosts="[a.test b.test]")"},
      {{"hosts", std::vector<std::string>{}}, "hosts=[]"},
      {{"odd key", "v"}, R"("odd key"=v)"},
  };
  for (const Case& c : cases) {
    // Empty time text leaves out time=, which keeps the expected string fixed.
    EXPECT_EQ(Logger::Format("", LogLevel::kInfo, "m", {c.field}),
              std::string("level=INFO msg=m ") + c.want);
  }
}

TEST(Log, FormatRecordLayout) {
  EXPECT_EQ(Logger::Format("2026-12-16T05:55:09.123Z", LogLevel::kInfo, "http",
                           {{"method", "GET"},
                            {"path", "/healthz"},
                            {"status", 200},
                            {"ms", 0},
                            {"ip", "127.0.0.1"}}),
            "time=2026-12-16T05:55:09.123Z level=INFO msg=http method=GET path=/healthz "
            "status=200 ms=0 ip=127.0.0.1");
  EXPECT_EQ(Logger::Format("", LogLevel::kWarn, "reload failed", {}),
            R"(level=WARN msg="reload failed")");
  EXPECT_EQ(Logger::Format("", LogLevel::kError, "x", {}), "level=ERROR msg=x");
  EXPECT_EQ(Logger::Format("", LogLevel::kDebug, "x", {}), "level=DEBUG msg=x");
}

class LogPipe : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe(fds_), 0); }
  void TearDown() override {
    ::close(fds_[0]);
    // After drain the descriptor is -1, so it isn't closed twice.
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  // Closes the write end first, as read reports end of stream only when no writer is left;
  // otherwise the loop would block. Call it once, after the last record.
  std::string drain() {
    ::close(fds_[1]);
    fds_[1] = -1;
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  int fds_[2] = {-1, -1};
};

TEST_F(LogPipe, WritesLevelsAtOrAboveMinimum) {
  {
    Logger log(fds_[1], LogLevel::kInfo);
    log.Debug("hidden");
    log.Info("shown", {{"host", "blog.z1.test"}});
    log.Warn("careful");
  }
  const std::string out = drain();
  // regex_match must cover the whole text, so a debug line that got through would fail it too.
  const std::regex line(
      R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z level=INFO msg=shown host=blog\.z1\.test
time=\S+ level=WARN msg=careful
)");
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}

// Nothing reads the pipe until the threads are joined, so the whole output must fit its buffer:
// 200 records of about 64 bytes are near 13 KB, under the usual 64 KB on Linux.
TEST_F(LogPipe, ConcurrentRecordsStayWhole) {
  Logger log(fds_[1]);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 50; ++i) log.Info("tick", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  const std::string out = drain();
  const std::regex record(R"(time=\S+ level=INFO msg=tick thread=\d i=\d+)");
  size_t lines = 0;
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1, ++lines) {
    EXPECT_TRUE(std::regex_match(out.substr(start, nl - start), record));
  }
  // 4 threads times 50 records. The count catches lost records, which the match on single lines
  // can't see.
  EXPECT_EQ(lines, 200u);
}

}  // namespace
}  // namespace quorvane
