// REST handlers of sites, versions, rollback, logs and the owners' purge.
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "api/error.h"
#include "api/records.h"
#include "base/json_writer.h"
#include "gateway/core.h"
#include "gateway/handler_util.h"
#include "gateway/multipart.h"
#include "gateway/server.h"

namespace quorvane::gateway {

// The definition must stay outside any unnamed namespace and keep this exact signature, or the
// call in logs no longer links.
int64_t LinesParam(const http::Request& r);  // handlers_accounts.cc

namespace {

// Headroom over the archive limit for the multipart framing and the message.
constexpr int64_t kFramingHeadroom = 1 << 20;
// Also the size of the buffer that publish allocates for each message part.
constexpr size_t kMaxMessageBytes = 4096;

// The request body as a byte source.
class BodySource final : public api::ByteSource {
 public:
  // Keeps a reference and no copy, so the request must outlive the source.
  explicit BodySource(http::Request& r) : r_(r) {}
  Result<size_t> Read(char* buf, size_t n) override { return r_.Read(buf, n); }

 private:
  http::Request& r_;
};

// X-Archive-Size: a base-10 signed 64-bit integer; anything else is 0 (unknown).
int64_t declaredSize(const http::Request& r) {
  std::string s = r.Header("X-Archive-Size");
  if (s.empty()) return 0;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old value would make a
  // good number look bad.
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  // strtoll skips leading blanks by itself, hence the separate test of the first character. "1024"
  // gives 1024; "1024k", " 1024" and a number beyond 64 bits give 0. A sign is accepted, so "-5"
  // comes back as -5.
  if (errno != 0 || *end != '\0' || std::isspace(static_cast<unsigned char>(s[0]))) return 0;
  return v;
}

}  // namespace

std::string Server::host(const http::Request& r) const {
  // The one place where the path's host becomes the name Core works with; the site, domain and
  // WordPress handlers that act on a host call it.
  return core_->ResolveHost(r.PathValue("host"));
}

void Server::zones(http::ResponseWriter& w, http::Request&) {
  // The request is not used, so the answer does not depend on who asks.
  WriteJsonText(w, 200, api::ToJson(core_->Zones()));
}

void Server::listSites(http::ResponseWriter& w, http::Request& r) {
  auto res = core_->ListSites(r.context(), *PrincipalFrom(r));
  if (!res.ok()) return WriteErr(w, r, res.error());
  writeList(w, "sites", *res);
}

void Server::createSite(http::ResponseWriter& w, http::Request& r) {
  api::CreateSiteRequest req;
  if (!decodeRecord(*this, w, r, &req)) return;
  auto res = core_->CreateSite(r.context(), *PrincipalFrom(r), req);
  writeResult(*this, w, r, res, 201);
}

void Server::getSite(http::ResponseWriter& w, http::Request& r) {
  auto res = core_->GetSite(r.context(), *PrincipalFrom(r), host(r));
  writeResult(*this, w, r, res, 200);
}

void Server::deleteSite(http::ResponseWriter& w, http::Request& r) {
  auto res = core_->DeleteSite(r.context(), *PrincipalFrom(r), host(r));
  writeResult(*this, w, r, res, 200);
}

void Server::restoreSite(http::ResponseWriter& w, http::Request& r) {
  auto res = core_->RestoreSite(r.context(), *PrincipalFrom(r), host(r));
  writeResult(*this, w, r, res, 200);
}

void Server::publish(http::ResponseWriter& w, http::Request& r) {
  const Principal& p = *PrincipalFrom(r);
  // The limit has to be set before the first read of the body. It is the archive limit plus 1 MiB
  // (1 << 20 bytes), so that an archive of exactly the allowed size still fits with its part
  // headers and message.
  r.LimitBody(core_->Zones().limits.max_archive_bytes + kFramingHeadroom);
  auto invalid = [&](std::string message) {
    WriteErr(w, r, api::NewError(api::kInvalidRequest, std::move(message)));
  };
  auto boundary = MultipartReader::FormDataBoundary(r.Header("Content-Type"));
  // Without a boundary the parts cannot be told apart, so this answers before any of the body is
  // read.
  if (!boundary) return invalid("expected multipart/form-data with an 'archive' zip file");

  BodySource body(r);
  MultipartReader parts(body, *boundary);
  // Filled when a message part comes by. Publish gets its value at the moment the archive part is
  // reached, so a client must send the message before the archive for it to count.
  std::string message;
  // Set once Core has published. Below, it decides whether a broken upload is an error and whether
  // there was an archive at all.
  std::optional<api::PublishReceipt> receipt;
  for (;;) {
    auto next = parts.Next();
    if (!next.ok()) {
      // A version that went live must not look failed: the client would
      // publish it again.
      if (receipt) {
        log_->Warn("publish: malformed upload after going live",
                   {{"host", receipt->site.host}, {"err", next.error().Text()}});
        // Leaves the loop with `receipt` set, so the answer is still the 201 below.
        break;
      }
      return invalid("malformed upload: " + next.error().Text());
    }
    // A successful Next without a value marks the end of the upload.
    if (!next->has_value()) break;
    const MultipartReader::Part& part = **next;
    if (part.name == "message") {
      // At most 4 KiB count; a read error keeps what was read.
      std::string text(kMaxMessageBytes, '\0');
      size_t got = 0;
      // One Read may return less than was asked for, so this goes on until the buffer is full, the
      // part ends (0 bytes) or a read fails. Of a 5000-byte message the first 4096 bytes are kept.
      while (got < kMaxMessageBytes) {
        auto n = parts.Read(text.data() + got, kMaxMessageBytes - got);
        if (!n.ok() || *n == 0) break;
        got += *n;
      }
      // Cuts off the zero bytes that the reads did not fill.
      text.resize(got);
      message = std::move(text);
    } else if (part.name == "archive") {
      PartSource archive(parts);
      // The archive is passed on as a byte source over the current part, so Core reads it while
      // `parts` stands there; Next must not be called before Publish returns. The declared size is
      // the client's claim, 0 when unknown.
      auto res = core_->Publish(r.context(), p, host(r), archive, declaredSize(r), message);
      if (!res.ok()) return WriteErr(w, r, res.error());
      receipt = std::move(*res);
    }
  }
  // An upload that ends in good order but had no part named "archive" lands here; parts with other
  // names are passed over without an error.
  if (!receipt) return invalid("no 'archive' file in upload");
  WriteJsonText(w, 201, api::ToJson(*receipt));
}

void Server::listVersions(http::ResponseWriter& w, http::Request& r) {
  auto res = core_->ListVersions(r.context(), *PrincipalFrom(r), host(r));
  if (!res.ok()) return WriteErr(w, r, res.error());
  writeList(w, "versions", *res);
}

void Server::rollback(http::ResponseWriter& w, http::Request& r) {
  api::RollbackRequest req;
  if (!decodeRecord(*this, w, r, &req)) return;
  auto res = core_->Rollback(r.context(), *PrincipalFrom(r), host(r), req.version);
  writeResult(*this, w, r, res, 200);
}

void Server::logs(http::ResponseWriter& w, http::Request& r) {
  // LinesParam gives 0 for a missing or unparsable `lines`, so that never fails the request.
  auto res = core_->Logs(r.context(), *PrincipalFrom(r), host(r), LinesParam(r));
  writeResult(*this, w, r, res, 200);
}

void Server::purgeSite(http::ResponseWriter& w, http::Request& r) {
  // The outcome is a bare Status with no record to send, so success is a fixed status text.
  Status s = core_->PurgeSite(r.context(), *PrincipalFrom(r), host(r));
  if (!s.ok()) return WriteErr(w, r, s.error());
  JsonWriter jw(2);
  jw.BeginObject().Field("status", "purged").EndObject();
  WriteJsonText(w, 200, jw.str());
}

}  // namespace quorvane::gateway
