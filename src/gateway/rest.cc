// The REST routes under /v1/: every operation of the table of operations,
// served by one handler template, and the two routes outside the table
// (publishing's multipart upload and the device sign-in).
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <type_traits>

#include "api/error.h"
#include "api/records.h"
#include "archive/archive.h"
#include "base/format.h"
#include "base/json_writer.h"
#include "gateway/bound.h"
#include "gateway/core.h"
#include "gateway/handler_util.h"
#include "gateway/multipart.h"
#include "gateway/server.h"
#include "service/operations.h"

namespace quorvane::gateway {
namespace {

// Headroom over the archive limit for the multipart framing and the message.
constexpr int64_t kFramingHeadroom = 1 << 20;
constexpr size_t kMaxMessageBytes = 4096;

// The request body as a byte source.
class BodySource final : public api::ByteSource {
 public:
  explicit BodySource(http::Request& r) : r_(r) {}
  Result<size_t> Read(char* buf, size_t n) override { return r_.Read(buf, n); }

 private:
  http::Request& r_;
};

// X-Archive-Size: a base-10 signed 64-bit integer; anything else is 0 (unknown).
int64_t declaredSize(const http::Request& r) {
  int64_t n = 0;
  return parseInt64(r.Header("X-Archive-Size"), &n) ? n : 0;
}

// Fills the request's path fields from the route's values and, for a GET or
// DELETE, its other fields from the query. A path value that must be a number
// and is not refuses the request; a query number that is missing or not a
// number reads as 0, for the operation to apply its default.
template <typename Op>
Status bindPathAndQuery(const http::Request& r, typename Op::Request* req) {
  const bool query = Op::kMethod == "GET" || Op::kMethod == "DELETE";
  Status bound = OkStatus();
  api::ForEachField(*req, [&](std::string_view key, auto& member) {
    using M = std::remove_cvref_t<decltype(member)>;
    const bool from_path = service::InPath<Op>(key);
    if (!from_path && !query) return;
    std::string text = from_path ? r.PathValue(key) : r.Query(key);
    if constexpr (std::is_same_v<M, std::string>) {
      member = std::move(text);
    } else if constexpr (std::is_same_v<M, int64_t>) {
      if (parseInt64(text, &member)) return;
      member = 0;
      if (from_path) {
        using Req = typename Op::Request;
        std::string_view noun = key;
        if constexpr (requires { Req::kIdNoun; }) noun = Req::kIdNoun;
        bound = api::Errorf(api::kInvalidRequest, "%s id must be a number", {noun});
      }
    }
  });
  return bound;
}

// The status of a successful answer: the row's, except that a filing which
// found the same request still pending answers 200.
template <typename T>
int answerStatus(int status, const T&) {
  return status;
}
int answerStatus(int status, const api::ApprovalReceipt& r) { return r.existing ? 200 : status; }

}  // namespace

template <typename Op, typename Call>
Server::H Server::operation(Call call) {
  return [this, call](http::ResponseWriter& w, http::Request& r) {
    typename Op::Request req{};
    if (service::HasBody<Op>() && !decodeRecord(*this, w, r, &req)) return;
    if (Status s = bindPathAndQuery<Op>(r, &req); !s.ok()) return WriteErr(w, r, s.error());
    Bound bound(core_, *PrincipalFrom(r));
    auto res = call(bound, r.context(), req);
    if (!res.ok()) return WriteErr(w, r, res.error());
    using Answer = typename Op::Answer;
    if constexpr (service::IsList<Answer>::value) {
      writeList(w, Answer::value_type::kListKey, *res);
    } else {
      WriteJsonText(w, answerStatus(Op::kStatus, *res), api::ToJson(*res));
    }
  };
}

void Server::restRoutes(const std::string& hint) {
  auto open = [&](std::string_view pattern,
                  void (Server::*h)(http::ResponseWriter&, http::Request&)) {
    mux_.Handle(pattern, limited([this, h](http::ResponseWriter& w, http::Request& r) {
                  (this->*h)(w, r);
                }));
  };
  open("POST /v1/auth/device", &Server::deviceStart);
  open("POST /v1/auth/device/poll", &Server::devicePoll);
  mux_.Handle(
      "POST /v1/sites/{host}/versions",
      bearer(hint, "", [this](http::ResponseWriter& w, http::Request& r) { publish(w, r); }));
  mux_.Handle("POST /v1/sites/{host}/versions/manifest",
              bearer(hint, "",
                     [this](http::ResponseWriter& w, http::Request& r) { publishManifest(w, r); }));

#define QUORVANE_REST_ROUTE(Name, Method, Path, Req, Ans, Scope, Status, Domain) \
  mux_.Handle(                                                                   \
      #Method " " Path,                                                          \
      bearer(hint, "",                                                           \
             operation<service::ops::Name>(                                      \
                 [](Bound& b, const Context& ctx, const Req& req) { return b.Name(ctx, req); })));
  QUORVANE_OPERATIONS(QUORVANE_REST_ROUTE)
#undef QUORVANE_REST_ROUTE
}

// ---- Outside the table -------------------------------------------------------

void Server::deviceStart(http::ResponseWriter& w, http::Request& r) {
  api::DeviceStartRequest req;
  if (!decodeRecord(*this, w, r, &req)) return;
  auto res = core_->sign_in.DeviceStart(r.context(), ClientIP(r), req.client_name);
  writeResult(*this, w, r, res, 200);
}

void Server::devicePoll(http::ResponseWriter& w, http::Request& r) {
  api::DevicePollRequest req;
  if (!decodeRecord(*this, w, r, &req)) return;
  auto res = core_->sign_in.DevicePoll(r.context(), req.device_code);
  if (!res.ok()) return WriteErr(w, r, res.error());
  WriteJsonText(w, res->status == "pending" ? 202 : 200, api::ToJson(*res));
}

namespace {

// Reads the current part whole, up to `max` bytes; over it is an error.
Result<std::string> readPart(MultipartReader& parts, size_t max) {
  std::string text;
  char buf[16 * 1024];
  for (;;) {
    TRY_ASSIGN(n, parts.Read(buf, sizeof buf));
    if (n == 0) return text;
    if (text.size() + n > max) return Error::Plain(Format("over %d bytes", {int64_t(max)}));
    text.append(buf, n);
  }
}

// Walks a publish upload's parts, handing each to `on_part`, which answers
// false when it has answered the request and the walk must stop. A malformed
// upload is an error, unless a version already went live: that must not look
// failed, or the client would publish it again, so the fault is only logged.
// True once the parts ran out.
Result<bool> walkParts(MultipartReader& parts, const std::optional<api::PublishReceipt>& receipt,
                       Logger* log,
                       const std::function<bool(const MultipartReader::Part&)>& on_part) {
  for (;;) {
    auto next = parts.Next();
    if (!next.ok()) {
      if (!receipt) return std::move(next).error();
      log->Warn("publish: malformed upload after going live",
                {{"host", receipt->site.host}, {"err", next.error().Text()}});
      return true;
    }
    if (!next->has_value()) return true;
    if (!on_part(**next)) return false;
  }
}

// A manifest's JSON: about one line of a digest, a size, a mode and a path
// per file allowed, and room for a site without a file limit.
size_t manifestBound(int64_t max_files) {
  constexpr size_t kPerFile = 96 + archive::kMaxNameBytes;
  if (max_files <= 0) return 64u << 20;
  return 4096 + size_t(max_files) * kPerFile;
}

}  // namespace

void Server::publishManifest(http::ResponseWriter& w, http::Request& r) {
  const Principal& p = *PrincipalFrom(r);
  const api::Limits limits = core_->access.Zones().limits;
  const size_t manifest_max = manifestBound(limits.max_files);
  r.LimitBody(limits.max_archive_bytes + kFramingHeadroom + int64_t(manifest_max));
  auto invalid = [&](std::string message) {
    WriteErr(w, r, api::NewError(api::kInvalidRequest, std::move(message)));
  };
  auto boundary = MultipartReader::FormDataBoundary(r.Header("Content-Type"));
  if (!boundary) return invalid("expected multipart/form-data with a 'manifest' part");

  BodySource body(r);
  MultipartReader parts(body, *boundary);
  std::string message;
  bool force = false;
  std::optional<api::ManifestRequest> manifest;
  std::optional<api::PublishReceipt> receipt;
  const std::string host = core_->access.ResolveHost(r.PathValue("host"));
  auto publish = [&](api::ByteSource* missing) -> bool {
    auto res = core_->publishing.PublishManifest(r.context(), p, host, manifest->files, missing,
                                                 declaredSize(r), message, force);
    if (!res.ok()) {
      WriteErr(w, r, res.error());
      return false;
    }
    receipt = std::move(*res);
    return true;
  };
  auto walked = walkParts(parts, receipt, log_, [&](const MultipartReader::Part& part) {
    if (part.name == "message") {
      auto text = readPart(parts, kMaxMessageBytes);
      if (!text.ok()) {
        invalid("message: " + text.error().Text());
        return false;
      }
      message = std::move(*text);
    } else if (part.name == "force") {
      auto text = readPart(parts, 16);
      if (!text.ok()) {
        invalid("force: " + text.error().Text());
        return false;
      }
      force = *text == "true" || *text == "1";
    } else if (part.name == "manifest" && !receipt) {
      auto text = readPart(parts, manifest_max);
      if (!text.ok()) {
        WriteErr(
            w, r,
            api::NewError(api::kArchiveTooLarge, Format("manifest is over the limit of %d bytes",
                                                        {int64_t(manifest_max)})));
        return false;
      }
      api::ManifestRequest m;
      if (Status read = api::FromJson(*text, &m); !read.ok()) {
        invalid("manifest: " + read.error().Text());
        return false;
      }
      manifest = std::move(m);
    } else if (part.name == "archive" && !receipt) {
      if (!manifest) {
        invalid("the 'manifest' part must come before the 'archive' part");
        return false;
      }
      PartSource archive(parts);
      return publish(&archive);
    }
    return true;
  });
  if (!walked.ok()) return invalid("malformed upload: " + walked.error().Text());
  if (!*walked) return;
  if (!receipt) {
    if (!manifest) return invalid("no 'manifest' part in upload");
    if (!publish(nullptr)) return;
  }
  WriteJsonText(w, 201, api::ToJson(*receipt));
}

void Server::publish(http::ResponseWriter& w, http::Request& r) {
  const Principal& p = *PrincipalFrom(r);
  r.LimitBody(core_->access.Zones().limits.max_archive_bytes + kFramingHeadroom);
  auto invalid = [&](std::string message) {
    WriteErr(w, r, api::NewError(api::kInvalidRequest, std::move(message)));
  };
  auto boundary = MultipartReader::FormDataBoundary(r.Header("Content-Type"));
  if (!boundary) return invalid("expected multipart/form-data with an 'archive' zip file");

  BodySource body(r);
  MultipartReader parts(body, *boundary);
  std::string message;
  std::optional<api::PublishReceipt> receipt;
  auto walked = walkParts(parts, receipt, log_, [&](const MultipartReader::Part& part) {
    if (part.name == "message") {
      // At most 4 KiB count; a read error keeps what was read.
      std::string text(kMaxMessageBytes, '\0');
      size_t got = 0;
      while (got < kMaxMessageBytes) {
        auto n = parts.Read(text.data() + got, kMaxMessageBytes - got);
        if (!n.ok() || *n == 0) break;
        got += *n;
      }
      text.resize(got);
      message = std::move(text);
    } else if (part.name == "archive") {
      PartSource archive(parts);
      auto res =
          core_->publishing.Publish(r.context(), p, core_->access.ResolveHost(r.PathValue("host")),
                                    archive, declaredSize(r), message);
      if (!res.ok()) {
        WriteErr(w, r, res.error());
        return false;
      }
      receipt = std::move(*res);
    }
    return true;
  });
  if (!walked.ok()) return invalid("malformed upload: " + walked.error().Text());
  if (!*walked) return;
  if (!receipt) return invalid("no 'archive' file in upload");
  WriteJsonText(w, 201, api::ToJson(*receipt));
}

}  // namespace quorvane::gateway
