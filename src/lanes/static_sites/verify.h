// Asks the local nginx for a site and reads its `X-Quorvane-Version` header.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace quorvane::static_sites {

// Where verification connects for a `listen` value, whatever the request's
// host. Exactly one of `address` ("127.0.0.1:8080", "[::1]:80") and
// `unix_path` is set.
struct ConnectTarget {
  std::string address;
  std::string unix_path;
};

// Maps every address form of nginx's `listen` onto a connectable target:
// "host:port", "host" (port 80), "[v6]:port", "[v6]", a bare port and ":port"
// (both on 127.0.0.1), "unix:/path". Wildcards ("*", "0.0.0.0", "[::]") become
// the loopback address of their family. Fails on anything else.
Result<ConnectTarget> ConnectTargetFor(std::string_view listen);

struct VerifyOptions {
  int attempts = 5;
  std::chrono::milliseconds backoff{200};  // slept × (attempt + 1) after each failure
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds request_timeout{10000};
  // Before the first attempt, the host is asked every `settle_every` for up to
  // `settle_for` until every answer for `settle_streak` carried the expected
  // header (nginx lets old workers accept for about 100 ms after a reload);
  // a `settle_for` of 0 skips this wait, for callers that saw the old
  // workers stop accepting (nginx_workers.h).
  std::chrono::milliseconds settle_for{500};
  std::chrono::milliseconds settle_every{10};
  std::chrono::milliseconds settle_streak{120};
};

// Waits until nginx has taken up a reload (see VerifyOptions::settle_for: the
// outcome of that wait decides nothing), then GETs "http://<host>/"
// (Host: host) from `target` up to `attempts` times until the answer carries
// `X-Quorvane-Version: <expected>`; redirects are not followed and at most
// 4 KiB of a body is read. Fails with the last attempt's error, e.g.
// "served version header \"2\", expected \"3\" (status 200)". Stops early when
// `ctx` is cancelled.
Status VerifyServedVersion(const Context& ctx, const ConnectTarget& target, std::string_view host,
                           std::string_view expected, const VerifyOptions& opts = {});

}  // namespace quorvane::static_sites
