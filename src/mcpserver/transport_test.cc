#include "mcpserver/transport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/format.h"
#include "mcpserver/fake_service_test_util.h"
#include "mcpserver/tools.h"

namespace quorvane::mcpserver {
namespace {

using Json = nlohmann::json;
using testing::FakeService;

Options testOptions(std::string version) {
  Options o;
  o.version = std::move(version);
  return o;
}

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (fds[0] >= 0) ::close(fds[0]);
    fds[0] = -1;
  }
  void closeWrite() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

class StdioTest : public ::testing::Test {
 protected:
  StdioTest() { fake_.AddSite("meetup", "quorvane.net", 1); }
  FakeService fake_;
  std::unique_ptr<Server> server_ = New(&fake_, testOptions("1"));
};

TEST_F(StdioTest, AnswersEachRequestOnItsOwnLineUntilTheInputEnds) {
  Pipe in, out;
  const std::string input =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n\n   \n"
      R"({"jsonrpc":"2.0","id":"b","method":"tools/call","params":{"name":"show_site","arguments":{"host":"meetup"}}})"
      "\r\n"
      "garbage\n"
      R"({"jsonrpc":"2.0","id":3,"method":"ping"})";  // the last line has no line break
  Status served;
  std::thread t(
      [&] { served = ServeStdio(Context::Background(), *server_, in.fds[0], out.fds[1]); });
  ASSERT_EQ(::write(in.fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  in.closeWrite();
  t.join();
  out.closeWrite();
  EXPECT_TRUE(served.ok()) << served.error().Text();

  std::vector<std::string> lines = Split(readAll(out.fds[0]), '\n');
  ASSERT_EQ(lines.size(), 5u);  // four replies and the empty piece after the last break
  EXPECT_EQ(lines.back(), "");
  Json init = Json::parse(lines[0]);
  EXPECT_EQ(init["id"], 0);
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18");
  Json shown = Json::parse(lines[1]);
  EXPECT_EQ(shown["id"], "b");
  EXPECT_EQ(shown["result"]["structuredContent"]["host"], "meetup.quorvane.net");
  EXPECT_EQ(Json::parse(lines[2])["error"]["code"], kParseError);
  EXPECT_EQ(lines[3], R"({"jsonrpc":"2.0","id":3,"result":{}})");
}

TEST_F(StdioTest, StopsWhenTheContextIsCancelled) {
  Pipe in, out;
  Context ctx = Context::Background().WithCancel();
  Status served;
  std::thread t([&] { served = ServeStdio(ctx, *server_, in.fds[0], out.fds[1]); });
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                           "\n";
  ASSERT_EQ(::write(in.fds[1], ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
  char buf[256];
  ASSERT_GT(::read(out.fds[0], buf, sizeof buf), 0);  // served while the input stays open
  ctx.Cancel();
  t.join();
  ASSERT_FALSE(served.ok());
  EXPECT_TRUE(served.error().Is(kCanceled));
}

TEST_F(StdioTest, AClosedOutputEndsServingWithAnError) {
  Pipe in, out;
  out.closeRead();
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                           "\n";
  ASSERT_EQ(::write(in.fds[1], ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
  Status served = ServeStdio(Context::Background(), *server_, in.fds[0], out.fds[1]);
  ASSERT_FALSE(served.ok());  // and the process is still alive: no SIGPIPE
  EXPECT_NE(served.error().Text().find("Broken pipe"), std::string::npos) << served.error().Text();
}

TEST_F(StdioTest, AnOversizedLineIsRefusedAndServingGoesOn) {
  Pipe in, out;
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // 300 bytes over a 100-byte limit, then a message that fits.
  const std::string input = R"({"jsonrpc":"2.0","id":9,"method":"ping","params":{"pad":")" +
                            std::string(300, 'x') + "\"}}\n" + ping + "\n";
  Status served;
  std::thread t(
      [&] { served = ServeStdio(Context::Background(), *server_, in.fds[0], out.fds[1], 100); });
  // Fed in small pieces, so the long line spans many reads.
  for (size_t at = 0; at < input.size(); at += 7) {
    const std::string piece = input.substr(at, 7);
    ASSERT_EQ(::write(in.fds[1], piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  in.closeWrite();
  t.join();
  out.closeWrite();
  EXPECT_TRUE(served.ok());
  std::vector<std::string> lines = Split(readAll(out.fds[0]), '\n');
  ASSERT_EQ(lines.size(), 3u);
  Json refused = Json::parse(lines[0]);
  EXPECT_EQ(refused["error"]["code"], kParseError);
  EXPECT_TRUE(refused["id"].is_null());
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":1,"result":{}})");
}

class HttpTest : public StdioTest {
 protected:
  HttpReply post(std::string_view body, std::string_view version = "") {
    return HandleHttp(Context::Background(), server_.get(), "POST", version, body);
  }
};

TEST_F(HttpTest, StatelessExchanges) {
  HttpReply r = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(Json::parse(r.body)["result"]["tools"].size(), 20u);

  r = post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "");

  r = post("{", "2025-06-18");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(Json::parse(r.body)["error"]["code"], kParseError);

  r = post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "2020-01-01");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("unsupported protocol version"), std::string::npos);

  for (const char* method : {"GET", "DELETE", "PUT"}) {
    r = HandleHttp(Context::Background(), server_.get(), method, "", "");
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.allow, "POST");
  }
  r = HandleHttp(Context::Background(), nullptr, "POST", "",
                 R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(r.status, 400);
}

TEST_F(HttpTest, ServeHttpReadsTheBodyWithinTheLimit) {
  int built = 0;
  ServerFactory factory = [&](http::Request&) {
    ++built;
    return New(&fake_, testOptions("1"));
  };
  auto exchange = [&](std::string method, std::string body, http::Headers headers = {}) {
    auto reader = std::make_unique<http::StringBody>(body);
    http::Request req(method, "/mcp", headers, "127.0.0.1:1", std::move(reader),
                      Context::Background());
    http::ResponseRecorder w;
    ServeHttp(w, req, factory);
    EXPECT_TRUE(req.body_done() || w.status() == 413);
    return std::make_pair(w.status(), std::move(w));
  };

  auto [status, w] = exchange("POST", R"({"jsonrpc":"2.0","id":"x","method":"ping"})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body(), R"({"jsonrpc":"2.0","id":"x","result":{}})");

  auto [get_status, get] = exchange("GET", "");
  EXPECT_EQ(get_status, 405);
  EXPECT_EQ(get.headers().Get("Allow"), "POST");
  EXPECT_EQ(built, 1);  // no server is built for a refused method

  std::string big = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")" +
                    std::string(kMaxHttpBody, 'x') + "\"}}";
  auto [big_status, big_w] = exchange("POST", big);
  EXPECT_EQ(big_status, 413);
  EXPECT_EQ(built, 1);

  // A body right at the limit is fine.
  std::string fits = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")";
  fits += std::string(kMaxHttpBody - fits.size() - 3, 'x') + "\"}}";
  ASSERT_EQ(fits.size(), static_cast<size_t>(kMaxHttpBody));
  EXPECT_EQ(exchange("POST", fits).first, 200);

  ServerFactory none = [](http::Request&) { return std::unique_ptr<Server>(); };
  http::Request req(
      "POST", "/mcp", {}, "127.0.0.1:1",
      std::make_unique<http::StringBody>(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"),
      Context::Background());
  http::ResponseRecorder rec;
  ServeHttp(rec, req, none);
  EXPECT_EQ(rec.status(), 400);
}

}  // namespace
}  // namespace quorvane::mcpserver
