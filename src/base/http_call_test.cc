/*
 * Runs PerformHttp against a real HTTP server on loopback, and PublicAddress against a table of
 * literal addresses. Tests that need an answer build a Peer, point an HttpCall at one of its paths
 * and check the HttpAnswer or the tag on the error. Each Peer has its own port and serving thread,
 * so tests share no server state. Several tests change one field of the same HttpCall and perform
 * it again, so later checks in a test depend on the fields set earlier.
 */
#include "base/http_call.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <thread>

#include "http/http.h"

namespace quorvane {
namespace {

// A loopback server whose answers the paths choose:
//   /big        10000 bytes of body
//   /hang       nothing until the request's context ends
//   /moved      302 to /elsewhere
//   /headers    an interim-free answer with "X-Tag" twice
//   /echo       the request's method, Content-Type and body
class Peer {
 public:
  // Port 0 lets the system pick a free port. Listen runs here, before the serving thread starts,
  // so Url can be used as soon as the constructor returns. gtest's ASSERT macros cannot be used in
  // a constructor, hence EXPECT.
  Peer() {
    http::ServerOptions opts;
    opts.listen = "127.0.0.1:0";
    server_ = std::make_unique<http::Server>(opts, [](http::ResponseWriter& w, http::Request& r) {
      const std::string path = r.path();
      if (path == "/big") {
        (void)w.Write(std::string(10000, 'x'));
      } else if (path == "/hang") {
        r.context().Wait();
      } else if (path == "/moved") {
        w.headers().Set("Location", "/elsewhere");
        w.WriteHeader(302);
      } else if (path == "/headers") {
        w.headers().Add("X-Tag", "first");
        w.headers().Add("X-Tag", "second");
        w.headers().Set("X-Other", "other");
        (void)w.Write("ok");
      } else if (path == "/echo") {
        // A failed read is written into the answer, so it shows up as a mismatch in the compared
        // text.
        Result<std::string> body = r.ReadAll();
        (void)w.Write(r.method() + "|" + r.Header("Content-Type") + "|" +
                      (body.ok() ? *body : "read failed: " + body.error().Text()));
      } else {
        w.WriteHeader(404);
      }
    });
    EXPECT_TRUE(server_->Listen().ok());
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  // Close precedes join because the thread ends only when Serve returns.
  ~Peer() {
    server_->Close();
    thread_.join();
    server_->WaitIdle(std::chrono::seconds(5));
  }
  std::string Url(std::string_view path) const {
    return "http://" + server_->Addr() + std::string(path);
  }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

TEST(PerformHttp, KeepsAtMostTheCapAndCallsThatAnAnswer) {
  Peer peer;
  HttpCall call;
  call.url = peer.Url("/big");
  call.max_answer_bytes = 100;
  auto a = PerformHttp(Context::Background(), call);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, std::string(100, 'x'));
  EXPECT_TRUE(a->body_capped);

  // A body exactly as long as the cap is not capped: onBody stops only when a chunk is larger than
  // the room left, and here the last chunk just fills it.
  call.max_answer_bytes = 10000;
  a = PerformHttp(Context::Background(), call);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_EQ(a->body.size(), 10000u);
  EXPECT_FALSE(a->body_capped);
}

TEST(PerformHttp, EndsWithTheContext) {
  Peer peer;
  HttpCall call;
  call.url = peer.Url("/hang");

  // Cancelling runs ContextWaker's callback, which wakes curl_multi_poll; the loop then finds the
  // context's error while the transfer is still running.
  Context cancelled = Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancelled.Cancel();
  });
  auto a = PerformHttp(cancelled, call);
  // Joined before the assertions, since a failing ASSERT returns at once and destroying a joinable
  // std::thread terminates the process.
  canceller.join();
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(a.error().Is(kCanceled)) << a.error().Text();

  // The deadline alone, with no time-out of the call's own.
  auto b = PerformHttp(Context::Background().WithTimeout(std::chrono::milliseconds(50)), call);
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(b.error().Is(kDeadlineExceeded)) << b.error().Text();

