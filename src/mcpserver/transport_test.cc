/*
 * Drives the server's two transports from outside and checks the exact replies. The stdio tests
 * push JSON lines through real pipes into ServeStdio, while the HTTP tests call HandleHttp
 * directly or ServeHttp with an in-memory request and recorder. Order matters for the pipes: close
 * the input's write end to end serving, let ServeStdio return, close the output's write end, and
 * only then read the output to its end. The fixtures share one server over a fake service; the
 * progress and cancellation tests build a small two-tool server instead, so that timing and
 * reports are under the test's control.
 */
#include "mcpserver/transport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/format.h"
#include "mcpserver/tools.h"
#include "testing/fake_service.h"

namespace quorvane::mcpserver {
namespace {

using Json = nlohmann::json;
using testing::FakeService;

// The main domain has to match the one the fixture adds its site under, because a bare host such
// as "meetup" is expected to come back as "meetup.quorvane.net".
Options testOptions(std::string version) {
  Options o;
  o.version = std::move(version);
  o.main_domain = "quorvane.net";
  o.community_domain = "velloria.org";
  return o;
}

// Owns both ends of a pipe. Closing an end sets its descriptor to -1, so a test can close one
// early to signal end of input or a lost reader, and the destructor will not close the same number
// again after the system may have reused it.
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

// Blocks until no write end of the pipe is open, so the caller must close its own copy first or
// this never returns. A read error ends the loop just as end of file does, and what was read so
// far is returned.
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
  // The body runs after the member initialisers, so the site is added once server_ already exists;
  // the server has to see it through the pointer it was given.
  StdioTest() { fake_.AddSite("meetup", "quorvane.net", 1); }
  // Declared before server_, which is built with its address: members are destroyed in reverse
  // order, so the fake outlives the server.
  FakeService fake_;
  std::unique_ptr<Server> server_ = New(&fake_, testOptions("1"));
};

TEST_F(StdioTest, AnswersEachRequestOnItsOwnLineUntilTheInputEnds) {
  Pipe in, out;
  // The initialize, the tool call, the garbage and the ping are answered. The notification and the
  // blank lines yield nothing, and the call's line ends in "\r\n" to show that a carriage return
  // is tolerated.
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
  // End of file is what makes ServeStdio return here. Without it the join below would wait
  // forever, and the final ping, having no line break, would never be known to be complete.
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
  // The parse error sits in the garbage line's own place, between the call's reply and the ping's,
  // so a bad line neither ends the session nor upsets the order.
  EXPECT_EQ(Json::parse(lines[2])["error"]["code"], kParseError);
  EXPECT_EQ(lines[3], R"({"jsonrpc":"2.0","id":3,"result":{}})");
}

// Stdio is one session: the version agreed by initialize decides whether a
// batch is answered.
TEST_F(StdioTest, BatchesFollowTheAgreedVersion) {
  const std::string batch =
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":2,"method":"ping"}])";
  struct Case {
    std::string version;  // "" = no initialize first
    bool answered;
  } cases[] = {{"2025-03-26", true}, {"2025-06-18", false}, {"", false}};
  // The cases share server_, and the one without initialize comes last. It is still refused after
  // an earlier run agreed on 2025-03-26, so the agreed version must belong to one ServeStdio call
  // and not to the server.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Pipe in, out;
    std::string input;
    if (!c.version.empty()) {
      input += R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" +
               c.version + "\"}}\n";
    }
    input += batch + "\n";
    // No thread is needed in this test: the input and the replies are small enough to sit in the
    // pipes' buffers, so writing, serving and reading can follow one another.
    ASSERT_EQ(::write(in.fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    in.closeWrite();
    ASSERT_TRUE(ServeStdio(Context::Background(), *server_, in.fds[0], out.fds[1]).ok());
    out.closeWrite();
    std::vector<std::string> lines = Split(readAll(out.fds[0]), '\n');
    Json reply = Json::parse(lines[c.version.empty() ? 0 : 1]);
    if (c.answered) {
      EXPECT_EQ(reply, Json::parse(R"([{"jsonrpc":"2.0","id":1,"result":{}},)"
                                   R"({"jsonrpc":"2.0","id":2,"result":{}}])"));
    } else {
      // A refused batch gets one error object, not an array with an error for each message.
      EXPECT_EQ(reply["error"]["code"], kInvalidRequest);
    }
  }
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
  // Waiting for the reply proves that serving has begun before the cancel. As the input is never
  // closed, only the context can end the call.
  ASSERT_GT(::read(out.fds[0], buf, sizeof buf), 0);  // served while the input stays open
  ctx.Cancel();
  t.join();
  ASSERT_FALSE(served.ok());
  EXPECT_TRUE(served.error().Is(kCanceled));
}

TEST_F(StdioTest, AClosedOutputEndsServingWithAnError) {
  Pipe in, out;
  // With the only read end gone before serving starts, the first reply has nowhere to go. The
  // input stays open, so the return must come from the failed write and not from end of input.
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
  // One refusal for the whole long line, the ping's reply and the empty piece after the last
  // break. A reader that resumed in the middle of the long line would add further parse errors.
  ASSERT_EQ(lines.size(), 3u);
  Json refused = Json::parse(lines[0]);
  EXPECT_EQ(refused["error"]["code"], kParseError);
  // The id is null although the line carried 9: an oversized line is refused without its id being
  // reported.
  EXPECT_TRUE(refused["id"].is_null());
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":1,"result":{}})");
}

class HttpTest : public StdioTest {
 protected:
  static constexpr std::string_view kAccept = "application/json, text/event-stream";

