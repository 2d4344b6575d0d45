#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/fs.h"

namespace quorvane {

namespace {

using Clock = std::chrono::steady_clock;

// RAII owners of the spawn attribute objects.
struct FileActions {
  posix_spawn_file_actions_t a;
  FileActions() { posix_spawn_file_actions_init(&a); }
  ~FileActions() { posix_spawn_file_actions_destroy(&a); }
};

struct SpawnAttr {
  posix_spawnattr_t a;
  SpawnAttr() { posix_spawnattr_init(&a); }
  ~SpawnAttr() { posix_spawnattr_destroy(&a); }
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return ErrnoError("pipe", "", errno);
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  // Only our end is non-blocking; the child's end stays blocking.
  ::fcntl(p.read.get(), F_SETFL, ::fcntl(p.read.get(), F_GETFL) | O_NONBLOCK);
  return p;
}

// One captured stream: everything is read, at most `cap` bytes are kept.
struct Capture {
  UniqueFd fd;
  std::string* text;
  bool* truncated;
  size_t cap;

  bool open() const { return fd.valid(); }

  void drain() {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        keep(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      fd.reset();  // end of stream or a read error: either way nothing more comes
      return;
    }
  }

  void keep(const char* p, size_t n) {
    const size_t room = cap > text->size() ? cap - text->size() : 0;
    if (n > room) *truncated = true;
    text->append(p, std::min(n, room));
  }
};

std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (std::string& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts the child in its own process group with exactly the given
// environment, /dev/null as input and the capture pipes as output.
Result<pid_t> spawnChild(const ProcessSpec& spec, const std::string& program, int out_fd,
                         int err_fd) {
  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.a, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa.a, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa.a, err_fd, 2);
  // Nothing beyond the three standard streams reaches the child, whatever
  // else this process has open without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&fa.a, 3);
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa.a, spec.dir.c_str());

  SpawnAttr attr;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setpgroup(&attr.a, 0);
  posix_spawnattr_setsigmask(&attr.a, &none);
  posix_spawnattr_setsigdefault(&attr.a, &all);
  posix_spawnattr_setflags(&attr.a,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_text;
  argv_text.reserve(spec.args.size() + 1);
  argv_text.push_back(spec.path);
  argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env_text = spec.env;
  std::vector<char*> argv = cStrings(argv_text);
  std::vector<char*> envp = cStrings(env_text);

  pid_t pid;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa.a, &attr.a, argv.data(), envp.data());
  if (rc != 0) return ErrnoError("start", spec.path, rc);
  return pid;
}

// The PATH the child will see: its own when the environment sets one.
std::string_view childSearchPath(const ProcessSpec& spec) {
  for (const std::string& e : spec.env) {
    if (e.starts_with("PATH=")) return std::string_view(e).substr(5);
  }
  return std::string_view(kChildPath).substr(5);
}

// The file to execute: an absolute path as given, or a bare name looked up
// in the child's PATH (never the gateway's own), as a shell would.
Result<std::string> resolveProgram(const ProcessSpec& spec) {
  const std::string& name = spec.path;
  if (!name.empty() && name.front() == '/') return name;
  if (name.empty() || name.find('/') != std::string::npos) {
    return Error::Plain("start " + name + ": program must be an absolute path or a bare name");
  }
  std::string_view dirs = childSearchPath(spec);
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;  // relative entries are never searched
    std::string candidate = std::string(dir) + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return Error::Plain("start " + name + ": executable file not found in PATH")
      .set_sys_errno(ENOENT);
}

Status checkDir(const ProcessSpec& spec) {
  if (spec.dir.empty()) return OkStatus();
  // posix_spawn reports a bad directory as a bad program; name it here.
  struct stat st;
  if (::stat(spec.dir.c_str(), &st) != 0) {
    return ErrnoError("start " + spec.path + ": chdir", spec.dir, errno);
  }
  if (!S_ISDIR(st.st_mode)) return ErrnoError("start " + spec.path + ": chdir", spec.dir, ENOTDIR);
  return OkStatus();
}

int pollTimeoutMs(Clock::time_point now, Clock::time_point until) {
  if (until <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

// Owns a started child until it is reaped; an early return kills its group
// and reaps it, so no child outlives the call.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      (void)Reap();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits for the child and returns its wait status.
  int Reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

bool childExited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;  // already gone; nothing more to wait for
  }
  return info.si_pid == pid;
}

}  // namespace

