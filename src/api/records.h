// The wire records: every JSON body the gateway answers or accepts, shared by
// the gateway, the HTTP client and the MCP tools.
//
// Writing (`WriteJson`) puts keys in the order of the fields below and leaves
// out the fields marked "omitted when empty" when they hold "", 0, false, an
// absent optional or an empty list. Lists that are always written come out as
// [] when empty. Times are RFC 3339 text in UTC (base/timetext.h).
//
// Reading (`FromJson`) follows the usual rules of JSON readers in this system:
// unknown keys are ignored; a missing key, or null for a string, number, bool,
// time or nested record, leaves the field as it was; null for a list empties
// it and null for an optional field resets it; integers must be whole numbers
// that fit in 64 bits (1.0, 1e3 and 2^63 are refused, never rounded through a
// double); a time must be a string in RFC 3339 form. Raw JSON fields keep the
// bytes of the value exactly as they stood in the input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"
#include "base/timetext.h"

namespace quorvane::api {

// ---- Identity and tokens ----

struct User {
  int64_t id = 0;
  std::string login;
  std::string name;   // omitted when empty
  std::string email;  // omitted when empty
  std::string role;   // "owner" or "staff"
  Time created_at;

  bool operator==(const User&) const = default;
};

// An API bearer token's public record; the secret is never part of it.
struct Token {
  int64_t id = 0;
  std::string name;
  std::vector<std::string> scopes;
  Time created_at;
  std::optional<Time> last_used_at;
  Time expires_at;
  std::optional<Time> revoked_at;
  std::string user;  // omitted when empty; filled in owner listings

  bool operator==(const Token&) const = default;
};

struct MeResponse {
  User user;
  Token token;

  bool operator==(const MeResponse&) const = default;
};

struct InviteRequest {
  std::string login;
  std::string role;

  bool operator==(const InviteRequest&) const = default;
};

struct Invite {
  std::string login;
  std::string role;
  std::string invited_by;
  Time created_at;

  bool operator==(const Invite&) const = default;
};

struct DeviceStartRequest {
  std::string client_name;

  bool operator==(const DeviceStartRequest&) const = default;
};

struct DeviceStartResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;  // omitted when empty
  int64_t expires_in = 0;                 // seconds
  int64_t interval = 0;                   // seconds between polls

  bool operator==(const DeviceStartResponse&) const = default;
};

struct DevicePollRequest {
  std::string device_code;

  bool operator==(const DevicePollRequest&) const = default;
};

struct DevicePollResponse {
  std::string status;
  std::string token;                // omitted when empty; the new secret, once
  std::optional<User> user;         // omitted when absent
  std::vector<std::string> scopes;  // omitted when empty

  bool operator==(const DevicePollResponse&) const = default;
};

// ---- Sites, versions and domains ----

struct Site {
  int64_t id = 0;
  std::string slug;
  std::string zone;
  std::string host;
  std::string kind;   // "static" or "wp"
  std::string title;  // omitted when empty
  std::string owner;
  std::string live_url;
  std::optional<int64_t> current_version;  // omitted when absent
  std::string status;                      // "live", "empty" or "deleted"
  Time created_at;
  std::optional<Time> deleted_at;       // omitted when absent
  std::vector<std::string> wp_plugins;  // omitted when empty

  bool operator==(const Site&) const = default;
};

struct CreateSiteRequest {
  std::string slug;
  std::string zone;
  std::string kind;
  std::string title;  // omitted when empty

  bool operator==(const CreateSiteRequest&) const = default;
};

struct Version {
  int64_t num = 0;
  std::string status;  // "uploading", "live", "archived" or "failed"
  int64_t size_bytes = 0;
  int64_t file_count = 0;
  std::string sha256;
  std::string message;  // omitted when empty
  std::string created_by;
  Time created_at;
  std::string url;  // omitted when empty

  bool operator==(const Version&) const = default;
};

struct Changed {
  int64_t files = 0;
  int64_t bytes = 0;

  bool operator==(const Changed&) const = default;
};

struct PublishReceipt {
  Site site;
  Version version;
  std::string live_url;
  std::string version_url;  // omitted when empty
  Changed changed;
  std::string share_blurb;
  std::vector<std::string> next_steps;  // omitted when empty
  std::vector<std::string> warnings;    // omitted when empty

  bool operator==(const PublishReceipt&) const = default;
};

struct RollbackRequest {
  int64_t version = 0;

  bool operator==(const RollbackRequest&) const = default;
};

struct LogsResponse {
  std::string host;
  std::vector<std::string> lines;  // oldest first

  bool operator==(const LogsResponse&) const = default;
};

