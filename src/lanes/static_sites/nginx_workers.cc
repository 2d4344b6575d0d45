#include "lanes/static_sites/nginx_workers.h"

#include <dirent.h>

#include <memory>

#include "base/format.h"
#include "base/fs.h"

namespace quorvane::static_sites {
namespace {

constexpr auto kPoll = std::chrono::milliseconds(2);
constexpr std::string_view kWorkerTitle = "nginx: worker process";
constexpr std::string_view kShuttingDown = "is shutting down";

std::optional<pid_t> parsePid(std::string_view text) {
  text = TrimSpace(text);
  if (!AllDigits(text) || text.size() > 9) return std::nullopt;
  const long pid = std::stol(std::string(text));
  if (pid <= 1) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// The process title nginx set (it overwrites its arguments), or nothing when
// the process is gone.
std::optional<std::string> title(pid_t pid) {
  auto text = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!text.ok()) return std::nullopt;
  std::string t = std::move(*text);
  for (char& c : t) {
    if (c == '\0') c = ' ';
  }
  return std::string(TrimSpace(t));
}

bool accepting(pid_t pid) {
  auto t = title(pid);
  return t && StartsWith(*t, kWorkerTitle) && t->find(kShuttingDown) == std::string::npos;
}

// The parent of `pid` by /proc/<pid>/stat; 0 when unreadable. The command
// name in parentheses may hold blanks, so the fields after its last ')'.
pid_t parentOf(pid_t pid) {
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return 0;
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields = Split(std::string_view(*stat).substr(close + 1), ' ');
  // " S <ppid> ...": an empty piece, the state, then the parent.
  if (fields.size() < 3) return 0;
  return parsePid(fields[2]).value_or(0);
}

// The master's children: the kernel's list when it keeps one, else a scan of
// /proc.
std::vector<pid_t> children(pid_t master) {
  std::vector<pid_t> out;
  const std::string m = std::to_string(master);
  if (auto list = ReadFile("/proc/" + m + "/task/" + m + "/children"); list.ok()) {
    for (const std::string& piece : Split(*list, ' ')) {
      if (auto pid = parsePid(piece)) out.push_back(*pid);
    }
    return out;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir("/proc"), ::closedir);
  if (!d) return out;
  while (dirent* e = ::readdir(d.get())) {
    auto pid = parsePid(e->d_name);
    if (pid && parentOf(*pid) == master) out.push_back(*pid);
  }
  return out;
}

}  // namespace

std::optional<NginxWorkers> ReadNginxWorkers(const std::string& pid_file) {
  if (pid_file.empty()) return std::nullopt;
  auto text = ReadFile(pid_file);
  if (!text.ok()) return std::nullopt;
  auto master = parsePid(*text);
  if (!master || !title(*master)) return std::nullopt;
  NginxWorkers w;
  w.master = *master;
  for (pid_t child : children(*master)) {
    if (accepting(child)) w.accepting.push_back(child);
  }
  return w;
}

bool AwaitOldWorkersRetired(const Context& ctx, const NginxWorkers& before,
                            std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool any = false;
    for (pid_t pid : before.accepting) {
      // A recycled pid would be another process, not one of nginx's workers.
      if (accepting(pid) && parentOf(pid) == before.master) {
        any = true;
        break;
      }
    }
    if (!any) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    if (ctx.WaitFor(kPoll)) return false;
  }
}

}  // namespace quorvane::static_sites