  // The call's own time-out is no context error.
  call.timeout = std::chrono::milliseconds(50);
  // The same time-out from libcurl now maps to kHttpNoAnswer, because limitFor sets by_deadline
  // only when the context's deadline is the shorter limit.
  auto c = PerformHttp(Context::Background(), call);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is(kHttpNoAnswer)) << c.error().Text();
  EXPECT_FALSE(c.error().Is(kDeadlineExceeded));
}

TEST(PerformHttp, NoAnswerIsTaggedWithLibcurlsText) {
  HttpCall call;
  // Relies on nothing listening on loopback port 1, so the connection is refused.
  call.url = "http://127.0.0.1:1/";
  auto a = PerformHttp(Context::Background(), call);
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(a.error().Is(kHttpNoAnswer));
  EXPECT_FALSE(a.error().message().empty());

  // The URL is accepted as an option and the scheme is rejected only when the transfer runs, so
  // the error carries the tag instead of being the plain set-up error.
  call.url = "file:///etc/passwd";
  a = PerformHttp(Context::Background(), call);
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(a.error().Is(kHttpNoAnswer)) << a.error().Text();
}

TEST(PerformHttp, ARedirectIsTheAnswer) {
  Peer peer;
  HttpCall call;
  call.url = peer.Url("/moved");
  auto a = PerformHttp(Context::Background(), call);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_EQ(a->status, 302);
  // The peer sent a relative Location; libcurl reports it resolved against the request's URL.
  EXPECT_EQ(a->redirect_url, peer.Url("/elsewhere"));
}

TEST(PerformHttp, KeepsTheFirstValueOfEachWantedHeader) {
  Peer peer;
  HttpCall call;
  call.url = peer.Url("/headers");
  call.wanted_headers = {"x-tag", "x-missing"};
  auto a = PerformHttp(Context::Background(), call);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  // Comparing the whole map also shows that X-Other was left out and that the absent x-missing
  // gets no entry.
  EXPECT_EQ(a->headers, (std::map<std::string, std::string>{{"x-tag", "first"}}));

  call.wanted_headers.clear();
  call.all_headers = true;
  a = PerformHttp(Context::Background(), call);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_EQ(a->headers["x-tag"], "first");
  EXPECT_EQ(a->headers["x-other"], "other");
}

// The time-out bounds the test should libcurl wait for the 10000 bytes that a GET of this path
// would bring.
TEST(PerformHttp, AHeadAnswerEndsWithoutItsBody) {
  Peer peer;
  HttpCall call;
  call.method = "HEAD";
  call.url = peer.Url("/big");
  auto a = PerformHttp(Context::Background().WithTimeout(std::chrono::seconds(60)), call);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "");
}

TEST(PerformHttp, SendsEachShapeOfBody) {
  Peer peer;
  struct Case {
    std::string name;
    std::string method;
    bool has_body;
    std::string body;
    std::string source;  // streamed when not empty
    std::string echoed;
  };
  // Expected text is method, Content-Type and body. The form type is libcurl's own default for a
  // POST; buildHeaders removes it for the bare POST and PUT, while DELETE takes neither body path.
  const Case cases[] = {
      {"fixed", "POST", true, "a=1", "", "POST|application/x-www-form-urlencoded|a=1"},
      {"bare POST", "POST", false, "", "", "POST||"},
      {"bare PUT", "PUT", false, "", "", "PUT||"},
      {"streamed", "POST", false, "", std::string(5000, 's'),
       "POST|application/x-www-form-urlencoded|" + std::string(5000, 's')},
      {"DELETE", "DELETE", false, "", "", "DELETE||"},
  };
  for (const Case& c : cases) {
    HttpCall call;
    call.method = c.method;
    call.url = peer.Url("/echo");
    call.has_body = c.has_body;
    call.body = c.body;
    size_t sent = 0;
    if (!c.source.empty()) {
      call.body_source = [&](char* buf, size_t size) -> Result<size_t> {
        // Pieces of at most 1000 bytes spread the 5000 over at least five calls; the next one
        // finds nothing left and returns 0, which ends the body.
        size_t n = std::min({size, c.source.size() - sent, size_t{1000}});
        std::copy_n(c.source.data() + sent, n, buf);
        sent += n;
        return n;
      };
    }
    call.max_answer_bytes = 1 << 20;
    auto a = PerformHttp(Context::Background(), call);
    ASSERT_TRUE(a.ok()) << c.name << ": " << a.error().Text();
    EXPECT_EQ(a->body, c.echoed) << c.name;
  }
}