  // An empty version stands for a request without the protocol version header.
  HttpReply post(std::string_view body, std::string_view version = "") {
    return HandleHttp(Context::Background(), server_.get(),
                      HttpExchange{"POST", version, kAccept, "application/json", body});
  }

  // The JSON-RPC error of a refused exchange.
  static Json refusal(const HttpReply& r) {
    // The checks live here so that a test looking at the error code also verifies the JSON content
    // type and the null id of a refusal.
    EXPECT_EQ(r.content_type, "application/json");
    Json j = Json::parse(r.body);
    EXPECT_TRUE(j["id"].is_null());
    return j["error"];
  }
};

TEST_F(HttpTest, StatelessExchanges) {
  HttpReply r = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
  // Pins the number of tools that New registers, so adding or removing one means changing this
  // count.
  EXPECT_EQ(Json::parse(r.body)["result"]["tools"].size(), 21u);

  // A notification has no reply, so success is a 202 with an empty body.
  r = post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "");

  r = post("{", "2025-06-18");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(refusal(r)["code"], kParseError);

  r = post(R"({"jsonrpc":"2.0","id":null,"method":"ping"})", "2025-06-18");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(refusal(r)["code"], kInvalidRequest);

  // A client that sends no version header predates it: batches are its own.
  const std::string batch = R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])";
  r = post(batch);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"([{"jsonrpc":"2.0","id":1,"result":{}}])");
  EXPECT_EQ(post(batch, "2025-11-25").status, 400);

  // A null server is answered with 400 instead of being dereferenced; ServeHttp gives the same
  // status when its factory returns null.
  r = HandleHttp(Context::Background(), nullptr,
                 HttpExchange{"POST", "", kAccept, "application/json",
                              R"({"jsonrpc":"2.0","id":1,"method":"ping"})"});
  EXPECT_EQ(r.status, 400);
}

