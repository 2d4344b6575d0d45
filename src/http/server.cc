// The HTTP/1.1 server.
//
// One event loop (epoll) does every wait that needs no handler: accepting,
// reading a request's header, reading ahead the start of its body, idling
// between keep-alive requests, sending the tail of an answer to a slow
// reader, reading away what a client still sends after its answer, and
// lingering before a close. Each connection there costs a small record and
// has one deadline. A request whose header (and small body) has arrived runs
// on a bounded pool of handler threads (exchange.h), which pull a larger body
// and write the answer themselves, then hand the connection back.
//
// A connection belongs to exactly one side at a time: the loop while it
// waits, one handler thread while its request runs. Close shuts every socket
// down, which wakes both.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <condition_variable>
#include <csignal>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "http/exchange.h"
#include "http/http.h"
#include "http/wire.h"

namespace quorvane::http {

namespace {

using namespace internal;

// Unread request body the loop still reads away to keep a connection.
constexpr size_t kMaxPostHandlerDrain = 256 * 1024;
// How long, and how much, a closing connection keeps reading so that the peer
// gets the answer instead of a reset. A client refused in the middle of a
// large upload goes on sending until it has read the answer; closing while
// its bytes still arrive would reset the connection and lose the answer.
constexpr auto kLingerOnClose = std::chrono::seconds(3);
constexpr size_t kMaxLingerBytes = size_t{1} << 30;
// Room for pipelined bytes behind a header at its limit.
constexpr size_t kBufferSlack = 16 * 1024;
// Bytes read from a socket at a time.
constexpr size_t kReadChunk = 16 * 1024;
// How long a handler thread waits for a kept-alive client's next request
// before it hands the connection back to the loop.
constexpr int kNextRequestWaitMs = 2;

// A request in the middle of its header or read-ahead counts as this much
// younger for every byte that arrives, when choosing which one gives way:
// the one that has made the least progress for the longest goes first.
constexpr auto kCreditPerByte = std::chrono::microseconds(1000);
// The answer to a connection beyond its address's cap.
constexpr std::string_view kTooManyFromAddress =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Retry-After: 1\r\nContent-Length: 39\r\nConnection: close\r\n\r\n"
    "too many connections from your address\n";

// The peer's address without its port, as formatAddr writes it.
std::string peerAddress(const std::string& remote) {
  if (!remote.empty() && remote[0] == '[') return remote.substr(1, remote.find(']') - 1);
  return remote.substr(0, remote.rfind(':'));
}

// Epoll keys of the loop's own descriptors; connections count up from here.
constexpr uint64_t kListenKey = 0;
constexpr uint64_t kWakeKey = 1;
constexpr uint64_t kFirstConnKey = 2;
// Epoll key of the peer watcher's wake-up.
constexpr uint64_t kWatchWakeKey = ~uint64_t{0};

// What the loop waits for on a connection.
enum class Phase {
  kHeader,  // the next request's header (none of it yet: idle or silent)
  kAhead,   // the start of the body, before the handler runs
  kFinish,  // the end of an exchange: the answer's tail out, the body's rest in
  kLinger,  // the answer out, then the client's last bytes read away
};

struct Conn {
  Conn(int fd, uint64_t key, std::string remote, std::string peer, size_t buffer_max)
      : fd(fd), key(key), remote(std::move(remote)), peer(std::move(peer)), buf(buffer_max) {}

  const int fd;
  const uint64_t key;
  const std::string remote;
  const std::string peer;  // the address alone, counted against its cap ("" when uncapped)
  beast::flat_buffer buf;
  std::unique_ptr<RequestParser> parser;
  Phase phase = Phase::kHeader;
  bool served = false;  // an exchange has ended: waiting now is idle time

  // Header scanning: bytes looked at, where the current line starts, lines
  // seen (the request line and the fields).
  size_t scanned = 0;
  size_t line_start = 0;
  size_t lines = 0;

  // Read ahead of the handler.
  bool expect_continue = false;
  std::string ahead;  // grows with what arrives, up to ahead_cap
  size_t ahead_len = 0;
  size_t ahead_cap = 0;

  // The end of an exchange.
  std::string out;  // answer bytes still to send
  size_t out_off = 0;
  bool drain = false;  // the rest of the body is to be read away
  size_t drained = 0;
  bool close_after = false;
  bool linger_after = false;
  bool shut = false;  // our side is shut down (lingering)
  size_t lingered = 0;

  // Loop bookkeeping.
  Clock::time_point deadline{};
  bool has_deadline = false;
  Clock::time_point waiting_since{};
  // 0 no, 1 idle keep-alive, 2 never sent a byte, 3 in the middle of a
  // header or a read-ahead (waiting_since then moves on with each byte).
  int evictable = 0;
  uint32_t events = 0;

  bool head_ready = false;    // a handler thread parsed the next header
  bool peer_watched = false;  // registered with the peer watcher (handler side)

  bool outPending() const { return out_off < out.size(); }
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerOptions opts;
  Handler handler;
  Context base = Context::Background().WithCancel();

  // Shared state, under `mu`.
  std::mutex mu;
  std::condition_variable cv;       // connections closing (WaitIdle)
  std::condition_variable work_cv;  // work for the handler threads
  int listen_fd = -1;
  int wake_fd = -1;  // the loop's wake-up: Close and connections handed back
  int loop_fd = -1;  // the loop's epoll
  bool closing = false;
  bool serving = false;
  int open = 0;                                   // open connections, on either side
  std::set<int> conns;                            // their descriptors, for Close
  std::unordered_map<std::string, int> per_peer;  // open connections by capped address
  std::deque<std::unique_ptr<Conn>> work;         // to the handler threads
  std::deque<std::unique_ptr<Conn>> returned;     // back to the loop
  int workers = 0;
  int idle_workers = 0;

