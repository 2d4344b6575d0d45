// A live gateway for end-to-end tests: the real `quorvane serve` in live mode
// driving a real nginx on loopback (through the sudo stand-in), with helpers
// to call its API with curl and to ask nginx what it serves.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "e2e_util.h"
#include "testing/nginx_harness.h"
#include "testing/zip_builder.h"

namespace quorvane::e2e {

struct Gateway {
  using json = nlohmann::json;

  TempDir dir = std::move(*TempDir::Create("/tmp", "qv-e2e-"));
  std::string root = dir.path() + "/root";
  int port = FreePort();
  std::unique_ptr<testing::NginxHarness> nginx;
  std::unique_ptr<Proc> proc;
  std::string log;
  int runs = 0;
  std::map<std::string, std::string> env;  // added to the gateway's environment

  // `extra_http` adds other server blocks of the "machine" to nginx (see
  // NginxOptions).
  explicit Gateway(const std::string& extra_http = "") {
    (void)MakeDirs(root + "/nginx");
    auto started = testing::NginxHarness::Start({root, extra_http});
    if (!started.ok()) ADD_FAILURE() << started.error().Text();
    if (started.ok()) nginx = std::move(*started);
  }
  ~Gateway() { stop(); }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  // Starts the gateway and, unless `wait` is false (a start that is meant to
  // die), waits until it answers.
  void start(std::vector<std::string> extra = {}, bool wait = true) {
    log = dir.path() + "/gateway-" + std::to_string(++runs) + ".log";
    std::vector<std::string> args = {"serve",
                                     "--data-dir",
                                     root,
                                     "--listen",
                                     "127.0.0.1:" + std::to_string(port),
                                     "--nginx-mode",
                                     "live",
                                     "--nginx-listen",
                                     nginx->Listen(),
                                     "--sudo",
                                     nginx->SudoPath(),
                                     "--nginx-pid-file",
                                     nginx->Dir() + "/nginx.pid",
                                     "--regen-allowlist",
                                     "",
                                     "--hestia-allowlist",
                                     "",
                                     "--zones",
                                     "z1.test"};
    args.insert(args.end(), extra.begin(), extra.end());
    proc = std::make_unique<Proc>(Binary(), args, env, log);
    if (!wait) return;
    ASSERT_TRUE(WaitHealthy(url("/healthz"), std::chrono::seconds(10))) << ReadFileText(log);
  }
  void stop() {
    if (!proc) return;
    proc->Signal(SIGTERM);
    EXPECT_EQ(proc->Wait(std::chrono::seconds(15)), 0);
    proc.reset();
  }

  std::string token(const std::string& login, const std::string& role) {
    auto r = RunProgram(Binary(), {"--json", "admin", "bootstrap-token", "--data-dir", root,
                                   "--login", login, "--role", role});
    EXPECT_EQ(r.status, 0) << r.err;
    return json::parse(r.out)["token"].get<std::string>();
  }

  // A JSON call with a bearer token: status and parsed body.
  std::pair<long, json> call(const std::string& tok, const std::string& method,
                             const std::string& path, const std::string& body = "") {
    std::vector<std::string> h = {"Authorization: Bearer " + tok};
    if (!body.empty()) h.push_back("Content-Type: application/json");
    auto r = Http(method, url(path), h, body);
    json j = json::parse(r.body, nullptr, false);
    return {r.status, j};
  }

  // Uploads `zip_path` as a multipart publish with curl.
  std::pair<long, json> publish(const std::string& tok, const std::string& host,
                                const std::string& zip_path, std::string declared = "",
                                const std::string& message = "") {
    static std::atomic<int> n{0};
    std::string out = dir.path() + "/answer-" + std::to_string(++n) + ".json";
    std::vector<std::string> args = {
        "-sS", "-o", out, "-w", "%{http_code}", "-H", "Authorization: Bearer " + tok};
    if (!declared.empty()) {
      args.push_back("-H");
      args.push_back("X-Archive-Size: " + declared);
    }
    if (!message.empty()) {
      args.push_back("-F");
      args.push_back("message=" + message);
    }
    args.push_back("-F");
    args.push_back("archive=@" + zip_path + ";filename=site.zip");
    args.push_back(url("/v1/sites/" + host + "/versions"));
    auto r = RunProgram("/usr/bin/curl", args);
    long status = std::atol(r.out.c_str());
    json j = json::parse(ReadFileText(out), nullptr, false);
    return {status, j};
  }

  // What nginx serves for the host: status and X-Quorvane-Version.
  std::pair<int, std::string> served(const std::string& host) {
    auto a = nginx->Get(host, "/", "X-Quorvane-Version");
    if (!a.ok()) return {0, a.error().Text()};
    return {a->status, a->header};
  }

  // nginx applies a reload asynchronously: for a moment after one, a worker
  // of the previous configuration may still answer a new connection. So what
  // is served is polled until it is the expected answer (or 5 seconds pass).
  std::pair<int, std::string> servedSoon(const std::string& host, const std::string& want) {
    auto got = served(host);
    for (int i = 0; i < 50 && got.second != want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      got = served(host);
    }
    return got;
  }

  std::string zip(const std::string& name, const testzip::Files& files) {
    std::string path = dir.path() + "/" + name + ".zip";
    EXPECT_TRUE(testzip::Write(path, files));
    return path;
  }
  std::string site(int n) {
    return zip(
        "v" + std::to_string(n),
        {{"index.html", "<h1>version " + std::to_string(n) + "</h1>"}, {"css/site.css", "body{}"}});
  }

  // Runs a SQL statement on the gateway's database (the gateway keeps running).
  void sql(const std::string& stmt) const {
    auto r = RunProgram("/usr/bin/sqlite3", {"-cmd", ".timeout 5000", root + "/quorvane.db", stmt});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  std::vector<std::string> tmpFiles() const {
    std::vector<std::string> out;
    if (DIR* d = ::opendir((root + "/tmp").c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") out.push_back(name);
      }
      ::closedir(d);
    }
    return out;
  }
};

inline std::string errMessage(const nlohmann::json& j) {
  if (!j.is_object() || !j.contains("error")) return "<no error: " + j.dump() + ">";
  return j["error"]["message"].get<std::string>();
}

#define SKIP_WITHOUT_NGINX() \
  if (!testing::NginxHarness::Available()) GTEST_SKIP() << "no nginx"

}  // namespace quorvane::e2e
