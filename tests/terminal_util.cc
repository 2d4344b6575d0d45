/*
 * Runs programs on terminals and gathers what they display. PtyProc forks a child onto a
 * pseudo-terminal and appends its output to one buffer through readSome, which both WaitFor and
 * Wait call. Either of those may collect the child's exit, so they share reaped_ and status_. Tmux
 * keeps no screen state of its own: it runs the tmux program for each action, and the socket path
 * ties those runs to one server.
 */
#include "terminal_util.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

#include "e2e_util.h"

namespace quorvane::e2e {
namespace {

// Keys in `extra` replace the defaults, because the map is filled in order and holds one value per
// key: {"TERM", "dumb"} yields only TERM=dumb.
std::vector<std::string> minimalEnv(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
      {"LANG", "C.UTF-8"},
      {"TZ", "UTC"},
      {"TERM", "xterm"}};
  if (const char* home = std::getenv("HOME")) env["HOME"] = home;
  env["XDG_CACHE_HOME"] = TestCacheDir();
  for (auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  for (auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

PtyProc::PtyProc(const std::string& path, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv_s = {path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = minimalEnv(env);
  // These pointers refer into argv_s and env_s, so both must be complete before the loops and stay
  // unchanged until execve.
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  winsize ws{};
  ws.ws_row = 40;
  ws.ws_col = 120;
  pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
  if (pid_ == 0) {
    // Blocked and ignored signals survive execve, so without this reset a child could inherit a
    // state in which Ctrl-C does nothing.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
}

PtyProc::~PtyProc() {
  // Once reaped, the pid may belong to another process, so it must not be signalled.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) ::close(master_);
}

// False covers timeout, error and a closed terminal alike; callers use waitpid to tell whether the
// child has ended.
bool PtyProc::readSome(int timeout_ms) {
  if (master_ < 0) return false;
  pollfd p{master_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char buf[4096];
  ssize_t n = ::read(master_, buf, sizeof buf);
  if (n <= 0) return false;  // EIO once the program has closed the terminal
  out_.append(buf, static_cast<size_t>(n));
  return true;
}

bool PtyProc::WaitFor(const std::string& text, std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  // Searches all output since the start, so text split across two reads is found, and text from
  // before the call matches at once.
  while (out_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until) return false;
    if (!readSome(50)) {
      int st = 0;
      if (!reaped_ && ::waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        // Death by SIGKILL (9) gives 137. Kept for a later Wait, since a child can be reaped only
        // once.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      if (reaped_) {
        // The child may have written its last output just before exiting, so drain it before the
        // final search.
        while (readSome(0)) {
        }
        return out_.find(text) != std::string::npos;
      }
    }
  }
  return true;
}

void PtyProc::Send(const std::string& keys) {
  if (master_ >= 0) (void)::write(master_, keys.data(), keys.size());
}

void PtyProc::Signal(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

int PtyProc::Wait(std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (!reaped_) {
    // Reading while waiting keeps a child with much output from blocking on a full terminal
    // buffer.
    readSome(20);
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      reaped_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    // The child keeps running after a timeout, so Wait can be called again.
    if (std::chrono::steady_clock::now() >= until) return -1;
  }
  while (readSome(0)) {
  }
  return status_;
}

Tmux::Tmux(const std::string& socket_path, const std::string& command,
           const std::map<std::string, std::string>& env)
    : socket_(socket_path) {
  // Using /dev/null as the configuration keeps the user's own tmux settings out.
  std::vector<std::string> args = {"-S", socket_, "-f",  "/dev/null", "new-session",
                                   "-d", "-x",    "160", "-y",        "40"};
  for (auto& [k, v] : env) {
    args.push_back("-e");
    args.push_back(k + "=" + v);
  }
  args.push_back(command);
  auto started = RunProgram("/usr/bin/tmux", args, env);
  ok_ = started.status == 0;
}

Tmux::~Tmux() { RunProgram("/usr/bin/tmux", {"-S", socket_, "kill-server"}); }

void Tmux::Type(const std::string& text) {
  // Without -l, tmux would take text such as "Enter" as a key name.
  RunProgram("/usr/bin/tmux", {"-S", socket_, "send-keys", "-l", text});
}

void Tmux::Press(const std::string& key) {
  RunProgram("/usr/bin/tmux", {"-S", socket_, "send-keys", key});
}

std::string Tmux::Screen() {
  auto r = RunProgram("/usr/bin/tmux", {"-S", socket_, "capture-pane", "-p"});
  std::string out;
  size_t start = 0;
  const std::string& s = r.out;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    std::string line = s.substr(start, nl - start);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
    start = nl + 1;
  }
  // Blank rows below the text collapse: "ab  \n\n\n" becomes "ab\n", and an all-blank screen "\n".
  while (out.size() > 1 && out[out.size() - 1] == '\n' && out[out.size() - 2] == '\n')
    out.pop_back();
  return out;
}

bool Tmux::WaitScreen(const std::string& text, std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (Screen().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace quorvane::e2e
