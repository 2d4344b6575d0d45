// Real-socket tests of the server: a raw client writes bytes and reads the
// answers, so framing, keep-alive and deadlines are seen as a peer sees them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "http/http.h"

namespace quorvane::http {
namespace {

using namespace std::chrono_literals;

struct RawResponse {
  bool ok = false;  // a complete answer was read
  int status = 0;
  Headers headers;
  std::string body;
};

// A test peer over one TCP connection.
class RawConn {
 public:
  // `from`: the local loopback address to connect from ("" for any).
  explicit RawConn(const std::string& addr, const std::string& from = "") {
    size_t colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!from.empty()) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, from.c_str(), &local.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
    }
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~RawConn() { ::close(fd_); }

  bool connected() const { return connected_; }

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one answer. `head`: the answer to a HEAD request (no body).
  RawResponse read(bool head = false, std::chrono::milliseconds wait = 5s) {
    RawResponse r;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(wait)) return r;
    }
    std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t line_end = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, line_end);
    r.status = std::stoi(status_line.substr(9, 3));
    size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
    while (pos < head_text.size()) {
      size_t next = head_text.find("\r\n", pos);
      if (next == std::string::npos) next = head_text.size();
      std::string line = head_text.substr(pos, next - pos);
      size_t colon = line.find(':');
      r.headers.Add(line.substr(0, colon), line.substr(colon + 2));
      pos = next + 2;
    }
    if (head || r.status < 200 || r.status == 204 || r.status == 304) {
      r.ok = true;
      return r;
    }
    if (r.headers.Get("Transfer-Encoding") == "chunked") {
      while (true) {
        size_t le;
        while ((le = buf_.find("\r\n")) == std::string::npos) {
          if (!fill(wait)) return r;
        }
        size_t n = std::stoul(buf_.substr(0, le), nullptr, 16);
        while (buf_.size() < le + 2 + n + 2) {
          if (!fill(wait)) return r;
        }
        r.body += buf_.substr(le + 2, n);
        buf_.erase(0, le + 2 + n + 2);
        if (n == 0) break;
      }
    } else if (r.headers.Has("Content-Length")) {
      size_t n = std::stoul(r.headers.Get("Content-Length"));
      while (buf_.size() < n) {
        if (!fill(wait)) return r;
      }
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
    } else {
      while (fill(wait)) {
      }
      r.body.swap(buf_);
    }
    r.ok = true;
    return r;
  }

  // Reads exactly `n` raw bytes.
  std::string readRaw(size_t n) {
    while (buf_.size() < n && fill(5s)) {
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, out.size());
    return out;
  }

  // True when the server ends the connection within `wait` and sent nothing
  // more.
  bool closedWithin(std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char c[4096];
      ssize_t n = ::recv(fd_, c, sizeof c, 0);
      if (n <= 0) return buf_.empty();
      buf_.append(c, static_cast<size_t>(n));
    }
    return false;
  }

  // True when the server ends the connection within `wait`, whatever it sent
  // before; what arrives meanwhile is read and dropped.
  bool endsWithin(std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char c[65536];
      if (::recv(fd_, c, sizeof c, 0) <= 0) return true;
    }
    return false;
  }

  // True when nothing arrives within `wait`.
  bool silentFor(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
  }

 private:
  bool fill(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char c[65536];
    ssize_t n = ::recv(fd_, c, sizeof c, 0);
    if (n <= 0) return false;
    buf_.append(c, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

class ServerTest : public ::testing::Test {
 protected:
  void start(Handler h, ServerOptions opts = {}) {
    opts.listen = "127.0.0.1:0";
    server_ = std::make_unique<Server>(opts, std::move(h));
    Status st = server_->Listen();
    ASSERT_TRUE(st.ok()) << st.error().Text();
    addr_ = server_->Addr();
    serve_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }

  void TearDown() override {
    if (!server_) return;
    server_->Close();
    Status st = serve_.get();
    EXPECT_TRUE(st.ok()) << st.error().Text();
    EXPECT_TRUE(server_->WaitIdle(5s));
  }

  std::unique_ptr<Server> server_;
  std::string addr_;
  std::future<Status> serve_;
};

// Answers with the method, the target and the peer address.
void echoTarget(ResponseWriter& w, Request& r) {
  (void)w.Write(r.method() + " " + r.target() + " from " + r.remote_addr());
}

TEST_F(ServerTest, KeepAliveCarriesSeveralRequests) {
  start(echoTarget);
  RawConn c(addr_);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send("GET /one?x=1 HTTP/1.1\r\nHost: t\r\n\r\n"));
  RawResponse a = c.read();
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.body.starts_with("GET /one?x=1 from 127.0.0.1:")) << a.body;
  EXPECT_EQ(a.headers.Get("Content-Length"), std::to_string(a.body.size()));
  EXPECT_EQ(a.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(a.headers.Has("Date"));
  EXPECT_FALSE(a.headers.Has("Connection"));

  // Two pipelined requests in one write, answered in order.
  ASSERT_TRUE(c.send("GET /two HTTP/1.1\r\nHost: t\r\n\r\nGET /three HTTP/1.1\r\nHost: t\r\n\r\n"));
  RawResponse b = c.read();
  RawResponse d = c.read();
  ASSERT_TRUE(b.ok && d.ok);
  EXPECT_TRUE(b.body.starts_with("GET /two "));
  EXPECT_TRUE(d.body.starts_with("GET /three "));
  // The same connection served all three.
  EXPECT_EQ(a.body.substr(a.body.find(" from ")), d.body.substr(d.body.find(" from ")));
}

TEST_F(ServerTest, OptionsStarIsAnsweredByTheServer) {
  start([](ResponseWriter& w, Request&) { (void)w.Write("handler"); });
  RawConn c(addr_);
  ASSERT_TRUE(c.send("OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\nGET * HTTP/1.1\r\nHost: t\r\n\r\n"));
  RawResponse r = c.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Length"), "0");
  EXPECT_EQ(c.read().status, 400);
}

TEST_F(ServerTest, ConnectionCloseIsHonoured) {
  start(echoTarget);
  struct Case {
    std::string request;
    std::string connection;  // the answer's Connection header
    bool closes;
  };
  for (const Case& tc : std::vector<Case>{
           {"GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "close", true},
           {"GET / HTTP/1.0\r\n\r\n", "close", true},
           {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", false},
       }) {
    RawConn c(addr_);
    ASSERT_TRUE(c.send(tc.request));
    RawResponse r = c.read();
    ASSERT_TRUE(r.ok) << tc.request;
    EXPECT_EQ(r.headers.Get("Connection"), tc.connection) << tc.request;
    if (tc.closes) {
      EXPECT_TRUE(c.closedWithin(2s)) << tc.request;
    } else {
      EXPECT_TRUE(c.silentFor(100ms)) << tc.request;
    }
  }
}

TEST_F(ServerTest, BodyIsStreamedToTheHandler) {
  // The handler reports the first piece before the client sends the rest,
  // so the body beyond what is read ahead cannot have been buffered whole.
  std::promise<std::string> first_piece;
  ServerOptions opts;
  opts.read_ahead_bytes = 5;
  start(
      [&](ResponseWriter& w, Request& r) {
        char buf[1024];
        auto got = r.Read(buf, sizeof buf);
        first_piece.set_value(got.ok() ? std::string(buf, *got) : "error");
        auto rest = r.ReadAll();
        (void)w.Write(rest.ok() ? "rest=" + *rest : "error: " + rest.error().Text());
      },
      opts);
  RawConn c(addr_);
  ASSERT_TRUE(c.send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nhello"));
  auto piece = first_piece.get_future();
  ASSERT_EQ(piece.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(piece.get(), "hello");
  ASSERT_TRUE(c.send("world"));
  RawResponse r = c.read();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "rest=world");
}

TEST_F(ServerTest, LargeBodiesPassWhole) {
  // Nothing but the handler caps a body: many megabytes arrive intact.
  start([](ResponseWriter& w, Request& r) {
    char buf[65536];
    size_t total = 0, xs = 0;
    while (true) {
      auto got = r.Read(buf, sizeof buf);
      if (!got.ok()) return PlainError(w, got.error().Text(), 400);
      if (*got == 0) break;
      total += *got;
      xs += std::count(buf, buf + *got, 'x');
    }
    (void)w.Write(std::to_string(total) + " " + std::to_string(xs));
  });
  size_t size = 5 << 20;
  std::string chunk(1 << 20, 'x');
  for (bool chunked : {false, true}) {
    RawConn c(addr_);
    std::string head = "PUT /big HTTP/1.1\r\nHost: t\r\n";
    head += chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                    : "Content-Length: " + std::to_string(size) + "\r\n\r\n";
    ASSERT_TRUE(c.send(head));
    for (size_t sent = 0; sent < size; sent += chunk.size()) {
      ASSERT_TRUE(c.send(chunked ? "100000\r\n" + chunk + "\r\n" : chunk));
    }
    if (chunked) {
      ASSERT_TRUE(c.send("0\r\n\r\n"));
    }
    RawResponse r = c.read();
    EXPECT_EQ(r.body, std::to_string(size) + " " + std::to_string(size)) << chunked;
  }
}

TEST_F(ServerTest, BodyLimit) {
  start([](ResponseWriter& w, Request& r) {
    r.LimitBody(8);
    auto body = r.ReadAll();
    if (!body.ok()) {
      return PlainError(w, body.error().Text(), body.error().Is(kBodyTooLarge) ? 413 : 400);
    }
    (void)w.Write("body=" + *body);
  });
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  };
  for (const Case& tc : std::vector<Case>{
           {"fits", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 8\r\n\r\n12345678", 200,
            "body=12345678"},
           {"too large", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 9\r\n\r\n123456789", 413,
            "http: request body too large\n"},
           {"chunked fits",
            "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
            "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
            200, "body=abcde"},
           {"chunked too large",
            "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
            "5\r\nabcde\r\n5\r\nfghij\r\n0\r\n\r\n",
            413, "http: request body too large\n"},
       }) {
    RawConn c(addr_);
    ASSERT_TRUE(c.send(tc.request));
    RawResponse r = c.read();
    ASSERT_TRUE(r.ok) << tc.name;
    EXPECT_EQ(r.status, tc.status) << tc.name;
    EXPECT_EQ(r.body, tc.body) << tc.name;
    // The rest of a too-large body was read away: the connection goes on.
    ASSERT_TRUE(c.send("GET /after HTTP/1.1\r\nHost: t\r\n\r\n")) << tc.name;
    EXPECT_EQ(c.read().status, 200) << tc.name;
  }
}

TEST_F(ServerTest, ExpectContinue) {
  start([](ResponseWriter& w, Request& r) {
    if (r.raw_path() == "/ignore") return PlainError(w, "no thanks", 403);
    auto body = r.ReadAll();
    (void)w.Write(body.ok() ? "got " + *body : "error");
  });

  // The client waits for the go-ahead before it sends the body.
  RawConn c(addr_);
  ASSERT_TRUE(
      c.send("PUT /read HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  RawResponse go = c.read();
  ASSERT_TRUE(go.ok);
  EXPECT_EQ(go.status, 100);
  ASSERT_TRUE(c.send("data"));
  RawResponse r = c.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "got data");

  // A handler that answers without reading never invites the body; the
  // connection ends so the body is never taken for a request.
  RawConn d(addr_);
  ASSERT_TRUE(d.send(
      "PUT /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  RawResponse refused = d.read();
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.headers.Get("Connection"), "close");
  EXPECT_TRUE(d.closedWithin(2s));
}

TEST_F(ServerTest, UnreadBodyIsNeverParsedAsARequest) {
  std::atomic<int> evil{0};
  start([&](ResponseWriter& w, Request& r) {
    if (r.raw_path() == "/evil") ++evil;
    (void)w.Write("path=" + std::string(r.raw_path()));
  });

  // A small body that looks like a request is read away.
  std::string smuggled = "GET /evil HTTP/1.1\r\nHost: t\r\n\r\n";
  RawConn c(addr_);
  ASSERT_TRUE(c.send(
      "POST /first HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(smuggled.size()) +
      "\r\n\r\n" + smuggled + "GET /next HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(c.read().body, "path=/first");
  EXPECT_EQ(c.read().body, "path=/next");

  // A body too large to read away ends the connection instead.
  RawConn big(addr_);
  size_t size = 1 << 20;
  ASSERT_TRUE(big.send("POST /big HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(size) +
                       "\r\n\r\n"));
  std::thread sender([&] {
    std::string chunk(64 * 1024, 'x');
    chunk.replace(0, smuggled.size(), smuggled);
    for (size_t sent = 0; sent < size; sent += chunk.size()) {
      if (!big.send(chunk)) break;
    }
  });
  RawResponse r = big.read();
  sender.join();
  EXPECT_EQ(r.body, "path=/big");
  EXPECT_EQ(r.headers.Get("Connection"), "close");
  EXPECT_EQ(evil.load(), 0);
}

TEST_F(ServerTest, HeadSendsHeadersOnly) {
  start([](ResponseWriter& w, Request& r) {
    size_t n = r.raw_path() == "/big" ? 10000 : 5;
    (void)w.Write(std::string(n, 'a'));
  });
  RawConn c(addr_);
  ASSERT_TRUE(c.send("HEAD /small HTTP/1.1\r\nHost: t\r\n\r\n"));
  RawResponse small = c.read(/*head=*/true);
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.headers.Get("Content-Length"), "5");
  ASSERT_TRUE(c.send("HEAD /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  RawResponse big = c.read(/*head=*/true);
  EXPECT_FALSE(big.headers.Has("Content-Length"));
  EXPECT_FALSE(big.headers.Has("Transfer-Encoding"));
  // No body bytes went out: the next answer starts right after.
  ASSERT_TRUE(c.send("GET /small HTTP/1.1\r\nHost: t\r\n\r\n"));
  RawResponse get = c.read();
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "aaaaa");
}

TEST_F(ServerTest, ResponseFraming) {
  start([](ResponseWriter& w, Request& r) {
    std::string p(r.raw_path());
    if (p == "/declared" || p == "/declared-pieces") w.headers().Set("Content-Length", "10000");
    if (p == "/pieces" || p == "/declared-pieces") {
      for (int i = 0; i < 2500; ++i) (void)w.Write("zzzz");
      return;
    }
    if (p == "/empty") return;
    if (p == "/nocontent") return w.WriteHeader(204);
    (void)w.Write(std::string(p == "/small" ? 5 : 10000, 'z'));
  });
  struct Case {
    std::string path;
    std::string length;  // "" when absent
    bool chunked;
    size_t body;
  };
  for (const Case& tc : std::vector<Case>{
           {"/small", "5", false, 5},
           {"/large", "", true, 10000},
           {"/declared", "10000", false, 10000},
           {"/pieces", "", true, 10000},
           {"/declared-pieces", "10000", false, 10000},
           {"/empty", "0", false, 0},
           {"/nocontent", "", false, 0},
       }) {
    RawConn c(addr_);
    ASSERT_TRUE(c.send("GET " + tc.path + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    RawResponse r = c.read();
    ASSERT_TRUE(r.ok) << tc.path;
    EXPECT_EQ(r.headers.Get("Content-Length"), tc.length) << tc.path;
    EXPECT_EQ(r.headers.Get("Transfer-Encoding") == "chunked", tc.chunked) << tc.path;
    EXPECT_EQ(r.body.size(), tc.body) << tc.path;
    // Framing was right: the connection is still usable.
    ASSERT_TRUE(c.send("GET /small HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(c.read().body, "zzzzz") << tc.path;
  }

  // An HTTP/1.0 peer cannot read chunks: the end of the connection ends the body.
  RawConn old(addr_);
  ASSERT_TRUE(old.send("GET /large HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  RawResponse r = old.read();
  EXPECT_FALSE(r.headers.Has("Transfer-Encoding"));
  EXPECT_EQ(r.headers.Get("Connection"), "close");
  EXPECT_EQ(r.body.size(), 10000u);
}

TEST_F(ServerTest, DeclaredLengthIsKept) {
  std::promise<std::string> overflow;
  start([&](ResponseWriter& w, Request&) {
    w.headers().Set("Content-Length", "5");
    (void)w.Write("abc");
    auto st = w.Write("defgh");
    overflow.set_value(st.ok() ? "" : st.error().Text());
  });
  RawConn c(addr_);
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(overflow.get_future().get(), "http: wrote more than the declared Content-Length");
  // Three bytes of five, then the end of the connection tells the peer the
  // answer is cut short.
  auto t0 = std::chrono::steady_clock::now();
  RawResponse r = c.read(false, 3s);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Length"), "5");
  EXPECT_FALSE(r.ok);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);  // ended by the close, not by waiting
}

TEST_F(ServerTest, FlushStreamsTheAnswer) {
  std::promise<void> go_on;
  auto go_on_f = go_on.get_future().share();
  start([&](ResponseWriter& w, Request&) {
    w.headers().Set("Content-Type", "text/event-stream");
    (void)w.Write("first;");
    (void)w.Flush();
    go_on_f.wait_for(5s);
    (void)w.Write("second");
  });
  RawConn c(addr_);
  ASSERT_TRUE(c.send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n"));
  // The first piece arrives while the handler is still waiting.
  std::string head = "HTTP/1.1 200 OK\r\n";
  EXPECT_EQ(c.readRaw(head.size()), head);
  std::string seen;
  while (seen.find("first;") == std::string::npos) {
    std::string more = c.readRaw(1);
    if (more.empty()) break;
    seen += more;
  }
  EXPECT_NE(seen.find("Transfer-Encoding: chunked"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Content-Type: text/event-stream"), std::string::npos) << seen;
  EXPECT_NE(seen.find("6\r\nfirst;"), std::string::npos) << seen;
  go_on.set_value();
  EXPECT_EQ(c.readRaw(18), "\r\n6\r\nsecond\r\n0\r\n\r\n");
}

TEST_F(ServerTest, Deadlines) {
  ServerOptions opts;
  opts.read_header_timeout = 200ms;
  opts.idle_timeout = 300ms;
  start(echoTarget, opts);

  // A header that never completes.
  RawConn slow(addr_);
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: t\r\n"));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(slow.closedWithin(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);

  // A kept-alive connection with nothing more to say.
  RawConn idle(addr_);
  ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_TRUE(idle.read().ok);
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.closedWithin(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);

  // A body may take longer than the header deadline.
  RawConn upload(addr_);
  ASSERT_TRUE(upload.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\na"));
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(upload.send("b"));
  EXPECT_EQ(upload.read().status, 200);
}

TEST_F(ServerTest, CloseCancelsRequestsInFlight) {
  std::promise<void> entered;
  std::promise<bool> cancelled;
  start([&](ResponseWriter&, Request& r) {
    entered.set_value();
    cancelled.set_value(r.context().WaitFor(10s));
  });
  RawConn c(addr_);
  RawConn idle(addr_);
  ASSERT_TRUE(c.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);

  auto t0 = std::chrono::steady_clock::now();
  server_->Close();
  Status st = serve_.get();
  EXPECT_TRUE(st.ok());
  EXPECT_TRUE(cancelled.get_future().get());
  EXPECT_TRUE(server_->WaitIdle(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(idle.closedWithin(2s));
  server_.reset();  // TearDown has nothing left to do
}

TEST_F(ServerTest, PeerLeavingCancelsTheContext) {
  std::promise<void> entered;
  std::promise<bool> cancelled;
  start([&](ResponseWriter&, Request& r) {
    entered.set_value();
    cancelled.set_value(r.context().WaitFor(5s));
  });
  auto c = std::make_unique<RawConn>(addr_);
  ASSERT_TRUE(c->send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  c.reset();
  EXPECT_TRUE(cancelled.get_future().get());
}

TEST_F(ServerTest, WaitingClientsCostNoHandlerThread) {
  // One handler thread and a handful of connection slots: clients that stall
  // in their header or body, or idle between requests, must neither hold the
  // thread nor lock a new client out.
  ServerOptions opts;
  opts.max_handlers = 1;
  opts.max_connections = 12;
  start(echoTarget, opts);
  std::vector<std::unique_ptr<RawConn>> waiting;
  auto open = [&](std::string_view bytes) {
    waiting.push_back(std::make_unique<RawConn>(addr_));
    if (!bytes.empty()) ASSERT_TRUE(waiting.back()->send(bytes));
  };
  for (int i = 0; i < 3; ++i) open("GET / HTTP/1.1\r\nHost: t\r\n");  // slow header
  for (int i = 0; i < 3; ++i) open("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nab");
  {
    // Once this is answered the loop has seen the stalled ones begin.
    RawConn probe(addr_);
    ASSERT_TRUE(probe.send("GET /probe HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_EQ(probe.read().status, 200);
  }
  for (int i = 0; i < 10; ++i) open("");  // silent
  for (int i = 0; i < 10; ++i) {
    open("GET /idle HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_EQ(waiting.back()->read().status, 200);  // now idle, kept alive
  }
  for (int round = 0; round < 3; ++round) {
    RawConn fresh(addr_);
    ASSERT_TRUE(fresh.send("GET /fresh HTTP/1.1\r\nHost: t\r\n\r\n"));
    RawResponse r = fresh.read();
    ASSERT_TRUE(r.ok) << round;
    EXPECT_TRUE(r.body.starts_with("GET /fresh ")) << round;
  }
  // The stalled ones were kept: they are in the middle of a request.
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(waiting[i]->silentFor(50ms)) << i;
}

TEST_F(ServerTest, ARequestNeverWaitsBehindBusyHandlersWhileThreadsAreFree) {
  // Handlers that wait long (a publish waiting for nginx) must not hold up
  // a request that arrives with them: each request gets a thread of its own
  // while the pool may grow, even when idle threads were there a moment
  // before and the busy requests took them.
  // On one processor a woken thread waits for the dispatching one, which
  // is when a dispatch could count it idle twice.
  cpu_set_t all, one;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  struct Restore {
    cpu_set_t* set;
    ~Restore() { ::sched_setaffinity(0, sizeof *set, set); }
  } restore{&all};
  constexpr int kBusy = 16;
  std::mutex mu;
  std::condition_variable cv;
  int held = 0;
  bool end = false;
  start([&](ResponseWriter& w, Request& r) {
    if (r.raw_path() == "/hold") {
      std::unique_lock<std::mutex> l(mu);
      ++held;
      cv.notify_all();
      cv.wait_for(l, 10s, [&] { return end; });
    }
    (void)w.Write("done " + std::string(r.raw_path()));
  });
  auto waitHeld = [&](int n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, 5s, [&] { return held >= n; });
  };
  auto finish = [&] {
    std::lock_guard<std::mutex> l(mu);
    end = true;
    cv.notify_all();
  };
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    {
      std::lock_guard<std::mutex> l(mu);
      held = 0;
      end = false;
    }
    // Several threads, all idle again.
    {
      std::vector<std::unique_ptr<RawConn>> warm;
      for (int i = 0; i < kBusy; ++i) {
        warm.push_back(std::make_unique<RawConn>(addr_));
        ASSERT_TRUE(warm.back()->send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n"));
      }
      ASSERT_TRUE(waitHeld(kBusy));
      finish();
      for (auto& c : warm) ASSERT_EQ(c->read().body, "done /hold");
    }
    {
      std::lock_guard<std::mutex> l(mu);
      held = 0;
      end = false;
    }
    // As many long requests as idle threads, and one more, all at once,
    // while the processor is busy: a woken thread may wait to run.
    std::atomic<bool> spin{true};
    std::thread spinner([&] {
      while (spin.load(std::memory_order_relaxed)) {
      }
    });
    struct StopSpin {
      std::atomic<bool>& spin;
      std::thread& t;
      ~StopSpin() {
        spin = false;
        t.join();
      }
    } stop_spin{spin, spinner};
    std::vector<std::unique_ptr<RawConn>> conns;
    for (int i = 0; i <= kBusy; ++i) conns.push_back(std::make_unique<RawConn>(addr_));
    for (int i = 0; i < kBusy; ++i)
      ASSERT_TRUE(conns[i]->send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(conns[kBusy]->send("GET /quick HTTP/1.1\r\nHost: t\r\n\r\n"));
    // Answered while the others still wait (they wait far longer).
    EXPECT_EQ(conns[kBusy]->read(false, 2s).body, "done /quick");
    ASSERT_TRUE(waitHeld(kBusy));
    finish();
    for (int i = 0; i < kBusy; ++i) EXPECT_EQ(conns[i]->read().body, "done /hold");
  }
}

TEST_F(ServerTest, BusyConnectionsHoldTheCap) {
  // With every slot in the middle of a request, a further client waits in
  // the backlog until one ends, and is then served.
  std::promise<void> release;
  auto released = release.get_future().share();
  ServerOptions opts;
  opts.max_connections = 1;
  start(
      [&](ResponseWriter& w, Request& r) {
        if (r.raw_path() == "/slow") released.wait_for(5s);
        (void)w.Write("done " + std::string(r.raw_path()));
      },
      opts);
  RawConn first(addr_);
  ASSERT_TRUE(first.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
  RawConn second(addr_);
  ASSERT_TRUE(second.send("GET /b HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_TRUE(second.silentFor(300ms));
  release.set_value();
  EXPECT_EQ(first.read().body, "done /slow");
  // The first connection is idle now and gives way.
  EXPECT_EQ(second.read().body, "done /b");
}

TEST_F(ServerTest, OneAddressCannotTakeEverySlot) {
  // A peer at its cap gets 503 for one more connection; other peers, and
  // peers named as uncapped, are served; a closed connection frees its place.
  struct Case {
    std::vector<std::string> uncapped;
    int fourth_status;
  } cases[] = {{{}, 503}, {{"127.0.0.1"}, 200}};
  for (const Case& c : cases) {
    ServerOptions opts;
    opts.max_connections_per_address = 3;
    opts.uncapped_addresses = c.uncapped;
    start(echoTarget, opts);
    std::vector<std::unique_ptr<RawConn>> held;
    for (int i = 0; i < 3; ++i) {
      held.push_back(std::make_unique<RawConn>(addr_, "127.0.0.1"));
      ASSERT_TRUE(held.back()->send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 9\r\n\r\na"));
    }
    RawConn other(addr_, "127.0.0.2");
    ASSERT_TRUE(other.connected());
    ASSERT_TRUE(other.send("GET /other HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(other.read().status, 200);
    {
      // The refusal comes before any request: it is read, not sent into.
      RawConn fourth(addr_, "127.0.0.1");
      if (c.fourth_status == 200) {
        ASSERT_TRUE(fourth.send("GET /4 HTTP/1.1\r\nHost: t\r\n\r\n"));
      }
      RawResponse r = fourth.read(false, 2s);
      EXPECT_EQ(r.status, c.fourth_status) << r.body;
    }
    held.front().reset();
    std::this_thread::sleep_for(100ms);  // the server sees it go
    RawConn again(addr_, "127.0.0.1");
    ASSERT_TRUE(again.send("GET /again HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(again.read(false, 2s).status, 200);
    TearDown();
    server_.reset();
  }
}

TEST_F(ServerTest, AtTheCapTheSlowestRequestGivesWay) {
  // Every slot is in the middle of a request: a newcomer is served at once,
  // and the request that has made the least progress for the longest is
  // answered 408 to make room.
  ServerOptions opts;
  opts.max_connections = 3;
  opts.max_connections_per_address = 0;
  start(echoTarget, opts);
  RawConn oldest(addr_);
  ASSERT_TRUE(oldest.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nab"));
  std::this_thread::sleep_for(300ms);
  // Older than the slow header, but 3,000 bytes along.
  RawConn busy(addr_);
  ASSERT_TRUE(busy.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10000\r\n\r\n" +
                        std::string(3000, 'b')));
  std::this_thread::sleep_for(50ms);
  RawConn slow_header(addr_);
  ASSERT_TRUE(slow_header.send("GET / HTTP/1.1\r\nHost: t\r\n"));
  std::this_thread::sleep_for(200ms);

  std::unique_ptr<RawConn> newest;
  for (RawConn* victim : {&oldest, &slow_header}) {
    if (victim == &slow_header) {
      // The first newcomer has gone: a new stalled request fills its slot.
      newest = std::make_unique<RawConn>(addr_);
      ASSERT_TRUE(newest->send("GET / HTTP/1.1\r\nHost: t\r\n"));
      std::this_thread::sleep_for(200ms);
    }
    auto t0 = std::chrono::steady_clock::now();
    RawConn fresh(addr_, "127.0.0.2");
    ASSERT_TRUE(fresh.send("GET /fresh HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    RawResponse r = fresh.read(false, 2s);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.body.starts_with("GET /fresh ")) << r.body;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(victim->read(false, 2s).status, 408);
    EXPECT_TRUE(busy.silentFor(50ms));
  }
  EXPECT_TRUE(newest->silentFor(50ms));
}

TEST_F(ServerTest, BodiesBelowTheRateFloorGet408) {
  // Past the grace, each window must bring rate * window bytes; whatever the
  // handler answers to its failed read, the client gets 408.
  ServerOptions opts;
  opts.min_body_rate = 1000;
  opts.body_rate_window = 500ms;
  opts.body_rate_grace = 1000;
  opts.read_ahead_bytes = 1000;
  start(
      [](ResponseWriter& w, Request& r) {
        auto body = r.ReadAll();
        if (!body.ok()) return PlainError(w, "read failed", 400);
        (void)w.Write("got " + std::to_string(body->size()));
      },
      opts);
  struct Case {
    const char* name;
    size_t first;  // sent at once after the header
    size_t chunk;  // then this much every 100 ms
    size_t total;
    int status;
  } cases[] = {
      {"whole at once", 200000, 0, 200000, 200},
      {"steady above the floor", 2000, 300, 8000, 200},
      {"trickle past the grace", 2000, 10, 100000, 408},
      {"slow but inside the grace", 30, 30, 600, 200},
  };
  for (const Case& c : cases) {
    RawConn conn(addr_);
    ASSERT_TRUE(conn.send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                          std::to_string(c.total) + "\r\n\r\n" + std::string(c.first, 'x')));
    size_t sent = c.first;
    auto t0 = std::chrono::steady_clock::now();
    while (sent < c.total && std::chrono::steady_clock::now() - t0 < 5s) {
      if (!conn.silentFor(100ms)) break;  // answered early
      size_t n = std::min(c.chunk, c.total - sent);
      if (!conn.send(std::string(n, 'x'))) break;
      sent += n;
    }
    RawResponse r = conn.read(false, 3s);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, "got " + std::to_string(c.total)) << c.name;
    } else {
      // Cut off within about two windows of the grace.
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << c.name;
    }
  }
}

TEST_F(ServerTest, StalledClientsAreCutOff) {
  ServerOptions opts;
  opts.body_timeout = 300ms;
  opts.write_timeout = 300ms;
  std::promise<std::string> read_error;
  std::promise<std::string> write_error;
  start(
      [&](ResponseWriter& w, Request& r) {
        if (r.raw_path() == "/upload") {
          auto body = r.ReadAll();
          read_error.set_value(body.ok() ? "" : body.error().Text());
          return;
        }
        if (r.raw_path() == "/download") {
          std::string chunk(1 << 20, 'd');
          for (int i = 0; i < 256; ++i) {
            if (Status st = w.Write(chunk); !st.ok()) {
              write_error.set_value(st.error().Text());
              return;
            }
          }
          write_error.set_value("");
          return;
        }
        (void)w.Write(std::string(256 << 10, 'p'));
      },
      opts);

  // A body that stops arriving before the handler runs.
  RawConn early(addr_);
  ASSERT_TRUE(early.send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nab"));
  EXPECT_TRUE(early.closedWithin(5s));

  // A body that stops arriving while the handler reads it.
  RawConn late(addr_);
  ASSERT_TRUE(late.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\n" +
                        std::string(200000, 'u')));
  auto got_read = read_error.get_future();
  ASSERT_EQ(got_read.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got_read.get(), "read request body: no progress, timed out");

  // A client that never reads its answer.
  RawConn deaf(addr_);
  ASSERT_TRUE(deaf.send("GET /download HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto got_write = write_error.get_future();
  ASSERT_EQ(got_write.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got_write.get(), "write: connection timed out");

  // A client that pipelines requests and never reads the answers: the
  // answers pile up until it stops taking them, then the connection ends.
  RawConn pipeliner(addr_);
  std::string many;
  for (int i = 0; i < 200; ++i) many += "GET /p HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_TRUE(pipeliner.send(many));
  RawConn probe(addr_);
  ASSERT_TRUE(probe.send("GET /probe HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(probe.read().status, 200);
  std::this_thread::sleep_for(1s);  // well past the write deadline
  EXPECT_TRUE(pipeliner.endsWithin(10s));
}

TEST_F(ServerTest, RefusedRequests) {
  ServerOptions opts;
  opts.max_header_bytes = 1024;
  start(
      [](ResponseWriter& w, Request& r) {
        if (r.raw_path() == "/throw") throw std::runtime_error("boom");
        (void)w.Write("ok");
      },
      opts);
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  for (const Case& tc : std::vector<Case>{
           {"no host", "GET / HTTP/1.1\r\n\r\n", 400},
           {"garbage", "HELLO\r\n\r\n", 400},
           {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
           {"huge header",
            "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(2000, 'b') + "\r\n\r\n", 431},
           {"other transfer coding",
            "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nGET /x HTTP/1.1\r\n\r\n",
            501},
           {"length and chunked",
            "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nTransfer-Encoding: "
            "chunked\r\n\r\n0\r\n\r\n",
            400},
           {"unknown expectation", "GET / HTTP/1.1\r\nHost: t\r\nExpect: magic\r\n\r\n", 417},
           {"handler throws", "GET /throw HTTP/1.1\r\nHost: t\r\n\r\n", 500},
       }) {
    RawConn c(addr_);
    ASSERT_TRUE(c.send(tc.request));
    RawResponse r = c.read();
    EXPECT_EQ(r.status, tc.status) << tc.name;
    EXPECT_EQ(r.headers.Get("Connection"), "close") << tc.name;
    EXPECT_TRUE(c.closedWithin(2s)) << tc.name;
  }

  // The server still serves after all of that.
  RawConn c(addr_);
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(c.read().body, "ok");
}

TEST_F(ServerTest, HeaderBounds) {
  start(echoTarget);
  auto fields = [](int n) {
    std::string h = "GET / HTTP/1.1\r\nHost: t\r\n";
    for (int i = 1; i < n; ++i) h += "X-F" + std::to_string(i) + ": v\r\n";
    return h + "\r\n";
  };
  auto padded = [](size_t total) {
    std::string h = "GET / HTTP/1.1\r\nHost: t\r\nX-Pad: ";
    size_t pad = total - h.size() - 4;
    return h + std::string(pad, 'p') + "\r\n\r\n";
  };
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  for (const Case& tc : std::vector<Case>{
           {"100 fields", fields(100), 200},
           {"101 fields", fields(101), 431},
           {"header of 60 KiB", padded(60 << 10), 200},
           {"header of 65 KiB", padded(65 << 10), 431},
       }) {
    RawConn c(addr_);
    ASSERT_TRUE(c.send(tc.request)) << tc.name;
    RawResponse r = c.read();
    EXPECT_EQ(r.status, tc.status) << tc.name;
  }
}

TEST_F(ServerTest, RefusedHeaderLingersUntilTheClientHasSentIt) {
  // The client goes on sending its oversized header after the server has
  // refused it; the answer must still reach it, not a reset.
  start(echoTarget);
  RawConn c(addr_);
  std::string huge = "GET / HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(1 << 20, 'p');
  std::thread sender([&] { (void)c.send(huge); });
  std::this_thread::sleep_for(200ms);  // the refusal is written meanwhile
  sender.join();
  RawResponse r = c.read();
  EXPECT_EQ(r.status, 431);
  EXPECT_EQ(r.headers.Get("Connection"), "close");
}

TEST_F(ServerTest, ParserFaultsEndOnlyTheirConnection) {
  // Limits far above what one header field can hold make the parser throw
  // instead of reporting an error code.
  ServerOptions opts;
  opts.max_header_bytes = 4 << 20;
  start([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, opts);
  std::string big(70000, 'v');
  struct Case {
    std::string name;
    std::string request;
    int status;  // 0: the connection ends without an answer
  };
  for (const Case& tc : std::vector<Case>{
           {"long value", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + big + "\r\n\r\n", 431},
           {"long name", "GET / HTTP/1.1\r\nHost: t\r\n" + big + ": v\r\n\r\n", 431},
           // Read ahead of the handler, the trailer is refused.
           {"long trailer in a small body",
            "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
            "1\r\na\r\n0\r\nX-Big: " +
                big + "\r\n\r\n",
            400},
           // Past the read-ahead the handler leaves the body unread; reading it
           // away meets the trailer.
           {"long trailer in an unread body",
            "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
            "11170\r\n" +
                std::string(70000, 'b') + "\r\n0\r\nX-Big: " + big + "\r\n\r\n",
            200},
       }) {
    RawConn c(addr_);
    ASSERT_TRUE(c.send(tc.request)) << tc.name;
    RawResponse r = c.read();
    EXPECT_EQ(r.status, tc.status) << tc.name;
    EXPECT_TRUE(c.closedWithin(5s)) << tc.name;
  }
  RawConn c(addr_);
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(c.read().body, "ok");
}

TEST(ServerListenTest, Addresses) {
  struct Case {
    std::string listen;
    bool ok;
    std::string addr_prefix;  // of Addr() on success, of the error otherwise
  };
  for (const Case& tc : std::vector<Case>{
           {"127.0.0.1:0", true, "127.0.0.1:"},
           {":0", true, "[::]:"},
           {"localhost:0", true, "127.0.0.1:"},
           {"127.0.0.1", false, "listen tcp 127.0.0.1: missing port in address"},
           {"127.0.0.1:99999", false, "listen tcp 127.0.0.1:99999: invalid port"},
           {"[::1:80", false, "listen tcp [::1:80: missing ']' in address"},
       }) {
    ServerOptions opts;
    opts.listen = tc.listen;
    Server s(opts, echoTarget);
    Status st = s.Listen();
    EXPECT_EQ(st.ok(), tc.ok) << tc.listen;
    std::string got = st.ok() ? s.Addr() : st.error().Text();
    EXPECT_TRUE(got.starts_with(tc.addr_prefix)) << tc.listen << " -> " << got;
  }
}

TEST(ServerListenTest, AddressInUse) {
  ServerOptions opts;
  opts.listen = "127.0.0.1:0";
  Server first(opts, echoTarget);
  ASSERT_TRUE(first.Listen().ok());
  opts.listen = first.Addr();
  Server second(opts, echoTarget);
  Status st = second.Listen();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "listen tcp " + opts.listen + ": bind: address already in use");
}

TEST(ServerListenTest, ServeBeforeListenFails) {
  Server s(ServerOptions{}, echoTarget);
  EXPECT_FALSE(s.Serve().ok());
}

}  // namespace
}  // namespace quorvane::http
