// The documentation site end to end: `quorvane docs build` over the real
// pages in docs/, a link check of the result, the gateway's landing, docs and
// download routes over HTTP, and the pages in headless Chromium.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "base/fs.h"
#include "e2e_util.h"

namespace quorvane::e2e {
namespace {

namespace fs = std::filesystem;

// Falls back to the current directory when the variable is unset, so without it the tests must run
// from the source root to find docs/, src/, scripts/ and tests/.
std::string sourceDir() {
  const char* s = std::getenv("QUORVANE_SOURCE_DIR");
  return s ? s : ".";
}

// One build of the real documentation per test process.
struct BuiltSite {
  // Stays the first member: members are initialised in declaration order, and src and out below
  // are built from dir.path().
  TempDir dir = std::move(*TempDir::Create("/tmp", "qv-docs-e2e-"));
  std::string src = dir.path() + "/docs";
  std::string out = dir.path() + "/site";
  RunResult run;
  double seconds = 0;

  // Builds from a copy of the pages, with the output directory as its sibling under the same
  // temporary directory. The exit status is just stored here; each test that uses the build
  // asserts it first, so a failed build shows up as a test failure with the program's error text.
  BuiltSite() {
    fs::copy(sourceDir() + "/docs", src, fs::copy_options::recursive);
    // Taken after the copy, so seconds covers the build alone.
    auto start = std::chrono::steady_clock::now();
    run = RunProgram(Binary(), {"docs", "build", "--src", src, "--out", out, "--base-url",
                                "https://hotsites.example.test"});
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

// The first caller pays for the build and later callers get the same object. Tests must therefore
// leave the output unchanged; a test that needs other files works on its own copy, as the routes
// test does.
const BuiltSite& site() {
  static BuiltSite* s = new BuiltSite();
  return *s;
}

TEST(DocsSite, BuildsEveryPageOfTheNavigation) {
  const BuiltSite& s = site();
  ASSERT_EQ(s.run.status, 0) << s.run.err;
  EXPECT_NE(s.run.out.find("rendered "), std::string::npos) << s.run.out;
  std::cout << "docs build: " << s.seconds << " s, " << s.run.out;
  // The list is a lower bound: a page missing from the output fails, while a new page passes until
  // it is added here.
  for (const char* page : {"index.html",
                           "pt/index.html",
                           "pt/comecando.html",
                           "pt/agentes.html",
                           "pt/receitas-estaticos.html",
                           "pt/wordpress.html",
                           "pt/receitas-wordpress.html",
                           "pt/laravel.html",
                           "pt/regras.html",
                           "pt/problemas.html",
                           "pt/admin.html",
                           "pt/producao.html",
                           "pt/roadmap.html",
                           "en/index.html",
                           "en/getting-started.html",
                           "en/agents-setup.html",
                           "en/recipes-static.html",
                           "en/wordpress.html",
                           "en/recipes-wordpress.html",
                           "en/laravel.html",
                           "en/rules.html",
                           "en/troubleshooting.html",
                           "en/admin.html",
                           "en/production.html",
                           "en/roadmap.html",
                           "cli/quorvane.html",
                           "cli/quorvane_sites_list.html",
                           "agents.html",
                           "errors.html",
                           "llms.txt",
                           "skill.md",
                           "style.css",
                           "fonts/lexend-latin.woff2",
                           "fonts/OFL.txt",
                           "favicon.ico",
                           "favicon.svg",
                           "favicon-32.png",
                           "apple-touch-icon.png"}) {
    EXPECT_TRUE(fs::is_regular_file(s.out + "/" + page)) << page;
  }
  EXPECT_FALSE(fs::exists(s.out + "/cli/quorvane_docs.md")) << "hidden commands stay out";
  // The build swaps its output in whole and leaves nothing beside it.
  for (auto& e : fs::directory_iterator(s.dir.path())) {
    std::string name = e.path().filename();
    // The parent holds the copied source and the finished site. Any third name would be a leftover
    // of the build, such as a staging directory.
    EXPECT_TRUE(name == "docs" || name == "site") << name;
  }
}

// Turns an attribute value back into the link it stands for, for the three entities listed. For
// example, a?x=1&amp;y=2 becomes a?x=1&y=2. Each replacement shortens the string, so searching
// again from the start comes to an end.
std::string unescapeAttr(std::string v) {
  for (auto [from, to] : {std::pair{"&amp;", "&"}, {"&#34;", "\""}, {"&#39;", "'"}}) {
    for (size_t p; (p = v.find(from)) != std::string::npos;) v.replace(p, strlen(from), to);
  }
  return v;
}

TEST(DocsSite, EveryLinkResolves) {
  const BuiltSite& s = site();
  ASSERT_EQ(s.run.status, 0) << s.run.err;
  // Group 1 is the text between the double quotes, still escaped. Single-quoted or unquoted
  // attributes do not match, so pages must keep double quotes for their links to be checked.
  const std::regex attr(R"re(\b(?:href|src)="([^"]*)")re");
  // Normalised because the checks below compare path components as text, without asking the file
  // system.
  const fs::path root = fs::path(s.out).lexically_normal();
  int checked = 0;
  std::vector<std::string> broken;
  for (auto& e : fs::recursive_directory_iterator(s.out)) {
    if (e.path().extension() != ".html") continue;
    std::string html = ReadFileText(e.path());
    for (std::sregex_iterator it(html.begin(), html.end(), attr), end; it != end; ++it) {
      std::string link = unescapeAttr((*it)[1]);
      // Skips links with a host (//host/x) or a scheme (https:, mailto:). A link such as
      // /style.css is not skipped: appending an absolute path replaces the left side, so it lands
      // outside the root and is reported. Links inside the site thus have to be relative, which
      // lets it be served under /docs/.
      if (link.rfind("//", 0) == 0 ||
          std::regex_search(link, std::regex("^[a-zA-Z][a-zA-Z0-9+.-]*:"))) {
        continue;  // another site
      }
      ++checked;
      std::string where = fs::relative(e.path(), root).string() + " -> " + link;
      // Splits off query and fragment: rules.html?x=1#dns gives the path rules.html and the
      // fragment dns. With neither present, find_first_of returns npos and substr keeps the whole
      // link.
      std::string path = link.substr(0, link.find_first_of("?#"));
      std::string frag = link.find('#') == std::string::npos ? "" : link.substr(link.find('#') + 1);
      // A bare fragment such as #top points at the page itself. Otherwise the link is taken from
      // the page's directory: ../style.css in en/rules.html becomes en/../style.css, which
      // normalises to style.css in the root.
      fs::path target =
          path.empty() ? e.path() : (e.path().parent_path() / path).lexically_normal();
      // A target above or beside the root yields a relative path that starts with "..", so this
      // catches links that climb out even when a file happens to exist there. The root itself
      // gives "." and passes.
      auto rel = target.lexically_relative(root);
      if (rel.empty() || *rel.begin() == "..") {
        broken.push_back(where + " (outside the site)");
        continue;
      }
      // A link to a directory counts as a link to its index page, the way the gateway answers
      // /docs/en/.
      if (fs::is_directory(target)) target /= "index.html";
      if (!fs::is_regular_file(target)) {
        broken.push_back(where);
        continue;
      }
      // The anchor has to appear as a double-quoted id in the target page. A link ending in a bare
      // # has an empty fragment and needs no anchor.
      if (!frag.empty() && ReadFileText(target).find("id=\"" + frag + "\"") == std::string::npos) {
        broken.push_back(where + " (no such anchor)");
      }
    }
  }
  // Guards against an empty pass: if the walk or the pattern stopped finding links, broken would
  // be empty too and the next check would succeed.
  EXPECT_GT(checked, 500);
  // The streamed message is evaluated just when the expectation fails, so broken[0] is not touched
  // while the list is empty.
  EXPECT_TRUE(broken.empty()) << broken.size() << " broken links, first: " << broken[0];
  for (const std::string& b : broken) ADD_FAILURE() << b;
}

TEST(DocsSite, EveryStableErrorCodeHasItsAnchor) {
  const BuiltSite& s = site();
  ASSERT_EQ(s.run.status, 0) << s.run.err;
  // The codes as the program defines them, so a new code without its section fails here.
  std::string header = ReadFileText(sourceDir() + "/src/api/error.h");
  // Matches declarations of the form inline constexpr char kNotFound[] = "not_found"; and captures
  // the quoted code. The codes consist of lower-case letters and underscores; one with a digit
  // would not be picked up.
  const std::regex code(R"re(inline constexpr char k\w+\[\] = "([a-z_]+)";)re");
  std::string errors = ReadFileText(s.out + "/errors.html");
  int n = 0;
  for (std::sregex_iterator it(header.begin(), header.end(), code), end; it != end; ++it, ++n) {
    std::string c = (*it)[1];
    // Both the id and the heading text must equal the code, so a link to errors.html# plus the
    // code lands on its section.
    EXPECT_NE(errors.find("<h2 id=\"" + c + "\">" + c + "</h2>"), std::string::npos) << c;
  }
  // A floor on the number of codes found, so that a changed declaration style in the header fails
  // here instead of checking nothing.
  EXPECT_GE(n, 23);
}

// One gateway process with its own data directory, port and log. Create it, optionally use url(),
// then call start() with the flags the test is about. The destructor body runs before the members
// are destroyed, so the process is asked to stop before its directory goes away.
struct Gateway {
  TempDir dir = std::move(*TempDir::Create("/tmp", "qv-docs-gw-"));
  // Chosen at construction, not in start(), so url() is valid before the process runs. The install
  // test needs that to package with the gateway's address.
  int port = FreePort();
  std::string log = dir.path() + "/gateway.log";
  std::unique_ptr<Proc> proc;

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  // Returns void because ASSERT_TRUE requires it. A failed assertion leaves this method alone, and
  // the calling test carries on with its next statement.
  void start(std::vector<std::string> extra) {
    std::vector<std::string> args = {"serve",
                                     "--data-dir",
                                     dir.path() + "/root",
                                     "--listen",
                                     "127.0.0.1:" + std::to_string(port),
                                     "--nginx-mode",
                                     "dryrun",
                                     "--sudo",
                                     "",
                                     "--zones",
                                     "z1.test",
                                     "--public-url",
                                     "https://gw.example.test/"};
    args.insert(args.end(), extra.begin(), extra.end());
    proc = std::make_unique<Proc>(Binary(), args, std::map<std::string, std::string>{}, log);
    // Requests sent right after launch could arrive before the socket listens, so this polls for
    // up to 20 seconds. On failure the gateway's log goes into the message.
    ASSERT_TRUE(WaitHealthy(url("/healthz"), std::chrono::seconds(20))) << ReadFileText(log);
  }
  ~Gateway() {
    // proc is null when a test ended before start(), for instance after a failed packaging step.
    if (proc) {
      proc->Signal(SIGTERM);
      proc->Wait(std::chrono::seconds(10));
    }
  }
};

TEST(DocsRoutes, LandingDocsAndDownloadsOverHttp) {
  const BuiltSite& s = site();
  ASSERT_EQ(s.run.status, 0) << s.run.err;
  TempDir tmp = std::move(*TempDir::Create("/tmp", "qv-docs-routes-"));
  std::string docs = tmp.path() + "/docs", dl = tmp.path() + "/dl";
  // A private copy, because the lines below remove and add files and the built site is shared by
  // the other tests.
  fs::copy(s.out, docs, fs::copy_options::recursive);
  // Removed so that /llms.txt first answers 404; the file is written back further down while the
  // gateway runs.
  fs::remove(docs + "/llms.txt");
  // Sets up a name clash: guide.html and guide/ both fit /docs/guide, and the table expects the
  // directory to win with a redirect. guide.v2 shows that a dot in a name is served as it stands.
  fs::create_directories(docs + "/guide");
  ASSERT_TRUE(WriteFile(docs + "/guide.html", "guide page").ok());
  ASSERT_TRUE(WriteFile(docs + "/guide/index.html", "guide dir").ok());
  ASSERT_TRUE(WriteFile(docs + "/guide.v2", "versioned").ok());
  fs::create_directories(dl + "/v1");
  ASSERT_TRUE(WriteFile(dl + "/install.sh", "#!/bin/sh\necho hi\n").ok());
  ASSERT_TRUE(WriteFile(dl + "/quorvane.tar.gz", "0123456789").ok());
  // A name with markup in it, to see that the listing escapes file names.
  ASSERT_TRUE(WriteFile(dl + "/<b>.txt", "x").ok());
  // The link target exists and is normally readable, so the expected 404 comes from the gateway
  // declining links and not from a missing file.
  fs::create_symlink("/etc/passwd", dl + "/passwd");

  // Declared after tmp and so destroyed before it: the process stops while the directories it
  // serves still exist.
  Gateway g;
  g.start({"--docs-dir", docs, "--downloads-dir", dl});
  struct Case {
    // An empty location means the header is not checked. An empty body_has is found at position 0
    // of any body, so those rows check the status alone.
    std::string method, path;
    long status;
    std::string location, body_has;
  } cases[] = {
      {"GET", "/", 302, "/docs/", ""},
      {"GET", "/docs", 301, "/docs/", ""},
      {"GET", "/docs/", 200, "", "<body class=\"landing\">"},
      {"GET", "/docs/en/rules", 200, "", "<title>Rules and limits · quorvane</title>"},
      {"GET", "/docs/en/", 200, "", "<title>Overview · quorvane</title>"},
      {"GET", "/docs/en/index.html", 301, "/docs/en/", ""},
      {"GET", "/docs/en/missing", 404, "", "404 page not found"},
      {"GET", "/docs/guide", 301, "/docs/guide/", ""},
      {"GET", "/docs/guide/", 200, "", "guide dir"},
      {"GET", "/docs/guide.v2", 200, "", "versioned"},
      {"GET", "/docs/style.css", 200, "", "@font-face"},
      {"GET", "/docs/..%2f..%2fetc/passwd", 404, "", ""},
      {"GET", "/skill.md", 200, "", "# Publishing with quorvane"},
      {"GET", "/llms.txt", 404, "", "404 page not found"},
      {"GET", "/favicon.svg", 200, "", "<svg"},
      {"HEAD", "/favicon.ico", 200, "", ""},
      {"GET", "/install.sh", 200, "", "echo hi"},
      {"GET", "/dl", 301, "/dl/", ""},
      {"GET", "/dl/", 200, "", "<a href=\"/dl/quorvane.tar.gz\">quorvane.tar.gz</a>"},
      {"GET", "/dl/v1", 301, "/dl/v1/", ""},
      {"GET", "/dl/passwd", 404, "", ""},
      {"GET", "/nothing-here", 404, "", "404 page not found"},
  };
  for (const Case& c : cases) {
    // The helper must hand back redirects unfollowed, since the table compares the 301 and 302
    // answers and their Location.
    auto r = Http(c.method, g.url(c.path));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    if (!c.location.empty()) {
      EXPECT_EQ(r.headers["location"], c.location) << c.path;
    }
    EXPECT_NE(r.body.find(c.body_has), std::string::npos) << c.path << "\n"
                                                          << r.body.substr(0, 300);
  }
  auto listing = Http("GET", g.url("/dl/"));
  EXPECT_NE(listing.body.find("&lt;b&gt;.txt"), std::string::npos);
  EXPECT_EQ(listing.body.find("<b>"), std::string::npos);
  // The page lists what the server serves: no symbolic link.
  EXPECT_EQ(listing.body.find("passwd"), std::string::npos);

  // Files are read per request: llms.txt appears without a restart.
  ASSERT_TRUE(WriteFile(docs + "/llms.txt", "# quorvane\n").ok());
  EXPECT_EQ(Http("GET", g.url("/llms.txt")).body, "# quorvane\n");

  // Last-Modified, conditional requests and byte ranges.
  struct utimbuf t {
    // Access time, then modification time. 1700000000 seconds after the epoch is Tue, 14 Nov 2023
    // 22:13:20 GMT, the exact text expected in Last-Modified.
    1700000000, 1700000000
  };
  ::utime((dl + "/quorvane.tar.gz").c_str(), &t);
  auto full = Http("GET", g.url("/dl/quorvane.tar.gz"));
  EXPECT_EQ(full.headers["last-modified"], "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(full.headers["content-type"], "application/gzip");
  // The date equals the file's modification time, so the file has not changed since and the answer
  // is 304.
  EXPECT_EQ(Http("GET", g.url("/dl/quorvane.tar.gz"),
                 {"If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT"})
                .status,
            304);
  // Ranges count from zero and include both ends: bytes 3-5 of 0123456789 are 345, out of a total
  // of 10.
  auto part = Http("GET", g.url("/dl/quorvane.tar.gz"), {"Range: bytes=3-5"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "345");
  EXPECT_EQ(part.headers["content-range"], "bytes 3-5/10");
  auto head = Http("HEAD", g.url("/docs/en/rules"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_TRUE(head.body.empty());
}

TEST(DocsRoutes, WithoutDirectoriesTheRootIsTheLandingNote) {
  Gateway g;
  g.start({});
  auto r = Http("GET", g.url("/"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  // The public URL is passed with a trailing slash, yet the links hold a single slash before
  // docs/. The version is spelled out here and in the install test, so a new release changes both.
  EXPECT_EQ(r.body,
            "quorvane gateway 0.6.1\n\nDocs: https://gw.example.test/docs/\nInstall: curl -fsSL "
            "https://gw.example.test/install.sh | sh\nMCP: https://gw.example.test/mcp (bearer "
            "token or OAuth sign-in)\n");
  // With neither directory set, /docs and /dl/ must give 404 too, not a redirect or an empty
  // listing.
  for (const char* path : {"/docs", "/docs/", "/llms.txt", "/install.sh", "/dl/", "/dl/x"}) {
    EXPECT_EQ(Http("GET", g.url(path)).status, 404) << path;
  }
}

TEST(DocsBrowser, PagesWorkInHeadlessChromium) {
  const BuiltSite& s = site();
  ASSERT_EQ(s.run.status, 0) << s.run.err;
  // A missing browser or node skips the test instead of failing it, so a green run on such a
  // machine says nothing about the pages in a browser.
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  if (RunProgram("/usr/bin/env", {"node", "--version"}).status != 0) {
    GTEST_SKIP() << "node is not installed";
  }
  Gateway g;
  g.start({"--docs-dir", s.out});
  const char* artifacts = std::getenv("QUORVANE_ARTIFACTS");
  // Kept outside the temporary directories so the screenshots outlast the test.
  std::string shots = std::string(artifacts ? artifacts : "/tmp/quorvane-artifacts") + "/docs";
  auto r = RunProgram("/usr/bin/env", {"node", sourceDir() + "/tests/docs_browser/run.mjs"},
                      {{"DOCS_URL", g.url("/docs/")}, {"ARTIFACTS", shots}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Requires the closing message besides the exit status, so a script that ends early with status
  // 0 still fails.
  EXPECT_NE(r.out.find("all browser checks passed"), std::string::npos) << r.out << r.err;
  for (const char* shot : {"en-start.png", "pt-start.png", "cli-en.png", "cli-pt.png"}) {
    EXPECT_TRUE(fs::is_regular_file(shots + "/" + shot)) << shot;
  }
  std::cout << "screenshots in " << shots << "\n";
}

TEST(Downloads, InstallScriptInstallsTheCheckedProgram) {
  TempDir tmp = std::move(*TempDir::Create("/tmp", "qv-install-"));
  Gateway g;
  std::string dl = tmp.path() + "/dl";
  std::string bin = Binary();
  // A relative program path is resolved against the source directory before it is handed to the
  // packaging script.
  if (bin[0] != '/') bin = sourceDir() + "/" + bin;
  auto pkg =
      RunProgram(sourceDir() + "/scripts/package", {"--bin", bin, "--base-url", g.url("/"), dl});
  ASSERT_EQ(pkg.status, 0) << pkg.out << pkg.err;
  std::string arch = RunProgram("/usr/bin/dpkg", {"--print-architecture"}).out;
  // Cuts the newline that ends the tool's output, so amd64 gives quorvane_0.6.1_amd64.deb below.
  arch = arch.substr(0, arch.find('\n'));
  const std::string deb = "quorvane_0.6.1_" + arch + ".deb";
  for (std::string f : {std::string("install.sh"), std::string("SHA256SUMS"),
                        "quorvane_0.6.1_linux_" + arch + ".tar.gz", deb}) {
    EXPECT_TRUE(fs::is_regular_file(dl + "/" + f)) << f;
  }
  g.start({"--downloads-dir", dl});

  auto install = [&](const std::string& into) {
    // A pipeline returns the status of its last command, so a failed curl alone could still read
    // as 0. Running the installed program afterwards is what proves the install.
    return RunProgram("/bin/sh", {"-c", "curl -fsSL " + g.url("/install.sh") + " | sh"},
                      {{"QUORVANE_INSTALL_DIR", into}, {"HOME", tmp.path()}});
  };
  auto ok = install(tmp.path() + "/bin");
  ASSERT_EQ(ok.status, 0) << ok.out << ok.err;
  auto v = RunProgram(tmp.path() + "/bin/quorvane", {"--version"});
  EXPECT_EQ(v.out, "quorvane version 0.6.1\n");
  EXPECT_NE(ok.out.find("next: quorvane login --gateway " + g.url("")), std::string::npos)
      << ok.out;

  // A download that does not match its checksum is refused and nothing is installed.
  std::string sums = ReadFileText(dl + "/SHA256SUMS");
  // Flips the first digit of the first checksum to a different one, 0 to 1 and anything else to 0.
  // The file stays well formed, but that entry no longer matches its download.
  sums[0] = sums[0] == '0' ? '1' : '0';
  ASSERT_TRUE(WriteFile(dl + "/SHA256SUMS", sums).ok());
  // A fresh target directory, because the first one already holds the program from the good
  // install.
  auto bad = install(tmp.path() + "/bin2");
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find("checksum mismatch"), std::string::npos) << bad.err;
  EXPECT_FALSE(fs::exists(tmp.path() + "/bin2/quorvane"));

  // The Debian package holds the program, the unit, nginx's open-file limit,
  // the samples and the docs the sample settings serve.
  auto contents = RunProgram("/usr/bin/dpkg-deb", {"--contents", dl + "/" + deb});
  ASSERT_EQ(contents.status, 0) << contents.err;
  {
    // Paths start with ./ because that is how the package's archive lists its entries.
    for (const char* f : {"./usr/bin/quorvane", "./lib/systemd/system/quorvane.service",
                          "./lib/systemd/system/nginx.service.d/quorvane.conf",
                          "./usr/share/doc/quorvane/examples/gateway.env",
                          "./usr/share/doc/quorvane/examples/sudoers",
                          "./usr/share/doc/quorvane/examples/nginx.conf",
                          "./usr/share/doc/quorvane/examples/quorvane-certs",
                          "./usr/share/quorvane/docs/en/production.html",
                          "./usr/share/quorvane/docs/pt/producao.html"}) {
      EXPECT_NE(contents.out.find(f), std::string::npos) << f;
    }
  }
}

}  // namespace
}  // namespace quorvane::e2e
