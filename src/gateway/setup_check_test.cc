/*
 * Stages a healthy machine in a temporary directory, breaks one part of it and checks which lines
 * RunSetupChecks reports. The fixture's SetUp fills settings and probes that agree with each
 * other, a test then changes one of them or a file on disk, and run() passes both to the checks. A
 * change therefore has to come after SetUp and before run(). Processes, GitHub, DNS and descriptor
 * limits are answered by fakes, while files and their modes are real. The last two tests need no
 * machine and cover name and address matching and the text report.
 */
#include "gateway/setup_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "base/fs.h"
#include "testing/recording_runner.h"

namespace quorvane::gateway {
namespace {

using testing::Exited;
using testing::RecordingRunner;

// A machine set up as the production guide says, in a temporary directory:
// nginx.conf includes conf.d/*.conf, whose quorvane.conf includes the
// gateway's block directory; nginx, sudo and the allowlist script answer 0.
class SetupCheckTest : public ::testing::Test {
 public:  // the broken set-ups below reach into the fixture
  // Runs before each fixture test by way of gtest, and again for each row of the table test, so
  // whatever a row may change has to be set back here.
  void SetUp() override {
    // Each broken set-up below starts again from the healthy machine.
    s_ = ServeSettings{};
    p_ = SetupProbes{};
    // The settings and probes below hold paths under this directory, so they have to be filled
    // again whenever it is replaced.
    dir_ = std::make_unique<TempDir>(*TempDir::Create("/tmp", "setup-check-test-"));
    const std::string d = dir_->path();
    ::chmod(d.c_str(), 0755);
    ASSERT_TRUE(MakeDirs(d + "/data/nginx", 0755).ok());
    ASSERT_TRUE(MakeDirs(d + "/etc/conf.d", 0755).ok());
    ASSERT_TRUE(MakeDirs(d + "/docs", 0755).ok());
    // The nginx descriptor check is judged against these three blocks: 65536 passes, while the
    // table expects 256 to fail even at this small number.
    for (const char* site : {"a.velloria.org.conf", "b.velloria.org.conf", "c.velloria.org.conf"}) {
      ASSERT_TRUE(WriteFile(d + "/data/nginx/" + site, "server {}\n").ok());
    }
    // The includes are relative, so conf.d is looked for beside this nginx.conf and not under the
    // real /etc/nginx. No mime.types is written, so the healthy run also shows that an include
    // without a file is no failure.
    ASSERT_TRUE(WriteFile(d + "/etc/nginx.conf",
                          "worker_processes auto;\nhttp {\n    include mime.types;\n"
                          "    include conf.d/*.conf;\n}\n")
                    .ok());
    // The quotes, the absolute path and the trailing comment are all forms the include search has
    // to cope with, since the healthy machine must pass with them.
    writeQuorvaneConf("log_format quorvane '$host';\ninclude \"" + d +
                      "/data/nginx/*.conf\"; # the gateway's blocks\n");
    // Neither script is ever started, because the recording runner answers in its place. What
    // counts is that the file exists and is executable.
    ASSERT_TRUE(WriteFile(d + "/nginx", "#!/bin/sh\n", 0755).ok());
    ASSERT_TRUE(WriteFile(d + "/regen", "#!/bin/sh\n", 0755).ok());
    // Also serves the WordPress row as a file that exists but cannot be executed.
    ASSERT_TRUE(WriteFile(d + "/server-hosts.txt", "www.velloria.org\n").ok());
    ASSERT_TRUE(WriteFile(d + "/docs/index.html", "<html></html>\n").ok());

    s_.data_dir = d + "/data";
    s_.listen = "127.0.0.1:8090";
    s_.public_url = "https://hosting.velloria.org";
    s_.github_client_id = "Iv1.abc";
    s_.github_client_secret = "secret";
    s_.github_url = "https://github.com";
    s_.github_api_url = "https://api.github.com";
    s_.zones = "velloria.org,velloria.app";
    s_.nginx_listen = "127.0.0.1:8081";
    s_.nginx_mode = "live";
    s_.sudo = "/usr/bin/sudo";
    s_.regen_allowlist = d + "/regen";
    s_.hestia_allowlist = d + "/server-hosts.txt";
    // Must equal what the resolve probe below returns, or the zone check complains. It also lies
    // outside the documentation ranges, so the placeholder check accepts it.
    s_.edge_ip = "198.18.0.5";
    s_.docs_dir = d + "/docs";

    // Commands recorded by an earlier row are dropped here, and the probes get their runner
    // pointer again because resetting them made it null.
    runner_.Clear();
    runner_.answer = [](const ProcessSpec&) { return Exited(0); };
    p_.runner = &runner_;
    p_.nginx_bin = d + "/nginx";
    p_.nginx_conf = d + "/etc/nginx.conf";
    p_.nginx_nofile = [] { return std::optional<uint64_t>(65536); };
    p_.own_nofile = [] { return uint64_t{65536}; };
    p_.offline = false;
    p_.github_device = [](const Context&) { return Status(); };
    p_.resolve = [](const std::string&) { return std::vector<std::string>{"198.18.0.5"}; };
    p_.local_addresses = [] { return std::vector<std::string>{"127.0.0.1", "10.0.0.2"}; };
  }

