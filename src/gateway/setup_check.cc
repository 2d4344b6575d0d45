/*
 * Examines settings and machine before the gateway is put to work, and reports each finding with a
 * level, a detail and, where needed, a fix. RunSetupChecks passes one Report through the checks in
 * a fixed order; a failed check does not stop the later ones. Files are examined directly, while
 * program runs, descriptor limits, GitHub and DNS come through SetupProbes, which RealSetupProbes
 * fills with functions that ask the real system. The collected lines then go to SetupPassed and to
 * the text or JSON report, where a fail line, but not a warning, spoils the verdict.
 */
#include "gateway/setup_check.h"

#include <arpa/inet.h>
#include <fnmatch.h>
#include <glob.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/fs.h"
#include "base/json_writer.h"
#include "base/process.h"
#include "github/github.h"
#include "lanes/static_sites/names.h"
#include "mcpserver/http_guard.h"
#include "store/store.h"

namespace quorvane::gateway {
namespace {

namespace fs = std::filesystem;

// Long enough for a slow script; the allowlist check's fix text promises the same minute, so
// change both together.
constexpr auto kProgramDeadline = std::chrono::seconds(60);
// Spent per zone, one after another: three zones whose lookups hang take 15 seconds.
constexpr auto kResolveDeadline = std::chrono::seconds(5);
constexpr auto kGitHubDeadline = std::chrono::seconds(15);
// Bounds on following nginx's includes.
constexpr int kMaxIncludeDepth = 8;
// Counts distinct files, the main configuration among them, so a broad glob cannot make the walk
// endless.
constexpr size_t kMaxIncludeFiles = 500;
// Descriptors a process needs besides those of its connections and logs.
constexpr uint64_t kGatewaySpare = 64;
// Compared with the cap computed for max-connections 0; a number set by the operator is not held
// to this floor.
constexpr int64_t kAutomaticConnectionsFloor = 1024;
// nginx: two log files per site block plus room for its connections.
constexpr uint64_t kNginxConnectionRoom = 512;

// Where the package puts its samples; fixes point there.
constexpr const char* kExamples = "/usr/share/doc/quorvane/examples";
// Named in the fix text as the place to correct settings; the checks do not read it.
constexpr const char* kEnvFile = "/etc/quorvane/gateway.env";

// Keeps the findings in the order they are added, which is the order of the printed report. An ok
// line has an empty fix, and SetupReportText prints no arrow line for it.
class Report {
 public:
  void Ok(std::string name, std::string detail) {
    lines_.push_back({std::move(name), CheckLevel::kOk, std::move(detail), ""});
  }
  void Warn(std::string name, std::string detail, std::string fix) {
    lines_.push_back({std::move(name), CheckLevel::kWarn, std::move(detail), std::move(fix)});
  }
  void Fail(std::string name, std::string detail, std::string fix) {
    lines_.push_back({std::move(name), CheckLevel::kFail, std::move(detail), std::move(fix)});
  }
  // Moves the lines out, so it is called once, after the last check.
  std::vector<CheckLine> Take() { return std::move(lines_); }

