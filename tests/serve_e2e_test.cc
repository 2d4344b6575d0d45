// The gateway as a whole: `quorvane serve` started as a process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "e2e_util.h"

namespace quorvane::e2e {
namespace {

// The paths derive from dir, so dir has to stay declared before root and log: members are
// initialised in declaration order. proc comes last and is therefore destroyed first, while the
// directory holding the data root and the log is still there.
struct Gateway {
  TempDir dir = std::move(*TempDir::Create("/tmp", "qv-e2e-"));
  int port = FreePort();
  std::string root = dir.path() + "/root";
  std::string log = dir.path() + "/gateway.log";
  std::unique_ptr<Proc> proc;

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  // Extra flags go after the defaults. ASSERT_TRUE needs a void function and returns from here
  // alone, so after a failed start the calling test carries on with its next line.
  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        "serve",        "--data-dir", root,     "--listen", "127.0.0.1:" + std::to_string(port),
        "--nginx-mode", "dryrun",     "--sudo", "",         "--zones",
        "z1.test"};
    args.insert(args.end(), extra.begin(), extra.end());
    proc = std::make_unique<Proc>(Binary(), args, std::map<std::string, std::string>{}, log);
    ASSERT_TRUE(WaitHealthy(url("/healthz"), std::chrono::seconds(10))) << ReadFileText(log);
  }
};

TEST(Serve, StartsAnswersAndStopsCleanlyOnSigterm) {
  Gateway g;
  g.start();
  for (const char* sub : {"sites", "nginx", "logs", "tmp", "quorvane.db"}) {
    struct stat st {};
    EXPECT_EQ(::stat((g.root + "/" + sub).c_str(), &st), 0) << sub;
  }
  struct stat db {};
  ASSERT_EQ(::stat((g.root + "/quorvane.db").c_str(), &db), 0);
  EXPECT_EQ(db.st_mode & 0777, 0600u);

  auto h = Http("GET", g.url("/healthz"));
  EXPECT_EQ(h.body, "ok\n");

  // Both passes expect the same answer: no Authorization header at all, and one whose scheme is
  // spelled in lower case, which counts as no bearer token.
  for (const char* auth : {"", "Authorization: bearer qvn_abc"}) {
    std::vector<std::string> hdrs;
    if (*auth) hdrs.push_back(auth);
    auto r = Http("GET", g.url("/v1/me?x=1"), hdrs);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.headers["www-authenticate"], "Bearer realm=\"quorvane\"");
    EXPECT_EQ(r.body,
              "{\n  \"error\": {\n    \"code\": \"unauthorized\",\n    \"message\": \"missing "
              "bearer token\",\n    \"hint\": \"run: quorvane login\"\n  }\n}\n");
  }

  g.proc->Signal(SIGTERM);
  EXPECT_EQ(g.proc->Wait(std::chrono::seconds(10)), 0);
  std::string log = ReadFileText(g.log);
  EXPECT_NE(log.find("msg=\"quorvane gateway listening\""), std::string::npos) << log;
  EXPECT_NE(log.find("msg=http method=GET path=/healthz status=200"), std::string::npos) << log;
  // The query never reaches the log.
  EXPECT_NE(log.find("path=/v1/me status=401"), std::string::npos) << log;
  EXPECT_EQ(log.find("x=1"), std::string::npos) << log;
}

TEST(Serve, StartupFailuresExitWithStatusOne) {
  Gateway g;
  g.start();
  // The same address again: the second gateway cannot listen.
  Gateway second;
  // second is not started; it lends a fresh data root, so that an occupied root cannot be the
  // cause of the failure and the taken port is left as the reason.
  auto r = RunProgram(
      Binary(), {"serve", "--data-dir", second.root, "--listen",
                 "127.0.0.1:" + std::to_string(g.port), "--nginx-mode", "dryrun", "--sudo", ""});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("error (internal): "), std::string::npos) << r.err;

  // A data root that cannot be created.
  auto bad =
      RunProgram(Binary(), {"serve", "--data-dir", "/proc/nope/root", "--listen", "127.0.0.1:0"});
  // Nothing can be created under /proc, even by root, and port 0 lets the system pick a free port,
  // so the failure comes from the data root.
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("error (internal): "), std::string::npos) << bad.err;
}

