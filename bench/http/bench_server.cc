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

using quorvane::http::Request;
using quorvane::http::ResponseWriter;

int main(int argc, char** argv) {
  // Signals are taken by one waiting thread, never by the serving ones.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // The gateway's route shapes, so matching costs what it costs there.
  static const char* const kOtherRoutes[] = {
      "GET /healthz",
      "GET /{$}",
      "GET /docs",
      "GET /docs/",
      "GET /llms.txt",
      "GET /skill.md",
      "GET /favicon.ico",
      "GET /favicon.svg",
      "GET /dl/",
      "GET /install.sh",
      "GET /auth/login",
      "GET /auth/callback",
      "GET /auth/logout",
      "POST /auth/logout",
      "GET /me",
      "GET /approvals",
      "POST /approvals/{id}/approve",
      "POST /approvals/{id}/deny",
      "GET /.well-known/oauth-authorization-server",
      "GET /.well-known/oauth-protected-resource",
      "GET /.well-known/oauth-protected-resource/mcp",
      "POST /oauth/register",
      "POST /oauth/token",
      "POST /oauth/revoke",
      "OPTIONS /oauth/register",
      "OPTIONS /oauth/token",
      "OPTIONS /oauth/revoke",
      "GET /oauth/authorize",
      "POST /oauth/authorize/decision",
      "POST /v1/auth/device",
      "POST /v1/auth/device/poll",
      "GET /v1/me",
      "POST /v1/auth/logout",
      "GET /v1/zones",
      "GET /v1/sites",
      "POST /v1/sites",
      "GET /v1/sites/{host}",
      "DELETE /v1/sites/{host}",
      "POST /v1/sites/{host}/restore",
      "POST /v1/sites/{host}/versions",
      "GET /v1/sites/{host}/versions",
      "POST /v1/sites/{host}/rollback",
      "GET /v1/sites/{host}/logs",
      "GET /v1/sites/{host}/domains",
      "POST /v1/sites/{host}/domains",
      "DELETE /v1/sites/{host}/domains/{domain}",
      "GET /v1/wp/blueprints",
      "POST /v1/wp/sites",
      "POST /v1/sites/{host}/wp/run",
      "POST /v1/sites/{host}/wp/credentials",
      "POST /v1/sites/{host}/wp/password",
      "GET /v1/apps",
      "POST /v1/apps/{app}/artisan",
      "GET /v1/approvals",
      "POST /v1/approvals",
      "POST /v1/approvals/{id}/approve",
      "POST /v1/approvals/{id}/deny",
      "GET /v1/admin/invites",
      "POST /v1/admin/invites",
      "DELETE /v1/admin/invites/{login}",
      "GET /v1/admin/users",
      "GET /v1/admin/tokens",
      "DELETE /v1/admin/tokens/{id}",
      "GET /v1/admin/audit",
      "DELETE /v1/admin/sites/{host}",
      "POST /v1/admin/users/{login}/wp-account",
      "GET /v1/admin/sites/{host}/wp-plugins",
      "PUT /v1/admin/sites/{host}/wp-plugins",
      "PUT /v1/admin/apps/{app}/members/{login}",
      "DELETE /v1/admin/apps/{app}/members/{login}",
      "/mcp",
  };
  quorvane::http::Router router;
  for (const char* pattern : kOtherRoutes) {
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