  // Sockets held by handler threads, watched for the peer going away so the
  // running request's context ends with it. Keys are fds, values carry a
  // generation so that a late event never reaches a newer connection on a
  // reused fd. A socket stays registered while its thread runs request after
  // request, and only the context is swapped: two syscalls per stay, not per
  // request.
  struct PeerWatch {
    uint32_t gen = 0;
    Context ctx;
    bool fired = false;  // the peer went away; the watch is spent
  };
  int watch_fd = -1;
  int watch_wake_fd = -1;
  std::mutex watch_mu;
  std::unordered_map<int, PeerWatch> watched;
  uint32_t watch_gen = 0;

  // The loop's own state; only the loop thread touches it.
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> loop_conns;
  std::set<std::pair<Clock::time_point, uint64_t>> timers;
  std::set<std::pair<Clock::time_point, uint64_t>> idle;    // evictable, class 1
  std::set<std::pair<Clock::time_point, uint64_t>> silent;  // evictable, class 2
  std::set<std::pair<Clock::time_point, uint64_t>> midway;  // evictable, class 3
  uint64_t next_key = kFirstConnKey;
  bool accepting = true;
  std::chrono::milliseconds accept_backoff{0};
  Clock::time_point accept_resume{};

  ~Impl() {
    for (int fd : {listen_fd, wake_fd, loop_fd, watch_fd, watch_wake_fd}) {
      if (fd >= 0) ::close(fd);
    }
  }

  bool isClosing() {
    std::lock_guard<std::mutex> l(mu);
    return closing;
  }

