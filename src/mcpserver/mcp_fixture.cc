// Serves the tool set over a fake service, for driving the transports with
// real MCP clients:
//   mcp_stdio_fixture           MCP over standard input and output
//   mcp_stdio_fixture --http    MCP at http://127.0.0.1:<port>/mcp behind the
//                               browser gate (https://app.example allowed);
//                               prints that address on one line, serves until
//                               stdin closes
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "mcpserver/http_guard.h"
#include "mcpserver/tools.h"
#include "mcpserver/transport.h"
#include "testing/fake_service.h"

using namespace quorvane;
using namespace quorvane::mcpserver;

namespace {

// Every tool has an answer, so the client tests see each record once.
void seed(testing::FakeService& fake) {
  fake.AddSite("meetup", "quorvane.net", 1);
  fake.versions = {api::Version{1, "live", 10, 1, "ab", "", "ana", FromUnix(1781000000), ""}};
  fake.logs = api::LogsResponse{"meetup.quorvane.net", {R"({"status":200})"}};
  fake.apps = std::vector<api::LaravelApp>{
      {"suite", {"velloria.org", "www.velloria.org"}, "https://velloria.org", {}}};
  fake.blueprints = std::vector<api::BlueprintInfo>{{"blank", "An empty site"}};
  api::WPCredentials creds{"festa.quorvane.net",
                           "https://festa.quorvane.net/wp-admin/",
                           "https://festa.quorvane.net/wp-json/",
                           "ana",
                           "abcd efgh",
                           "",
                           "shown once"};
  fake.wp_credentials = creds;
  api::WPSiteReceipt wp;
  wp.site = fake.sites.front();
  wp.site.kind = "wp";
  wp.credentials = creds;
  wp.share_blurb = "Your WordPress site is live.";
  wp.next_steps = {"Open https://festa.quorvane.net/wp-admin/"};
  fake.wp_site = wp;
  fake.wp_run = api::WPRunResponse{"festa.quorvane.net", {"option", "list"}, "[]\n", "", 0, "0.3s"};
  fake.artisan_run = api::ArtisanRunResponse{"suite", {"about"}, "", "down\n", 1, "0.2s"};
  api::Approval ap;
  ap.id = 7;
  ap.action = "domain.add";
  ap.target = "meetup.quorvane.net";
  ap.payload = R"({"domain":"meetup.example.org"})";
  ap.status = "pending";
  ap.requested_by = "ana";
  ap.created_at = FromUnix(1781000000);
  ap.expires_at = FromUnix(1781600000);
  fake.approvals = {ap};
  fake.domain_receipt = api::ApprovalReceipt{ap, false, "Asked the owner.", {"quorvane approvals"}};
}

int serveHttp(testing::FakeService& fake, const Options& opts) {
  std::mutex mu;  // one fake service shared by every request
  http::Handler mcp = HttpHandler([&](http::Request&) { return New(&fake, opts); });
  http::Router router;
  http::ServerOptions so;
  so.listen = "127.0.0.1:0";
  http::Server server(so, router.AsHandler());
  if (Status s = server.Listen(); !s.ok()) {
    std::fprintf(stderr, "listen: %s\n", s.error().Text().c_str());
    return 1;
  }
  // The gate as the gateway sets it up on loopback, with one extra origin
  // for the browser-side tests.
  const std::string base = "http://" + server.Addr();
  HttpGuardOptions guard{base, true, {"https://app.example"}};
  router.Handle("/mcp", HttpGuard(guard, [&](http::ResponseWriter& w, http::Request& r) {
                  std::lock_guard<std::mutex> lock(mu);
                  mcp(w, r);
                }));
  std::printf("%s/mcp\n", base.c_str());
  std::fflush(stdout);
  std::thread serving([&] { (void)server.Serve(); });
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  server.Close();
  serving.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  testing::FakeService fake;
  seed(fake);
  Options opts;
  opts.version = "0.0.0-fixture";
  opts.docs_url = "https://quorvane.net/docs/";
  if (argc > 1 && std::strcmp(argv[1], "--http") == 0) {
    opts.allow_local_paths = false;
    opts.hide_internal_errors = true;
    return serveHttp(fake, opts);
  }
  opts.allow_local_paths = true;
  auto server = New(&fake, opts);
  Status s = ServeStdio(Context::Background(), *server, 0, 1);
  if (!s.ok()) {
    std::fprintf(stderr, "mcp: %s\n", s.error().Text().c_str());
    return 1;
  }
  return 0;
}
