// `login --with-token`: a sign-in without a browser, for CI jobs and for
// tokens minted on the gateway host. The token comes from standard input (not
// from an argument, where it would land in the shell history and the process
// list), is checked against the gateway and saved like a device login's.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/fs.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "client/session.h"
#include "gateway/serve.h"

namespace quorvane::cli {
namespace {

constexpr size_t kMaxTokenBytes = 4096;

// Turns echo off on a terminal for as long as it lives.
class NoEcho {
 public:
  explicit NoEcho(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~NoEcho() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

// The first line of `fd` (or all of it, up to kMaxTokenBytes), trimmed.
// Waits in short steps so an interrupt ends the wait at once.
Result<std::string> readToken(const Context& ctx, int fd) {
  std::string text;
  char buf[512];
  while (text.find('\n') == std::string::npos && text.size() <= kMaxTokenBytes) {
    if (ctx.Done()) return ctx.Err().error();
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) return ErrnoError("poll", "standard input", errno);
    if (ready <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("read", "standard input", errno);
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (text.size() > kMaxTokenBytes) return InvalidArg("the token on standard input is too long");
  text = text.substr(0, text.find('\n'));
  return std::string(TrimSpace(text));
}

}  // namespace

Status LoginWithToken(const Context& ctx, const App& app) {
  TRY_ASSIGN(target, config::Choose(app.gateway, app.env));
  bool terminal = ::isatty(app.in_fd) == 1;
  std::string token;
  {
    std::unique_ptr<NoEcho> quiet;
    if (terminal) {
      WriteErr(app, "Paste the token for " + target.gateway + " and press Enter: ");
      quiet = std::make_unique<NoEcho>(app.in_fd);
    }
    auto read = readToken(ctx, app.in_fd);
    if (terminal) WriteErr(app, "\n");
    TRY_ASSIGN(got, std::move(read));
    token = std::move(got);
  }
  if (token.empty()) {
    return InvalidArg("no token on standard input",
                      "echo \"$TOKEN\" | quorvane login --with-token --gateway " + target.gateway);
  }
  // A token is saved only once the gateway has accepted it.
  target.token = token;
  auto c = client::NewClient(target, gateway::kVersion);
  TRY_ASSIGN(me, c->Me(ctx));
  TRY_ASSIGN(creds, config::LoadFile(app.env));
  creds.gateway = c->base_url();
  creds.token = token;
  creds.login = me.user.login;
  creds.scopes = me.token.scopes;
  TRY(config::Save(creds, app.env));
  TRY_ASSIGN(path, config::Path(app.env));
  if (!app.env.token.empty() && app.env.token != token) {
    WriteErr(app, "note: QUORVANE_TOKEN is set and goes before the saved token until unset\n");
  }
  PrintLoggedIn(app, me.user, me.token.scopes, path);
  return {};
}

}  // namespace quorvane::cli
