// What the running nginx's processes say about a reload: after the master
// takes a new configuration it starts new workers and, about 100 ms later,
// tells the old ones to stop accepting; until then a new connection may reach
// either generation. Read from /proc, through the master's pid file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"

namespace quorvane::static_sites {

// The master and its workers that still accept connections (title "nginx:
// worker process"; a worker told to stop reads "worker process is shutting
// down").
struct NginxWorkers {
  pid_t master = 0;
  std::vector<pid_t> accepting;
};

// Nothing when the pid file cannot be read or names no live process.
std::optional<NginxWorkers> ReadNginxWorkers(const std::string& pid_file);

// Waits, polling every few milliseconds for at most `limit`, until no worker
// of `before` accepts any more: each has exited or is shutting down. True
// when that happened; false at the limit or when `ctx` is done.
bool AwaitOldWorkersRetired(const Context& ctx, const NginxWorkers& before,
                            std::chrono::milliseconds limit);

}  // namespace quorvane::static_sites