// Two one-byte pieces succeed and the third call fails, so the error arises mid-upload.
// PerformHttp returns the stored source error before it looks at libcurl's abort code, so the text
// is unchanged.
TEST(PerformHttp, ASourceFailureIsTheCallsError) {
  Peer peer;
  HttpCall call;
  call.method = "POST";
  call.url = peer.Url("/echo");
  int calls = 0;
  call.body_source = [&](char* buf, size_t size) -> Result<size_t> {
    if (++calls > 2) return Error::Plain("disk gone");
    buf[0] = 'z';
    return size_t{1};
  };
  auto a = PerformHttp(Context::Background(), call);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().Text(), "disk gone");
}

TEST(PerformHttp, RefusedAddressesAreNeverConnectedTo) {
  Peer peer;
  HttpCall call;
  call.url = peer.Url("/big");
  int asked = 0;
  call.allow_address = [&](const struct sockaddr* a) {
    ++asked;
    return PublicAddress(a, false);
  };
  auto r = PerformHttp(Context::Background(), call);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(kHttpAddressRefused)) << r.error().Text();
  EXPECT_GE(asked, 1);
  // Same peer, with loopback now allowed, which shows that the predicate alone caused the refusal.
  call.allow_address = [](const struct sockaddr* a) { return PublicAddress(a, true); };
  EXPECT_EQ(PerformHttp(Context::Background(), call)->status, 200);

  // The address is still allowed, so this failure comes from the http scheme and carries the other
  // tag.
  call.https_only = true;
  auto plain = PerformHttp(Context::Background(), call);
  ASSERT_FALSE(plain.ok());
  EXPECT_TRUE(plain.error().Is(kHttpNoAnswer)) << plain.error().Text();
}

TEST(PublicAddress, RefusesWhatIsNotOnThePublicInternet) {
  struct Case {
    std::string ip;
    bool is_public;
    bool with_loopback;  // the answer when loopback is allowed
  } cases[] = {
      {"93.184.216.34", true, true},
      {"2606:4700::1111", true, true},
      {"127.0.0.1", false, true},
      {"127.9.9.9", false, true},
      {"::1", false, true},
      {"::ffff:127.0.0.1", false, true},
      {"10.1.2.3", false, false},
      {"172.16.0.1", false, false},
      {"172.32.0.1", true, true},
      {"192.168.1.1", false, false},
      {"169.254.169.254", false, false},
      {"100.64.0.1", false, false},
      {"0.0.0.0", false, false},
      {"224.0.0.1", false, false},
      {"255.255.255.255", false, false},
      {"198.18.0.1", false, false},
      {"::", false, false},
      {"fd00::1", false, false},
      {"fe80::1", false, false},
      {"ff02::1", false, false},
      {"::ffff:10.0.0.1", false, false},
      {"::ffff:8.8.8.8", true, true},
  };
  for (const Case& c : cases) {
    // Large enough and suitably aligned for either family's address structure.
    sockaddr_storage ss{};
    if (c.ip.find(':') != std::string::npos) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
      a6->sin6_family = AF_INET6;
      // inet_pton returns 1 only for well-formed text; otherwise a mistyped row would be judged as
      // the zeroed address.
      ASSERT_EQ(inet_pton(AF_INET6, c.ip.c_str(), &a6->sin6_addr), 1) << c.ip;
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
      a4->sin_family = AF_INET;
      ASSERT_EQ(inet_pton(AF_INET, c.ip.c_str(), &a4->sin_addr), 1) << c.ip;
    }
    const auto* addr = reinterpret_cast<const sockaddr*>(&ss);
    EXPECT_EQ(PublicAddress(addr, false), c.is_public) << c.ip;
    EXPECT_EQ(PublicAddress(addr, true), c.with_loopback) << c.ip;
  }
}

}  // namespace
}  // namespace quorvane