 private:
  std::vector<CheckLine> lines_;
};

// Uses the effective user, the one whose rights decide whether files can be created. The name is
// copied into a string at once because getpwuid returns static storage that a later call
// overwrites. A user without a passwd entry shows as, for instance, "uid 1001".
std::string currentUser() {
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr) return pw->pw_name;
  return "uid " + std::to_string(::geteuid());
}

bool executable(const std::string& path) {
  struct stat st;
  // The regular-file test is needed because a directory with its search bit set also passes X_OK.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The last non-empty line of a program's output, bounded for one report line.
std::string lastLine(std::string_view out) {
  // Trimming first matters: output normally ends in a newline, and the search from the end would
  // otherwise find an empty last line.
  std::string_view t = TrimSpace(out);
  size_t nl = t.rfind('\n');
  if (nl != std::string_view::npos) t = TrimSpace(t.substr(nl + 1));
  if (t.size() > 200) t = t.substr(0, 200);
  return std::string(t);
}

// The host of an http(s) URL, lower-cased, without port or brackets' content
// changed; empty when the URL has no scheme.
std::string urlHost(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return "";
  std::string_view rest = url.substr(sep + 3);
  // The path is cut off before the search for '@', so an '@' in a path or query is not taken for
  // the end of user information. With none of these characters the whole rest is kept.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // An IPv6 literal has colons of its own, so it is cut at the bracket and not at the first colon.
  // The brackets stay, which lets checkPublicURL append a port to the result. Without a closing
  // bracket npos + 1 wraps to 0 and the host is empty.
  if (StartsWith(rest, "[")) return ToLower(rest.substr(0, rest.find(']') + 1));
  // Drops the port and the case: "GW.test:8443" becomes "gw.test".
  return ToLower(rest.substr(0, rest.find(':')));
}

// Runs `program args` the way the gateway does: through `sudo -n` when a sudo
// binary is set, so a rule that asks for a password fails at once.
Result<ProcessResult> runLikeGateway(const Context& ctx, const ServeSettings& s,
                                     ProcessRunner& runner, const std::string& program,
                                     std::vector<std::string> args) {
  ProcessSpec spec;
  if (s.sudo.empty()) {
    spec.path = program;
    spec.args = std::move(args);
  } else {
    spec.path = s.sudo;
    // The program goes after sudo's own option and before its arguments, giving for example `sudo
    // -n /usr/sbin/nginx -t`. A sudoers rule has to allow this very command line, which is why the
    // fix text names program and arguments.
    spec.args = {"-n", program};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
  }
  spec.env = {kChildPath};
  spec.timeout = kProgramDeadline;
  // nginx -t and sudo write their messages to standard error; lastLine and sudoRefused look for
  // them in the one combined output.
  spec.combine_output = true;
  spec.max_output = 64 * 1024;
  return runner.Run(ctx.WithTimeout(kProgramDeadline), spec);
}

// Recognises sudo's refusals by their English wording. Callers ask only after a run that did not
// succeed; a refusal worded otherwise is reported as an ordinary failure of the program, with the
// last line of output as detail.
bool sudoRefused(std::string_view out) {
  return out.find("password is required") != std::string_view::npos ||
         out.find("terminal is required") != std::string_view::npos ||
         out.find("not allowed to execute") != std::string_view::npos ||
         out.find("may not run sudo") != std::string_view::npos;
}

std::string sudoersFix(const std::string& what) {
  return Format(
      "let the service user run %s through sudo without a password: copy %s/sudoers to "
      "/etc/sudoers.d/quorvane (mode 0440) and check it with visudo -cf",
      {what, kExamples});
}

// --- settings ----------------------------------------------------------------

void checkSettings(const ServeSettings& s, Report& r) {
  // Problems are gathered and reported in one line, so that a single run shows all that has to be
  // corrected.
  std::vector<std::string> bad;
  std::vector<std::string> zones = SplitZones(s.zones);
  if (zones.empty()) bad.push_back("no zones");
  for (const std::string& z : zones) {
    if (!static_sites::ValidHostName(z)) bad.push_back(Format("zone %q is not a host name", {z}));
  }
  if (Status st = github::CheckOrigin(s.github_url); !st.ok()) {
    bad.push_back("github-url: " + st.error().Text());
  }
  if (Status st = github::CheckOrigin(s.github_api_url); !st.ok()) {
    bad.push_back("github-api-url: " + st.error().Text());
  }
  for (const std::string& o : SplitList(s.allowed_origins)) {
    // OriginOf gives an empty string for what it cannot read as an origin, so empty is the error
    // value here.
    if (mcpserver::OriginOf(o).empty()) {
      bad.push_back(Format("allowed origin %q is not an http or https origin", {o}));
    }
  }
  if (s.nginx_mode != "live" && s.nginx_mode != "dryrun") {
    bad.push_back(Format("nginx-mode %q is neither live nor dryrun", {s.nginx_mode}));
  }
  if (s.listen.empty()) bad.push_back("no listen address");
  // The empty case is tested first because the second half reads the first character. The path
  // must be absolute since nginx's include patterns are later matched against it as text.
  if (s.data_dir.empty() || s.data_dir[0] != '/') {
    bad.push_back(Format("data-dir %q is not an absolute path", {s.data_dir}));
  }
  // max-connections 0 means what the descriptor limit allows.
  if (s.max_connections < 0 || s.max_handlers < 1) {
    bad.push_back("max-connections must be 0 or more, and max-handlers at least 1");
  }
  if (bad.empty()) {
    r.Ok("settings", "the settings parse");
  } else {
    r.Fail("settings", Join(bad, "; "), Format("correct these in %s", {kEnvFile}));
  }
}

void checkPlaceholders(const ServeSettings& s, Report& r) {
  std::vector<std::string> left;
  // The URL is reduced to its host first, because IsPlaceholderHost compares whole names and would
  // not recognise one with a scheme or port attached.
  if (IsPlaceholderHost(urlHost(s.public_url))) {
    left.push_back("QUORVANE_PUBLIC_URL=" + s.public_url);
  }
  std::vector<std::string> zones;
  for (const std::string& z : SplitZones(s.zones)) {
    if (IsPlaceholderHost(z)) zones.push_back(z);
  }
  if (!zones.empty()) left.push_back("QUORVANE_ZONES names " + Join(zones, ","));
  // An unset edge IP parses as no address and so passes; it is not counted as a placeholder.
  if (IsDocumentationAddress(s.edge_ip)) left.push_back("QUORVANE_EDGE_IP=" + s.edge_ip);
  // Empty means the build's own name, which the build chose on purpose.
  if (!s.community_domain.empty() && IsPlaceholderHost(s.community_domain)) {
    left.push_back("QUORVANE_COMMUNITY_DOMAIN=" + s.community_domain);
  }
  if (left.empty()) {
    r.Ok("placeholders", "public URL, zones, edge IP and community domain are this deployment's");
  } else {
    r.Fail("placeholders", "still the samples' placeholders: " + Join(left, "; "),
           Format("set your gateway's public URL, the zones sites live under, the public IP "
                  "custom domains point at and your community's domain in %s",
                  {kEnvFile}));
  }
}

void checkPublicURL(const ServeSettings& s, Report& r) {
  const std::string host = urlHost(s.public_url);
  if (StartsWith(s.public_url, "https://") && !host.empty()) {
    r.Ok("public-url", s.public_url);
    return;
  }
  // IsLoopbackListen takes a listen address with a port, so a port is added just to complete the
  // form; its number plays no part in the answer.
  if (StartsWith(s.public_url, "http://") && !host.empty() &&
      mcpserver::IsLoopbackListen(host + ":1")) {
    r.Ok("public-url", s.public_url + " (loopback: plain http is fine)");
    return;
  }
  r.Fail("public-url", Format("%q is not an https URL", {s.public_url}),
         "sign-in and tokens need https: set QUORVANE_PUBLIC_URL to the https address nginx "
         "serves the gateway at");
}

// --- data --------------------------------------------------------------------

void checkDataDir(const ServeSettings& s, Report& r) {
  // Built up front because a missing path and a non-directory share the same remedy.
  const std::string fix =
      Format("create it for the service user: install -d -o quorvane -g quorvane -m 0755 %s",
             {s.data_dir});
  struct stat st;
  if (::stat(s.data_dir.c_str(), &st) != 0) {
    r.Fail("data-dir", Format("%s does not exist", {s.data_dir}), fix);
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    r.Fail("data-dir", Format("%s is not a directory", {s.data_dir}), fix);
    return;
  }
  // Writing is the only sure test: permissions, ACLs and read-only mounts
  // all show in it.
  std::string probe = s.data_dir + "/.setup-check-XXXXXX";
  // mkstemp writes the chosen name over the X's, so it needs the string's own buffer; afterwards
  // `probe` holds the real file name, which the unlink below relies on.
  int fd = ::mkstemp(probe.data());
  if (fd < 0) {
    r.Fail("data-dir", Format("%s is not writable by %s", {s.data_dir, currentUser()}),
           Format("chown -R quorvane:quorvane %s (and run the check as the service user: "
                  "sudo -u quorvane quorvane serve --check)",
                  {s.data_dir}));
    return;
  }
  ::close(fd);
  ::unlink(probe.c_str());
  r.Ok("data-dir", Format("%s is writable by %s", {s.data_dir, currentUser()}));
}

void checkDatabase(const ServeSettings& s, Report& r) {
  const std::string path = s.data_dir + "/quorvane.db";
  struct stat st;
  // Existence is tested before opening, so that a check on a new machine leaves the creation of
  // the database to the first start.
  if (::stat(path.c_str(), &st) != 0) {
    r.Ok("database", Format("%s does not exist yet; the first start creates it", {path}));
    return;
  }
  // Opening writes (journal files, new columns): files made by another user
  // would lock the service out of its own database.
  if (st.st_uid != ::geteuid()) {
    const passwd* pw = ::getpwuid(st.st_uid);
    // Files can outlive their user: with no passwd entry the numeric id stands in for the name.
    std::string owner = pw != nullptr ? pw->pw_name : std::to_string(st.st_uid);
    r.Warn("database",
           Format("%s belongs to %s, not to %s; not opened", {path, owner, currentUser()}),
           Format("run the check as %s: sudo -u %s quorvane serve --check", {owner, owner}));
    return;
  }
  auto opened = store::Store::Open(path);
  if (!opened.ok()) {
    r.Fail("database", Format("%s: %s", {path, opened.error().Text()}),
           "restore the database from a backup (see the production guide)");
    return;
  }
  // Closing is done explicitly so that an error at that point is reported too, instead of being
  // lost in a destructor.
  Status closed = (*opened)->Close();
  if (!closed.ok()) {
    r.Fail("database", Format("%s: %s", {path, closed.error().Text()}),
           "restore the database from a backup (see the production guide)");
    return;
  }
  r.Ok("database", Format("%s opens at the current schema", {path}));
}

// --- nginx -------------------------------------------------------------------

// The arguments of the include directives of one configuration file.
std::vector<std::string> includesOf(const std::string& text) {
  // A small scanner, not a full parser: text is gathered until ';', '{' or '}' ends a statement,
  // and comments are dropped. The braces count as ends so that in "http { include a.conf;" the
  // include starts a fresh statement.
  std::vector<std::string> out;
  std::string stmt;
  bool comment = false;
  for (char c : text) {
    if (comment) {
      if (c == '\n') comment = false;
      continue;
    }
    if (c == '#') {
      comment = true;
      continue;
    }
    if (c == ';' || c == '{' || c == '}') {
      std::string_view t = TrimSpace(stmt);
      // The character after the word must be a space, which keeps out directives that merely begin
      // with "include". The size test guards that index.
      if (StartsWith(t, "include") && t.size() > 7 && IsSpace(t[7])) {
        std::string_view arg = TrimSpace(t.substr(8));
        if (arg.size() >= 2 && (arg.front() == '"' || arg.front() == '\'') &&
            arg.back() == arg.front()) {
          // Only a matching pair of quotes is removed; the size test keeps a lone quote from being
          // taken as both ends.
          arg = arg.substr(1, arg.size() - 2);
        }
        out.emplace_back(arg);
      }
      // The argument views point into `stmt`, so clearing it has to wait until emplace_back has
      // made its copy.
      stmt.clear();
      continue;
    }
    stmt += c;
  }
  return out;
}

// Walks the include tree depth first and gathers the patterns as written, made absolute. The main
// file is depth 0, so files down to depth 8 are read. Files that cannot be read add nothing, and
// the walk goes on with the others.
void collectIncludes(const std::string& file, const std::string& prefix, int depth,
                     std::set<std::string>& seen, std::vector<std::string>& patterns) {
  if (depth > kMaxIncludeDepth || seen.size() >= kMaxIncludeFiles) return;
  // Marks the file before it is read, so two files that include each other end the recursion
  // instead of looping until the depth limit.
  if (!seen.insert(file).second) return;
  auto text = ReadFile(file);
  if (!text.ok()) return;
  for (std::string pattern : includesOf(*text)) {
    if (pattern.empty()) continue;
    if (pattern[0] != '/') pattern = prefix + "/" + pattern;
    // Recorded before the glob runs, because a pattern for the gateway's directory counts even
    // while that directory holds no site yet.
    patterns.push_back(pattern);
    glob_t g{};
    if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) {
        collectIncludes(g.gl_pathv[i], prefix, depth + 1, seen, patterns);
      }
    }
    ::globfree(&g);
  }
}