TEST_F(HttpTest, TransportRulesComeBeforeTheMessage) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // The body is the same valid ping for every row, so a refusal can only come from the method or
  // headers. The GET row would also fail on its Accept and content type, yet expects 405, which
  // fixes that the method is judged first. A POST must accept both JSON and event streams: either
  // one alone gives 406.
  struct Case {
    std::string method, version, accept, content_type;
    int status;
    std::string message;  // start of the JSON-RPC error message
  } cases[] = {
      {"GET", "", "text/event-stream", "", 405, "Method Not Allowed"},
      {"DELETE", "", std::string(kAccept), "", 405, "Method Not Allowed"},
      {"PUT", "", std::string(kAccept), "application/json", 405, "Method Not Allowed"},
      {"POST", "", "application/json", "application/json", 406, "Not Acceptable"},
      {"POST", "", "text/event-stream", "application/json", 406, "Not Acceptable"},
      {"POST", "", "", "application/json", 406, "Not Acceptable"},
      {"POST", "", std::string(kAccept), "text/plain", 415, "Unsupported Media Type"},
      {"POST", "", std::string(kAccept), "", 415, "Unsupported Media Type"},
      {"POST", "2020-01-01", std::string(kAccept), "application/json", 400,
       "Bad Request: unsupported protocol version \"2020-01-01\""},
      // What passes: wildcards, parameters, any letter case.
      {"POST", "2025-06-18", "*/*", "Application/JSON; charset=utf-8", 200, ""},
      {"POST", "", "application/*;q=0.5, text/*", "application/json", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.accept + " " + c.content_type + " " + c.version);
    HttpReply r = HandleHttp(Context::Background(), server_.get(),
                             HttpExchange{c.method, c.version, c.accept, c.content_type, ping});
    EXPECT_EQ(r.status, c.status);
    // A successful reply carries the ping's id and no error, so the checks in refusal() would fail
    // on it.
    if (c.status == 200) continue;
    EXPECT_TRUE(std::string(refusal(r)["message"]).starts_with(c.message)) << r.body;
    EXPECT_EQ(r.allow, c.status == 405 ? "POST" : "");
  }
}

