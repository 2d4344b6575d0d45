// The wire error: stable codes, the HTTP status each travels with, and the
// envelope {"error": {...}} of every failed REST call.
//
// The wire `Error` is base's coded `quorvane::Error` (code, message, hint,
// docs_url, status); this header adds the vocabulary and the JSON form. The
// status is never written into JSON; a reader takes it from the HTTP status.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "base/json_writer.h"

namespace quorvane::api {

// The stable codes. Clients branch on them; never change their spelling.
inline constexpr char kUnauthorized[] = "unauthorized";
inline constexpr char kForbidden[] = "forbidden";
inline constexpr char kNotInvited[] = "not_invited";
inline constexpr char kLoginUnavailable[] = "login_unavailable";
inline constexpr char kDeviceDenied[] = "device_denied";
inline constexpr char kDeviceExpired[] = "device_expired";
inline constexpr char kRateLimited[] = "rate_limited";
inline constexpr char kInvalidRequest[] = "invalid_request";
inline constexpr char kInvalidSlug[] = "invalid_slug";
inline constexpr char kSlugReserved[] = "slug_reserved";
inline constexpr char kSlugTaken[] = "slug_taken";
inline constexpr char kZoneUnknown[] = "zone_unknown";
inline constexpr char kQuotaExceeded[] = "quota_exceeded";
inline constexpr char kNotFound[] = "not_found";
inline constexpr char kArchiveTooLarge[] = "archive_too_large";
inline constexpr char kArchiveInvalid[] = "archive_invalid";
inline constexpr char kArchiveForbiddenFile[] = "archive_forbidden_file";
inline constexpr char kPublishFailed[] = "publish_failed";
inline constexpr char kInsufficientStorage[] = "insufficient_storage";
inline constexpr char kWPUnavailable[] = "wp_unavailable";
inline constexpr char kWPRefused[] = "wp_refused";
inline constexpr char kArtisanUnavailable[] = "artisan_unavailable";
inline constexpr char kArtisanRefused[] = "artisan_refused";
// A command line the CLI cannot run: an unknown command or flag, a missing or
// extra argument, a value it cannot parse. Raised on the caller's machine.
inline constexpr char kUsage[] = "usage";
inline constexpr char kInternal[] = "internal";

// The usual HTTP status of `code` (401 for unauthorized, 404 for not_found,
// ...). The exceptions (invalid_request 409 for an approval already decided,
// internal 502 for a failed outside party) are given explicitly by their
// raisers. Unknown codes give 500.
int StatusFor(std::string_view code);

// The statuses a raiser gives instead of its code's usual one, on purpose.
enum class Http : int {
  kConflict = 409,    // invalid_request: the state changed under the caller
  kBadGateway = 502,  // internal: an outside party (GitHub, a runner) failed
};

// A coded error with the usual status of `code` and no documentation link.
Error NewError(std::string_view code, std::string message, std::string hint = "");
// The same with a printf-like message (base/format.h: %s %d %q %v).
Error Errorf(std::string_view code, std::string_view fmt, std::initializer_list<FormatArg> args);

// 500 internal "internal error": what a caller sees of any failure that is
// not a coded error.
Error InternalError();

// The error a caller may see for `e`: the first coded error in its chain
// (without the chain, status 0 turned into 500), or InternalError() when
// there is none. The text of an uncoded failure never passes through.
Error WireError(const Error& e);

// True when `e` is, or wraps, a coded error whose code is `code`.
bool IsCode(const Error& e, std::string_view code);

// Writes the error object: code, message, then hint and docs_url when not
// empty. The status is never written.
void WriteJson(JsonWriter& w, const Error& e);

// Writes {"error": {...}} for WireError(e).
void WriteErrorEnvelope(JsonWriter& w, const Error& e);

// The envelope of WireError(e) as text with `indent` (no trailing newline).
std::string ErrorEnvelopeJson(const Error& e, int indent = 2);

// Reads an error envelope answered with `http_status`: the body's code,
// message, hint and docs_url with the given status. Nothing unless the body
// is a JSON object whose member "error" is an error object with a code.
// (A Result cannot carry an Error as its value, hence the optional.)
std::optional<Error> ParseErrorEnvelope(std::string_view body, int http_status);

// The error a client reports for a failed answer (status >= 400): the
// envelope's error when the body holds one, else internal "gateway returned
// HTTP <status>" with that status.
Error ErrorFromResponse(std::string_view body, int http_status);

}  // namespace quorvane::api