// Counts the .conf files directly in the gateway's nginx directory. The error_code forms keep it
// from throwing: a missing or unreadable directory counts as 0 blocks, and an error midway ends
// the count.
size_t siteBlocks(const std::string& data_dir) {
  size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(data_dir + "/nginx", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() == ".conf") ++n;
  }
  return n;
}

void checkNginx(const Context& ctx, const ServeSettings& s, const SetupProbes& p, Report& r) {
  // Any mode but "live" ends here, a misspelled one included; checkSettings reports the
  // misspelling.
  if (s.nginx_mode != "live") {
    r.Ok("nginx", Format("nginx-mode %s: nginx is not used", {s.nginx_mode}));
    return;
  }
  if (!executable(p.nginx_bin)) {
    r.Fail("nginx", Format("%s is not installed", {p.nginx_bin}), "apt install nginx");
    return;
  }
  r.Ok("nginx", p.nginx_bin);

  // The gateway's blocks reach nginx only through an include of its directory.
  std::string root = s.data_dir;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // An invented file name that stands for any site block: an include pattern that matches it takes
  // in the gateway's files. Trailing slashes were removed first, since "/data//nginx/site.conf"
  // would not match a pattern written with one slash.
  const std::string block = root + "/nginx/site.conf";
  std::set<std::string> seen;
  std::vector<std::string> patterns;
  const std::string prefix = fs::path(p.nginx_conf).parent_path().string();
  if (::access(p.nginx_conf.c_str(), R_OK) != 0) {
    // Only a warning, because an unreadable file says nothing about whether the include is there.
    r.Warn("nginx-include", Format("cannot read %s", {p.nginx_conf}),
           "run the check as a user who can read nginx's configuration");
  } else {
    collectIncludes(p.nginx_conf, prefix, 0, seen, patterns);
    bool found = false;
    for (const std::string& pat : patterns) {
      if (::fnmatch(pat.c_str(), block.c_str(), FNM_PATHNAME) == 0) found = true;
    }
    if (found) {
      r.Ok("nginx-include", Format("nginx includes %s/nginx/*.conf", {root}));
    } else {
      r.Fail("nginx-include",
             Format("no include of %s/nginx/*.conf in %s or the files it includes",
                    {root, p.nginx_conf}),
             Format("copy %s/nginx.conf to /etc/nginx/conf.d/quorvane.conf and adapt it; it "
                    "holds the include line",
                    {kExamples}));
    }
  }

  // The test run follows even when the include is missing, since the two faults are independent.
  // Without a runner it is left out and no line is added.
  if (p.runner == nullptr) return;
  auto run = runLikeGateway(ctx, s, *p.runner, p.nginx_bin, {"-t"});
  if (!run.ok()) {
    // An error here means the run itself could not be carried out, so the advice is about sudo or
    // root and not about nginx's configuration. A non-zero exit is handled in the branches below.
    r.Fail("nginx-test", run.error().Text(),
           s.sudo.empty() ? std::string("run the gateway as root or set QUORVANE_SUDO")
                          : Format("apt install sudo, or set QUORVANE_SUDO to its path", {}));
  } else if (run->exit_code == 0 && !run->timed_out) {
    r.Ok("nginx-test", s.sudo.empty() ? "nginx -t passes" : "sudo -n nginx -t passes");
  } else if (!s.sudo.empty() && sudoRefused(run->out)) {
    // Comes before the general failure because a refusal by sudo also ends in a non-zero exit, but
    // needs a sudoers rule and no change to nginx.
    r.Fail("nginx-test", "sudo asks for a password: " + lastLine(run->out),
           sudoersFix(p.nginx_bin + " -t"));
  } else if (run->timed_out) {
    r.Fail("nginx-test", "nginx -t did not finish in time", "see sudo nginx -t");
  } else {
    r.Fail("nginx-test", "nginx -t fails: " + lastLine(run->out),
           "correct nginx's configuration; sudo nginx -t names the file and line");
  }
}

