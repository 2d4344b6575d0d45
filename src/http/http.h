// The gateway's HTTP core: requests, response writers, the router and the
// server. This header is the only HTTP interface the rest of the program sees;
// the server's implementation (Boost.Beast) stays in server.cc.
//
// Semantics follow the usual standard-library server and router:
//  - A request body is pulled by the handler as a stream (`Read`), capped by
//    `LimitBody`; it is never buffered whole. An `Expect: 100-continue` is
//    answered when the handler first reads. A body the handler leaves unread is
//    drained (up to a bound) or the connection is closed.
//  - HEAD is answered by the GET route with the body discarded.
//  - Responses stream: headers go out on the first Write/Flush (or at the end).
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quorvane::http {

// Case-insensitive header map that keeps every value of a repeated header.
class Headers {
 public:
  // First value of `name`, or "".
  std::string Get(std::string_view name) const;
  // Every value of `name`, in arrival order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);  // replaces
  void Add(std::string_view name, std::string_view value);  // appends
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Where a request's body comes from. The server supplies a socket-backed one;
// tests use `StringBody`.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to `n` bytes. Returns 0 at the end of the body.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class Request {
 public:
  Request(std::string method, std::string target, Headers headers, std::string remote_addr,
          std::unique_ptr<BodyReader> body, Context ctx);

  const std::string& method() const { return method_; }
  // The raw request target ("/v1/sites/a%2Fb?x=1").
  const std::string& target() const { return target_; }
  // The raw path (without the query), still percent-encoded.
  std::string_view raw_path() const;
  // The percent-decoded path.
  std::string path() const;
  // The raw query without "?", "" when none.
  std::string_view raw_query() const;
  // The first value of query parameter `name`, decoded; "" when absent.
  std::string Query(std::string_view name) const;
  // All query parameters, decoded, in order.
  std::vector<std::pair<std::string, std::string>> QueryAll() const;

  const Headers& headers() const { return headers_; }
  std::string Header(std::string_view name) const { return headers_.Get(name); }
  // "ip:port" of the peer as the socket reports it ("[::1]:5000" for IPv6).
  const std::string& remote_addr() const { return remote_addr_; }
  // Content-Length when declared.
  std::optional<int64_t> content_length() const;

  // The request's context, cancelled when the connection closes or the
  // server shuts down.
  const Context& context() const { return ctx_; }

  // Reads the body. After `LimitBody(n)`, reading more than n bytes fails with
  // the error text "http: request body too large" (a plain error tagged
  // kBodyTooLarge).
  Result<size_t> Read(char* buf, size_t n);
  void LimitBody(int64_t max_bytes);
  // Reads the rest of the body into a string (honours the limit).
  Result<std::string> ReadAll();
  // True once the body has been read to its end.
  bool body_done() const { return body_done_; }

  // Path values set by the router for `{name}` segments (percent-decoded).
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);

  // Values attached by wrappers (for example the authenticated caller).
  void SetAttr(const std::string& key, std::any value) { attrs_[key] = std::move(value); }
  const std::any* Attr(const std::string& key) const;

 private:
  std::string method_;
  std::string target_;
  Headers headers_;
  std::string remote_addr_;
  std::unique_ptr<BodyReader> body_;
  Context ctx_;
  int64_t limit_ = -1;
  int64_t read_ = 0;
  bool body_done_ = false;
  std::vector<std::pair<std::string, std::string>> path_values_;
  std::map<std::string, std::any> attrs_;
};

extern const ErrorTag kBodyTooLarge;
// A body read failed because the body arrived below the server's minimum
// rate; the server answers such a request 408 itself.
extern const ErrorTag kBodyTooSlow;

// A body that reads from a string (tests, internal requests).
class StringBody : public BodyReader {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string s_;
  size_t pos_ = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers to send; changes after the header was written have no effect.
  virtual Headers& headers() = 0;
  // Sends the status line and headers (once; later calls are ignored).
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes (writing the header with 200 first when needed).
  // Fails when the peer has gone away.
  virtual Status Write(std::string_view data) = 0;
  // Pushes buffered bytes to the peer.
  virtual Status Flush() = 0;
  // The status written so far (200 when none was written yet).
  virtual int status() const = 0;
  virtual bool header_written() const = 0;
};

// Collects a response in memory (tests and internal calls).
class ResponseRecorder : public ResponseWriter {
 public:
  Headers& headers() override { return headers_; }
  void WriteHeader(int status) override;
  Status Write(std::string_view data) override;
  Status Flush() override {
    flushed_ = true;
    return {};
  }
  int status() const override { return status_; }
  bool header_written() const override { return written_; }

  const std::string& body() const { return body_; }
  bool flushed() const { return flushed_; }

