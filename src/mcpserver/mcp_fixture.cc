// Serves the tool set over a fake service, for driving the transports with
// real MCP clients:
//   mcp_stdio_fixture           MCP over standard input and output
//   mcp_stdio_fixture --http    MCP at http://127.0.0.1:<port>/mcp; prints that
//                               address on one line, serves until stdin closes
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "mcpserver/fake_service_test_util.h"
#include "mcpserver/tools.h"
#include "mcpserver/transport.h"

using namespace quorvane;
using namespace quorvane::mcpserver;

namespace {

void seed(testing::FakeService& fake) {
  fake.AddSite("meetup", "quorvane.net", 1);
  fake.apps = std::vector<api::LaravelApp>{
      {"suite", {"velloria.org", "www.velloria.org"}, "https://velloria.org", {}}};
}

int serveHttp(testing::FakeService& fake, const Options& opts) {
  std::mutex mu;  // one fake service shared by every request
  http::Handler mcp = HttpHandler([&](http::Request&) { return New(&fake, opts); });
  http::Router router;
  router.Handle("/mcp", [&](http::ResponseWriter& w, http::Request& r) {
    std::lock_guard<std::mutex> lock(mu);
    mcp(w, r);
  });
  http::ServerOptions so;
  so.listen = "127.0.0.1:0";
  http::Server server(so, router.AsHandler());
  if (Status s = server.Listen(); !s.ok()) {
    std::fprintf(stderr, "listen: %s\n", s.error().Text().c_str());
    return 1;
  }
  std::printf("http://%s/mcp\n", server.Addr().c_str());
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