void checkDescriptors(const ServeSettings& s, const SetupProbes& p, Report& r) {
  // With no probe the limit counts as 0, which is below any need computed here, since that is at
  // least 65.
  const uint64_t own = p.own_nofile ? p.own_nofile() : 0;
  const uint64_t own_need =
      static_cast<uint64_t>(std::max<int64_t>(s.max_connections, 1)) + kGatewaySpare;
  // With --max-connections 0 the cap follows the limit; it should still leave
  // room for the connections a small machine used to take by default.
  const int64_t automatic = ConnectionCap(0, static_cast<int64_t>(own));
  // For a fixed number the need is that number plus the spare: 2000 connections need 2064
  // descriptors, so a limit of 1024 fails. A value of 0 goes to the next branch, where the cap
  // derived from the limit is judged.
  if (s.max_connections > 0 && own < own_need) {
    r.Fail("descriptors-gateway",
           Format("open-file limit %d, below the %d that --max-connections %d needs",
                  {uint64_t(own), uint64_t(own_need), s.max_connections}),
           "raise it with LimitNOFILE= in the unit (systemctl edit quorvane), or lower "
           "QUORVANE_MAX_CONNECTIONS");
  } else if (s.max_connections <= 0 && automatic < kAutomaticConnectionsFloor) {
    r.Fail("descriptors-gateway",
           Format("open-file limit %d leaves room for only %d connections",
                  {uint64_t(own), automatic}),
           "raise it with LimitNOFILE= in the unit (systemctl edit quorvane)");
  } else {
    r.Ok("descriptors-gateway", Format("open-file limit %d", {uint64_t(own)}));
  }
  // The gateway's own limit matters in both modes; the rest concerns nginx and applies to live
  // mode alone.
  if (s.nginx_mode != "live") return;
  const size_t blocks = siteBlocks(s.data_dir);
  // Two log files a site, held twice during a reload: the master opens the
  // new configuration's files before it closes the old ones.
  const uint64_t need = 4 * static_cast<uint64_t>(blocks) + kNginxConnectionRoom;
  std::optional<uint64_t> nginx = p.nginx_nofile ? p.nginx_nofile() : std::nullopt;
  if (!nginx) {
    r.Warn("descriptors-nginx", "cannot tell nginx's open-file limit (is nginx running?)",
           Format("start nginx with LimitNOFILE of at least %d (the package's drop-in "
                  "nginx.service.d/quorvane.conf sets 65536)",
                  {uint64_t(need)}));
  } else if (*nginx < need) {
    // The advised value is twice the need but no less than 8192, so new sites do not soon bring
    // the failure back: 4512 gives 9024, while 10 blocks need 552 and give 8192.
    r.Fail("descriptors-nginx",
           Format("nginx may open %d files; %d site blocks need about %d",
                  {uint64_t(*nginx), uint64_t(blocks), uint64_t(need)}),
           Format("raise LimitNOFILE to %d or more (systemctl edit nginx; the package's drop-in "
                  "sets 65536), keep any worker_rlimit_nofile in nginx.conf as high, and "
                  "restart nginx: a reload keeps the old limit",
                  {std::max<uint64_t>(need * 2, 8192)}));
  } else {
    r.Ok("descriptors-nginx",
         Format("nginx may open %d files; %d site blocks", {uint64_t(*nginx), uint64_t(blocks)}));
  }
}