  void wakeLoop() {
    uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  // Ends a connection on whichever side holds it.
  void closeFd(const Conn& c) {
    {
      std::lock_guard<std::mutex> l(mu);
      conns.erase(c.fd);
      ::close(c.fd);
      --open;
      if (!c.peer.empty()) {
        auto it = per_peer.find(c.peer);
        if (it != per_peer.end() && --it->second <= 0) per_peer.erase(it);
      }
    }
    cv.notify_all();
  }

  // ---- The event loop ----

  // Runs until Close; fails only when waiting for events fails.
  Status loop() {
    epoll_event events[128];
    while (true) {
      int wait_ms = -1;
      if (!timers.empty()) {
        auto left = timers.begin()->first - Clock::now();
        wait_ms = static_cast<int>(
            std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
      }
      if (!accepting && accept_backoff.count() > 0) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(accept_resume - Clock::now());
        int ms = static_cast<int>(std::max<int64_t>(0, left.count()));
        wait_ms = wait_ms < 0 ? ms : std::min(wait_ms, ms);
      }
      int n = epoll_wait(loop_fd, events, 128, wait_ms);
      if (n < 0 && errno != EINTR) return sysError("epoll_wait", errno);
      bool accept_ready = false;
      for (int i = 0; i < n; ++i) {
        uint64_t key = events[i].data.u64;
        if (key == kListenKey) {
          accept_ready = true;
        } else if (key == kWakeKey) {
          uint64_t token;
          (void)!::read(wake_fd, &token, sizeof token);
        } else {
          onEvents(key, events[i].events);
        }
      }
      if (takeReturned()) return {};  // closing
      expireDeadlines();
      if (!accepting && accept_backoff.count() == 0 && belowCap()) resumeAccepting();
      if (!accepting && accept_backoff.count() > 0 && Clock::now() >= accept_resume) {
        resumeAccepting();
      }
      if (accept_ready) acceptSome();
    }
  }

  // Takes back the connections whose exchange ended. True when the server
  // is closing: every connection the loop holds is then closed.
  bool takeReturned() {
    std::deque<std::unique_ptr<Conn>> back;
    bool stop;
    {
      std::lock_guard<std::mutex> l(mu);
      back.swap(returned);
      stop = closing;
    }
    if (stop) {
      for (auto& c : back) closeFd(*c);
      for (auto& [key, c] : loop_conns) closeFd(*c);
      loop_conns.clear();
      return true;
    }
    for (auto& c : back) {
      Conn& conn = *c;
      loop_conns.emplace(conn.key, std::move(c));
      conn.events = 0;
      epoll_event ev{};
      ev.data.u64 = conn.key;
      epoll_ctl(loop_fd, EPOLL_CTL_ADD, conn.fd, &ev);
      if (conn.head_ready) {
        conn.head_ready = false;
        conn.served = true;
        afterHead(conn);
      } else {
        afterExchange(conn);
      }
    }
    return false;
  }

  void acceptSome() {
    for (int i = 0; i < 64 && accepting; ++i) {
      // At the cap a connection gives way only to one that is really
      // waiting (the queue is often empty after an accept).
      if (!belowCap() && !listenerReady()) return;
      if (!makeRoom()) {
        pauseAccepting(std::chrono::milliseconds(0));
        return;
      }
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int fd =
          accept4(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // Out of descriptors or memory: wait for connections to end.
          accept_backoff = std::min(std::max(accept_backoff * 2, std::chrono::milliseconds(5)),
                                    std::chrono::milliseconds(1000));
          pauseAccepting(accept_backoff);
        }
        return;  // EAGAIN and the errors of one aborted connection alike
      }
      accept_backoff = std::chrono::milliseconds(0);
      std::string remote = formatAddr(reinterpret_cast<sockaddr*>(&ss));
      std::string peer = capped(peerAddress(remote));
      {
        std::lock_guard<std::mutex> l(mu);
        if (!peer.empty() && per_peer[peer] >= opts.max_connections_per_address) {
          // One address may not take every slot: the newcomer is told so,
          // without a record or a deadline of its own.
          (void)!::send(fd, kTooManyFromAddress.data(), kTooManyFromAddress.size(),
                        MSG_NOSIGNAL | MSG_DONTWAIT);
          // What it sent already is read away, so the close is no reset that
          // would lose the answer.
          char sink[4096];
          for (int k = 0; k < 4 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++k) {
          }
          ::close(fd);
          continue;
        }
        if (!peer.empty()) ++per_peer[peer];
        ++open;
        conns.insert(fd);
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      uint64_t key = next_key++;
      auto owner = std::make_unique<Conn>(fd, key, std::move(remote), std::move(peer),
                                          opts.max_header_bytes + kBufferSlack);
      Conn& c = *owner;
      loop_conns.emplace(key, std::move(owner));
      epoll_event ev{};
      ev.data.u64 = key;
      epoll_ctl(loop_fd, EPOLL_CTL_ADD, fd, &ev);
      startHeader(c);
    }
  }

  // The key `peer` is counted under, or "" when its connections are not capped.
  std::string capped(std::string peer) const {
    if (opts.max_connections_per_address <= 0) return "";
    for (const std::string& a : opts.uncapped_addresses) {
      if (a == peer) return "";
    }
    return peer;
  }

  bool belowCap() {
    std::lock_guard<std::mutex> l(mu);
    return open < opts.max_connections;
  }

  // Closes connections until one more fits: idle keep-alive ones first,
  // then ones that never sent a byte (oldest first), then the request that
  // has made the least progress for the longest. A connection whose request
  // already waits in its socket, unseen by the loop so far, is read instead
  // of evicted: it is no longer idle.
  bool makeRoom() {
    while (!belowCap()) {
      auto& from = !idle.empty() ? idle : !silent.empty() ? silent : midway;
      if (from.empty()) return false;
      Conn& c = *loop_conns.find(from.begin()->second)->second;
      const uint64_t key = c.key;
      if (c.evictable == 3) {
        // Told why, as far as its socket takes it at once; no linger.
        std::string bytes = refusalBytes(408, "too slow while others waited");
        (void)!::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        closeConn(c);
        continue;
      }
      if (bytesWaiting(c.fd)) {
        readHeader(c);
        Conn* still = find(key);
        if (still == nullptr || still->evictable == 0) continue;
        closeConn(*still);  // the read failed: it gives way after all
        continue;
      }
      closeConn(c);
    }
    return true;
  }

  bool listenerReady() const {
    pollfd p{listen_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  static bool bytesWaiting(int fd) {
    char b;
    return ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

  void pauseAccepting(std::chrono::milliseconds backoff) {
    if (!accepting) return;
    accepting = false;
    accept_resume = Clock::now() + backoff;
    epoll_ctl(loop_fd, EPOLL_CTL_DEL, listen_fd, nullptr);
  }

  void resumeAccepting() {
    if (accepting) return;
    accepting = true;
    accept_backoff = std::chrono::milliseconds(0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenKey;
    epoll_ctl(loop_fd, EPOLL_CTL_ADD, listen_fd, &ev);
  }

  // ---- Deadlines and the idle sets ----

  void setDeadline(Conn& c, Clock::time_point t) {
    clearDeadline(c);
    c.deadline = t;
    c.has_deadline = true;
    timers.emplace(t, c.key);
  }

  void clearDeadline(Conn& c) {
    if (c.has_deadline) timers.erase({c.deadline, c.key});
    c.has_deadline = false;
  }

  std::set<std::pair<Clock::time_point, uint64_t>>& evictSet(int cls) {
    return cls == 1 ? idle : cls == 2 ? silent : midway;
  }

  void setEvictable(Conn& c, int cls) {
    if (c.evictable == cls) return;
    if (c.evictable != 0) evictSet(c.evictable).erase({c.waiting_since, c.key});
    c.evictable = cls;
    if (cls != 0) {
      c.waiting_since = Clock::now();
      evictSet(cls).emplace(c.waiting_since, c.key);
      // A connection that may now give way can make room for a waiting one.
      if (!accepting && accept_backoff.count() == 0) resumeAccepting();
    }
  }

  // A request in the middle of its header or read-ahead received `n` bytes.
  void credit(Conn& c, size_t n) {
    if (c.evictable != 3 || n == 0) return;
    midway.erase({c.waiting_since, c.key});
    c.waiting_since += kCreditPerByte * static_cast<int64_t>(n);
    midway.emplace(c.waiting_since, c.key);
  }

  void expireDeadlines() {
    auto now = Clock::now();
    while (!timers.empty() && timers.begin()->first <= now) {
      auto it = loop_conns.find(timers.begin()->second);
      if (it == loop_conns.end()) {
        timers.erase(timers.begin());
        continue;
      }
      // A slow header, a stalled body, a client that takes no answer, an
      // idle connection, a linger that is over: nobody to answer any more.
      closeConn(*it->second);
    }
  }

  // ---- Connection state ----

  void watch(Conn& c, bool in, bool out) {
    uint32_t want = (in ? EPOLLIN : 0u) | (out ? EPOLLOUT : 0u);
    if (want == c.events) return;
    c.events = want;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = c.key;
    epoll_ctl(loop_fd, EPOLL_CTL_MOD, c.fd, &ev);
  }

  void closeConn(Conn& c) {
    clearDeadline(c);
    setEvictable(c, 0);
    epoll_ctl(loop_fd, EPOLL_CTL_DEL, c.fd, nullptr);
    closeFd(c);
    loop_conns.erase(c.key);  // c is gone from here on
    if (!accepting && accept_backoff.count() == 0) resumeAccepting();
  }

  // Waits for the next request's header.
  void startHeader(Conn& c) {
    c.phase = Phase::kHeader;
    c.parser.reset();
    c.scanned = c.line_start = c.lines = 0;
    c.ahead.clear();
    c.ahead.shrink_to_fit();
    c.ahead_len = c.ahead_cap = 0;
    c.out.clear();
    c.out.shrink_to_fit();
    c.out_off = 0;
    c.drain = false;
    c.drained = 0;
    if (c.buf.size() == 0) {
      // Nothing of the next request yet: the connection may give way, and
      // waits under the idle deadline (or the header deadline when it has
      // never sent anything).
      c.buf.shrink_to_fit();
      setEvictable(c, c.served ? 1 : 2);
      setDeadline(c, Clock::now() + (c.served ? opts.idle_timeout : opts.read_header_timeout));
    } else {
      setEvictable(c, 3);
      setDeadline(c, Clock::now() + opts.read_header_timeout);
    }
    watch(c, true, false);
    readHeader(c);  // pipelined bytes may hold a whole request already
  }

  Conn* find(uint64_t key) {
    auto it = loop_conns.find(key);
    return it == loop_conns.end() ? nullptr : it->second.get();
  }

  // Every step may close the connection or hand it on, so it is looked up
  // again after each.
  void onEvents(uint64_t key, uint32_t events) {
    if (Conn* c = find(key); c != nullptr && (events & EPOLLOUT) && c->outPending()) sendOut(*c);
    Conn* cp = find(key);
    if (cp == nullptr) return;
    Conn& c = *cp;
    if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
      switch (c.phase) {
        case Phase::kHeader:
          return readHeader(c);
        case Phase::kAhead:
          return readAhead(c);
        case Phase::kFinish:
          if (c.drain) return drainBody(c);
          break;
        case Phase::kLinger:
          if (c.shut) return lingerRead(c);
          break;
      }
      if (events & (EPOLLERR | EPOLLHUP)) return closeConn(c);
    }
  }

  // Reads what the socket has into the buffer. Returns the bytes read, 0 at
  // the end of the stream or on an error, -1 when nothing is there yet.
  ssize_t fill(Conn& c) {
    size_t room = c.buf.max_size() - c.buf.size();
    if (room == 0) return -1;
    auto mb = c.buf.prepare(std::min(room, kReadChunk));
    while (true) {
      ssize_t got = ::read(c.fd, mb.data(), mb.size());
      if (got > 0) {
        c.buf.commit(static_cast<size_t>(got));
        return got;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
      return 0;
    }
  }

  // The header: read, bounded by size and by line count, then parsed whole.
  void readHeader(Conn& c) {
    while (true) {
      std::string_view data(static_cast<const char*>(c.buf.data().data()), c.buf.size());
      size_t end = scanHeader(c, data);
      if (c.lines > opts.max_header_fields + 1) return refuse(c, 431, "too many header fields");
      if (end > 0) return takeHeader(c, end);
      if (c.scanned >= opts.max_header_bytes) return refuse(c, 431);
      ssize_t got = fill(c);
      if (got == 0) return closeConn(c);  // the peer left: nobody to answer
      if (got < 0) return;
      if (c.evictable == 1 || c.evictable == 2) {
        // The request has begun: from its first byte it has the header
        // deadline, and it gives way to others only after idle and silent
        // connections.
        setEvictable(c, 3);
        setDeadline(c, Clock::now() + opts.read_header_timeout);
      }
      credit(c, static_cast<size_t>(got));
    }
  }

  // Looks at the bytes not yet scanned; the header's length once its empty
  // line has been seen, else 0.
  static size_t scanHeader(Conn& c, std::string_view data) {
    for (size_t i = c.scanned; i < data.size(); ++i) {
      if (data[i] != '\n') continue;
      size_t len = i - c.line_start;
      bool empty = len == 0 || (len == 1 && data[c.line_start] == '\r');
      c.line_start = i + 1;
      if (empty && c.lines > 0) {
        c.scanned = i + 1;
        return i + 1;
      }
      ++c.lines;
    }
    c.scanned = data.size();
    return 0;
  }

  void takeHeader(Conn& c, size_t end) {
    if (auto refusal = parseHead(c, end); refusal.first != 0) {
      return refuse(c, refusal.first, refusal.second);
    }
    afterHead(c);
  }

  // Parses the first `end` buffered bytes (a whole header) into c.parser and
  // checks it: a refusal's status and detail, or 0. Touches nothing but `c`.
  std::pair<int, std::string> parseHead(Conn& c, size_t end) {
    c.parser = std::make_unique<RequestParser>();
    RequestParser& p = *c.parser;
    p.header_limit(static_cast<std::uint32_t>(std::min<size_t>(opts.max_header_bytes, UINT32_MAX)));
    // Bodies are capped by the handler (LimitBody), not here. Boost 1.74
    // mis-compares a disabled limit (none) with the length, so the largest
    // value stands for "no limit".
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    size_t used = 0;
    try {
      used = p.put(net::buffer(c.buf.data().data(), end), ec);
    } catch (const std::length_error&) {
      ec = bhttp::error::header_limit;
    } catch (const std::exception&) {
      ec = bhttp::error::bad_field;
    }
    if (ec == bhttp::error::header_limit) return {431, ""};
    if (ec || !p.is_header_done()) return {400, ""};
    c.buf.consume(used);
    c.scanned = c.line_start = c.lines = 0;
    return checkHeader(c);
  }

  // A header has been taken: the handler runs now, or once the start of the
  // body has arrived.
  void afterHead(Conn& c) {
    RequestParser& p = *c.parser;
    if (p.is_done() || c.expect_continue) return dispatch(c);
    // The start of the body is read here, without a thread: a small body
    // (most JSON and form posts) arrives whole before the handler runs.
    c.phase = Phase::kAhead;
    auto declared = p.content_length();
    size_t want = declared
                      ? static_cast<size_t>(std::min<uint64_t>(*declared, opts.read_ahead_bytes))
                      : opts.read_ahead_bytes;
    c.ahead_cap = want;
    c.ahead_len = 0;
    setEvictable(c, 3);  // kept when the header has been arriving already
    setDeadline(c, Clock::now() + opts.body_timeout);
    readAhead(c);
  }

  // What the server itself refuses: status and detail, or 0.
  std::pair<int, std::string> checkHeader(Conn& c) {
    auto& m = c.parser->get();
    bool http11 = m.version() >= 11;
    if (http11 && m.find(bhttp::field::host) == m.end()) {
      return {400, "missing required Host header"};
    }
    std::string_view target(m.target().data(), m.target().size());
    if (target.starts_with("http://") || target.starts_with("https://")) {
      size_t slash = target.find('/', target.find("//") + 2);
      target = slash == std::string_view::npos ? "/" : target.substr(slash);
    }
    // "OPTIONS *" asks about the server itself; the handler thread answers it.
    bool server_options = target == "*" && m.method() == bhttp::verb::options;
    std::string_view raw_path = target.substr(0, target.find('?'));
    if (!server_options && (target.empty() || target[0] != '/' || !PercentDecode(raw_path))) {
      return {400, "invalid request target"};
    }
    int te = 0;
    bool te_chunked = false;
    auto codings = m.equal_range(bhttp::field::transfer_encoding);
    for (auto it = codings.first; it != codings.second; ++it) {
      ++te;
      te_chunked = equalFold(std::string_view(it->value().data(), it->value().size()), "chunked");
    }
    if (te > 0 && (te != 1 || !te_chunked)) {
      // Only plain chunked framing is understood; guessing at any other
      // would misread where this request ends.
      return {501, "unsupported transfer encoding"};
    }
    c.expect_continue = false;
    if (auto it = m.find(bhttp::field::expect); it != m.end()) {
      if (!equalFold(std::string_view(it->value().data(), it->value().size()), "100-continue")) {
        return {417, ""};
      }
      // HTTP/1.0 has no interim answers; such a client sends its body anyway.
      c.expect_continue = http11;
    }
    return {0, ""};
  }

  // Reads ahead into `ahead` until the body ends or `ahead` is full, then
  // hands the request to a handler thread.
  void readAhead(Conn& c) {
    RequestParser& p = *c.parser;
    while (true) {
      if (p.is_done() || c.ahead_len == c.ahead_cap) return dispatch(c);
      if (c.buf.size() > 0) {
        // Memory follows what arrived, not what was declared.
        size_t room = std::min(c.ahead_cap - c.ahead_len, c.buf.size());
        c.ahead.resize(c.ahead_len + room);
        auto& b = p.get().body();
        b.data = c.ahead.data() + c.ahead_len;
        b.size = room;
        b.more = true;
        beast::error_code ec;
        size_t used = 0;
        try {
          used = p.put(c.buf.data(), ec);
        } catch (const std::exception&) {
          return refuse(c, 400, "malformed body");
        }
        c.buf.consume(used);
        c.ahead_len += room - p.get().body().size;
        c.ahead.resize(c.ahead_len);
        if (ec == bhttp::error::need_buffer) continue;
        if (ec && ec != bhttp::error::need_more) return refuse(c, 400, "malformed body");
        if (used > 0) continue;
      }
      ssize_t got = fill(c);
      if (got == 0) return closeConn(c);
      if (got < 0) {
        if (c.buf.size() == c.buf.max_size()) return refuse(c, 400, "malformed body");
        return;
      }
      credit(c, static_cast<size_t>(got));
      setDeadline(c, Clock::now() + opts.body_timeout);
    }
  }

  // Refuses a request before any handler ran: the answer, then a linger.
  void refuse(Conn& c, int status, std::string_view detail = {}) {
    c.out = refusalBytes(status, detail);
    c.out_off = 0;
    c.close_after = c.linger_after = true;
    c.drain = false;
    setEvictable(c, 0);
    startFinish(c);
  }

  // After an exchange (or a refusal): the rest of the answer goes out and
  // the rest of the body is read away, both under the progress deadline.
  void startFinish(Conn& c) {
    c.phase = Phase::kFinish;
    setDeadline(c, Clock::now() + std::max(opts.write_timeout, opts.body_timeout));
    watch(c, c.drain, c.outPending());
    settle(c);
  }

  void afterExchange(Conn& c) {
    c.served = true;
    startFinish(c);
  }

  // Moves on once the answer is out and the body read: to the next request,
  // to a linger, or to the end.
  void settle(Conn& c) {
    if (c.outPending() || c.drain) {
      watch(c, c.drain, c.outPending());
      return;
    }
    if (!c.close_after) return startHeader(c);
    if (!c.linger_after) return closeConn(c);
    // Lingering: our side is done; the client's last bytes are read away
    // so the answer is not lost to a reset.
    c.phase = Phase::kLinger;
    c.shut = true;
    ::shutdown(c.fd, SHUT_WR);
    setDeadline(c, Clock::now() + kLingerOnClose);
    watch(c, true, false);
  }

  // Sends what is left of an answer.
  void sendOut(Conn& c) {
    while (c.outPending()) {
      ssize_t sent = ::send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off, MSG_NOSIGNAL);
      if (sent > 0) {
        c.out_off += static_cast<size_t>(sent);
        setDeadline(c, Clock::now() + opts.write_timeout);
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        watch(c, c.drain || c.phase == Phase::kLinger, true);
        return;
      }
      return closeConn(c);
    }
    c.out.clear();
    c.out_off = 0;
    if (c.phase == Phase::kFinish) settle(c);
  }

  // Reads away the rest of a body the handler left, up to a bound.
  void drainBody(Conn& c) {
    RequestParser& p = *c.parser;
    static thread_local char sink[16384];
    while (!p.is_done()) {
      if (c.buf.size() > 0) {
        auto& b = p.get().body();
        b.data = sink;
        b.size = sizeof sink;
        b.more = true;
        beast::error_code ec;
        size_t used = 0;
        try {
          used = p.put(c.buf.data(), ec);
        } catch (const std::exception&) {
          return closeConn(c);
        }
        c.buf.consume(used);
        c.drained += sizeof sink - p.get().body().size;
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec && ec != bhttp::error::need_more) return closeConn(c);
        if (c.drained > kMaxPostHandlerDrain) {
          // Too much to read away: the connection ends instead.
          c.drain = false;
          c.close_after = c.linger_after = true;
          return settle(c);
        }
        if (used > 0) continue;
      }
      ssize_t got = fill(c);
      if (got == 0) return closeConn(c);
      if (got < 0) {
        if (c.buf.size() == c.buf.max_size()) return closeConn(c);
        return;
      }
      setDeadline(c, Clock::now() + opts.body_timeout);
    }
    c.drain = false;
    settle(c);
  }

  void lingerRead(Conn& c) {
    char sink[16384];
    while (true) {
      ssize_t got = ::read(c.fd, sink, sizeof sink);
      if (got > 0) {
        c.lingered += static_cast<size_t>(got);
        if (c.lingered > kMaxLingerBytes) return closeConn(c);
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      return closeConn(c);
    }
  }

  // ---- Handler threads ----

  // Hands a request whose header (and read-ahead) has arrived to the pool.
  void dispatch(Conn& c) {
    clearDeadline(c);
    setEvictable(c, 0);
    epoll_ctl(loop_fd, EPOLL_CTL_DEL, c.fd, nullptr);
    auto it = loop_conns.find(c.key);
    std::unique_ptr<Conn> owner = std::move(it->second);
    loop_conns.erase(it);
    std::unique_lock<std::mutex> l(mu);
    work.push_back(std::move(owner));
    // A thread woken for earlier work still counts as idle until it runs:
    // compare with the work waiting, so that each piece has a thread.
    if (work.size() > size_t(idle_workers) && workers < std::max(1, opts.max_handlers)) {
      ++workers;
      try {
        std::thread([self = shared_from_this()] { self->workerLoop(); }).detach();
      } catch (const std::system_error&) {
        --workers;  // the threads there are take the work in turn
      }
    }
    l.unlock();
    work_cv.notify_one();
  }

  void workerLoop() {
    std::unique_lock<std::mutex> l(mu);
    while (true) {
      ++idle_workers;
      work_cv.wait(l, [&] { return closing || !work.empty(); });
      --idle_workers;
      if (work.empty()) {
        --workers;
        return;
      }
      std::unique_ptr<Conn> c = std::move(work.front());
      work.pop_front();
      bool stop = closing;
      l.unlock();
      if (stop) {
        closeFd(*c);
      } else {
        bool keep = false;
        try {
          keep = exchange(*c);
          while (keep && nextOnThisThread(*c)) keep = exchange(*c);
        } catch (...) {
          // A library fault while parsing or writing ends this connection
          // only; nothing reliable can be sent on it any more.
        }
        unwatchPeer(*c);
        if (keep) {
          giveBack(std::move(c));
        } else {
          closeFd(*c);
          wakeLoop();  // room for a waiting connection
        }
      }
      l.lock();
    }
  }

  void giveBack(std::unique_ptr<Conn> c) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (!closing) {
        returned.push_back(std::move(c));
        c = nullptr;
      }
    }
    if (c) {
      closeFd(*c);
    } else {
      wakeLoop();
    }
  }

  // A client that keeps its connection usually sends its next request at
  // once: when it arrives within a moment and has no body, it runs here
  // without a trip through the loop. True when c.parser holds it. Otherwise
  // the connection goes back to the loop, with what was read and, when the
  // next header was parsed already, with head_ready set (or the refusal to
  // send in c.out).
  bool nextOnThisThread(Conn& c) {
    if (c.outPending() || c.drain || c.close_after || isClosing()) return false;
    c.parser.reset();
    c.scanned = c.line_start = c.lines = 0;
    c.ahead.clear();
    c.ahead_len = c.ahead_cap = 0;
    if (c.buf.size() == 0) {
      pollfd p{c.fd, POLLIN, 0};
      if (::poll(&p, 1, kNextRequestWaitMs) <= 0) return false;
      size_t room = c.buf.max_size() - c.buf.size();
      auto mb = c.buf.prepare(std::min(room, kReadChunk));
      ssize_t got = ::read(c.fd, mb.data(), mb.size());
      if (got <= 0) return false;  // the loop sees the end again
      c.buf.commit(static_cast<size_t>(got));
    }
    std::string_view data(static_cast<const char*>(c.buf.data().data()), c.buf.size());
    size_t end = scanHeader(c, data);
    if (end == 0 || c.lines > opts.max_header_fields + 1) return false;
    if (auto refusal = parseHead(c, end); refusal.first != 0) {
      c.out = refusalBytes(refusal.first, refusal.second);
      c.out_off = 0;
      c.close_after = c.linger_after = true;
      return false;
    }
    if (c.parser->is_done() && !c.expect_continue) return true;
    c.head_ready = true;
    return false;
  }

  // Runs one request on this thread. False when the connection must end at
  // once; else the loop finishes the exchange.
  bool exchange(Conn& c) {
    RequestParser& p = *c.parser;
    auto& m = p.get();
    bool http11 = m.version() >= 11;
    std::string target(m.target());
    if (target.starts_with("http://") || target.starts_with("https://")) {
      size_t slash = target.find('/', target.find("//") + 2);
      target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    bool server_options = target == "*" && m.method() == bhttp::verb::options;
    Headers headers;
    for (const auto& f : m) {
      headers.Add(std::string_view(f.name_string().data(), f.name_string().size()),
                  std::string_view(f.value().data(), f.value().size()));
    }
    std::string method(m.method_string());

    // The handler, with a context that ends with the exchange.
    SocketStream s(c.fd, std::max(opts.body_timeout, opts.write_timeout));
    Context ctx = base.WithCancel();
    ConnWriter w(s, method == "HEAD", http11, !p.keep_alive() || isClosing());
    auto body_owner = std::make_unique<SocketBody>(
        s, c.buf, p, w, c.expect_continue, std::move(c.ahead),
        BodyRateFloor{opts.min_body_rate, opts.body_rate_window, opts.body_rate_grace});
    SocketBody* body = body_owner.get();
    Request req(std::move(method), std::move(target), std::move(headers), c.remote,
                std::move(body_owner), ctx);
    if (server_options) {
      w.headers().Set("Content-Length", "0");
      w.WriteHeader(200);
    } else {
      watchPeer(c, ctx);
      runHandler(w, req);
    }
    ctx.Cancel();
    if (body->too_slow() && !w.sent()) {
      // Whatever the handler made of its failed read, the client hears why.
      w.reset();
      w.set_close();
      PlainError(w, "Request Timeout: the request body arrived too slowly", 408);
    }

    // What is left of the body: read away by the loop when it is small,
    // else the connection ends (lingering, so the answer is read).
    c.drain = false;
    c.linger_after = false;
    if (!body->done()) {
      auto left = p.content_length_remaining();
      if (body->failed() || body->awaiting_continue() || w.closes() ||
          (left && *left > kMaxPostHandlerDrain)) {
        w.set_close();
        c.linger_after = true;
      } else {
        c.drain = true;
      }
    }
    // The answer's tail goes to the loop when the client is slow to take it.
    c.out.clear();
    c.out_off = 0;
    s.deferWrites(&c.out);
    Status st = w.finish();
    if (!st.ok()) return false;
    c.close_after = w.closes();
    if (c.close_after) c.drain = false;
    return true;
  }

  void runHandler(ConnWriter& w, Request& req) {
    try {
      handler(w, req);
      return;
    } catch (...) {
      // A fault must not end the handler thread unanswered; the gateway's
      // own catcher normally gets there first.
    }
    w.set_close();
    if (!w.sent()) {
      w.reset();
      PlainError(w, "Internal Server Error", 500);
    }
  }

  // ---- The peer watcher ----

  void watchPeer(Conn& c, const Context& ctx) {
    if (c.peer_watched) {
      std::lock_guard<std::mutex> l(watch_mu);
      auto it = watched.find(c.fd);
      if (it != watched.end()) {
        it->second.ctx = ctx;
        if (it->second.fired) ctx.Cancel();  // gone already: nobody to answer
        return;
      }
    }
    uint32_t gen;
    {
      std::lock_guard<std::mutex> l(watch_mu);
      gen = ++watch_gen;
      watched.insert_or_assign(c.fd, PeerWatch{gen, ctx, false});
    }
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = (uint64_t{gen} << 32) | static_cast<uint32_t>(c.fd);
    epoll_ctl(watch_fd, EPOLL_CTL_ADD, c.fd, &ev);
    c.peer_watched = true;
  }

  // Before the connection leaves its handler thread.
  void unwatchPeer(Conn& c) {
    if (!c.peer_watched) return;
    {
      std::lock_guard<std::mutex> l(watch_mu);
      watched.erase(c.fd);
    }
    epoll_ctl(watch_fd, EPOLL_CTL_DEL, c.fd, nullptr);
    c.peer_watched = false;
  }

  // Cancels the context of a request whose peer has hung up, until the
  // wake-up descriptor fires.
  void watchLoop() {
    epoll_event events[64];
    while (true) {
      int n = epoll_wait(watch_fd, events, 64, -1);
      if (n < 0 && errno != EINTR) return;
      for (int i = 0; i < n; ++i) {
        uint64_t data = events[i].data.u64;
        if (data == kWatchWakeKey) return;
        int fd = static_cast<int>(data & 0xffffffffu);
        std::optional<Context> ctx;
        {
          std::lock_guard<std::mutex> l(watch_mu);
          auto it = watched.find(fd);
          if (it != watched.end() && it->second.gen == (data >> 32)) {
            it->second.fired = true;
            ctx = it->second.ctx;
          }
        }
        if (ctx) ctx->Cancel();
      }
    }
  }
};

Server::Server(ServerOptions opts, Handler handler) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::move(opts);
  impl_->handler = std::move(handler);
}

Server::~Server() {
  Close();
  std::lock_guard<std::mutex> l(impl_->mu);
  if (!impl_->serving && impl_->listen_fd >= 0) {
    ::close(impl_->listen_fd);
    impl_->listen_fd = -1;
  }
}

namespace {

// An epoll set with an eventfd registered under `key`.
Status makeWakeable(int* ep, int* wake, uint64_t key) {
  *wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  *ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = key;
  if (*wake < 0 || *ep < 0 || epoll_ctl(*ep, EPOLL_CTL_ADD, *wake, &ev) != 0) {
    int err = errno;
    if (*wake >= 0) ::close(*wake);
    if (*ep >= 0) ::close(*ep);
    *wake = *ep = -1;
    return sysError("eventfd", err);
  }
  return {};
}

}  // namespace

Status Server::Listen() {
  const std::string& text = impl_->opts.listen;
  TRY_ASSIGN(addr, splitListen(text));

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  // No host means every address: an IPv6 socket that also takes IPv4.
  hints.ai_family = addr.host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc =
      getaddrinfo(addr.host.empty() ? nullptr : addr.host.c_str(), addr.port.c_str(), &hints, &res);
  if (rc != 0 && addr.host.empty()) {
    hints.ai_family = AF_INET;
    rc = getaddrinfo(nullptr, addr.port.c_str(), &hints, &res);
  }
  if (rc != 0) return Error::Plain("listen tcp " + text + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(res, freeaddrinfo);

  // IPv4 first, as a name like "localhost" is usually meant.
  std::vector<addrinfo*> candidates;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) candidates.push_back(ai);
  }
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET6) candidates.push_back(ai);
  }
  Error last = Error::Plain("listen tcp " + text + ": no usable address");
  for (addrinfo* ai : candidates) {
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = sysError("listen tcp " + text + ": socket", errno);
      continue;
    }
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && addr.host.empty()) {
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last = sysError("listen tcp " + text + ": bind", errno);
      ::close(fd);
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      last = sysError("listen tcp " + text + ": listen", errno);
      ::close(fd);
      continue;
    }
    int loop_fd, wake_fd, watch_fd, watch_wake_fd;
    Status st = makeWakeable(&loop_fd, &wake_fd, kWakeKey);
    if (st.ok()) {
      st = makeWakeable(&watch_fd, &watch_wake_fd, kWatchWakeKey);
      if (!st.ok()) {
        ::close(loop_fd);
        ::close(wake_fd);
      }
    }
    if (!st.ok()) {
      ::close(fd);
      return Error::Plain("listen tcp " + text + ": " + st.error().Text());
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenKey;
    epoll_ctl(loop_fd, EPOLL_CTL_ADD, fd, &ev);
    std::lock_guard<std::mutex> l(impl_->mu);
    for (int* old : {&impl_->listen_fd, &impl_->wake_fd, &impl_->loop_fd, &impl_->watch_fd,
                     &impl_->watch_wake_fd}) {
      if (*old >= 0) ::close(*old);
    }
    impl_->listen_fd = fd;
    impl_->wake_fd = wake_fd;
    impl_->loop_fd = loop_fd;
    impl_->watch_fd = watch_fd;
    impl_->watch_wake_fd = watch_wake_fd;
    impl_->accepting = true;
    return {};
  }
  return last;
}

