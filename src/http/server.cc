// The HTTP/1.1 server: one thread per connection, Beast's parser over a
// non-blocking socket. Blocking reads wait in poll(2), which gives the header
// and idle deadlines; Close wakes every waiting thread by shutting its socket
// down.
//
// Responses are framed here: up to kBufferBeforeChunking bytes are held back,
// so a short answer leaves with a Content-Length; a longer or flushed one is
// sent chunked (or close-delimited to an HTTP/1.0 client).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "http/http.h"

namespace quorvane::http {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
using RequestParser = bhttp::request_parser<bhttp::buffer_body>;

// Response bytes held back before the framing is chosen.
constexpr size_t kBufferBeforeChunking = 4096;
// Unread request body the server still reads away to keep a connection.
constexpr size_t kMaxPostHandlerDrain = 256 * 1024;
// How long, and how much, a closing connection keeps reading so that the peer
// gets the answer instead of a reset. A client refused in the middle of a
// large upload goes on sending until it has read the answer; closing while
// its bytes still arrive would reset the connection and lose the answer.
constexpr auto kLingerOnClose = std::chrono::seconds(3);
constexpr size_t kMaxLingerBytes = size_t{1} << 30;

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

Error sysError(std::string_view what, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error::Plain(std::string(what) + ": " + text).set_sys_errno(err);
}

std::string formatAddr(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    // A dual-stack socket reports IPv4 peers as mapped addresses; show them
    // as the IPv4 addresses they are.
    inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in6->sin6_port));
  }
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

std::string httpDate() {
  thread_local time_t last = 0;
  thread_local char text[40];
  time_t now = time(nullptr);
  if (now != last) {
    tm t;
    gmtime_r(&now, &t);
    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &t);
    last = now;
  }
  return text;
}

std::string reasonPhrase(int status) {
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  std::string_view r(reason.data(), reason.size());
  if (r.empty() || r.front() == '<') return "status code " + std::to_string(status);
  return std::string(r);
}

bool bodyAllowed(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 127 || std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return false;
  }
  return true;
}

bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// The content type of an answer whose handler named none, from its first
// bytes, with the same signatures browsers use.
std::string sniffContentType(std::string_view data) {
  data = data.substr(0, 512);
  std::string_view trimmed = data;
  while (!trimmed.empty() && std::strchr("\t\n\x0c\r ", trimmed.front()) != nullptr) {
    trimmed.remove_prefix(1);
  }
  static const char* const kHtmlTags[] = {"<!DOCTYPE HTML",
                                          "<HTML",
                                          "<HEAD",
                                          "<SCRIPT",
                                          "<IFRAME",
                                          "<H1",
                                          "<DIV",
                                          "<FONT",
                                          "<TABLE",
                                          "<A",
                                          "<STYLE",
                                          "<TITLE",
                                          "<B",
                                          "<BODY",
                                          "<BR",
                                          "<P",
                                          "<!--"};
  for (const char* tag : kHtmlTags) {
    size_t n = std::strlen(tag);
    if (trimmed.size() > n && strncasecmp(trimmed.data(), tag, n) == 0 &&
        (trimmed[n] == ' ' || trimmed[n] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  struct Magic {
    std::string_view prefix;
    const char* type;
  };
  static const Magic kMagic[] = {
      {"%PDF-", "application/pdf"},      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},           {"\x89PNG\r\n\x1a\n", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},    {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {"PK\x03\x04", "application/zip"}, {"\x1F\x8B\x08", "application/x-gzip"},
  };
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";
  for (const Magic& m : kMagic) {
    if (data.starts_with(m.prefix)) return m.type;
  }
  for (unsigned char c : data) {
    if (isBinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// A connected, non-blocking socket seen as a blocking stream. Reads wait at
// most until the deadline; writes wait as long as the peer needs.
class SocketStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}

  int fd() const { return fd_; }

  void set_deadline(std::optional<Clock::time_point> d) { deadline_ = d; }

  // Waits until input (or the peer's close) arrives; false after `d`.
  bool waitReadable(std::chrono::milliseconds d) {
    set_deadline(Clock::now() + d);
    bool ok = pollFor(POLLIN);
    set_deadline(std::nullopt);
    return ok;
  }

  // SyncReadStream, for Beast's parser.
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    iovec iov[8];
    int n = 0;
    for (auto it = net::buffer_sequence_begin(buffers);
         it != net::buffer_sequence_end(buffers) && n < 8; ++it) {
      net::mutable_buffer b = *it;
      if (b.size() > 0) iov[n++] = {b.data(), b.size()};
    }
    ec = {};
    if (n == 0) return 0;
    while (true) {
      ssize_t got = ::readv(fd_, iov, n);
      if (got > 0) return static_cast<size_t>(got);
      if (got == 0) {
        ec = net::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = beast::error_code(errno, beast::system_category());
        return 0;
      }
      if (!pollFor(POLLIN)) {
        ec = net::error::timed_out;
        return 0;
      }
    }
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  // Sends every piece, in order, in as few system calls as the socket allows.
  Status writeAll(std::initializer_list<std::string_view> pieces) {
    iovec iov[8];
    int n = 0;
    for (std::string_view s : pieces) {
      if (!s.empty() && n < 8) iov[n++] = {const_cast<char*>(s.data()), s.size()};
    }
    iovec* cur = iov;
    while (n > 0) {
      msghdr msg{};
      msg.msg_iov = cur;
      msg.msg_iovlen = n;
      ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          pollfd p{fd_, POLLOUT, 0};
          ::poll(&p, 1, -1);
          continue;
        }
        return sysError("write", errno);
      }
      size_t left = static_cast<size_t>(sent);
      while (n > 0 && left >= cur->iov_len) {
        left -= cur->iov_len;
        ++cur;
        --n;
      }
      if (n > 0) {
        cur->iov_base = static_cast<char*>(cur->iov_base) + left;
        cur->iov_len -= left;
      }
    }
    return {};
  }

  // Ends the connection; with `linger`, first lets the peer read the answer
  // while the rest of its request is read away.
  void close(bool linger) {
    if (linger) {
      ::shutdown(fd_, SHUT_WR);
      set_deadline(Clock::now() + kLingerOnClose);
      char sink[16384];
      size_t total = 0;
      while (total < kMaxLingerBytes && pollFor(POLLIN)) {
        ssize_t got = ::read(fd_, sink, sizeof sink);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) break;
        if (got > 0) total += static_cast<size_t>(got);
      }
    }
  }

 private:
  // Waits for `events`; false once the deadline has passed.
  bool pollFor(short events) {
    while (true) {
      int timeout = -1;
      if (deadline_) {
        auto left = *deadline_ - Clock::now();
        if (left <= Clock::duration::zero()) return false;
        timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, timeout);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return true;  // the next call reports it
    }
  }

  int fd_;
  std::optional<Clock::time_point> deadline_;
};

// The response side of one exchange.
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(SocketStream& s, bool head, bool http11, bool close)
      : s_(s), head_(head), http11_(http11), close_(close) {}

  Headers& headers() override { return headers_; }

  void WriteHeader(int status) override {
    if (wrote_header_) return;
    wrote_header_ = true;
    // A code outside 100-999 cannot be sent; it is a fault of the handler.
    status_ = (status >= 100 && status <= 999) ? status : 500;
    // Later changes to headers() must not reach the wire.
    sent_headers_ = headers_;
    std::string cl = sent_headers_.Get("Content-Length");
    if (!cl.empty() && cl.size() < 19 && cl.find_first_not_of("0123456789") == std::string::npos) {
      declared_ = std::stoll(cl);
    } else {
      sent_headers_.Del("Content-Length");
    }
  }

  Status Write(std::string_view data) override {
    if (!write_error_.ok()) return write_error_;
    if (!wrote_header_) WriteHeader(200);
    if (!bodyAllowed(status_)) {
      return Error::Plain("http: request method or response status code does not allow body");
    }
    if (declared_ && written_ + static_cast<int64_t>(data.size()) > *declared_) {
      return Error::Plain("http: wrote more than the declared Content-Length");
    }
    written_ += static_cast<int64_t>(data.size());
    if (sample_.size() < 512) sample_.append(data.substr(0, 512 - sample_.size()));
    if (data.empty() || head_) return {};
    if (!sent_) {
      if (buf_.size() + data.size() <= kBufferBeforeChunking) {
        buf_.append(data);
        return {};
      }
      TRY(sendHeader(false));
    }
    return sendBody(data);
  }

  Status Flush() override {
    if (!write_error_.ok()) return write_error_;
    if (!wrote_header_) WriteHeader(200);
    if (!sent_) return sendHeader(false);
    return sendPending({});
  }

  int status() const override { return status_; }
  bool header_written() const override { return wrote_header_; }

  bool sent() const { return sent_; }
  // True when the connection must end after this answer.
  bool closes() const { return close_ || !write_error_.ok(); }
  // Announces (when still possible) and forces the end of the connection.
  void set_close() { close_ = true; }

  // Forgets an answer that never reached the wire, so an error can replace it.
  void reset() {
    headers_ = {};
    sent_headers_ = {};
    wrote_header_ = false;
    status_ = 200;
    declared_.reset();
    written_ = 0;
    buf_.clear();
    sample_.clear();
  }

  // Completes the answer once the handler has returned.
  Status finish() {
    if (!write_error_.ok()) return write_error_;
    if (!wrote_header_) WriteHeader(200);
    if (!sent_) {
      TRY(sendHeader(true));
    } else if (chunked_) {
      return sendPending("0\r\n\r\n");
    } else {
      TRY(sendPending({}));
    }
    // A body shorter than its declared length leaves the peer waiting for
    // bytes that will never come; only closing ends its wait.
    if (declared_ && written_ < *declared_ && !head_ && bodyAllowed(status_)) close_ = true;
    return {};
  }

 private:
  Status record(Status st) {
    if (!st.ok()) write_error_ = st;
    return st;
  }

  // Chooses the framing, then sends the status line, the headers and what
  // was held back. `final`: the handler has finished.
  Status sendHeader(bool final) {
    sent_ = true;
    Headers& h = sent_headers_;
    bool allowed = bodyAllowed(status_);
    bool handler_te = equalFold(h.Get("Transfer-Encoding"), "chunked");
    if (!allowed) {
      h.Del("Transfer-Encoding");
      if (status_ != 304) h.Del("Content-Length");
    } else if (declared_) {
      h.Del("Transfer-Encoding");
    } else if (final && !handler_te && (!head_ || written_ > 0) &&
               written_ <= static_cast<int64_t>(kBufferBeforeChunking)) {
      h.Set("Content-Length", std::to_string(written_));
    } else if (head_) {
      h.Del("Transfer-Encoding");
    } else if (http11_) {
      chunked_ = true;
      h.Set("Transfer-Encoding", "chunked");
    } else {
      h.Del("Transfer-Encoding");
      close_ = true;  // an HTTP/1.0 peer reads to the end of the connection
    }
    if (allowed && !h.Has("Content-Type") && !handler_te && !sample_.empty()) {
      h.Set("Content-Type", sniffContentType(sample_));
    }
    if (!h.Has("Date")) h.Set("Date", httpDate());
    if (equalFold(h.Get("Connection"), "close")) close_ = true;
    h.Del("Connection");
    if (close_) {
      h.Set("Connection", "close");
    } else if (!http11_) {
      h.Set("Connection", "keep-alive");
    }

    std::string head = "HTTP/1.1 " + std::to_string(status_) + " " + reasonPhrase(status_) + "\r\n";
    for (const auto& [name, value] : h.All()) {
      if (!validHeaderName(name)) continue;
      head += name;
      head += ": ";
      for (char c : value) head += (c == '\r' || c == '\n') ? ' ' : c;
      head += "\r\n";
    }
    head += "\r\n";

    std::string body;
    body.swap(buf_);
    if (head_ || !allowed) body.clear();
    if (chunked_ && !body.empty()) {
      return record(s_.writeAll({head, chunkHeader(body.size()), body, "\r\n"}));
    }
    return record(s_.writeAll({head, body}));
  }

  // Body bytes after the header: small writes gather into one piece (one
  // chunk, one system call) until kBufferBeforeChunking bytes or a flush.
  Status sendBody(std::string_view data) {
    if (pending_.size() + data.size() < kBufferBeforeChunking) {
      pending_.append(data);
      return {};
    }
    size_t n = pending_.size() + data.size();
    Status st = chunked_ ? s_.writeAll({chunkHeader(n), pending_, data, "\r\n"})
                         : s_.writeAll({pending_, data});
    pending_.clear();
    return record(st);
  }

  // Sends what sendBody gathered, followed by `tail` (the last chunk).
  Status sendPending(std::string_view tail) {
    if (pending_.empty() && tail.empty()) return {};
    Status st;
    if (pending_.empty()) {
      st = s_.writeAll({tail});
    } else if (chunked_) {
      st = s_.writeAll({chunkHeader(pending_.size()), pending_, "\r\n", tail});
    } else {
      st = s_.writeAll({pending_, tail});
    }
    pending_.clear();
    return record(st);
  }

  static std::string chunkHeader(size_t n) {
    char text[32];
    snprintf(text, sizeof text, "%zx\r\n", n);
    return text;
  }

  SocketStream& s_;
  const bool head_;
  const bool http11_;
  bool close_;
  Headers headers_;
  Headers sent_headers_;
  bool wrote_header_ = false;
  bool sent_ = false;
  bool chunked_ = false;
  int status_ = 200;
  std::optional<int64_t> declared_;
  int64_t written_ = 0;
  std::string buf_;      // held back before the header is sent
  std::string pending_;  // gathered after the header is sent
  std::string sample_;
  Status write_error_;
};

