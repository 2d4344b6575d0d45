// A real nginx for tests: started on a free loopback port with its own
// configuration in a temporary directory, including the server blocks of a
// data root (<root>/nginx/*.conf) and defining the `quorvane` access-log
// format, as the hosting machine's configuration does. Next to it lies a
// stand-in for sudo (fake_sudo.sh) that maps the static lane's `nginx -t` and
// `systemctl reload nginx` onto this instance and refuses anything else, so a
// lane configured with `sudo = harness.SudoPath()` drives it like the real one.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace quorvane {
class TempDir;
}  // namespace quorvane

namespace quorvane::testing {

inline constexpr const char* kNginxPath = "/usr/sbin/nginx";

struct NginxOptions {
  std::string data_root;  // its nginx/*.conf are included; required
  // More text for the http block, before the include; every "{port}" in it
  // becomes the instance's port (for other vhosts of the "machine").
  std::string extra_http;
};

class NginxHarness {
 public:
  // True when the nginx program is installed (tests skip otherwise).
  static bool Available();

  // Writes the configuration and the sudo stand-in to a new temporary
  // directory, picks a free loopback port, starts nginx and waits until it
  // answers. Fails with nginx's output when it does not start.
  static Result<std::unique_ptr<NginxHarness>> Start(const NginxOptions& opts);

  // Stops nginx (quit, then kill after a grace period) and removes the directory.
  ~NginxHarness();
  NginxHarness(const NginxHarness&) = delete;
  NginxHarness& operator=(const NginxHarness&) = delete;

  int Port() const { return port_; }
  // "127.0.0.1:<port>", the `listen` value for the lane's blocks.
  std::string Listen() const;
  // The sudo stand-in, for the lane's `sudo` setting.
  std::string SudoPath() const { return dir_ + "/sudo"; }
  const std::string& Dir() const { return dir_; }
  std::string ConfPath() const { return dir_ + "/nginx.conf"; }
  // The instance's error log, for failure messages.
  std::string ErrorLog() const;

  // GET http://127.0.0.1:<port><path> with `Host: host`: the status line's code
  // and the named response header ("" when absent). For tests' own checks.
  struct Answer {
    int status = 0;
    std::string header;
    std::string body;
  };
  Result<Answer> Get(const std::string& host, const std::string& path,
                     const std::string& header_name) const;

 private:
  NginxHarness() = default;
  Status stop();

  std::unique_ptr<TempDir> tmp_;  // destroyed after the destructor stopped nginx
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = 0;
};

// A port that was free a moment ago on 127.0.0.1, chosen at random (for a
// further listener of a test's own, such as a server block in `extra_http`).
Result<int> FreeLoopbackPort();

// Path of the stand-in script in the source tree.
std::string FakeSudoSource();

}  // namespace quorvane::testing
