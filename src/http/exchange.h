// The blocking side of one exchange, run on a handler thread once the event
// loop has read a request's header (and the start of its body): the socket
// seen as a stream whose every wait has a deadline for progress, the writer
// that frames the answer, and the rest of the body pulled through the parser.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"
#include "http/wire.h"

namespace quorvane::http::internal {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
using RequestParser = bhttp::request_parser<bhttp::buffer_body>;

// Response bytes held back before the framing is chosen.
inline constexpr size_t kBufferBeforeChunking = 4096;

// A connected, non-blocking socket seen as a blocking stream. Every wait for
// the peer, to read or to write, ends after `progress` without progress.
class SocketStream {
 public:
  SocketStream(int fd, std::chrono::milliseconds progress) : fd_(fd), progress_(progress) {}

  int fd() const { return fd_; }

  // From now on a write that would wait appends what is left (and every
  // later write) to `*out` instead, for the event loop to send.
  void deferWrites(std::string* out) { defer_ = out; }

  // A wait to read also ends (timed_out) at `t`, whatever the progress.
  void setReadDeadline(std::optional<Clock::time_point> t) { read_deadline_ = t; }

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
      if (!waitFor(POLLIN, read_deadline_)) {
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
      if (defer_ != nullptr && !defer_->empty()) break;  // keep the order
      msghdr msg{};
      msg.msg_iov = cur;
      msg.msg_iovlen = n;
      ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (defer_ != nullptr) break;
          if (!waitFor(POLLOUT)) return sysError("write", ETIMEDOUT);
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
    for (; n > 0; ++cur, --n) defer_->append(static_cast<const char*>(cur->iov_base), cur->iov_len);
    return {};
  }

 private:
  // Waits for `events`; false when `progress_` (or `until`) passes first.
  bool waitFor(short events, std::optional<Clock::time_point> until = std::nullopt) {
    auto deadline = Clock::now() + progress_;
    if (until && *until < deadline) deadline = *until;
    while (true) {
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1,
                     static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return true;  // the next call reports it
    }
  }

  int fd_;
  std::chrono::milliseconds progress_;
  std::string* defer_ = nullptr;
  std::optional<Clock::time_point> read_deadline_;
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

// The slowest body a handler waits for: past `grace` bytes, each `window`
// must bring `rate * window` bytes (rate 0: no floor).
struct BodyRateFloor {
  int64_t rate = 0;  // bytes per second
  std::chrono::milliseconds window{30000};
  size_t grace = 0;
};

// The request body: first what the event loop read ahead, then the rest
// pulled from the parser on demand.
class SocketBody : public BodyReader {
 public:
  SocketBody(SocketStream& s, beast::flat_buffer& buf, RequestParser& p, const ConnWriter& w,
             bool expect_continue, std::string ahead, BodyRateFloor floor = {})
      : s_(s),
        buf_(buf),
        p_(p),
        w_(w),
        expect_continue_(expect_continue),
        ahead_(std::move(ahead)),
        floor_(floor),
        received_(ahead_.size()) {}

  Result<size_t> Read(char* out, size_t n) override {
    if (ahead_pos_ < ahead_.size() && n > 0) {
      size_t take = std::min(n, ahead_.size() - ahead_pos_);
      std::memcpy(out, ahead_.data() + ahead_pos_, take);
      ahead_pos_ += take;
      return take;
    }
    if (failed_)
      return too_slow_ ? Error::Sentinel(kBodyTooSlow, failure_) : Error::Plain(failure_);
    if (p_.is_done() || n == 0) return size_t{0};
    if (expect_continue_ && !continue_sent_) {
      // The client holds the body back until told to go on; once the answer
      // has started there is nothing left to tell it.
      continue_sent_ = true;
      if (!w_.sent()) TRY(s_.writeAll({"HTTP/1.1 100 Continue\r\n\r\n"}));
    }
    while (true) {
      meter(0);
      auto& body = p_.get().body();
      body.data = out;
      body.size = n;
      body.more = true;
      beast::error_code ec;
      try {
        bhttp::read_some(s_, buf_, p_, ec);
      } catch (const std::exception& e) {
        // The parser throws, for one, on a trailer field it cannot hold.
        return fail(std::string("read request body: ") + e.what());
      }
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t got = n - p_.get().body().size;
      if (ec == bhttp::error::partial_message || ec == net::error::eof) {
        return fail("unexpected EOF");
      }
      if (ec == net::error::timed_out) {
        // The wait ended at the window's end with too little of it arrived.
        if (metering_ && window_bytes_ < need() && Clock::now() >= window_end_) return tooSlow();
        return fail("read request body: no progress, timed out");
      }
      if (ec) return fail("read request body: " + ec.message());
      meter(got);
      if (got > 0 || p_.is_done()) return got;
    }
  }

  // The body arrived below the rate floor.
  bool too_slow() const { return too_slow_; }

  // The body has been read to its end.
  bool done() const { return p_.is_done(); }
  // Reading failed; the stream is no longer at a request boundary.
  bool failed() const { return failed_; }
  // The client still waits for "100 Continue" and has sent no body.
  bool awaiting_continue() const { return expect_continue_ && !continue_sent_; }

 private:
  Error fail(std::string text) {
    failed_ = true;
    failure_ = std::move(text);
    return Error::Plain(failure_);
  }

  Error tooSlow() {
    fail("read request body: below the minimum rate");
    too_slow_ = true;
    return Error::Sentinel(kBodyTooSlow, failure_);
  }

  size_t need() const { return static_cast<size_t>(floor_.rate * floor_.window.count() / 1000); }

  // Counts `got` body bytes against the floor. Past the grace the body is
  // measured in windows. While a window lacks bytes no wait for more
  // outlasts it, so a window that ends short fails the wait that reaches its
  // end; bytes that already wait in the socket are never held against the
  // client, however long the handler took to ask for them.
  void meter(size_t got) {
    if (floor_.rate <= 0) return;
    received_ += got;
    auto now = Clock::now();
    if (!metering_) {
      if (received_ < floor_.grace) return;
      metering_ = true;
      window_end_ = now + floor_.window;
      window_bytes_ = 0;
    } else {
      window_bytes_ += got;
    }
    if (window_bytes_ >= need() && now >= window_end_) {
      window_end_ = now + floor_.window;
      window_bytes_ = 0;
    }
    s_.setReadDeadline(window_bytes_ < need() ? std::optional<Clock::time_point>(window_end_)
                                              : std::nullopt);
  }

  SocketStream& s_;
  beast::flat_buffer& buf_;
  RequestParser& p_;
  const ConnWriter& w_;
  const bool expect_continue_;
  std::string ahead_;
  size_t ahead_pos_ = 0;
  bool continue_sent_ = false;
  bool failed_ = false;
  std::string failure_;
  const BodyRateFloor floor_;
  size_t received_;  // body bytes so far, read-ahead included
  bool metering_ = false;
  Clock::time_point window_end_{};
  size_t window_bytes_ = 0;
  bool too_slow_ = false;
};

}  // namespace quorvane::http::internal