// --- allowlist ---------------------------------------------------------------

void checkAllowlist(const Context& ctx, const ServeSettings& s, const SetupProbes& p, Report& r) {
  if (s.regen_allowlist.empty()) {
    // The script is optional, so its absence is reported as ok.
    r.Ok("allowlist-script",
         Format("none set; hosts are only listed in %s/allowed-hosts.txt", {s.data_dir}));
  } else if (s.nginx_mode != "live") {
    r.Ok("allowlist-script", "not run in dryrun mode");
  } else if (::access(s.regen_allowlist.c_str(), F_OK) != 0) {
    // Existence is all that is asked before the run: the script may be executable for root only,
    // and the run through sudo below settles whether it works.
    r.Fail("allowlist-script", Format("%s does not exist", {s.regen_allowlist}),
           Format("install it (the package's example: install -m 0755 %s/quorvane-certs "
                  "/usr/local/sbin/) or point QUORVANE_REGEN_ALLOWLIST at your own script",
                  {kExamples}));
  } else if (p.runner != nullptr) {
    // The script is really executed, with no arguments, so a setup check in live mode has whatever
    // effects the script has.
    auto run = runLikeGateway(ctx, s, *p.runner, s.regen_allowlist, {});
    if (!run.ok()) {
      r.Fail("allowlist-script", run.error().Text(), "apt install sudo, or set QUORVANE_SUDO");
    } else if (run->exit_code == 0 && !run->timed_out) {
      r.Ok("allowlist-script", Format("%s runs", {s.regen_allowlist}));
    } else if (!s.sudo.empty() && sudoRefused(run->out)) {
      r.Fail("allowlist-script", "sudo asks for a password: " + lastLine(run->out),
             sudoersFix(s.regen_allowlist));
    } else {
      r.Fail("allowlist-script",
             Format("%s fails: %s",
                    {s.regen_allowlist, run->timed_out ? "timed out" : lastLine(run->out)}),
             "the script must exit 0 within a minute; see the production guide for its "
             "contract");
    }
  }
  // Independent of the script above, so it is checked whatever the outcome there. A missing list
  // is a warning because sites can still be served; just the comparison of names is lost.
  if (!s.hestia_allowlist.empty() && ::access(s.hestia_allowlist.c_str(), R_OK) != 0) {
    r.Warn("server-allowlist", Format("cannot read %s", {s.hestia_allowlist}),
           "site names are not checked against the machine's other hosts: write them there, "
           "one a line (an empty file when there are none), or point QUORVANE_HESTIA_ALLOWLIST "
           "at the machine's list");
  }
}

// --- GitHub ------------------------------------------------------------------

void checkGitHub(const Context& ctx, const ServeSettings& s, const SetupProbes& p, Report& r) {
  const std::string app_fix = Format(
      "register an OAuth app at %s/settings/applications/new with callback URL "
      "%s/auth/callback, tick \"Enable Device Flow\", and set QUORVANE_GITHUB_CLIENT_ID and "
      "QUORVANE_GITHUB_CLIENT_SECRET",
      {PublicURLOf(s.github_url), PublicURLOf(s.public_url)});
  // Without an id there is nothing to ask GitHub about, so the check ends here, whereas a missing
  // secret only warns and lets the device flow be tested.
  if (s.github_client_id.empty()) {
    r.Fail("github", "no client id: nobody can sign in", app_fix);
    return;
  }
  if (s.github_client_secret.empty()) {
    r.Warn("github", "client id set, no secret: browser sign-in and the approvals page are off",
           app_fix);
  } else {
    r.Ok("github", "client id and secret set");
  }
  // Both guards come after the settings lines, so an offline run still reports a missing id or
  // secret.
  if (p.offline) return;
  if (!p.github_device) return;
  // Makes one real request to GitHub, bounded by its own deadline within the caller's context.
  Status st = p.github_device(ctx.WithTimeout(kGitHubDeadline));
  if (st.ok()) {
    r.Ok("github-device", "GitHub answers and the app's device flow is on");
  } else {
    r.Fail("github-device", st.error().Text(),
           "check the client id, tick \"Enable Device Flow\" in the app's settings, and that "
           "this machine reaches " +
               PublicURLOf(s.github_url));
  }
}

