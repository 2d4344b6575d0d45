/*
 * Builds, filters, writes and reads coded errors. On the way out, NewError and Errorf take the
 * status from one table, and WriteErrorEnvelope passes the error through WireError first, so an
 * uncoded failure leaves as the generic internal error. On the way in, ParseErrorEnvelope turns a
 * body back into an Error with the caller's HTTP status, and ErrorFromResponse supplies a fallback
 * when that yields nothing. No state is kept between calls.
 */
#include "api/error.h"

#include <utility>

#include "api/json_read.h"

namespace quorvane::api {
namespace {

struct CodeStatus {
  std::string_view code;
  int status;
};

constexpr CodeStatus kStatuses[] = {
    {kUnauthorized, 401},
    {kForbidden, 403},
    {kNotInvited, 403},
    {kLoginUnavailable, 503},
    {kDeviceDenied, 403},
    {kDeviceExpired, 410},
    {kRateLimited, 429},
    {kInvalidRequest, 400},
    {kInvalidSlug, 400},
    {kSlugReserved, 409},
    {kSlugTaken, 409},
    {kZoneUnknown, 400},
    {kQuotaExceeded, 429},
    {kNotFound, 404},
    {kArchiveTooLarge, 413},
    {kArchiveInvalid, 400},
    {kArchiveForbiddenFile, 400},
    {kPublishFailed, 500},
    {kInsufficientStorage, 507},
    {kWPUnavailable, 503},
    {kWPRefused, 403},
    {kArtisanUnavailable, 503},
    {kArtisanRefused, 403},
    {kUsage, 400},
    {kInternal, 500},
};

}  // namespace

// A linear scan of kStatuses; a code added to the header but not to the table silently gets 500.
int StatusFor(std::string_view code) {
  for (const CodeStatus& cs : kStatuses) {
    if (cs.code == code) return cs.status;
  }
  return 500;
}

Error NewError(std::string_view code, std::string message, std::string hint) {
  return Error::Coded(std::string(code), StatusFor(code), std::move(message), std::move(hint));
}

Error Errorf(std::string_view code, std::string_view fmt, std::initializer_list<FormatArg> args) {
  return NewError(code, Format(fmt, args));
}

Error InternalError() { return Error::Coded(kInternal, 500, "internal error"); }

Error WireError(const Error& e) {
  const Error* coded = e.FindCoded();
  if (coded == nullptr) return InternalError();
  // Rebuilt rather than copied so the cause chain (with its private text)
  // stays behind.
  return Error::Coded(coded->code(), coded->status() == 0 ? 500 : coded->status(), coded->message(),
                      coded->hint(), coded->docs_url());
}

// Looks at the whole cause chain, while WireError stops at the first coded error. This can
// therefore be true for a deeper code than the one the caller is shown.
bool IsCode(const Error& e, std::string_view code) {
  for (const Error* c = &e; c != nullptr; c = c->cause()) {
    if (c->coded() && c->code() == code) return true;
  }
  return false;
}

// Writes `e` as it stands, without filtering; WriteErrorEnvelope applies WireError before calling
// it.
void WriteJson(JsonWriter& w, const Error& e) {
  w.BeginObject();
  w.Field("code", e.code());
  w.Field("message", e.message());
  w.Field("hint", e.hint(), Omit::kEmpty);
  w.Field("docs_url", e.docs_url(), Omit::kEmpty);
  w.EndObject();
}

void WriteErrorEnvelope(JsonWriter& w, const Error& e) {
  w.BeginObject();
  w.Key("error");
  WriteJson(w, WireError(e));
  w.EndObject();
}

std::string ErrorEnvelopeJson(const Error& e, int indent) {
  JsonWriter w(indent);
  WriteErrorEnvelope(w, e);
  return w.Take();
}

std::optional<Error> ParseErrorEnvelope(std::string_view body, int http_status) {
  Json value;
  std::string_view text;
  if (!ParseJson(body, Trailing::kReject, &value, &text).ok()) return std::nullopt;
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("error");
  if (it == value.end() || it->is_null()) return std::nullopt;
  std::string code, message, hint, docs_url;
  // The source text is left empty because it serves Raw, which is not used here. A non-object
  // "error" already fails in the constructor, and Done reports that below.
  ObjectReader r(*it, std::string_view(), "Error");
  r.Str("code", &code).Str("message", &message).Str("hint", &hint).Str("docs_url", &docs_url);
  if (!r.Done().ok()) return std::nullopt;
  // Without a code the answer is not a wire error: nothing could branch on it.
  if (code.empty()) return std::nullopt;
  return Error::Coded(std::move(code), http_status, std::move(message), std::move(hint),
                      std::move(docs_url));
}

Error ErrorFromResponse(std::string_view body, int http_status) {
  if (std::optional<Error> parsed = ParseErrorEnvelope(body, http_status)) return *parsed;
  // An HTML page answered with 502 becomes code internal, status 502, "gateway returned HTTP 502".
  return Error::Coded(kInternal, http_status, Format("gateway returned HTTP %d", {http_status}));
}

}  // namespace quorvane::api