Result<ProcessResult> SpawnRunner::Run(const Context& ctx, const ProcessSpec& spec) {
  TRY_ASSIGN(program, resolveProgram(spec));
  TRY(checkDir(spec));
  ProcessResult result;
  TRY_ASSIGN(out_pipe, makePipe());
  std::optional<Pipe> err_pipe;
  if (!spec.combine_output) {
    TRY_ASSIGN(p, makePipe());
    err_pipe.emplace(std::move(p));
  }

  // Cancellation wakes the poll loop through an eventfd that outlives any
  // callback still running on the cancelling thread.
  auto wake = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake->valid()) return ErrnoError("eventfd", "", errno);
  const uint64_t cb = ctx.OnDone([wake] {
    const uint64_t one = 1;
    (void)!::write(wake->get(), &one, sizeof one);
  });
  struct CallbackGuard {
    const Context& ctx;
    uint64_t id;
    ~CallbackGuard() {
      if (id != 0) ctx.RemoveCallback(id);
    }
  } guard{ctx, cb};

  // A caller that has already given up gets no child at all.
  if (ctx.Done()) return ctx.Err().error().WithContext("start " + spec.path);

  const Clock::time_point start = Clock::now();
  TRY_ASSIGN(pid, spawnChild(spec, program, out_pipe.write.get(),
                             err_pipe ? err_pipe->write.get() : out_pipe.write.get()));
  Child child(pid);
  // Our copies of the write ends must go, or the pipes never report EOF.
  out_pipe.write.reset();
  if (err_pipe) err_pipe->write.reset();

  Capture out{std::move(out_pipe.read), &result.out, &result.out_truncated, spec.max_output};
  Capture err{err_pipe ? std::move(err_pipe->read) : UniqueFd(), &result.err, &result.err_truncated,
              spec.max_output};
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  Clock::time_point deadline = start + spec.timeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;

  enum class Stage { kRunning, kTerminating, kKilled } stage = Stage::kRunning;
  Clock::time_point kill_at{}, give_up_at{};
  bool exited = false;
  while (!(exited && !out.open() && !err.open())) {
    const Clock::time_point now = Clock::now();
    // The whole group is signalled so helpers the child started end too. The
    // child is not reaped until the loop ends, so its group id stays ours.
    if (stage == Stage::kRunning && (now >= deadline || ctx.Done())) {
      result.timed_out = true;
      ::kill(-pid, SIGTERM);
      stage = Stage::kTerminating;
      kill_at = now + spec.kill_grace;
    }
    if (stage == Stage::kTerminating && now >= kill_at) {
      ::kill(-pid, SIGKILL);
      stage = Stage::kKilled;
      give_up_at = now + spec.kill_grace;
    }
    // A process that left the group may still hold the pipes; stop waiting.
    if (stage == Stage::kKilled && now >= give_up_at) break;

    Clock::time_point next = stage == Stage::kRunning       ? deadline
                             : stage == Stage::kTerminating ? kill_at
                                                            : give_up_at;
    pollfd fds[4];
    nfds_t n = 0;
    auto add = [&](int fd) {
      if (fd >= 0) fds[n++] = pollfd{fd, POLLIN, 0};
    };
    add(out.fd.get());
    add(err.fd.get());
    add(!exited ? pidfd.get() : -1);
    add(stage == Stage::kRunning ? wake->get() : -1);
    int timeout = pollTimeoutMs(now, next);
    if (!exited && !pidfd.valid() && timeout > 20) timeout = 20;  // no pidfd: poll for exit
    if (::poll(fds, n, timeout) < 0 && errno != EINTR) return ErrnoError("poll", "", errno);

    if (out.open()) out.drain();
    if (err.open()) err.drain();
    if (!exited) exited = childExited(pid);
  }

  const int status = child.Reap();
  result.duration = Clock::now() - start;
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace quorvane
