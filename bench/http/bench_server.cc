// Serves GET /healthz ("ok\n") through the router and the server, as the
// gateway does (its other routes registered too), so the HTTP core can be
// measured against nginx.
//
//   http_bench_server [listen-address]   (default 127.0.0.1:18091)
//
// Prints the bound address once listening; SIGINT or SIGTERM stops it.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <string_view>
#include <thread>

#include "http/http.h"
#include "http/testdata/gateway_routes.h"

using quorvane::http::Request;
using quorvane::http::ResponseWriter;

int main(int argc, char** argv) {
  // Signals are taken by one waiting thread, never by the serving ones.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  quorvane::http::Router router;
  // The gateway's route shapes, so matching costs what it costs there.
  for (const char* pattern : quorvane::http::testdata::kGatewayRoutePatterns) {
    if (std::string_view(pattern) == "GET /healthz") continue;
    router.Handle(pattern, [](ResponseWriter& w, Request&) { w.WriteHeader(204); });
  }
  router.Handle("GET /healthz", [](ResponseWriter& w, Request&) {
    w.headers().Set("Content-Type", "text/plain; charset=utf-8");
    (void)w.Write("ok\n");
  });

  quorvane::http::ServerOptions opts;
  opts.listen = argc > 1 ? argv[1] : "127.0.0.1:18091";
  quorvane::http::Server server(opts, router.AsHandler());
  if (auto st = server.Listen(); !st.ok()) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 1;
  }
  std::printf("listening on %s\n", server.Addr().c_str());
  std::fflush(stdout);

  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stop, &sig);
    server.Close();
  });
  auto st = server.Serve();
  if (!st.ok()) pthread_kill(stopper.native_handle(), SIGTERM);  // wake it up
  stopper.join();
  server.WaitIdle(std::chrono::seconds(2));
  if (!st.ok()) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 1;
  }
  return 0;
}