std::string Server::Addr() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  if (impl_->listen_fd < 0) return "";
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return formatAddr(reinterpret_cast<sockaddr*>(&ss));
}

Status Server::Serve() {
  Impl& im = *impl_;
  {
    std::lock_guard<std::mutex> l(im.mu);
    if (im.listen_fd < 0) return Error::Plain("http: Server.Serve called before Listen");
    if (im.closing) return {};
    im.serving = true;
  }
  // Writes to a vanished peer must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::thread watcher([self = impl_] { self->watchLoop(); });
  Status result = im.loop();

  uint64_t token = 1;
  (void)!::write(im.watch_wake_fd, &token, sizeof token);
  watcher.join();
  (void)!::read(im.watch_wake_fd, &token, sizeof token);

  std::lock_guard<std::mutex> l(im.mu);
  epoll_ctl(im.loop_fd, EPOLL_CTL_DEL, im.listen_fd, nullptr);
  ::close(im.listen_fd);
  im.listen_fd = -1;
  im.serving = false;
  return result;
}

void Server::Close() {
  Impl& im = *impl_;
  {
    std::lock_guard<std::mutex> l(im.mu);
    if (im.closing) return;
    im.closing = true;
    // Wakes every handler thread blocked on its socket; each then closes it.
    for (int fd : im.conns) ::shutdown(fd, SHUT_RDWR);
    if (im.wake_fd >= 0) {
      uint64_t one = 1;
      (void)!::write(im.wake_fd, &one, sizeof one);
    }
  }
  im.base.Cancel();
  im.cv.notify_all();
  im.work_cv.notify_all();
}

bool Server::WaitIdle(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> l(impl_->mu);
  return impl_->cv.wait_for(l, d, [&] { return impl_->open == 0; });
}

}  // namespace quorvane::http