  // Replaces the whole file, so a row that wants no include line just writes text without one.
  void writeQuorvaneConf(const std::string& text) {
    ASSERT_TRUE(WriteFile(dir_->path() + "/etc/conf.d/quorvane.conf", text).ok());
  }

  std::vector<CheckLine> run() { return RunSetupChecks(Context::Background(), s_, p_); }

  std::unique_ptr<TempDir> dir_;
  ServeSettings s_;
  SetupProbes p_;
  RecordingRunner runner_;
};

std::string dump(const std::vector<CheckLine>& lines) { return SetupReportText(lines); }

// Returns the first line of that name, pointing into `lines`, so the vector has to outlive the
// result. Null means the check reported nothing at all, which the offline test relies on.
const CheckLine* find(const std::vector<CheckLine>& lines, std::string_view name) {
  for (const CheckLine& l : lines) {
    if (l.name == name) return &l;
  }
  return nullptr;
}

TEST_F(SetupCheckTest, HealthyMachinePassesAndRunsWhatTheGatewayRuns) {
  auto lines = run();
  // Stricter than SetupPassed, which lets warnings through.
  for (const CheckLine& l : lines) {
    EXPECT_EQ(l.level, CheckLevel::kOk) << dump(lines);
  }
  EXPECT_TRUE(SetupPassed(lines));
  // nginx's test and the allowlist script run through sudo -n, as serving does.
  EXPECT_EQ(runner_.Commands(),
            (std::vector<std::string>{"/usr/bin/sudo -n " + p_.nginx_bin + " -t",
                                      "/usr/bin/sudo -n " + s_.regen_allowlist}));
  EXPECT_NE(SetupReportJson(lines).find("\"ok\": true"), std::string::npos);
}

// Each broken set-up fails (or warns about) the check that names it, with a
// fix that says what to do.
TEST_F(SetupCheckTest, BrokenSetUpsNameTheirFix) {
  // The lambdas capture nothing and get the fixture as an argument, so the table can be built once
  // and each row still works on the state SetUp has just renewed.
  struct Case {
    const char* what;
    std::function<void(SetupCheckTest&)> breakIt;
    const char* check;
    CheckLevel level;
    const char* fix;  // a piece of the fix
    // Checks that rightly complain too; all others stay ok.
    std::set<std::string> also = {};
  };
  const Case cases[] = {
      {"no include of the block directory",
       [](SetupCheckTest& t) { t.writeQuorvaneConf("log_format quorvane '$host';\n"); },
       "nginx-include", CheckLevel::kFail, "/etc/nginx/conf.d/quorvane.conf"},
      {"the include commented out",
       [](SetupCheckTest& t) {
         // The path is the right one and only the leading # differs, so a plain text search for
         // the directory would wrongly pass.
         t.writeQuorvaneConf("# include " + t.s_.data_dir + "/nginx/*.conf;\n");
       },
       "nginx-include", CheckLevel::kFail, "include line"},
      {"sudo asks for a password",
       [](SetupCheckTest& t) {
         // Both sudo commands get this answer, which is why allowlist-script is listed as
         // complaining too.
         t.runner_.answer = [](const ProcessSpec&) {
           return Exited(1, "sudo: a password is required\n");
         };
       },
       "nginx-test",
       CheckLevel::kFail,
       "/etc/sudoers.d/quorvane",
       {"allowlist-script"}},
      {"nginx's configuration is broken",
       [](SetupCheckTest& t) {
         t.runner_.answer = [](const ProcessSpec& spec) {
           // Tells the two commands apart by their last argument: the nginx test ends in -t, the
           // allowlist command in the script's path. Only the first one fails here.
           if (spec.args.back() != "-t") return Exited(0);
           return Exited(1,
                         "nginx: [emerg] unknown directive \"lsten\" in x.conf:3\n"
                         "nginx: configuration file /etc/nginx/nginx.conf test failed\n");
         };
       },
       "nginx-test", CheckLevel::kFail, "names the file and line"},
      {"nginx not installed",
       [](SetupCheckTest& t) { t.p_.nginx_bin = t.dir_->path() + "/no-nginx"; }, "nginx",
       CheckLevel::kFail, "apt install nginx"},
      {"nginx's descriptor limit below the sites on disk",
       [](SetupCheckTest& t) { t.p_.nginx_nofile = [] { return std::optional<uint64_t>(256); }; },
       "descriptors-nginx", CheckLevel::kFail, "LimitNOFILE"},
      // systemd's default soft limit holds a few hundred sites' logs, not 1,000.
      {"nginx's descriptor limit too low for the number of sites",
       [](SetupCheckTest& t) {
         // With the three blocks from SetUp this makes 1003 files, so 2048 leaves about two
         // descriptors for each site and must still be too few.
         t.p_.nginx_nofile = [] { return std::optional<uint64_t>(2048); };
         for (int i = 0; i < 1000; ++i) {
           ASSERT_TRUE(WriteFile(t.s_.data_dir + "/nginx/s" + std::to_string(i) + ".z1.test.conf",
                                 "# a block\n")
                           .ok());
         }
       },
       "descriptors-nginx", CheckLevel::kFail, "restart nginx"},
      {"the gateway's descriptor limit below its connection cap",
       [](SetupCheckTest& t) { t.p_.own_nofile = [] { return uint64_t{1024}; }; },
       "descriptors-gateway", CheckLevel::kFail, "LimitNOFILE"},
      {"missing data directory",
       [](SetupCheckTest& t) { t.s_.data_dir = t.dir_->path() + "/nope"; },
       "data-dir",
       CheckLevel::kFail,
       "install -d -o quorvane",
       {"nginx-include"}},
      {"placeholders left in place",
       [](SetupCheckTest& t) {
         t.s_.public_url = "https://gateway.example.net";
         t.s_.zones = "example.net,velloria.org";
         t.s_.edge_ip = "203.0.113.10";
       },
       "placeholders",
       CheckLevel::kFail,
       "/etc/quorvane/gateway.env",
       {"zone-dns"}},
      {"the community domain left as the sample's",
       [](SetupCheckTest& t) { t.s_.community_domain = "example.org"; }, "placeholders",
       CheckLevel::kFail, "your community's domain"},
      {"missing docs directory",
       [](SetupCheckTest& t) { t.s_.docs_dir = "/usr/share/quorvane/no-docs"; }, "docs-dir",
       CheckLevel::kFail, "QUORVANE_DOCS_DIR"},
      {"docs directory never built",
       [](SetupCheckTest& t) { ::unlink((t.s_.docs_dir + "/index.html").c_str()); }, "docs-dir",
       CheckLevel::kWarn, "quorvane docs build"},
      {"missing downloads directory",
       [](SetupCheckTest& t) { t.s_.downloads_dir = t.dir_->path() + "/dl"; }, "downloads-dir",
       CheckLevel::kFail, "scripts/package"},
      {"allowlist script missing",
       [](SetupCheckTest& t) { t.s_.regen_allowlist = "/usr/local/sbin/none.sh"; },
       "allowlist-script", CheckLevel::kFail, "QUORVANE_REGEN_ALLOWLIST"},
      {"allowlist script fails",
       [](SetupCheckTest& t) {
         t.runner_.answer = [](const ProcessSpec& spec) {
           if (spec.args.back() == "-t") return Exited(0);
           return Exited(2, "certbot: command not found\n");
         };
       },
       "allowlist-script", CheckLevel::kFail, "contract"},
      {"no GitHub client id", [](SetupCheckTest& t) { t.s_.github_client_id.clear(); }, "github",
       CheckLevel::kFail, "https://hosting.velloria.org/auth/callback"},
      {"no GitHub client secret", [](SetupCheckTest& t) { t.s_.github_client_secret.clear(); },
       "github", CheckLevel::kWarn, "Enable Device Flow"},
      {"device flow off in the GitHub app",
       [](SetupCheckTest& t) {
         t.p_.github_device = [](const Context&) {
           return Status(Error::Plain("github: device_flow_disabled"));
         };
       },
       "github-device", CheckLevel::kFail, "Enable Device Flow"},
      {"plain http on a public host",
       [](SetupCheckTest& t) { t.s_.public_url = "http://hosting.velloria.org"; }, "public-url",
       CheckLevel::kFail, "https"},
      {"zone without a wildcard record",
       [](SetupCheckTest& t) {
         // A missing record only warns, so SetupPassed stays true for this row. The expected fix
         // is built from the first zone and the edge address.
         t.p_.resolve = [](const std::string&) { return std::vector<std::string>{}; };
       },
       "zone-dns", CheckLevel::kWarn, "*.velloria.org A 198.18.0.5"},
      {"unreadable database",
       [](SetupCheckTest& t) {
         // SetUp writes no database, and a missing one counts as ok, so this row needs a file that
         // is present but holds no database.
         ASSERT_TRUE(WriteFile(t.s_.data_dir + "/quorvane.db", std::string(4096, 'x')).ok());
       },
       "database", CheckLevel::kFail, "backup"},
      {"a zone that is no host name",
       [](SetupCheckTest& t) { t.s_.zones = "velloria.org,bad zone"; }, "settings",
       CheckLevel::kFail, "gateway.env"},
      {"WordPress runner not executable",
       [](SetupCheckTest& t) {
         t.s_.wp_network = "velloria.org";
         t.s_.wp_runner = t.dir_->path() + "/server-hosts.txt";
       },
       "wordpress", CheckLevel::kFail, "QUORVANE_WP_RUNNER"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    c.breakIt(*this);
    auto lines = run();
    const CheckLine* hit = nullptr;
    for (const CheckLine& l : lines) {
      // Name and level must both match, so an ok line under the same name does not hide the one
      // that complains.
      if (hit == nullptr && l.name == c.check && l.level == c.level) hit = &l;
    }
    // Stops the whole table, since the checks below read through `hit`. The softer EXPECTs let
    // later rows run.
    ASSERT_NE(hit, nullptr) << dump(lines);
    EXPECT_NE(hit->fix.find(c.fix), std::string::npos) << dump(lines);
    EXPECT_EQ(SetupPassed(lines), c.level != CheckLevel::kFail) << dump(lines);
    // Only the broken part complains.
    for (const CheckLine& l : lines) {
      if (l.name != c.check && c.also.count(l.name) == 0) {
        EXPECT_EQ(l.level, CheckLevel::kOk) << dump(lines);
      }
    }
  }
}

TEST_F(SetupCheckTest, DataDirectoryTheServiceUserCannotWrite) {
  ASSERT_EQ(::chmod(s_.data_dir.c_str(), 0555), 0);
  // root writes anywhere: check as nobody, like the service user would.
  const bool root = ::geteuid() == 0;
  if (root) {
    // Only the effective user changes. The real user stays root, which is what allows the switch
    // back below. SetUp opened the temporary directory to others so that this user can still reach
    // the data directory.
    ASSERT_EQ(::seteuid(65534), 0);
  }
  auto lines = run();
  // Root comes back before any result is asserted, because an ASSERT that returned early would
  // leave later tests running as the other user.
  if (root) {
    ASSERT_EQ(::seteuid(0), 0);
  }
  ::chmod(s_.data_dir.c_str(), 0755);
  const CheckLine* l = find(lines, "data-dir");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->level, CheckLevel::kFail) << dump(lines);
  EXPECT_NE(l->fix.find("chown -R quorvane:quorvane"), std::string::npos);
}

TEST_F(SetupCheckTest, OfflineAndDryrunSkipWhatTheyDoNotUse) {
  p_.offline = true;
  // Both network probes are rigged to complain if asked. An empty lookup would only warn and still
  // pass, so the absence of a zone-dns line is checked separately below.
  p_.github_device = [](const Context&) { return Status(Error::Plain("must not be asked")); };
  p_.resolve = [](const std::string&) { return std::vector<std::string>{}; };
  s_.nginx_mode = "dryrun";
  p_.nginx_bin = "/nonexistent/nginx";
  auto lines = run();
  EXPECT_TRUE(SetupPassed(lines)) << dump(lines);
  EXPECT_EQ(find(lines, "github-device"), nullptr);
  EXPECT_EQ(find(lines, "zone-dns"), nullptr);
  // In dryrun neither the nginx test nor the allowlist script is run.
  EXPECT_TRUE(runner_.Commands().empty());
}

TEST_F(SetupCheckTest, ThePackagesSampleSettingsFailUntilSet) {
  // The values packaging/gateway.env ships with.
  s_.public_url = "https://gateway.example.net";
  s_.zones = "example.net,example.com";
  s_.edge_ip = "203.0.113.10";
  s_.community_domain = "example.org";
  // The missing id is what makes the github check fail; a missing secret alone only warns.
  s_.github_client_id.clear();
  s_.github_client_secret.clear();
  auto lines = run();
  EXPECT_FALSE(SetupPassed(lines));
  EXPECT_EQ(find(lines, "placeholders")->level, CheckLevel::kFail);
  EXPECT_EQ(find(lines, "github")->level, CheckLevel::kFail);
  // Placeholder zones are not looked up.
  EXPECT_EQ(find(lines, "zone-dns"), nullptr);
}

TEST(SetupCheckNames, PlaceholdersAndDocumentationAddresses) {
  struct Case {
    const char* host;
    bool placeholder;
  };
  // Case and a trailing dot are ignored, and a match has to begin at a label, so myexample.net is
  // not under example.net. The reserved name must also come last, which lets example.net.br
  // through. Some fixed sample names outside the reserved domains count too.
  for (const Case& c :
       {Case{"example.net", true}, Case{"gateway.example.org", true}, Case{"EXAMPLE.COM.", true},
        Case{"sites.test", true}, Case{"x.invalid", true}, Case{"myexample.net", false},
        Case{"example.net.br", false}, Case{"velloria.org", false}, Case{"", false},
        Case{"gateway.your-community.org", true}, Case{"second-zone.org", true},
        Case{"my-community.org", false}}) {
    EXPECT_EQ(IsPlaceholderHost(c.host), c.placeholder) << c.host;
  }
  struct Addr {
    const char* ip;
    bool doc;
  };
  for (const Addr& a :
       {Addr{"203.0.113.10", true}, Addr{"192.0.2.1", true}, Addr{"198.51.100.255", true},
        Addr{"2001:db8::1", true}, Addr{"203.0.114.1", false}, Addr{"198.18.0.5", false},
        Addr{"2001:db9::1", false}, Addr{"not an ip", false}}) {
    EXPECT_EQ(IsDocumentationAddress(a.ip), a.doc) << a.ip;
  }
}

TEST(SetupCheckReport, TextNamesLevelAndFix) {
  std::vector<CheckLine> lines = {{"nginx", CheckLevel::kOk, "/usr/sbin/nginx", ""},
                                  {"github", CheckLevel::kFail, "no client id", "register"}};
  // Levels are padded so that names start in the same column, with the arrow indented to match. An
  // ok line has no fix and so no arrow line, and the closing count includes every check.
  EXPECT_EQ(SetupReportText(lines),
            "ok    nginx: /usr/sbin/nginx\n"
            "fail  github: no client id\n"
            "      -> register\n"
            "1 failed, 0 warned, 2 checks\n");
  EXPECT_FALSE(SetupPassed(lines));
}

}  // namespace
}  // namespace quorvane::gateway
