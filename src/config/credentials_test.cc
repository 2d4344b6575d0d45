/*
 * Exercises where the credentials file lives, how it is saved, loaded and cleared, and which
 * gateway and token a command ends up using. The fixture builds a temporary directory and points
 * Environment::config_dir inside it, so its tests work on a file of their own. Tests either go
 * through Save or plant raw JSON with writeFile, then look at the result through Load, Choose or
 * the file system. Table rows share one Environment and one folder, so each pass has to reset the
 * file and both environment overrides first.
 */
#include "config/credentials.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "api/error.h"
#include "base/fs.h"

namespace quorvane::config {
namespace {

class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = TempDir::Create("/tmp", "qv-config-");
    ASSERT_TRUE(d.ok()) << d.error().Text();
    tmp_ = std::make_unique<TempDir>(std::move(d).value());
    // The folder is named but not created: Save has to create it, and writeFile does so for tests
    // that start from an existing file.
    env_.config_dir = tmp_->path() + "/conf";
  }

  std::string file() const { return env_.config_dir + "/credentials.json"; }

  // Bypasses Save, so a test can plant JSON that Save would not produce, such as malformed text or
  // a missing gateway.
  void writeFile(std::string_view text) {
    ASSERT_TRUE(MakeDirs(env_.config_dir, 0700).ok());
    ASSERT_TRUE(WriteFileAtomic(file(), text, 0600).ok());
  }

  // Names come in readdir order, which is unspecified, so a caller expecting several must sort
  // them. A directory that cannot be opened gives an empty list, which fails a comparison with
  // expected names.
  std::vector<std::string> dirEntries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    return names;
  }

  std::unique_ptr<TempDir> tmp_;
  Environment env_;
};

// Sets only the three fields that decide the location, in their order of precedence; the rest of
// Environment keeps its defaults.
Environment dirs(std::string config_dir, std::string xdg, std::string home) {
  Environment env;
  env.config_dir = std::move(config_dir);
  env.xdg_config_home = std::move(xdg);
  env.home = std::move(home);
  return env;
}

TEST(DirTest, LocationRules) {
  struct Case {
    const char* name;
    Environment env;
    std::string want;  // "" means an error
  };
  // An explicit config dir is used as it stands, while the XDG directory gets "/quorvane" and the
  // home directory "/.config/quorvane" appended. An empty string counts as not set.
  const Case cases[] = {
      {"config dir wins", dirs("/c", "/x", "/h"), "/c"},
      {"empty config dir falls back to XDG", dirs("", "/x", "/h"), "/x/quorvane"},
      {"then the home directory", dirs("", "", "/h"), "/h/.config/quorvane"},
      {"no home at all", dirs("", "", ""), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Dir and Path must agree: both fail when no location is known, otherwise Path is Dir plus the
    // file name, as "/x/quorvane" and "/x/quorvane/credentials.json".
    auto dir = Dir(c.env);
    auto path = Path(c.env);
    if (c.want.empty()) {
      EXPECT_FALSE(dir.ok());
      EXPECT_FALSE(path.ok());
      continue;
    }
    ASSERT_TRUE(dir.ok()) << dir.error().Text();
    EXPECT_EQ(*dir, c.want);
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(*path, c.want + "/credentials.json");
  }
}

TEST_F(CredentialsTest, SaveWritesPrivateFileInPrivateDirectory) {
  // Missing parents are created too, and a permissive umask changes nothing.
  env_.config_dir = tmp_->path() + "/a/b/quorvane";
  // With umask 0 the kernel strips no bits from requested modes, so the checks below see exactly
  // what Save asked for. The old mask is put back before the first ASSERT, since an early return
  // would leave it at 0 for later tests.
  const mode_t old_umask = ::umask(0);
  Status s = Save({"https://gw.test", "qvt_secret", "alice", {"read", "publish"}}, env_);
  ::umask(old_umask);
  ASSERT_TRUE(s.ok()) << s.error().Text();

  struct stat st;
  ASSERT_EQ(::stat(env_.config_dir.c_str(), &st), 0);
  // The mask 07777 drops the file type but keeps setuid, setgid and sticky bits, so an unexpected
  // special bit fails the test too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((tmp_->path() + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto text = ReadFile(file());
  ASSERT_TRUE(text.ok());
  // Pins the whole text: member order, two-space indentation and the final newline.
  EXPECT_EQ(*text,
            "{\n"
            "  \"gateway\": \"https://gw.test\",\n"
            "  \"token\": \"qvt_secret\",\n"
            "  \"login\": \"alice\",\n"
            "  \"scopes\": [\n"
            "    \"read\",\n"
            "    \"publish\"\n"
            "  ]\n"
            "}\n");
  EXPECT_EQ(dirEntries(env_.config_dir), std::vector<std::string>{"credentials.json"});
}

TEST_F(CredentialsTest, SaveLeavesOutEmptyLoginAndScopes) {
  ASSERT_TRUE(Save({"https://gw.test", "t", "", {}}, env_).ok());
  auto text = ReadFile(file());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "{\n  \"gateway\": \"https://gw.test\",\n  \"token\": \"t\"\n}\n");
}