// --- DNS ---------------------------------------------------------------------

void checkZonesDNS(const ServeSettings& s, const SetupProbes& p, Report& r) {
  // DNS findings are at worst warnings, so they do not fail the whole check. Offline runs add no
  // line.
  if (p.offline || !p.resolve) return;
  std::set<std::string> ours;
  if (p.local_addresses) {
    for (const std::string& a : p.local_addresses()) ours.insert(a);
  }
  // The edge IP counts as ours even when no interface carries it, as behind address translation or
  // a separate proxy.
  if (!s.edge_ip.empty()) ours.insert(s.edge_ip);
  for (const std::string& zone : SplitZones(s.zones)) {
    // checkPlaceholders has already failed such a zone; looking it up would just add a second line
    // about it.
    if (IsPlaceholderHost(zone)) continue;
    // A name nobody registers on its own: only a wildcard record answers it.
    const std::string probe = "quorvane-setup-check." + zone;
    std::vector<std::string> got = p.resolve(probe);
    const std::string fix = Format("add the DNS record *.%s A %s (and AAAA for IPv6)",
                                   {zone, s.edge_ip.empty() ? "<this machine>" : s.edge_ip});
    // Empty also stands for a lookup that failed or came too late, since resolveHost gives no
    // reason.
    if (got.empty()) {
      r.Warn("zone-dns", Format("%s: no wildcard record (%s does not resolve)", {zone, probe}),
             fix);
      continue;
    }
    bool here = false;
    // One matching address is enough, so a name with several records passes if any of them leads
    // here. Addresses are compared as text; resolveHost and localAddresses both use inet_ntop,
    // which spells equal addresses alike.
    for (const std::string& a : got) here = here || ours.count(a) > 0;
    if (here) {
      r.Ok("zone-dns", Format("*.%s points here", {zone}));
    } else {
      r.Warn(
          "zone-dns",
          Format("*.%s points at %s, not at this machine or the edge IP", {zone, Join(got, ",")}),
          fix);
    }
  }
}

// --- directories and lanes ---------------------------------------------------

void checkDirs(const ServeSettings& s, Report& r) {
  if (s.docs_dir.empty()) {
    r.Ok("docs-dir", "not set; the gateway's / shows a plain note instead of the docs");
  } else if (!fs::is_directory(s.docs_dir)) {
    r.Fail("docs-dir", Format("%s is not a directory", {s.docs_dir}),
           "set QUORVANE_DOCS_DIR to the package's /usr/share/quorvane/docs, to a directory "
           "built with quorvane docs build, or leave it empty");
  } else if (!fs::exists(s.docs_dir + "/index.html")) {
    // The directory exists but has no start page, which is a warning; a path that is no directory
    // fails.
    r.Warn("docs-dir", Format("%s has no index.html", {s.docs_dir}),
           "build the docs into it: quorvane docs build --src docs --out " + s.docs_dir);
  } else {
    r.Ok("docs-dir", s.docs_dir);
  }
  if (s.downloads_dir.empty()) {
    // Leaving either directory unset is a valid choice, so the line is ok and says what is
    // switched off.
    r.Ok("downloads-dir", "not set; /dl/ and /install.sh are off");
  } else if (!fs::is_directory(s.downloads_dir)) {
    r.Fail("downloads-dir", Format("%s is not a directory", {s.downloads_dir}),
           "fill it with scripts/package --base-url <public URL> " + s.downloads_dir +
               ", or set QUORVANE_DL_DIR empty");
  } else {
    r.Ok("downloads-dir", s.downloads_dir);
  }
}

void checkRunners(const ServeSettings& s, Report& r) {
  const bool wp_net = !TrimSpace(s.wp_network).empty();
  // True when exactly one of the two is set. With both empty neither branch applies and the report
  // has no wordpress line; with both set the runner file is examined.
  if (wp_net != !s.wp_runner.empty()) {
    r.Warn("wordpress", "the WordPress lane is off: it needs both a network and a runner",
           "set both QUORVANE_WP_NETWORK and QUORVANE_WP_RUNNER, or neither");
  } else if (wp_net) {
    if (executable(s.wp_runner)) {
      r.Ok("wordpress", Format("runner %s", {s.wp_runner}));
    } else {
      r.Fail("wordpress", Format("runner %s is not an executable file", {s.wp_runner}),
             "install the wp-cli wrapper there (mode 0755, owned by root) or unset "
             "QUORVANE_WP_RUNNER");
    }
  }
  // An unset runner means the lane is not wanted, so nothing is reported, not even an ok line.
  if (s.artisan_runner.empty()) return;
  if (!executable(s.artisan_runner)) {
    r.Fail("laravel", Format("runner %s is not an executable file", {s.artisan_runner}),
           "install the artisan wrapper there (mode 0755, owned by root) or unset "
           "QUORVANE_ARTISAN_RUNNER");
  } else if (::access(s.artisan_apps.c_str(), R_OK) != 0) {
    // A missing apps file is only a warning, unlike a missing runner.
    r.Warn("laravel", Format("cannot read the apps file %s", {s.artisan_apps}),
           "create it (one app per line), readable by the service user");
  } else {
    r.Ok("laravel", Format("runner %s", {s.artisan_runner}));
  }
}