// The request body, pulled from the parser on demand.
class SocketBody : public BodyReader {
 public:
  SocketBody(SocketStream& s, beast::flat_buffer& buf, RequestParser& p, const ConnWriter& w,
             bool expect_continue)
      : s_(s), buf_(buf), p_(p), w_(w), expect_continue_(expect_continue) {}

  Result<size_t> Read(char* out, size_t n) override {
    if (failed_) return Error::Plain(failure_);
    if (p_.is_done() || n == 0) return size_t{0};
    if (expect_continue_ && !continue_sent_) {
      // The client holds the body back until told to go on; once the answer
      // has started there is nothing left to tell it.
      continue_sent_ = true;
      if (!w_.sent()) TRY(s_.writeAll({"HTTP/1.1 100 Continue\r\n\r\n"}));
    }
    while (true) {
      auto& body = p_.get().body();
      body.data = out;
      body.size = n;
      body.more = true;
      beast::error_code ec;
      try {
        bhttp::read_some(s_, buf_, p_, ec);
      } catch (const std::exception& e) {
        // The parser throws, for one, on a trailer field it cannot hold.
        failed_ = true;
        failure_ = std::string("read request body: ") + e.what();
        return Error::Plain(failure_);
      }
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t got = n - p_.get().body().size;
      if (ec) {
        failed_ = true;
        failure_ = (ec == bhttp::error::partial_message || ec == net::error::eof)
                       ? "unexpected EOF"
                       : "read request body: " + ec.message();
        return Error::Plain(failure_);
      }
      if (got > 0 || p_.is_done()) return got;
    }
  }

