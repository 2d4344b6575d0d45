#include "config/credentials.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "api/error.h"
#include "api/json_read.h"
#include "api/json_write.h"
#include "base/format.h"
#include "base/fs.h"

namespace quorvane::config {

const char kDefaultGateway[] = QUORVANE_DEFAULT_GATEWAY;

namespace {

std::string getenvOr(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The account's home directory from the password database, for a process
// started without HOME.
std::string passwdHome() {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return "";
  }
  return found->pw_dir;
}

}  // namespace

Environment Environment::FromProcess() {
  Environment env;
  env.config_dir = getenvOr("QUORVANE_CONFIG_DIR");
  env.xdg_config_home = getenvOr("XDG_CONFIG_HOME");
  env.xdg_cache_home = getenvOr("XDG_CACHE_HOME");
  env.home = getenvOr("HOME");
  if (env.home.empty()) env.home = passwdHome();
  env.gateway = getenvOr("QUORVANE_GATEWAY");
  env.token = getenvOr("QUORVANE_TOKEN");
  return env;
}

Result<std::string> Dir(const Environment& env) {
  if (!env.config_dir.empty()) return env.config_dir;
  if (!env.xdg_config_home.empty()) return env.xdg_config_home + "/quorvane";
  if (env.home.empty()) return Error::Plain("cannot find the home directory: $HOME is not defined");
  return env.home + "/.config/quorvane";
}

std::string CacheDir(const Environment& env) {
  if (!env.xdg_cache_home.empty()) return env.xdg_cache_home + "/quorvane";
  if (env.home.empty()) return "";
  return env.home + "/.cache/quorvane";
}

Result<std::string> Path(const Environment& env) {
  TRY_ASSIGN(dir, Dir(env));
  return dir + "/" + kFileName;
}

Result<Credentials> LoadFile(const Environment& env) {
  Credentials c;
  c.gateway = kDefaultGateway;
  TRY_ASSIGN(path, Path(env));
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) {
    if (IsNotExist(text.error())) return c;
    return std::move(text).error();
  }
  // Members the file holds replace the defaults; others are ignored.
  Status s = api::FromJson(*text, &c);
  if (!s.ok()) return Error::Plain(Format("parse %s: %s", {path, s.error().Text()}));
  return c;
}

Result<Credentials> Load(const Environment& env) {
  TRY_ASSIGN(c, LoadFile(env));
  if (!env.gateway.empty()) c.gateway = env.gateway;
  if (!env.token.empty()) c.token = env.token;
  if (c.gateway.empty()) c.gateway = kDefaultGateway;
  return c;
}

std::string Render(const Credentials& c) { return api::ToJson(c) + "\n"; }

Status Save(const Credentials& c, const Environment& env) {
  TRY_ASSIGN(dir, Dir(env));
  TRY(MakeDirs(dir, 0700));
  // WriteFileAtomic creates its temporary file with mkstemp (exclusive, 0600)
  // in the same directory, so the secret is never readable by others, not
  // even for a moment, and a planted file or link is never written through.
  return WriteFileAtomic(dir + "/" + kFileName, Render(c), 0600);
}

Status Clear(const Environment& env) {
  TRY_ASSIGN(path, Path(env));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoError("remove", path, errno);
  return OkStatus();
}

std::string TrimGateway(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

Result<Target> Choose(std::string_view gateway_flag, const Environment& env) {
  TRY_ASSIGN(file, LoadFile(env));
  const std::string file_gateway =
      TrimGateway(file.gateway.empty() ? kDefaultGateway : file.gateway);

  // Gateway: the flag, then the environment, then the file (or the default).
  Target t;
  t.gateway = file_gateway;
  if (!env.gateway.empty()) t.gateway = TrimGateway(env.gateway);
  if (!gateway_flag.empty()) t.gateway = TrimGateway(gateway_flag);
  const bool same_gateway = t.gateway == file_gateway;

  // Token: the environment's goes wherever the user points it; the file's
  // only to the gateway that issued it.
  if (!env.token.empty()) {
    t.token = env.token;
  } else if (same_gateway) {
    t.token = file.token;
  } else {
    t.token_withheld = !file.token.empty();
  }
  t.login_command = same_gateway ? "quorvane login" : "quorvane login --gateway " + t.gateway;
  return t;
}

Status RequireToken(const Target& t) {
  if (!t.token.empty()) return OkStatus();
  return api::NewError(api::kUnauthorized, "not logged in", "run: " + t.login_command);
}

}  // namespace quorvane::config