// --- real probes -------------------------------------------------------------

std::optional<uint64_t> parseCount(std::string_view t) {
  t = TrimSpace(t);
  // The kernel prints this word in place of a number. The largest value keeps comparisons and
  // std::min working without a special case.
  if (t == "unlimited") return UINT64_MAX;
  // Eighteen digits fit in 64 bits with room to spare, so stoull cannot throw for range; a sign or
  // a unit suffix fails AllDigits and gives no value.
  if (t.empty() || !AllDigits(t) || t.size() > 18) return std::nullopt;
  return std::stoull(std::string(t));
}

// The open-file limit that bounds nginx's site logs: the running master's
// soft limit (it opens every log at each reload, and its workers inherit
// them), lowered by a worker_rlimit_nofile of the main configuration.
// Nothing when the master cannot be read.
std::optional<uint64_t> nginxNofile(const std::string& conf) {
  auto pid = ReadFile("/run/nginx.pid");
  // The pid file ends in a newline, hence the trimming. The digits test also keeps other content
  // from becoming part of the /proc path.
  if (!pid.ok() || !AllDigits(TrimSpace(*pid)) || TrimSpace(*pid).empty()) return std::nullopt;
  auto limits = ReadFile("/proc/" + std::string(TrimSpace(*pid)) + "/limits");
  if (!limits.ok()) return std::nullopt;
  std::optional<uint64_t> master;
  for (const std::string& line : Split(*limits, '\n')) {
    if (!StartsWith(line, "Max open files")) continue;
    // 14 is the length of "Max open files". The soft limit is the first column after it and the
    // hard limit the second, so the text is cut at the next space.
    std::string_view rest = TrimSpace(std::string_view(line).substr(14));
    master = parseCount(rest.substr(0, rest.find(' ')));
  }
  if (!master) return std::nullopt;
  if (auto text = ReadFile(conf); text.ok()) {
    for (const std::string& line : Split(*text, '\n')) {
      std::string_view t = TrimSpace(line);
      if (!StartsWith(t, "worker_rlimit_nofile")) continue;
      // 20 is the length of the directive's name. Commented lines do not get this far, because
      // they start with '#'.
      t = TrimSpace(t.substr(20));
      if (EndsWith(t, ";")) t.remove_suffix(1);
      // A worker limit can only lower the result here: a master at 65536 with a directive of 4096
      // gives 4096, and with 100000 stays at 65536. The first value that parses decides; a value
      // that does not is passed over.
      if (auto n = parseCount(t)) return std::min(*master, *n);
    }
  }
  return master;
}

// Returns the host's addresses sorted and without duplicates, or an empty list for a failed or
// late lookup. The host is captured by value because the thread may outlive the caller's string.
std::vector<std::string> resolveHost(const std::string& host) {
  // getaddrinfo has no deadline of its own: it runs on a thread of its own
  // and is abandoned when the answer is late.
  auto task = std::make_shared<std::packaged_task<std::vector<std::string>()>>([host] {
    std::vector<std::string> out;
    addrinfo hints{};
    // Without a socket type getaddrinfo lists each address once per type, which would fill the
    // list with repeats.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
    for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {};
      const void* addr =
          a->ai_family == AF_INET
              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
      if (::inet_ntop(a->ai_family, addr, buf, sizeof buf) != nullptr) out.emplace_back(buf);
    }
    ::freeaddrinfo(res);
    // std::unique removes only neighbours that are equal, so the sort has to come first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  });
  auto answer = task->get_future();
  // The thread holds its own shared pointer to the task, so the task stays alive if this function
  // returns first. A future from a packaged_task does not wait in its destructor, as one from
  // std::async would, so a late lookup does not hold up the return.
  std::thread([task] { (*task)(); }).detach();
  if (answer.wait_for(kResolveDeadline) != std::future_status::ready) return {};
  return answer.get();
}

std::vector<std::string> localAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs lists interfaces without an address too, with a null pointer here.
    if (i->ifa_addr == nullptr) continue;
    const int fam = i->ifa_addr->sa_family;
    // Other families, such as link-layer entries, have another structure behind the pointer and
    // must not reach the casts below.
    if (fam != AF_INET && fam != AF_INET6) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    const void* addr =
        fam == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr);
    if (::inet_ntop(fam, addr, buf, sizeof buf) != nullptr) out.emplace_back(buf);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

const char* CheckLevelName(CheckLevel l) {
  switch (l) {
    case CheckLevel::kOk:
      return "ok";
    case CheckLevel::kWarn:
      return "warn";
    case CheckLevel::kFail:
      return "fail";
  }
  // Reached only for a value outside the enumerators; it reads as a failure, so an unknown level
  // does not look like a pass.
  return "fail";
}

bool IsPlaceholderHost(std::string_view host) {
  std::string h = ToLower(host);
  while (!h.empty() && h.back() == '.') h.pop_back();
  // The reserved example names, and those the production guide shows, which
  // a settings file copied from it would otherwise carry into production.
  for (const char* name :
       {"example.com", "example.net", "example.org", "your-community.org", "second-zone.org"}) {
    // The added dot limits the match to whole labels: "gw.example.com" matches, "myexample.com"
    // does not. An empty host matches nothing.
    if (h == name || EndsWith(h, std::string(".") + name)) return true;
  }
  for (const char* tld : {"example", "invalid", "test", "localhost"}) {
    // Covers the bare name and anything below it, such as "gw.test".
    if (h == tld || EndsWith(h, std::string(".") + tld)) return true;
  }
  return false;
}