 private:
  Headers headers_;
  int status_ = 200;
  bool written_ = false;
  bool flushed_ = false;
  std::string body_;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Method-and-pattern router. Patterns are "[METHOD ]/path", where path
// segments may be `{name}` (one segment), `{name...}` (the rest, last only),
// a trailing "/" means the whole subtree, and "/{$}" matches the exact path
// only. The most specific pattern wins. A GET route answers HEAD too. No match
// answers the plain-text 404 "404 page not found"; a path match with another
// method answers 405 "Method Not Allowed" with `Allow`. The raw path is split
// first and each segment percent-decoded, so "%2F" stays inside a value.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers `h` for `pattern`. A malformed or duplicate pattern is a
  // programming mistake and aborts.
  void Handle(std::string_view pattern, Handler h);
  void Serve(ResponseWriter& w, Request& r) const;
  // As a Handler (the router must outlive it).
  Handler AsHandler() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes a plain-text error like the standard library: status, text and a
// trailing newline, Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff".
void PlainError(ResponseWriter& w, std::string_view text, int status);

// Redirects like the standard library: a relative `url` is resolved against
// the request's path and cleaned (a trailing slash is kept); sets Location
// (non-ASCII bytes, control bytes and "\\" percent-escaped, so no client can
// read a local target as another host) and, for GET, a short HTML body naming
// the status.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status);

struct ServerOptions {
  // host:port, [v6]:port or :port (every address, IPv6 and IPv4).
  std::string listen = "127.0.0.1:8090";
  // From the first byte of a request (or from the connection, for its first
  // request) to the end of its header; a peer that is slower loses the
  // connection without an answer.
  std::chrono::milliseconds read_header_timeout{15000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{120000};
  // A request body that makes no progress for this long ends its connection
  // (the handler's read fails).
  std::chrono::milliseconds body_timeout{30000};
  // A client that takes no bytes of its answer for this long loses its
  // connection (the handler's write fails).
  std::chrono::milliseconds write_timeout{30000};
  // Open connections at most. When a new one arrives at the cap, an idle
  // kept-alive connection is closed to make room, else one that has not sent
  // a byte yet (oldest first), else the one in the middle of a header or of
  // the read-ahead of a body that has made the least progress for the
  // longest (it is answered 408); when every connection is with a handler,
  // further ones wait in the backlog.
  int max_connections = 4096;
  // Open connections from one peer address at most (0: no bound); a further
  // one is answered 503 and closed at once. Peers in `uncapped_addresses`
  // (proxies that carry many clients) have no bound.
  int max_connections_per_address = 256;
  std::vector<std::string> uncapped_addresses;
  // A body that a handler pulls past its first `body_rate_grace` bytes must
  // arrive at `min_body_rate` bytes per second at least, averaged over each
  // `body_rate_window`; a slower one fails the handler's read (kBodyTooSlow)
  // and is answered 408. 0 turns the floor off.
  int64_t min_body_rate = 1024;
  std::chrono::milliseconds body_rate_window{30000};
  size_t body_rate_grace = 64 << 10;
  // Handlers running at once; requests whose header has arrived wait for a
  // free one. Waiting for a client never takes one.
  int max_handlers = 64;
  // Body bytes read before the handler runs, so that a small body arriving
  // slowly costs no handler; the handler reads the rest from the socket.
  size_t read_ahead_bytes = 64 << 10;
  // A larger request header, or one with more fields, is answered 431. The
  // parser keeps each field apart, so both bound what one client costs.
  size_t max_header_bytes = 64 << 10;
  size_t max_header_fields = 100;
};

// HTTP/1.1 server. One event-loop thread waits for every client (headers,
// read-ahead bodies, idle keep-alive connections, slow readers of an
// answer's tail, lingering closes) with a deadline each; handlers run on a
// pool of at most `max_handlers` threads. A request is refused before any handler runs (and the
// connection closed) when its header is malformed (400), lacks Host in HTTP/1.1 (400), is too large
// or has too many fields (431), uses a transfer coding other than chunked (501) or expects anything
// but 100-continue (417); such a refusal lingers, reading what the client
// still sends for a moment, so it sees the answer instead of a reset. A
// handler that throws gets a 500 (when nothing was sent yet) and its
// connection is closed; an exception from parsing or writing ends only its
// connection. The request context is also
// cancelled when the peer closes its side while the handler runs.
class Server {
 public:
  Server(ServerOptions opts, Handler handler);
  // Closes as Close does; handlers still running finish on their own threads.
  // Requires: Serve has returned.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket. Fails with the system's text (address in use).
  Status Listen();
  // The bound "host:port" (after Listen; useful with port 0).
  std::string Addr() const;
  // Serves until Close. Returns OK when ended by Close, else the failure.
  Status Serve();
  // Stops accepting, cancels every request's context and closes every
  // connection. Safe from any thread; Serve returns afterwards.
  void Close();
  // Waits up to `d` for handlers still running after Close. True when none remain.
  bool WaitIdle(std::chrono::milliseconds d);

 private:
  struct Impl;
  // Shared with the connection threads, which may outlive the Server.
  std::shared_ptr<Impl> impl_;
};

// Percent-decoding of one path segment or query component (`plus_as_space`
// for queries). Invalid escapes yield nothing.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space = false);
// The pairs of a query or form-encoded body, decoded, in order. Pairs holding
// ';' or a broken escape are left out.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);
// Percent-encoding of a path segment.
std::string PathEscape(std::string_view s);
// Query-component encoding (space as "+").
std::string QueryEscape(std::string_view s);

}  // namespace quorvane::http
