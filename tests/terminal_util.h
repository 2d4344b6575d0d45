// Terminals for end-to-end tests: a program in a pseudo-terminal, as a person
// at a terminal runs it, and an interactive shell in tmux for line-editor
// behaviour such as completion.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::e2e {

// `path args...` with a pseudo-terminal as its standard input, output and
// error and as its controlling terminal; `env` is added to a minimal
// environment. Killed (SIGKILL) on destruction if still running.
class PtyProc {
 public:
  PtyProc(const std::string& path, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {});
  ~PtyProc();
  PtyProc(const PtyProc&) = delete;
  PtyProc& operator=(const PtyProc&) = delete;

  // Reads the terminal until `text` has appeared or `d` has passed.
  bool WaitFor(const std::string& text, std::chrono::milliseconds d);
  // Types `keys` (for example "\x03", Ctrl-C).
  void Send(const std::string& keys);
  void Signal(int sig);
  // Reads the terminal until the program ends; its exit status, 128 + signal,
  // or -1 when `d` passes first.
  int Wait(std::chrono::milliseconds d);
  // Everything written to the terminal so far.
  const std::string& Output() const { return out_; }

 private:
  bool readSome(int timeout_ms);
  pid_t pid_ = -1;
  int master_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::string out_;
};

// A detached tmux session on a private server, running `command` (a shell)
// with `env` added to a minimal environment.
class Tmux {
 public:
  Tmux(const std::string& socket_path, const std::string& command,
       const std::map<std::string, std::string>& env);
  ~Tmux();
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  bool ok() const { return ok_; }
  // Types `text` literally.
  void Type(const std::string& text);
  // Presses a named key ("Tab", "Enter", "C-c").
  void Press(const std::string& key);
  // The visible screen, trailing blanks removed.
  std::string Screen();
  // Polls the screen until `text` is on it or `d` passes.
  bool WaitScreen(const std::string& text, std::chrono::milliseconds d);

 private:
  std::string socket_;
  bool ok_ = false;
};

}  // namespace quorvane::e2e