struct Limits {
  int64_t max_sites_per_user = 0;
  int64_t max_archive_bytes = 0;
  int64_t max_file_bytes = 0;
  int64_t max_files = 0;
  int64_t versions_retained = 0;

  bool operator==(const Limits&) const = default;
};

struct ZonesResponse {
  std::vector<std::string> zones;
  std::vector<std::string> reserved_slugs;
  Limits limits;

  bool operator==(const ZonesResponse&) const = default;
};

struct SiteAlias {
  std::string host;  // the custom domain
  std::string site;  // host of the site
  Time created_at;

  bool operator==(const SiteAlias&) const = default;
};

struct DomainRequest {
  std::string domain;
  std::string rationale;  // omitted when empty

  bool operator==(const DomainRequest&) const = default;
};

// ---- Approvals ----

struct Approval {
  int64_t id = 0;
  std::string action;
  std::string target;
  std::string payload;    // raw JSON text; omitted when empty
  std::string rationale;  // omitted when empty
  std::string status;
  std::string requested_by;
  std::string decided_by;          // omitted when empty
  std::optional<Time> decided_at;  // omitted when absent
  std::string result;              // omitted when empty
  Time created_at;
  Time expires_at;

  bool operator==(const Approval&) const = default;
};

struct ApprovalRequest {
  std::string action;
  std::string payload;    // raw JSON text; written as null when empty
  std::string rationale;  // omitted when empty

  bool operator==(const ApprovalRequest&) const = default;
};

struct ApprovalReceipt {
  Approval approval;
  bool existing = false;  // omitted when false
  std::string share_blurb;
  std::vector<std::string> next_steps;  // omitted when empty

  bool operator==(const ApprovalReceipt&) const = default;
};

// ---- WordPress lane ----

struct BlueprintInfo {
  std::string name;
  std::string description;

  bool operator==(const BlueprintInfo&) const = default;
};

struct CreateWPSiteRequest {
  std::string slug;
  std::string title;      // omitted when empty
  std::string blueprint;  // omitted when empty
  std::string email;      // omitted when empty

  bool operator==(const CreateWPSiteRequest&) const = default;
};

struct WPCredentials {
  std::string host;
  std::string admin_url;
  std::string rest_url;
  std::string wp_login;
  std::string app_password;  // omitted when empty
  std::string password;      // omitted when empty
  std::string note;

  bool operator==(const WPCredentials&) const = default;
};

struct WPSiteReceipt {
  Site site;
  WPCredentials credentials;
  std::string share_blurb;
  std::vector<std::string> next_steps;  // omitted when empty
  std::vector<std::string> warnings;    // omitted when empty

  bool operator==(const WPSiteReceipt&) const = default;
};

struct WPRunRequest {
  std::vector<std::string> args;

  bool operator==(const WPRunRequest&) const = default;
};

struct WPRunResponse {
  std::string host;
  std::vector<std::string> args;
  std::string stdout_text;  // key "stdout"
  std::string stderr_text;  // key "stderr"
  int64_t exit_code = 0;
  std::string duration;  // human-readable, e.g. "1.5s"

  bool operator==(const WPRunResponse&) const = default;
};

struct WPAccountRequest {
  std::string email;

  bool operator==(const WPAccountRequest&) const = default;
};

struct WPAccount {
  std::string login;
  std::string wp_login;
  std::string email;

  bool operator==(const WPAccount&) const = default;
};

struct WPPluginsRequest {
  std::vector<std::string> plugins;

  bool operator==(const WPPluginsRequest&) const = default;
};

struct WPPlugins {
  std::string host;
  std::vector<std::string> plugins;

  bool operator==(const WPPlugins&) const = default;
};

// ---- Laravel lane ----

struct LaravelApp {
  std::string name;
  std::vector<std::string> hosts;
  std::string url;
  std::vector<std::string> members;  // omitted when empty

  bool operator==(const LaravelApp&) const = default;
};

struct ArtisanRunRequest {
  std::vector<std::string> args;

  bool operator==(const ArtisanRunRequest&) const = default;
};

struct ArtisanRunResponse {
  std::string app;
  std::vector<std::string> args;
  std::string stdout_text;  // key "stdout"
  std::string stderr_text;  // key "stderr"
  int64_t exit_code = 0;
  std::string duration;

  bool operator==(const ArtisanRunResponse&) const = default;
};

// ---- Audit ----

struct AuditEntry {
  int64_t id = 0;
  Time at;
  std::string user;  // empty for unauthenticated actions
  std::string action;
  std::string target;  // omitted when empty
  std::string result;
  std::string detail;  // omitted when empty
  std::string ip;      // omitted when empty

