/*
 * Runs an HTTP server on its own thread and sends all routes but the hanging one through serve,
 * which turns a request into a Seen record and picks a Reply. Multipart bodies are streamed
 * through MultipartReader, or cut short by refuseUpload when a refusal is set. Test thread and
 * handlers share the script and the records under mu_; serve copies the script at the start of a
 * request, so a change affects only requests that reach that point later. The constructor must
 * finish listening before url_ is read, and the destructor stops the server before the members go
 * away.
 */
#include "testing/fake_gateway.h"

#include <algorithm>
#include <chrono>

#include "base/crypto.h"
#include "base/format.h"

namespace quorvane::client::testing {
namespace {

// Pulls a request body in pieces and parses it as multipart/form-data
// without holding more than one piece and a boundary's length.
class MultipartReader {
 public:
  // The first boundary has no line break before it, hence dash_; later ones do, and that CRLF
  // belongs to delim_, not to the content. The request is held by reference and must outlive the
  // reader.
  MultipartReader(http::Request& r, std::string boundary)
      : r_(r), dash_("--" + boundary), delim_("\r\n--" + boundary) {}

  // With boundary XX the body opens with "--XX\r\n". After each part readData has consumed
  // "\r\n--XX", so the next two bytes decide: "\r\n" starts another part, "--" ends the body. On
  // an error, parts already finished stay in `parts` and the current one is dropped.
  Status Parse(std::vector<Seen::Part>* parts) {
    TRY(need(dash_.size() + 2));
    if (buf_.compare(0, dash_.size() + 2, dash_ + "\r\n") != 0) {
      return Error::Plain("body does not start with the boundary");
    }
    buf_.erase(0, dash_.size() + 2);
    for (;;) {
      Seen::Part part;
      TRY(readHeaders(&part));
      TRY(readData(&part));
      parts->push_back(std::move(part));
      TRY(need(2));
      const std::string after = buf_.substr(0, 2);
      buf_.erase(0, 2);
      if (after == "--") return OkStatus();
      if (after != "\r\n") return Error::Plain("bad text after a boundary");
    }
  }

 private:
  // Reads more of the body; false at its end.
  Result<bool> fill() {
    char chunk[65536];
    TRY_ASSIGN(n, r_.Read(chunk, sizeof chunk));
    buf_.append(chunk, n);
    return n > 0;
  }

  // May buffer more than `n` bytes, so callers erase exactly what they use and leave the rest for
  // the next step.
  Status need(size_t n) {
    while (buf_.size() < n) {
      TRY_ASSIGN(more, fill());
      if (!more) return Error::Plain("body ends early");
    }
    return OkStatus();
  }

  static std::string param(const std::string& headers, const std::string& key) {
    const std::string marker = key + "=\"";
    // The leading "; " keeps a search for name from matching inside filename="a.zip". An absent
    // parameter gives "".
    size_t at = headers.find("; " + marker);
    if (at == std::string::npos) return "";
    at += 2 + marker.size();
    return headers.substr(at, headers.find('"', at) - at);
  }

  Status readHeaders(Seen::Part* part) {
    size_t end;
    // Searches the whole buffer again after each read, so a blank line split between two reads is
    // still found.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      TRY_ASSIGN(more, fill());
      if (!more) return Error::Plain("part headers end early");
    }
    const std::string headers = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    part->name = param(headers, "name");
    part->filename = param(headers, "filename");
    return OkStatus();
  }

  // Hash and size cover all the content, while head stops at 4096 bytes: with 4000 held and 1000
  // arriving, 96 are added. The erase comes last because the steps above read from buf_.
  void take(Seen::Part* part, Sha256& sha, size_t n) {
    sha.Update(std::string_view(buf_).substr(0, n));
    part->size += static_cast<int64_t>(n);
    if (part->head.size() < 4096)
      part->head += buf_.substr(0, std::min(n, 4096 - part->head.size()));
    buf_.erase(0, n);
  }

  Status readData(Seen::Part* part) {
    Sha256 sha;
    for (;;) {
      // When nothing is found, the last delim_.size() - 1 bytes stay buffered in case a delimiter
      // is split between reads: with a 10-byte delimiter and 100 bytes, 91 are taken and 9 stay.
      // An empty part matches at 0.
      size_t at = buf_.find(delim_);
      if (at != std::string::npos) {
        take(part, sha, at);
        buf_.erase(0, delim_.size());
        part->sha256 = sha.FinalHex();
        return OkStatus();
      }
      // Everything but a possible start of the delimiter is content.
      if (buf_.size() >= delim_.size()) take(part, sha, buf_.size() - delim_.size() + 1);
      TRY_ASSIGN(more, fill());
      if (!more) return Error::Plain("part ends without a boundary");
    }
  }

  http::Request& r_;
  std::string dash_;
  std::string delim_;
  // Bytes read but not yet consumed, carried over from one parsing step to the next.
  std::string buf_;
};

}  // namespace