TEST(Cli, VersionAndHelp) {
  auto v = RunProgram(Binary(), {"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "quorvane version 0.6.1\n");
  auto h = RunProgram(Binary(), {"serve", "--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.out.find("data root (QUORVANE_DATA_DIR)"), std::string::npos);
  auto bad = RunProgram(Binary(), {"--json", "frobnicate", "x"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  // rfind with position 0 can match at the very start and nowhere else, so this is a prefix test:
  // 0 on a match, npos otherwise.
  EXPECT_EQ(bad.err.rfind("{\"error\":{\"code\":\"usage\"", 0), 0u) << bad.err;
}

}  // namespace
}  // namespace quorvane::e2e

namespace quorvane::e2e {
namespace {

TEST(BootstrapToken, MintsOnceAndRefusesTheWrongFileOrAccount) {
  TempDir dir = std::move(*TempDir::Create("/tmp", "qv-boot-"));
  // A mistyped data directory must not create a database.
  auto none = RunProgram(Binary(),
                         {"admin", "bootstrap-token", "--data-dir", dir.path(), "--login", "ana"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err.rfind("error (invalid_request): no gateway database at ", 0), 0u) << none.err;
  struct stat st {};
  EXPECT_NE(::stat((dir.path() + "/quorvane.db").c_str(), &st), 0);

  auto missing = RunProgram(Binary(), {"admin", "bootstrap-token", "--login", "ana"});
  EXPECT_EQ(missing.err, "error (invalid_request): --data-dir and --login are required\n");

  std::string db = dir.path() + "/quorvane.db";
  // Running a statement makes sqlite3 open the path and so create the file. It has no tables yet,
  // so the command that succeeds below has to set up the store itself.
  ASSERT_EQ(RunProgram("/usr/bin/sqlite3", {db, "select 1"}).status, 0);

  // A database that belongs to another account is refused (running as that
  // account's neighbour would leave files the gateway cannot open).
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(db.c_str(), 65534, 65534), 0);
    auto other = RunProgram(
        Binary(), {"admin", "bootstrap-token", "--data-dir", dir.path(), "--login", "ana"});
    EXPECT_EQ(other.status, 1);
    EXPECT_NE(other.err.find("belongs to another account"), std::string::npos) << other.err;
    ASSERT_EQ(::chown(db.c_str(), 0, 0), 0);
  }

  auto ok = RunProgram(Binary(), {"admin", "bootstrap-token", "--data-dir", dir.path(), "--login",
                                  "ana", "--name", "break-glass"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  auto shown = ok.out.find("Shown once:\nqvn_");
  ASSERT_NE(shown, std::string::npos) << ok.out;
  EXPECT_EQ(ok.out.rfind("Token for ana (owner), expires ", 0), 0u) << ok.out;
  // "Shown once:" and its newline are 12 characters, so the cut starts at qvn_. The secret runs to
  // the end of the output; 47 is those 4 characters and 43 more, so text printed after it would
  // fail the size check.
  std::string secret = ok.out.substr(shown + 12);
  secret.pop_back();  // the newline
  ASSERT_EQ(secret.size(), 47u);
  // Only the hash is kept: the secret appears in no file of the database.
  auto dump = RunProgram("/usr/bin/sqlite3", {db, ".dump"});
  EXPECT_EQ(dump.out.find(secret), std::string::npos);
  // Finding this name proves that the dump has content; without it the missing secret would prove
  // nothing.
  EXPECT_NE(dump.out.find("token.bootstrap"), std::string::npos);
  // The raw bytes are searched too, since free pages and the write-ahead log can hold text that
  // .dump does not print.
  for (const char* suffix : {"", "-wal"}) {
    EXPECT_EQ(ReadFileText(db + suffix).find(secret), std::string::npos) << suffix;
  }
}

}  // namespace
}  // namespace quorvane::e2e