  bool operator==(const AuditEntry&) const = default;
};

// ---- Writing ----

// Writes the record as one JSON object at the writer's current position
// (after a Key, inside an array, or at the top). A raw JSON field must hold
// one valid JSON value; it is copied as is.
void WriteJson(JsonWriter& w, const User& v);
void WriteJson(JsonWriter& w, const Token& v);
void WriteJson(JsonWriter& w, const MeResponse& v);
void WriteJson(JsonWriter& w, const InviteRequest& v);
void WriteJson(JsonWriter& w, const Invite& v);
void WriteJson(JsonWriter& w, const DeviceStartRequest& v);
void WriteJson(JsonWriter& w, const DeviceStartResponse& v);
void WriteJson(JsonWriter& w, const DevicePollRequest& v);
void WriteJson(JsonWriter& w, const DevicePollResponse& v);
void WriteJson(JsonWriter& w, const Site& v);
void WriteJson(JsonWriter& w, const CreateSiteRequest& v);
void WriteJson(JsonWriter& w, const Version& v);
void WriteJson(JsonWriter& w, const Changed& v);
void WriteJson(JsonWriter& w, const PublishReceipt& v);
void WriteJson(JsonWriter& w, const RollbackRequest& v);
void WriteJson(JsonWriter& w, const LogsResponse& v);
void WriteJson(JsonWriter& w, const Limits& v);
void WriteJson(JsonWriter& w, const ZonesResponse& v);
void WriteJson(JsonWriter& w, const SiteAlias& v);
void WriteJson(JsonWriter& w, const DomainRequest& v);
void WriteJson(JsonWriter& w, const Approval& v);
void WriteJson(JsonWriter& w, const ApprovalRequest& v);
void WriteJson(JsonWriter& w, const ApprovalReceipt& v);
void WriteJson(JsonWriter& w, const BlueprintInfo& v);
void WriteJson(JsonWriter& w, const CreateWPSiteRequest& v);
void WriteJson(JsonWriter& w, const WPCredentials& v);
void WriteJson(JsonWriter& w, const WPSiteReceipt& v);
void WriteJson(JsonWriter& w, const WPRunRequest& v);
void WriteJson(JsonWriter& w, const WPRunResponse& v);
void WriteJson(JsonWriter& w, const WPAccountRequest& v);
void WriteJson(JsonWriter& w, const WPAccount& v);
void WriteJson(JsonWriter& w, const WPPluginsRequest& v);
void WriteJson(JsonWriter& w, const WPPlugins& v);
void WriteJson(JsonWriter& w, const LaravelApp& v);
void WriteJson(JsonWriter& w, const ArtisanRunRequest& v);
void WriteJson(JsonWriter& w, const ArtisanRunResponse& v);
void WriteJson(JsonWriter& w, const AuditEntry& v);

// Writes a JSON array of records.
template <typename T>
void WriteJson(JsonWriter& w, const std::vector<T>& items) {
  w.BeginArray();
  for (const T& item : items) WriteJson(w, item);
  w.EndArray();
}

// Writes {"<key>": [records]}: the list answers of the REST API
// ({"sites": [...]}, {"versions": [...]}, ...).
template <typename T>
void WriteJsonMember(JsonWriter& w, std::string_view key, const std::vector<T>& items) {
  w.BeginObject();
  w.Key(key);
  WriteJson(w, items);
  w.EndObject();
}

// The record (or list) as JSON text with `indent` spaces per level (0 =
// compact), without a trailing newline.
template <typename T>
std::string ToJson(const T& v, int indent = 2) {
  JsonWriter w(indent);
  WriteJson(w, v);
  return w.Take();
}

// ---- Reading ----

// What a reader does with data after the first JSON value: a whole document
// must hold one value (kReject; only blanks may follow), a request body may
// carry anything after it (kIgnore).
enum class Trailing { kReject, kIgnore };

// Reads one record from JSON text into *out (see the reading rules at the top;
// null reads as "nothing to change"). On failure returns a plain error whose
// text says what was wrong, for example
//   field "id" of Site: want an integer, got "7"
// and *out may be partly filled. Defined for every record of this header.
template <typename T>
Status FromJson(std::string_view text, T* out, Trailing trailing = Trailing::kReject);

// Reads the list under `key` of the JSON object in `text` ({"sites": [...]}).
// A missing key or null gives an empty list. Defined for every record of this
// header.
template <typename T>
Status FromJsonMember(std::string_view text, std::string_view key, std::vector<T>* out);

}  // namespace quorvane::api