FakeGateway::FakeGateway() {
  reply_ = [](const Seen&) { return Reply{200, "{}", {}}; };
  router_.Handle("/", [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); });
  // Separate patterns let the router fill in {host}; the "/" route has no such value.
  router_.Handle("/v1/sites/{host}",
                 [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); });
  router_.Handle("/v1/sites/{host}/versions",
                 [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); });
  router_.Handle("GET /v1/hang", [](http::ResponseWriter& w, http::Request& r) {
    // The wait is capped, so a client that never hangs up still gets an answer. This handler
    // bypasses serve and leaves no record.
    r.context().WaitFor(std::chrono::seconds(20));
    w.WriteHeader(200);
  });
  http::ServerOptions opts;
  // Port 0 lets the system choose a free port, so the address is known only after Listen.
  opts.listen = "127.0.0.1:0";
  server_ = std::make_unique<http::Server>(opts, router_.AsHandler());
  Status s = server_->Listen();
  if (!s.ok()) std::abort();
  url_ = "http://" + server_->Addr();
  thread_ = std::thread([this] { (void)server_->Serve(); });
}

FakeGateway::~FakeGateway() {
  // Close comes before join, which waits for Serve to return. Handlers use this object, so they
  // get up to five seconds to finish.
  server_->Close();
  thread_.join();
  server_->WaitIdle(std::chrono::seconds(5));
}

void FakeGateway::Answer(ReplyFn fn) {
  std::lock_guard<std::mutex> l(mu_);
  reply_ = std::move(fn);
}

void FakeGateway::Answer(int status, std::string body) {
  // Takes no lock here: the other overload locks mu_, and a std::mutex must not be locked twice by
  // one thread.
  Answer([status, body](const Seen&) { return Reply{status, body, {}}; });
}

void FakeGateway::RefuseUploads(Reply reply, int64_t after_bytes) {
  // Both values change under one lock, so serve never pairs a new reply with an old byte count.
  std::lock_guard<std::mutex> l(mu_);
  refuse_uploads_ = std::make_unique<Reply>(std::move(reply));
  refuse_after_ = after_bytes;
}

std::vector<Seen> FakeGateway::Requests() const {
  // Returns a copy, since handlers may append while the caller looks through it.
  std::lock_guard<std::mutex> l(mu_);
  return seen_;
}

size_t FakeGateway::Count() const {
  std::lock_guard<std::mutex> l(mu_);
  return seen_.size();
}

// Answers after reading `after` bytes, then, like a patient gateway, reads
// away the rest of the upload (up to a bound) so the peer sees the answer.
void FakeGateway::refuseUpload(http::ResponseWriter& w, http::Request& r, const Reply& reply,
                               int64_t after) {
  char chunk[65536];
  int64_t got = 0;
  // The limit counts all bytes since the start, not those of one call, so the later 256 MiB bound
  // includes the first `after` bytes. The end of the body or a read error just stops the reading.
  auto readSome = [&](int64_t limit) {
    while (got < limit) {
      auto n = r.Read(chunk, static_cast<size_t>(std::min<int64_t>(sizeof chunk, limit - got)));
      if (!n.ok() || *n == 0) return;
      got += static_cast<int64_t>(*n);
    }
  };
  readSome(after);
  w.headers().Set("Content-Type", "application/json");
  // A complete answer that announces the end of the connection, as a gateway
  // sends when it will not read the rest of a request.
  w.headers().Set("Content-Length", std::to_string(reply.body.size()));
  w.headers().Set("Connection", "close");
  w.WriteHeader(reply.status);
  (void)w.Write(reply.body);
  (void)w.Flush();
  // Reading now would invite a body the answer already declined.
  if (after > 0) readSome(int64_t{256} << 20);
}

void FakeGateway::serve(http::ResponseWriter& w, http::Request& r) {
  Seen seen;
  seen.method = r.method();
  seen.target = r.target();
  seen.headers = r.headers();
  seen.host = r.PathValue("host");

  std::unique_ptr<Reply> refusal;
  int64_t refuse_after = 0;
  ReplyFn reply_fn;
  {
    // Copies let reply_fn run without the lock, so a script may itself call Answer or Requests.
    std::lock_guard<std::mutex> l(mu_);
    if (refuse_uploads_) refusal = std::make_unique<Reply>(*refuse_uploads_);
    refuse_after = refuse_after_;
    reply_fn = reply_;
  }
  const std::string type = r.Header("Content-Type");
  const std::string marker = "multipart/form-data; boundary=";
  // A prefix test; all text after the marker is taken as the boundary, so it must come last and
  // unquoted.
  if (type.rfind(marker, 0) == 0) {
    if (refusal == nullptr) {
      MultipartReader reader(r, type.substr(marker.size()));
      Status s = reader.Parse(&seen.parts);
      // A broken upload is noted in the record, and the scripted reply is still sent.
      if (!s.ok()) seen.upload_error = s.error().Text();
    } else {
      refuseUpload(w, r, *refusal, refuse_after);
      std::lock_guard<std::mutex> l(mu_);
      seen_.push_back(std::move(seen));
      return;
    }
  } else {
    auto body = r.ReadAll();
    if (body.ok()) seen.body = std::move(*body);
  }

  Reply reply = refusal ? *refusal : reply_fn(seen);
  {
    // Recorded before the reply is written, so a client that has its answer finds the request in
    // Requests(). While reply_fn runs, Count() does not yet include it.
    std::lock_guard<std::mutex> l(mu_);
    seen_.push_back(std::move(seen));
  }
  // Add keeps repeated headers, and the JSON type is only a default for replies that set none.
  for (const auto& [k, v] : reply.headers.All()) w.headers().Add(k, v);
  if (!w.headers().Has("Content-Type")) w.headers().Set("Content-Type", "application/json");
  w.WriteHeader(reply.status);
  (void)w.Write(reply.body);
}

}  // namespace quorvane::client::testing
