// A small gateway for the client's tests: an HTTP server on 127.0.0.1 (any
// free port) that records every request and answers with scripted replies.
// Uploads to /v1/sites/{host}/versions are parsed as multipart/form-data while
// they arrive, keeping only sizes, digests and the first bytes of each part.
// A request to /v1/hang blocks until its connection is closed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/http.h"

namespace quorvane::client::testing {

// What the gateway saw of one request.
struct Seen {
  std::string method;
  std::string target;  // raw, still escaped
  http::Headers headers;
  std::string body;  // empty for streamed uploads, see `parts`
  std::string host;  // the {host} path value, when the route has one
  // Parts of a multipart upload in arrival order: form name, file name,
  // size, SHA-256 of the content and its first 4096 bytes.
  struct Part {
    std::string name;
    std::string filename;
    int64_t size = 0;
    std::string sha256;
    std::string head;
  };
  std::vector<Part> parts;
  std::string upload_error;  // framing or read failure of an upload
};

struct Reply {
  int status = 200;
  std::string body;
  http::Headers headers;
};

class FakeGateway {
 public:
  // `reply` computes the answer to each request; the default answers 200 "{}".
  using ReplyFn = std::function<Reply(const Seen&)>;

  FakeGateway();
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  // Sets how the next requests are answered.
  void Answer(ReplyFn fn);
  void Answer(int status, std::string body);
  // When set, multipart uploads are answered with this reply after reading
  // only `after_bytes` of the body; when some was read, the rest is then read
  // away (up to 256 MiB) while the client still sends.
  void RefuseUploads(Reply reply, int64_t after_bytes = 0);

  // "http://127.0.0.1:<port>".
  std::string url() const { return url_; }
  std::vector<Seen> Requests() const;
  size_t Count() const;

 private:
  void serve(http::ResponseWriter& w, http::Request& r);
  static void refuseUpload(http::ResponseWriter& w, http::Request& r, const Reply& reply,
                           int64_t after);

  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  std::string url_;
  mutable std::mutex mu_;
  ReplyFn reply_;
  std::unique_ptr<Reply> refuse_uploads_;
  int64_t refuse_after_ = 0;
  std::vector<Seen> seen_;
};

}  // namespace quorvane::client::testing