TEST_F(HttpTest, ServeHttpReadsTheBodyWithinTheLimit) {
  // Counts the factory's calls, to show which requests are turned away before a server is built.
  int built = 0;
  ServerFactory factory = [&](http::Request&) {
    ++built;
    return New(&fake_, testOptions("1"));
  };
  auto exchange = [&](std::string method, std::string body) {
    http::Headers headers;
    headers.Set("Accept", kAccept);
    headers.Set("Content-Type", "application/json");
    auto reader = std::make_unique<http::StringBody>(body);
    http::Request req(method, "/mcp", headers, "127.0.0.1:1", std::move(reader),
                      Context::Background());
    http::ResponseRecorder w;
    ServeHttp(w, req, factory);
    // The body must be read to its end unless it was refused as too large, where reading stops
    // early.
    EXPECT_TRUE(req.body_done() || w.status() == 413);
    // std::move is only a cast here: w.status() is evaluated as an argument before make_pair moves
    // the recorder into the pair.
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

  // The padding alone is as long as the limit, so the JSON around it pushes the body over. The
  // count staying at 1 shows that the size is checked before the factory runs.
  std::string big = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")" +
                    std::string(kMaxHttpBody, 'x') + "\"}}";
  auto [big_status, big_w] = exchange("POST", big);
  EXPECT_EQ(big_status, 413);
  EXPECT_EQ(built, 1);

  // A body right at the limit is fine.
  std::string fits = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")";
  // The 3 stands for the closing quote and two braces. The opening part is 57 bytes, so the
  // padding is kMaxHttpBody - 60 and the total lands exactly on the limit.
  fits += std::string(kMaxHttpBody - fits.size() - 3, 'x') + "\"}}";
  ASSERT_EQ(fits.size(), static_cast<size_t>(kMaxHttpBody));
  EXPECT_EQ(exchange("POST", fits).first, 200);

  ServerFactory none = [](http::Request&) { return std::unique_ptr<Server>(); };
  http::Headers headers;
  headers.Set("Accept", kAccept);
  headers.Set("Content-Type", "application/json");
  http::Request req(
      "POST", "/mcp", headers, "127.0.0.1:1",
      std::make_unique<http::StringBody>(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"),
      Context::Background());
  http::ResponseRecorder rec;
  ServeHttp(rec, req, none);
  EXPECT_EQ(rec.status(), 400);
}

// A server of two tools: one reports three steps (and a repeated one that
// must not be sent), the other waits until it is cancelled.
std::unique_ptr<Server> stepServer() {
  auto s = std::make_unique<Server>(Implementation{"t", "1"}, "");
  auto none = std::make_shared<InputRecord>();
  s->AddTool(Tool{"steps", "", {}, none, [](const Context& ctx, const Args&) {
                    // Reports 1, 2, 2, 3 of a total of 3; a client should see three reports, as
                    // the second 2 is no advance.
                    for (double p : {1.0, 2.0, 2.0, 3.0}) ctx.ReportProgress({p, 3, "step"});
                    return ToolResult{"done", false, ""};
                  }});
  s->AddTool(Tool{"wait", "", {}, none, [](const Context& ctx, const Args&) {
                    // The wait is bounded, so a cancellation that never arrives shows up as the
                    // text "never cancelled" and not as a test that hangs.
                    bool cancelled = ctx.WaitFor(std::chrono::seconds(20));
                    return ToolResult{cancelled ? "cancelled" : "never cancelled", false, ""};
                  }});
  return s;
}

// The meta text is spliced in raw after the arguments, so it must be empty or start with a comma.
std::string callSteps(std::string_view meta) {
  return R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"steps","arguments":{})" +
         std::string(meta) + "}}";
}

// Runs one whole POST on the calling thread and returns only when the tool has finished, so a test
// that must act during a call needs its own thread.
http::ResponseRecorder serve(const ServerFactory& factory, const std::string& body) {
  http::Headers headers;
  headers.Set("Accept", "application/json, text/event-stream");
  headers.Set("Content-Type", "application/json");
  http::Request req("POST", "/mcp", headers, "127.0.0.1:1",
                    std::make_unique<http::StringBody>(body), Context::Background());
  http::ResponseRecorder w;
  ServeHttp(w, req, factory);
  return w;
}

TEST(HttpProgress, AProgressTokenTurnsTheAnswerIntoAnEventStream) {
  ServerFactory factory = [](http::Request&) { return stepServer(); };
  auto w = serve(factory, callSteps(R"(,"_meta":{"progressToken":"tok"})"));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/event-stream");
  std::vector<std::string> events = Split(w.body(), '\n');
  std::vector<Json> data;
  for (const std::string& line : events) {
    // Keeps only the payload lines of the event stream; 6 is the length of "data: ". Other lines,
    // such as the blank ones between events, are skipped.
    if (StartsWith(line, "data: ")) data.push_back(Json::parse(line.substr(6)));
  }
  ASSERT_EQ(data.size(), 4u) << w.body();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(data[i]["method"], "notifications/progress");
    EXPECT_EQ(data[i]["params"]["progressToken"], "tok");
    EXPECT_EQ(data[i]["params"]["progress"], i + 1);
    EXPECT_EQ(data[i]["params"]["total"], 3);
    EXPECT_EQ(data[i]["params"]["message"], "step");
  }
  EXPECT_EQ(data[3]["id"], 5);
  EXPECT_EQ(data[3]["result"]["content"][0]["text"], "done");

  // Without a token nothing is reported and the answer stays plain JSON.
  auto plain = serve(factory, callSteps(""));
  EXPECT_EQ(plain.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(Json::parse(plain.body())["result"]["content"][0]["text"], "done");
}

TEST(StdioProgress, ReportsGoOutBeforeTheReply) {
  auto server = stepServer();
  Pipe in, out;
  const std::string input = callSteps(R"(,"_meta":{"progressToken":9})") + "\n";
  ASSERT_EQ(::write(in.fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  in.closeWrite();
  ASSERT_TRUE(ServeStdio(Context::Background(), *server, in.fds[0], out.fds[1]).ok());
  out.closeWrite();
  std::vector<std::string> lines = Split(readAll(out.fds[0]), '\n');
  ASSERT_EQ(lines.size(), 5u);
  // The token goes in as a number and comes back as one, where the HTTP test uses a string: it is
  // echoed in its own JSON type.
  EXPECT_EQ(Json::parse(lines[0])["params"]["progressToken"], 9);
  // The third report must be 3. If the repeated 2 were sent, it would stand at this index and the
  // reply would move down a line.
  EXPECT_EQ(Json::parse(lines[2])["params"]["progress"], 3);
  EXPECT_EQ(Json::parse(lines[3])["id"], 5);
}

// Over stateless HTTP a cancellation comes in a request of its own; it ends
// the call it names, and only when the same caller sends it.
TEST(HttpCancellation, ACancelledNotificationEndsTheCallItNames) {
  // The only link between the exchanges: each builds its own server, so a cancellation can find a
  // call only through this shared table, by caller and request id.
  InFlight calls;
  auto serverOf = [&](std::string caller) {
    auto s = stepServer();
    s->SetInFlight(&calls, std::move(caller));
    return s;
  };
  const std::string wait =
      R"({"jsonrpc":"2.0","id":"w1","method":"tools/call","params":{"name":"wait"}})";
  http::ResponseRecorder answer;
  std::thread call([&] {
    ServerFactory f = [&](http::Request&) { return serverOf("token-1"); };
    answer = serve(f, wait);
  });
  // The cancellation must not be sent before the call is registered, or it would find nothing.
  // Polls for at most 2000 times 5 ms, about 10 seconds, which is shorter than the tool's own wait
  // of 20.
  for (int i = 0; i < 2000 && calls.size() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(calls.size(), 1u);
  // The id is inserted as raw JSON, so a string id has to bring its own quotes.
  auto cancel = [](std::string id) {
    return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + id +
           "}}";
  };
  // Another caller, or another id, reaches nothing.
  ServerFactory other = [&](http::Request&) { return serverOf("token-2"); };
  // The status is 202 whether or not a call was found, so only the table's size below tells that
  // nothing was cancelled.
  EXPECT_EQ(serve(other, cancel("\"w1\"")).status(), 202);
  ServerFactory same = [&](http::Request&) { return serverOf("token-1"); };
  EXPECT_EQ(serve(same, cancel("\"w2\"")).status(), 202);
  // Gives a wrongly matched cancellation time to end the call, so that the size check would notice
  // it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls.size(), 1u);  // the call still waits
  EXPECT_EQ(serve(same, cancel("\"w1\"")).status(), 202);
  // The thread writes answer, so it may be read only after the join.
  call.join();
  EXPECT_EQ(Json::parse(answer.body())["result"]["content"][0]["text"], "cancelled");
  EXPECT_EQ(calls.size(), 0u);
}

// Over stdio the reading goes on while a tool runs, so a cancellation ends
// the call at once; the messages after it are answered in order.
TEST(StdioCancellation, ACancelledNotificationEndsTheRunningCall) {
  auto server = stepServer();
  Pipe in, out;
  Status served;
  std::thread t(
      [&] { served = ServeStdio(Context::Background(), *server, in.fds[0], out.fds[1]); });
  // The ping is sent ahead of the cancellation, so the reader has to get past a waiting message to
  // reach the cancellation while the tool still runs. The ping is answered only after the call's
  // reply.
  const std::string input =
      R"({"jsonrpc":"2.0","id":"w","method":"tools/call","params":{"name":"wait"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"w"}})"
      "\n";
  ASSERT_EQ(::write(in.fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  in.closeWrite();
  t.join();
  out.closeWrite();
  EXPECT_TRUE(served.ok()) << served.error().Text();
  std::vector<std::string> lines = Split(readAll(out.fds[0]), '\n');
  // The cancelled call is still answered, the ping is answered after the input has closed, and the
  // notification adds no line; the third piece is the empty one after the last break.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Json::parse(lines[0])["result"]["content"][0]["text"], "cancelled");
  EXPECT_EQ(Json::parse(lines[1])["id"], 2);
}

}  // namespace
}  // namespace quorvane::mcpserver