bool IsDocumentationAddress(std::string_view ip) {
  std::string t(TrimSpace(ip));
  in_addr v4{};
  if (::inet_pton(AF_INET, t.c_str(), &v4) == 1) {
    // inet_pton stores network byte order; the conversion makes the first octet the highest byte,
    // so that the shifts below work on any machine.
    const uint32_t a = ntohl(v4.s_addr);
    // The shift drops the last octet and compares the remaining 24 bits: 0xC0000207 becomes
    // 0xC00002 and matches.
    return (a >> 8) == 0xC00002 || (a >> 8) == 0xC63364 || (a >> 8) == 0xCB0071;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, t.c_str(), &v6) == 1) {
    // Compares the first 32 bits, the length of the IPv6 documentation prefix. Text that is
    // neither kind of address falls through to false.
    return v6.s6_addr[0] == 0x20 && v6.s6_addr[1] == 0x01 && v6.s6_addr[2] == 0x0d &&
           v6.s6_addr[3] == 0xb8;
  }
  return false;
}

// Fills the probes without running any of them. The runner is borrowed and must outlive the
// result; the settings are copied into the GitHub probe, so they need not.
SetupProbes RealSetupProbes(const ServeSettings& s, ProcessRunner* runner, bool offline) {
  SetupProbes p;
  p.runner = runner;
  p.offline = offline;
  // The path is copied at this moment, so a caller who changes nginx_conf afterwards must replace
  // this probe as well.
  p.nginx_nofile = [conf = p.nginx_conf] { return nginxNofile(conf); };
  p.own_nofile = [] {
    rlimit lim{};
    // A limit that cannot be read counts as 0, so checkDescriptors fails a fixed connection number
    // instead of passing it unseen.
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return uint64_t{0};
    // Reports the hard limit, up to which a process may raise its own soft limit without
    // privileges.
    return lim.rlim_max == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(lim.rlim_max);
  };
  p.github_device = [s](const Context& ctx) -> Status {
    // The origin is checked before a client is built with it, so a malformed setting gives a clear
    // message instead of a network error.
    if (!github::CheckOrigin(s.github_url).ok()) return Error::Plain("github-url is not valid");
    github::Client gh(s.github_client_id, s.github_client_secret, s.github_url, s.github_api_url);
    gh.set_timeout(kGitHubDeadline);
    // Starting the flow is enough to show that GitHub accepts the client id. The returned code is
    // dropped, and no sign-in is waited for.
    auto code = gh.StartDevice(ctx);
    if (!code.ok()) return code.error();
    return {};
  };
  p.resolve = resolveHost;
  p.local_addresses = localAddresses;
  return p;
}

// The order here is the order of the report, from settings to machine to optional lanes. Later
// checks run even on settings that failed earlier, so each must cope with empty or odd values
// itself. The context reaches the checks that run programs or call GitHub; DNS lookups keep to
// their own deadline.
std::vector<CheckLine> RunSetupChecks(const Context& ctx, const ServeSettings& s,
                                      const SetupProbes& probes) {
  Report r;
  checkSettings(s, r);
  checkPlaceholders(s, r);
  checkPublicURL(s, r);
  checkDataDir(s, r);
  checkDatabase(s, r);
  checkNginx(ctx, s, probes, r);
  checkDescriptors(s, probes, r);
  checkAllowlist(ctx, s, probes, r);
  checkGitHub(ctx, s, probes, r);
  checkZonesDNS(s, probes, r);
  checkDirs(s, r);
  checkRunners(s, r);
  return r.Take();
}

// Warnings pass, and so does an empty list.
bool SetupPassed(const std::vector<CheckLine>& lines) {
  for (const CheckLine& l : lines) {
    if (l.level == CheckLevel::kFail) return false;
  }
  return true;
}

std::string SetupReportText(const std::vector<CheckLine>& lines) {
  std::string out;
  int warned = 0, failed = 0;
  for (const CheckLine& l : lines) {
    std::string level = CheckLevelName(l.level);
    // Pads the level to six characters, so names line up below each other and fix lines, indented
    // by six spaces, start in the same column.
    level.resize(6, ' ');
    out += level + l.name + ": " + l.detail + "\n";
    if (!l.fix.empty()) out += "      -> " + l.fix + "\n";
    if (l.level == CheckLevel::kWarn) ++warned;
    if (l.level == CheckLevel::kFail) ++failed;
  }
  // Counts lines, not check functions: one check may add several lines or none.
  out += Format("%d failed, %d warned, %d checks\n",
                {uint64_t(failed), uint64_t(warned), uint64_t(lines.size())});
  return out;
}

std::string SetupReportJson(const std::vector<CheckLine>& lines) {
  JsonWriter w(2);
  w.BeginObject();
  // The verdict is written ahead of the list, so it is computed in a pass of its own.
  w.Field("ok", SetupPassed(lines));
  w.Key("checks").BeginArray();
  for (const CheckLine& l : lines) {
    w.BeginObject();
    w.Field("name", l.name);
    w.Field("level", CheckLevelName(l.level));
    w.Field("detail", l.detail);
    // Written even when empty, so each entry has the same four keys.
    w.Field("fix", l.fix);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

}  // namespace quorvane::gateway