  // Reads away what the handler left, up to `limit` bytes. True when the
  // body has ended, so the next request starts at a clean boundary.
  bool drain(size_t limit) {
    if (p_.is_done()) return true;
    // A client still waiting for "100 Continue" has sent nothing to skip.
    if (failed_ || (expect_continue_ && !continue_sent_)) return false;
    char sink[16384];
    size_t total = 0;
    while (!p_.is_done()) {
      auto got = Read(sink, sizeof sink);
      if (!got.ok()) return false;
      total += *got;
      if (total > limit) return false;
    }
    return true;
  }

 private:
  SocketStream& s_;
  beast::flat_buffer& buf_;
  RequestParser& p_;
  const ConnWriter& w_;
  const bool expect_continue_;
  bool continue_sent_ = false;
  bool failed_ = false;
  std::string failure_;
};

// Answers a request the server refuses before any handler runs, then the
// connection ends.
void refuse(SocketStream& s, int status, std::string_view detail = {}) {
  std::string text = std::to_string(status) + " " + reasonPhrase(status);
  if (!detail.empty()) text += ": " + std::string(detail);
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  (void)s.writeAll({head, text});
}

struct ListenAddr {
  std::string host;
  std::string port;
};

Result<ListenAddr> splitListen(std::string_view addr) {
  auto bad = [&](std::string_view why) {
    return Error::Plain("listen tcp " + std::string(addr) + ": " + std::string(why));
  };
  ListenAddr out;
  size_t colon;
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    out.host = std::string(addr.substr(1, close - 1));
    colon = close + 1;
    if (colon >= addr.size() || addr[colon] != ':') return bad("missing port in address");
  } else {
    colon = addr.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port in address");
    out.host = std::string(addr.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return bad("too many colons in address");
  }
  out.port = std::string(addr.substr(colon + 1));
  if (out.port.empty() || out.port.size() > 5 ||
      out.port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(out.port) > 65535) {
    return bad("invalid port");
  }
  return out;
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerOptions opts;
  Handler handler;
  Context base = Context::Background().WithCancel();

  std::mutex mu;
  std::condition_variable cv;
  int listen_fd = -1;
  int wake_fd = -1;
  // Sockets of running handlers, watched for the peer going away so the
  // request's context ends with it. Keys are fds, values carry a generation
  // so that a late event never reaches a newer connection on a reused fd.
  int epoll_fd = -1;
  std::mutex watch_mu;
  std::unordered_map<int, std::pair<uint32_t, Context>> watched;
  uint32_t watch_gen = 0;
  bool closing = false;
  bool serving = false;
  int active = 0;
  std::set<int> conns;

  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
    if (epoll_fd >= 0) ::close(epoll_fd);
  }

  void watchPeer(int fd, const Context& ctx) {
    if (epoll_fd < 0) return;
    uint32_t gen;
    {
      std::lock_guard<std::mutex> l(watch_mu);
      gen = ++watch_gen;
      watched.insert_or_assign(fd, std::make_pair(gen, ctx));
    }
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = (uint64_t{gen} << 32) | static_cast<uint32_t>(fd);
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
  }

  void unwatchPeer(int fd) {
    if (epoll_fd < 0) return;
    {
      std::lock_guard<std::mutex> l(watch_mu);
      watched.erase(fd);
    }
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  }

  // Cancels the context of a request whose peer has hung up, until the
  // wake-up descriptor fires.
  void watchLoop() {
    epoll_event events[64];
    while (true) {
      int n = epoll_wait(epoll_fd, events, 64, -1);
      if (n < 0 && errno != EINTR) return;
      for (int i = 0; i < n; ++i) {
        uint64_t data = events[i].data.u64;
        if (data == kWakeEvent) return;
        int fd = static_cast<int>(data & 0xffffffffu);
        std::optional<Context> ctx;
        {
          std::lock_guard<std::mutex> l(watch_mu);
          auto it = watched.find(fd);
          if (it != watched.end() && it->second.first == (data >> 32)) ctx = it->second.second;
        }
        if (ctx) ctx->Cancel();
      }
    }
  }

  static constexpr uint64_t kWakeEvent = ~uint64_t{0};

  bool isClosing() {
    std::lock_guard<std::mutex> l(mu);
    return closing;
  }

  void serveConnection(int fd, const std::string& remote) {
    SocketStream s(fd);
    beast::flat_buffer buf(opts.max_header_bytes + 65536);
    bool linger = false;
    for (bool first = true; !isClosing(); first = false) {
      // Between requests the idle deadline applies; the header deadline
      // starts once the next request has begun to arrive.
      if (!first && buf.size() == 0 && !s.waitReadable(opts.idle_timeout)) break;
      bool more = false;
      try {
        more = serveRequest(s, buf, remote, linger);
      } catch (...) {
        // A library fault while parsing or writing ends this connection
        // only; nothing reliable can be sent on it any more.
        linger = false;
      }
      if (!more) break;
    }
    s.close(linger && !isClosing());
    {
      std::lock_guard<std::mutex> l(mu);
      conns.erase(fd);
      ::close(fd);
      --active;
    }
    cv.notify_all();
  }

  // One exchange; true when the connection may carry another request.
  bool serveRequest(SocketStream& s, beast::flat_buffer& buf, const std::string& remote,
                    bool& linger) {
    // Step 1: the header, under its deadline.
    RequestParser p;
    p.header_limit(static_cast<std::uint32_t>(std::min<size_t>(opts.max_header_bytes, UINT32_MAX)));
    // Bodies are capped by the handler (LimitBody), not here. Boost 1.74
    // mis-compares a disabled limit (none) with the length, so the largest
    // value stands for "no limit".
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    s.set_deadline(Clock::now() + opts.read_header_timeout);
    try {
      bhttp::read_header(s, buf, p, ec);
    } catch (const std::length_error&) {
      ec = bhttp::error::header_limit;
    } catch (const std::exception&) {
      ec = bhttp::error::bad_field;
    }
    s.set_deadline(std::nullopt);
    // Every refusal below is written before any body was read: the
    // connection lingers so the client reads the answer, not a reset.
    linger = true;
    if (ec == bhttp::error::header_limit) {
      refuse(s, 431);
      return false;
    }
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
        ec == net::error::eof || ec == net::error::timed_out) {
      linger = false;
      return false;  // the peer left or stalled: nobody to answer
    }
    if (ec) {
      refuse(s, 400);
      return false;
    }

    // Step 2: what the server itself refuses.
    auto& m = p.get();
    if (size_t(std::distance(m.begin(), m.end())) > opts.max_header_fields) {
      refuse(s, 431, "too many header fields");
      return false;
    }
    bool http11 = m.version() >= 11;
    std::string target(m.target());
    Headers headers;
    for (const auto& f : m) {
      headers.Add(std::string_view(f.name_string().data(), f.name_string().size()),
                  std::string_view(f.value().data(), f.value().size()));
    }
    if (http11 && !headers.Has("Host")) {
      refuse(s, 400, "missing required Host header");
      return false;
    }
    if (target.starts_with("http://") || target.starts_with("https://")) {
      size_t slash = target.find('/', target.find("//") + 2);
      target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    // "OPTIONS *" asks about the server itself; it is answered here.
    bool server_options = target == "*" && m.method() == bhttp::verb::options;
    std::string_view raw_path = std::string_view(target).substr(0, target.find('?'));
    if (!server_options && (target.empty() || target[0] != '/' || !PercentDecode(raw_path))) {
      refuse(s, 400, "invalid request target");
      return false;
    }
    if (headers.Has("Transfer-Encoding") &&
        (headers.Values("Transfer-Encoding").size() != 1 ||
         !equalFold(headers.Get("Transfer-Encoding"), "chunked"))) {
      // Only plain chunked framing is understood; guessing at any other
      // would misread where this request ends.
      refuse(s, 501, "unsupported transfer encoding");
      return false;
    }
    bool expect_continue = false;
    if (std::string expect = headers.Get("Expect"); !expect.empty()) {
      if (!equalFold(expect, "100-continue")) {
        refuse(s, 417);
        return false;
      }
      // HTTP/1.0 has no interim answers; such a client sends its body anyway.
      expect_continue = http11;
    }

    linger = false;

    // Step 3: the handler, with a context that ends with the exchange.
    std::string method(m.method_string());
    Context ctx = base.WithCancel();
    ConnWriter w(s, method == "HEAD", http11, !p.keep_alive() || isClosing());
    auto body_owner = std::make_unique<SocketBody>(s, buf, p, w, expect_continue);
    SocketBody* body = body_owner.get();
    Request req(std::move(method), std::move(target), std::move(headers), remote,
                std::move(body_owner), ctx);
    if (server_options) {
      w.headers().Set("Content-Length", "0");
      w.WriteHeader(200);
    } else {
      watchPeer(s.fd(), ctx);
      runHandler(w, req);
      unwatchPeer(s.fd());
    }
    ctx.Cancel();

    // Step 4: leave the stream at the next request's first byte, or close.
    if (!body->drain(kMaxPostHandlerDrain)) {
      w.set_close();
      linger = true;
    }
    Status st = w.finish();
    return st.ok() && !w.closes();
  }

  void runHandler(ConnWriter& w, Request& req) {
    try {
      handler(w, req);
      return;
    } catch (...) {
      // A fault must not end the connection thread unanswered; the
      // gateway's own catcher normally gets there first.
    }
    w.set_close();
    if (!w.sent()) {
      w.reset();
      PlainError(w, "Internal Server Error", 500);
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
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = Impl::kWakeEvent;
    if (wake < 0 || ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0) {
      int err = errno;
      ::close(fd);
      if (wake >= 0) ::close(wake);
      if (ep >= 0) ::close(ep);
      return sysError("listen tcp " + text + ": eventfd", err);
    }
    std::lock_guard<std::mutex> l(impl_->mu);
    if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
    if (impl_->wake_fd >= 0) ::close(impl_->wake_fd);
    if (impl_->epoll_fd >= 0) ::close(impl_->epoll_fd);
    impl_->listen_fd = fd;
    impl_->wake_fd = wake;
    impl_->epoll_fd = ep;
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
    im.serving = true;
  }
  // Writes to a vanished peer must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::thread watcher([self = impl_] { self->watchLoop(); });

  Status result;
  auto backoff = std::chrono::milliseconds(0);
  while (true) {
    // Step 1: respect the bound on open connections.
    {
      std::unique_lock<std::mutex> l(im.mu);
      im.cv.wait(l, [&] { return im.closing || im.active < im.opts.max_connections; });
      if (im.closing) break;
    }
    // Step 2: wait for a connection or for Close.
    pollfd fds[2] = {{im.listen_fd, POLLIN, 0}, {im.wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      result = sysError("accept", errno);
      break;
    }
    if (im.isClosing()) break;
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd =
        accept4(im.listen_fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED ||
          err == EPROTO) {
        continue;
      }
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory: wait for connections to end.
        backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)),
                           std::chrono::milliseconds(1000));
        std::unique_lock<std::mutex> l(im.mu);
        im.cv.wait_for(l, backoff, [&] { return im.closing; });
        continue;
      }
      result = sysError("accept", err);
      break;
    }
    backoff = std::chrono::milliseconds(0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string remote = formatAddr(reinterpret_cast<sockaddr*>(&ss));

    // Step 3: a thread of its own, counted so Close and WaitIdle see it.
    {
      std::lock_guard<std::mutex> l(im.mu);
      if (im.closing) {
        ::close(fd);
        break;
      }
      ++im.active;
      im.conns.insert(fd);
    }
    try {
      std::thread([self = impl_, fd, remote] { self->serveConnection(fd, remote); }).detach();
    } catch (const std::system_error&) {
      std::lock_guard<std::mutex> l(im.mu);
      im.conns.erase(fd);
      ::close(fd);
      --im.active;
    }
  }

  // The watcher stops on the wake-up descriptor; when serving failed rather
  // than closed, it is raised here and reset afterwards.
  bool closed = im.isClosing();
  uint64_t token = 1;
  if (!closed) (void)!::write(im.wake_fd, &token, sizeof token);
  watcher.join();
  if (!closed) (void)!::read(im.wake_fd, &token, sizeof token);

  std::lock_guard<std::mutex> l(im.mu);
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
    // Wakes every thread blocked on its socket; each then closes it.
    for (int fd : im.conns) ::shutdown(fd, SHUT_RDWR);
    if (im.wake_fd >= 0) {
      uint64_t one = 1;
      (void)!::write(im.wake_fd, &one, sizeof one);
    }
  }
  im.base.Cancel();
  im.cv.notify_all();
}

bool Server::WaitIdle(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> l(impl_->mu);
  return impl_->cv.wait_for(l, d, [&] { return impl_->active == 0; });
}

}  // namespace quorvane::http