TEST_F(CredentialsTest, SaveReplacesAtomicallyAndNeverWritesThroughPlantedFiles) {
  // An older file is in place, so this save has to replace rather than create.
  writeFile(R"({"gateway":"https://old.test","token":"old"})");
  // A file (or link) planted at the old fixed temporary name must neither be
  // written through nor stop the save.
  const std::string victim = tmp_->path() + "/victim";
  ASSERT_TRUE(WriteFileAtomic(victim, "untouched", 0644).ok());
  // Following this link would overwrite "untouched" with the new credentials, while an exclusive
  // create of the same name would fail with EEXIST and stop the save.
  ASSERT_EQ(::symlink(victim.c_str(), (file() + ".tmp").c_str()), 0);

  ASSERT_TRUE(Save({"https://new.test", "new", "bob", {}}, env_).ok());

  auto loaded = LoadFile(env_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  EXPECT_EQ(loaded->gateway, "https://new.test");
  EXPECT_EQ(loaded->token, "new");
  auto v = ReadFile(victim);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, "untouched");
  // Only the file and the planted link remain: no temporary file is left.
  auto names = dirEntries(env_.config_dir);
  // Sorted because readdir promises no order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"credentials.json", "credentials.json.tmp"}));
}

TEST_F(CredentialsTest, FailedSaveLeavesNoTemporaryFile) {
  // The rename cannot replace a directory, whatever the privileges.
  ASSERT_TRUE(MakeDirs(file() + "/inside", 0700).ok());
  Status s = Save({"https://new.test", "secret", "", {}}, env_);
  EXPECT_FALSE(s.ok());
  // The one entry left is the directory standing at the file's name, so whatever Save wrote before
  // the failure is gone again.
  EXPECT_EQ(dirEntries(env_.config_dir), std::vector<std::string>{"credentials.json"});
}

TEST_F(CredentialsTest, LoadAppliesDefaultsFileAndEnvironment) {
  struct Case {
    const char* name;
    const char* file;  // null: no file
    std::string env_gateway, env_token;
    Credentials want;
  };
  const Case cases[] = {
      {"no file", nullptr, "", "", {kDefaultGateway, "", "", {}}},
      {"file",
       R"({"gateway":"https://a.test","token":"t1","login":"al","scopes":["read"]})",
       "",
       "",
       {"https://a.test", "t1", "al", {"read"}}},
      {"missing members keep defaults",
       R"({"token":"t1"})",
       "",
       "",
       {kDefaultGateway, "t1", "", {}}},
      {"empty gateway in file",
       R"({"gateway":"","token":"t1"})",
       "",
       "",
       {kDefaultGateway, "t1", "", {}}},
      {"unknown members ignored",
       R"({"gateway":"https://a.test","extra":[1,2]})",
       "",
       "",
       {"https://a.test", "", "", {}}},
      {"environment overrides",
       R"({"gateway":"https://a.test","token":"t1"})",
       "https://b.test",
       "t2",
       {"https://b.test", "t2", "", {}}},
      {"environment token without file", nullptr, "", "t2", {kDefaultGateway, "t2", "", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous row's file; otherwise "environment token without file" would still read
    // the JSON of the row before it. On the first pass there is nothing to remove, which Clear
    // must accept.
    ASSERT_TRUE(Clear(env_).ok());
    if (c.file != nullptr) writeFile(c.file);
    // Assigned even when empty, so that an override from one row cannot leak into the next.
    env_.gateway = c.env_gateway;
    env_.token = c.env_token;
    auto got = Load(env_);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(CredentialsTest, LoadFailures) {
  writeFile("{not json");
  auto got = Load(env_);
  ASSERT_FALSE(got.ok());
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix:
  // the message must open with the file's path.
  EXPECT_EQ(got.error().Text().rfind("parse " + file() + ": ", 0), 0u) << got.error().Text();

  // Well-formed JSON with a number where a string belongs is reported as a parse error as well.
  writeFile(R"({"token": 7})");
  got = Load(env_);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Text().find("parse "), std::string::npos);

  // A read error other than a missing file is not mistaken for "no file".
  ASSERT_TRUE(Clear(env_).ok());
  // A directory exists under the file's name yet cannot be read as text. mkdir needs that name
  // free, hence the Clear before it.
  ASSERT_EQ(::mkdir(file().c_str(), 0700), 0);
  got = Load(env_);
  EXPECT_FALSE(got.ok());
}

TEST_F(CredentialsTest, ClearRemovesFileAndAcceptsMissingOne) {
  writeFile(R"({"token":"t"})");
  ASSERT_TRUE(Clear(env_).ok());
  EXPECT_NE(::access(file().c_str(), F_OK), 0);
  // Clearing twice succeeds, so a caller need not check for the file first.
  EXPECT_TRUE(Clear(env_).ok());
}

TEST_F(CredentialsTest, ChooseGatewayAndToken) {
  struct Case {
    const char* name;
    const char* file;  // null: no file
    std::string flag, env_gateway, env_token;
    Target want;
  };
  const char* saved = R"({"gateway":"https://a.test/","token":"file-token"})";
  // The flag beats the environment gateway, which beats the file, then the default. A file token
  // goes only to the gateway its file belongs to, and token_withheld is true just when such a
  // token is held back: it stays false with no file or when an environment token is used. The
  // login command names the gateway only when the choice differs from the file's, or from the
  // default if the file names none.
  const Case cases[] = {
      {"file gateway and token",
       saved,
       "",
       "",
       "",
       {"https://a.test", "file-token", false, "quorvane login"}},
      {"flag naming the same gateway",
       saved,
       "https://a.test//",
       "",
       "",
       {"https://a.test", "file-token", false, "quorvane login"}},
      {"flag for another gateway withholds the file token",
       saved,
       "https://b.test/",
       "",
       "",
       {"https://b.test", "", true, "quorvane login --gateway https://b.test"}},
      {"environment gateway elsewhere withholds it too",
       saved,
       "",
       "https://b.test",
       "",
       {"https://b.test", "", true, "quorvane login --gateway https://b.test"}},
      {"flag beats environment",
       saved,
       "https://a.test",
       "https://b.test",
       "",
       {"https://a.test", "file-token", false, "quorvane login"}},
      {"environment token goes anywhere",
       saved,
       "https://b.test",
       "",
       "env-token",
       {"https://b.test", "env-token", false, "quorvane login --gateway https://b.test"}},
      {"environment token beats file",
       saved,
       "",
       "",
       "env-token",
       {"https://a.test", "env-token", false, "quorvane login"}},
      {"no file", nullptr, "", "", "", {kDefaultGateway, "", false, "quorvane login"}},
      {"no file, other gateway",
       nullptr,
       "http://127.0.0.1:1",
       "",
       "",
       {"http://127.0.0.1:1", "", false, "quorvane login --gateway http://127.0.0.1:1"}},
      {"file without gateway is for the default",
       R"({"token":"file-token"})",
       "",
       "",
       "",
       {kDefaultGateway, "file-token", false, "quorvane login"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Clear(env_).ok());
    if (c.file != nullptr) writeFile(c.file);
    env_.gateway = c.env_gateway;
    env_.token = c.env_token;
    auto got = Choose(c.flag, env_);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    // Compared member by member, so a failure shows which part of the choice is wrong.
    EXPECT_EQ(got->gateway, c.want.gateway);
    EXPECT_EQ(got->token, c.want.token);
    EXPECT_EQ(got->token_withheld, c.want.token_withheld);
    EXPECT_EQ(got->login_command, c.want.login_command);
  }
}

TEST(RequireTokenTest, NotLoggedInNamesTheLoginCommand) {
  EXPECT_TRUE(RequireToken({"https://a.test", "t", false, "quorvane login"}).ok());

  // A withheld token arrives here as an empty one and is refused like a missing one. The hint
  // repeats login_command, so the user is told to log in to the gateway actually chosen.
  Status s = RequireToken({"https://b.test", "", true, "quorvane login --gateway https://b.test"});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code(), api::kUnauthorized);
  EXPECT_EQ(s.error().status(), 401);
  EXPECT_EQ(s.error().message(), "not logged in");
  EXPECT_EQ(s.error().hint(), "run: quorvane login --gateway https://b.test");
}

}  // namespace
}  // namespace quorvane::config
