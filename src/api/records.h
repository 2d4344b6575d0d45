// The wire records: every JSON body the gateway answers or accepts, shared by
// the gateway, the HTTP client and the MCP tools.
//
// Each record lists its JSON keys once, in kWireFields (api/wire_fields.h);
// that list drives both directions. Writing (`WriteJson`) puts the keys in
// the list's order and leaves out the fields marked Omit::kEmpty when they
// hold "", 0, false, an absent optional or an empty list. Lists that are
// always written come out as [] when empty. Times are RFC 3339 text in UTC
// (base/timetext.h).
//
// Reading (`FromJson`) follows the usual rules of JSON readers in this system:
// unknown keys are ignored; a missing key, or null for a string, number, bool,
// time or nested record, leaves the field as it was; null for a list empties
// it and null for an optional field resets it; integers must be whole numbers
// that fit in 64 bits (1.0, 1e3 and 2^63 are refused, never rounded through a
// double); a time must be a string in RFC 3339 form. Raw JSON fields keep the
// bytes of the value exactly as they stood in the input. A list of strings
// reads a null element as "".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/wire_fields.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "base/timetext.h"

namespace quorvane::api {

// ---- Identity and tokens ----

struct User {
  int64_t id = 0;
  std::string login;
  std::string name;
  std::string email;
  std::string role;  // "owner" or "staff"
  Time created_at;

  bool operator==(const User&) const = default;

  static constexpr std::string_view kWireName = "User";
  static constexpr std::string_view kListKey = "users";  // {"users": [...]} answers
  static constexpr auto kWireFields = std::tuple{
      Field("id", &User::id),
      Field("login", &User::login),
      Field("name", &User::name, Omit::kEmpty),
      Field("email", &User::email, Omit::kEmpty),
      Field("role", &User::role),
      Field("created_at", &User::created_at),
  };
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
  std::string user;  // filled in owner listings

  bool operator==(const Token&) const = default;

  static constexpr std::string_view kWireName = "Token";
  static constexpr std::string_view kListKey = "tokens";  // {"tokens": [...]} answers
  static constexpr auto kWireFields = std::tuple{
      Field("id", &Token::id),
      Field("name", &Token::name),
      Field("scopes", &Token::scopes),
      Field("created_at", &Token::created_at),
      Field("last_used_at", &Token::last_used_at, Omit::kEmpty),
      Field("expires_at", &Token::expires_at),
      Field("revoked_at", &Token::revoked_at, Omit::kEmpty),
      Field("user", &Token::user, Omit::kEmpty),
  };
};

struct MeResponse {
  User user;
  Token token;

  bool operator==(const MeResponse&) const = default;

  static constexpr std::string_view kWireName = "MeResponse";
  static constexpr auto kWireFields = std::tuple{
      Field("user", &MeResponse::user),
      Field("token", &MeResponse::token),
  };
};

struct InviteRequest {
  std::string login;
  std::string role;

  bool operator==(const InviteRequest&) const = default;

  static constexpr std::string_view kWireName = "InviteRequest";
  static constexpr auto kWireFields = std::tuple{
      Field("login", &InviteRequest::login),
      Field("role", &InviteRequest::role),
  };
};

struct Invite {
  std::string login;
  std::string role;
  std::string invited_by;
  Time created_at;

  bool operator==(const Invite&) const = default;

  static constexpr std::string_view kWireName = "Invite";
  static constexpr std::string_view kListKey = "invites";  // {"invites": [...]} answers
  static constexpr auto kWireFields = std::tuple{
      Field("login", &Invite::login),
      Field("role", &Invite::role),
      Field("invited_by", &Invite::invited_by),
      Field("created_at", &Invite::created_at),
  };
};

struct DeviceStartRequest {
  std::string client_name;

  bool operator==(const DeviceStartRequest&) const = default;

  static constexpr std::string_view kWireName = "DeviceStartRequest";
  static constexpr auto kWireFields = std::tuple{
      Field("client_name", &DeviceStartRequest::client_name),
  };
};

struct DeviceStartResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;
  int64_t expires_in = 0;  // seconds
  int64_t interval = 0;    // seconds between polls

  bool operator==(const DeviceStartResponse&) const = default;

  static constexpr std::string_view kWireName = "DeviceStartResponse";
  static constexpr auto kWireFields = std::tuple{
      Field("device_code", &DeviceStartResponse::device_code),
      Field("user_code", &DeviceStartResponse::user_code),
      Field("verification_uri", &DeviceStartResponse::verification_uri),
      Field("verification_uri_complete", &DeviceStartResponse::verification_uri_complete,
            Omit::kEmpty),
      Field("expires_in", &DeviceStartResponse::expires_in),
      Field("interval", &DeviceStartResponse::interval),
  };
};

struct DevicePollRequest {
  std::string device_code;

  bool operator==(const DevicePollRequest&) const = default;

  static constexpr std::string_view kWireName = "DevicePollRequest";
  static constexpr auto kWireFields = std::tuple{
      Field("device_code", &DevicePollRequest::device_code),
  };
};

struct DevicePollResponse {
  std::string status;
  std::string token;  // the new secret, once
  std::optional<User> user;
  std::vector<std::string> scopes;

  bool operator==(const DevicePollResponse&) const = default;

  static constexpr std::string_view kWireName = "DevicePollResponse";
  static constexpr auto kWireFields = std::tuple{
      Field("status", &DevicePollResponse::status),
      Field("token", &DevicePollResponse::token, Omit::kEmpty),
      Field("user", &DevicePollResponse::user, Omit::kEmpty),
      Field("scopes", &DevicePollResponse::scopes, Omit::kEmpty),
  };
};

// ---- Sites, versions and domains ----

struct Site {
  int64_t id = 0;
  std::string slug;
  std::string zone;
  std::string host;
  std::string kind;  // "static" or "wp"
  std::string title;
  std::string owner;
  std::string live_url;
  std::optional<int64_t> current_version;
  std::string status;  // "live", "empty" or "deleted"
  Time created_at;
  std::optional<Time> deleted_at;
  std::vector<std::string> wp_plugins;

  bool operator==(const Site&) const = default;

  static constexpr std::string_view kWireName = "Site";
  static constexpr std::string_view kListKey = "sites";  // {"sites": [...]} answers
  static constexpr auto kWireFields = std::tuple{
      Field("id", &Site::id),
      Field("slug", &Site::slug),
      Field("zone", &Site::zone),
      Field("host", &Site::host),
      Field("kind", &Site::kind),
      Field("title", &Site::title, Omit::kEmpty),
      Field("owner", &Site::owner),
      Field("live_url", &Site::live_url),
      Field("current_version", &Site::current_version, Omit::kEmpty),
      Field("status", &Site::status),
      Field("created_at", &Site::created_at),
      Field("deleted_at", &Site::deleted_at, Omit::kEmpty),
      Field("wp_plugins", &Site::wp_plugins, Omit::kEmpty),
  };
};

struct CreateSiteRequest {
  std::string slug;
  std::string zone;
  std::string kind;
  std::string title;

  bool operator==(const CreateSiteRequest&) const = default;

  static constexpr std::string_view kWireName = "CreateSiteRequest";
  static constexpr auto kWireFields = std::tuple{
      Field("slug", &CreateSiteRequest::slug),
      Field("zone", &CreateSiteRequest::zone),
      Field("kind", &CreateSiteRequest::kind),
      Field("title", &CreateSiteRequest::title, Omit::kEmpty),
  };
};

struct Version {
  int64_t num = 0;
  std::string status;  // "uploading", "live", "archived" or "failed"
  int64_t size_bytes = 0;
  int64_t file_count = 0;
  std::string sha256;
  std::string message;
  std::string created_by;
  Time created_at;
  std::string url;

  bool operator==(const Version&) const = default;

  static constexpr std::string_view kWireName = "Version";
  static constexpr std::string_view kListKey = "versions";  // {"versions": [...]} answers
  static constexpr auto kWireFields = std::tuple{
      Field("num", &Version::num),
      Field("status", &Version::status),
      Field("size_bytes", &Version::size_bytes),
      Field("file_count", &Version::file_count),
      Field("sha256", &Version::sha256),
      Field("message", &Version::message, Omit::kEmpty),
      Field("created_by", &Version::created_by),
      Field("created_at", &Version::created_at),
      Field("url", &Version::url, Omit::kEmpty),
  };
};

struct Changed {
  int64_t files = 0;
  int64_t bytes = 0;

  bool operator==(const Changed&) const = default;

  static constexpr std::string_view kWireName = "Changed";
  static constexpr auto kWireFields = std::tuple{
      Field("files", &Changed::files),
      Field("bytes", &Changed::bytes),
  };
};

struct PublishReceipt {
  Site site;
  Version version;
  std::string live_url;
  std::string version_url;
  Changed changed;
  std::string share_blurb;
  std::vector<std::string> next_steps;
  std::vector<std::string> warnings;
  // False when nothing changed: a rollback to the version already live. Read
  // as true when absent, as older gateways never leave the live version be.
  bool live_changed = true;
  // The version that was live before this one went live; none on a first
  // publish or when nothing changed.
  std::optional<int64_t> previous_version;
  // True when a publish sent the same files as the live version and so made
  // no new version: `version` is the live one.
  bool unchanged = false;

  bool operator==(const PublishReceipt&) const = default;

  static constexpr std::string_view kWireName = "PublishReceipt";
  static constexpr auto kWireFields = std::tuple{
      Field("site", &PublishReceipt::site),
      Field("version", &PublishReceipt::version),
      Field("live_url", &PublishReceipt::live_url),
      Field("version_url", &PublishReceipt::version_url, Omit::kEmpty),
      Field("changed", &PublishReceipt::changed),
      Field("share_blurb", &PublishReceipt::share_blurb),
      Field("next_steps", &PublishReceipt::next_steps, Omit::kEmpty),
      Field("warnings", &PublishReceipt::warnings, Omit::kEmpty),
      Field("live_changed", &PublishReceipt::live_changed),
      Field("previous_version", &PublishReceipt::previous_version, Omit::kEmpty),
      Field("unchanged", &PublishReceipt::unchanged, Omit::kEmpty),
  };
};

// A site described by its files instead of their bytes: one text per file,
// "<sha256> <size> <mode> <path>" (archive/manifest.h).
struct ManifestRequest {
  std::string host;  // from the path
  std::vector<std::string> files;

  bool operator==(const ManifestRequest&) const = default;

  // A site of 20,000 files with long paths.
  static constexpr int64_t kMaxBodyBytes = 24 << 20;
  static constexpr std::string_view kWireName = "ManifestRequest";
  static constexpr auto kWireFields = std::tuple{
      Field("host", &ManifestRequest::host, Omit::kEmpty),
      Field("files", &ManifestRequest::files),
  };
};

// What a publish of a manifest would send and change.
struct PublishPlan {
  // The digests whose files must be uploaded; the gateway holds the others.
  std::vector<std::string> missing;
  // Paths added, changed or removed against the live version (all of them
  // when there is none).
  int64_t files_changed = 0;
  std::optional<int64_t> live_version;
  // The same files as the live version.
  bool unchanged = false;

  bool operator==(const PublishPlan&) const = default;

  static constexpr std::string_view kWireName = "PublishPlan";
  static constexpr auto kWireFields = std::tuple{
      Field("missing", &PublishPlan::missing),
      Field("files_changed", &PublishPlan::files_changed),
      Field("live_version", &PublishPlan::live_version, Omit::kEmpty),
      Field("unchanged", &PublishPlan::unchanged),
  };
};

struct RollbackRequest {
  std::string host;  // from the path
  int64_t version = 0;

  bool operator==(const RollbackRequest&) const = default;

  static constexpr std::string_view kWireName = "RollbackRequest";
  static constexpr auto kWireFields = std::tuple{
      Field("host", &RollbackRequest::host, Omit::kEmpty),
      Field("version", &RollbackRequest::version),
  };
};

// The User-Agent of the gateway's own requests to a site (the checks that a
// new version is served), so that its access log tells them from visitors.
inline constexpr char kVerifierUserAgent[] = "quorvane-verifier";

struct LogsResponse {
  std::string host;
  std::vector<std::string> lines;  // oldest first

  bool operator==(const LogsResponse&) const = default;

  static constexpr std::string_view kWireName = "LogsResponse";
  static constexpr auto kWireFields = std::tuple{
      Field("host", &LogsResponse::host),
      Field("lines", &LogsResponse::lines),
  };
};

struct Limits {
  int64_t max_sites_per_user = 0;
  int64_t max_archive_bytes = 0;
  int64_t max_file_bytes = 0;
  int64_t max_files = 0;
  int64_t versions_retained = 0;

  bool operator==(const Limits&) const = default;

  static constexpr std::string_view kWireName = "Limits";
  static constexpr auto kWireFields = std::tuple{
      Field("max_sites_per_user", &Limits::max_sites_per_user),
      Field("max_archive_bytes", &Limits::max_archive_bytes),
      Field("max_file_bytes", &Limits::max_file_bytes),
      Field("max_files", &Limits::max_files),
      Field("versions_retained", &Limits::versions_retained),
  };
};

struct ZonesResponse {
  std::vector<std::string> zones;
  std::vector<std::string> reserved_slugs;
  Limits limits;

  bool operator==(const ZonesResponse&) const = default;

  static constexpr std::string_view kWireName = "ZonesResponse";
  static constexpr auto kWireFields = std::tuple{
      Field("zones", &ZonesResponse::zones),
      Field("reserved_slugs", &ZonesResponse::reserved_slugs),
      Field("limits", &ZonesResponse::limits),
  };
};

struct SiteAlias {
  std::string host;  // the custom domain
  std::string site;  // host of the site
  Time created_at;

  bool operator==(const SiteAlias&) const = default;

  static constexpr std::string_view kWireName = "SiteAlias";
  static constexpr std::string_view kListKey = "domains";  // {"domains": [...]} answers
  static constexpr auto kWireFields = std::tuple{
      Field("host", &SiteAlias::host),
      Field("site", &SiteAlias::site),
      Field("created_at", &SiteAlias::created_at),
  };
};

struct DomainRequest {
  std::string host;  // from the path
  std::string domain;
  std::string rationale;

  bool operator==(const DomainRequest&) const = default;

  static constexpr std::string_view kWireName = "DomainRequest";
  static constexpr auto kWireFields = std::tuple{
      Field("host", &DomainRequest::host, Omit::kEmpty),
      Field("domain", &DomainRequest::domain),
      Field("rationale", &DomainRequest::rationale, Omit::kEmpty),
  };
};

// ---- Approvals ----

struct Approval {
  int64_t id = 0;
  std::string action;
  std::string target;
  std::string payload;
  std::string rationale;
  std::string status;
  std::string requested_by;
  std::string decided_by;
  std::optional<Time> decided_at;
  std::string result;
  Time created_at;
  Time expires_at;

  bool operator==(const Approval&) const = default;

  static constexpr std::string_view kWireName = "Approval";
  static constexpr std::string_view kListKey = "approvals";  // {"approvals": [...]} answers
  static constexpr auto kWireFields = std::tuple{
      Field("id", &Approval::id),
      Field("action", &Approval::action),
      Field("target", &Approval::target),
      RawField("payload", &Approval::payload, Omit::kEmpty),
      Field("rationale", &Approval::rationale, Omit::kEmpty),
      Field("status", &Approval::status),
      Field("requested_by", &Approval::requested_by),
      Field("decided_by", &Approval::decided_by, Omit::kEmpty),
      Field("decided_at", &Approval::decided_at, Omit::kEmpty),
      Field("result", &Approval::result, Omit::kEmpty),
      Field("created_at", &Approval::created_at),
      Field("expires_at", &Approval::expires_at),
  };
};

struct ApprovalRequest {
  std::string action;
  std::string payload;
  std::string rationale;

  bool operator==(const ApprovalRequest&) const = default;

  static constexpr std::string_view kWireName = "ApprovalRequest";
  static constexpr auto kWireFields = std::tuple{
      Field("action", &ApprovalRequest::action),
      RawField("payload", &ApprovalRequest::payload),
      Field("rationale", &ApprovalRequest::rationale, Omit::kEmpty),
  };
};

struct ApprovalReceipt {
  Approval approval;
  bool existing = false;
  std::string share_blurb;
  std::vector<std::string> next_steps;

  bool operator==(const ApprovalReceipt&) const = default;

  static constexpr std::string_view kWireName = "ApprovalReceipt";
  static constexpr auto kWireFields = std::tuple{
      Field("approval", &ApprovalReceipt::approval),
      Field("existing", &ApprovalReceipt::existing, Omit::kEmpty),
      Field("share_blurb", &ApprovalReceipt::share_blurb),
      Field("next_steps", &ApprovalReceipt::next_steps, Omit::kEmpty),
  };
};

// ---- WordPress lane ----

struct BlueprintInfo {
  std::string name;
  std::string description;

  bool operator==(const BlueprintInfo&) const = default;

  static constexpr std::string_view kWireName = "BlueprintInfo";
  static constexpr std::string_view kListKey = "blueprints";  // {"blueprints": [...]} answers
  static constexpr auto kWireFields = std::tuple{
      Field("name", &BlueprintInfo::name),
      Field("description", &BlueprintInfo::description),
  };
};

struct CreateWPSiteRequest {
  std::string slug;
  std::string title;
  std::string blueprint;
  std::string email;

  bool operator==(const CreateWPSiteRequest&) const = default;

  static constexpr std::string_view kWireName = "CreateWPSiteRequest";
  static constexpr auto kWireFields = std::tuple{
      Field("slug", &CreateWPSiteRequest::slug),
      Field("title", &CreateWPSiteRequest::title, Omit::kEmpty),
      Field("blueprint", &CreateWPSiteRequest::blueprint, Omit::kEmpty),
      Field("email", &CreateWPSiteRequest::email, Omit::kEmpty),
  };
};

struct WPCredentials {
  std::string host;
  std::string admin_url;
  std::string rest_url;
  std::string wp_login;
  std::string app_password;
  std::string password;
  std::string note;

  bool operator==(const WPCredentials&) const = default;

  static constexpr std::string_view kWireName = "WPCredentials";
  static constexpr auto kWireFields = std::tuple{
      Field("host", &WPCredentials::host),
      Field("admin_url", &WPCredentials::admin_url),
      Field("rest_url", &WPCredentials::rest_url),
      Field("wp_login", &WPCredentials::wp_login),
      Field("app_password", &WPCredentials::app_password, Omit::kEmpty),
      Field("password", &WPCredentials::password, Omit::kEmpty),
      Field("note", &WPCredentials::note),
  };
};

struct WPSiteReceipt {
  Site site;
  WPCredentials credentials;
  std::string share_blurb;
  std::vector<std::string> next_steps;
  std::vector<std::string> warnings;

  bool operator==(const WPSiteReceipt&) const = default;

  static constexpr std::string_view kWireName = "WPSiteReceipt";
  static constexpr auto kWireFields = std::tuple{
      Field("site", &WPSiteReceipt::site),
      Field("credentials", &WPSiteReceipt::credentials),
      Field("share_blurb", &WPSiteReceipt::share_blurb),
      Field("next_steps", &WPSiteReceipt::next_steps, Omit::kEmpty),
      Field("warnings", &WPSiteReceipt::warnings, Omit::kEmpty),
  };
};

struct WPRunRequest {
  std::string host;  // from the path
  std::vector<std::string> args;

  bool operator==(const WPRunRequest&) const = default;

  static constexpr std::string_view kWireName = "WPRunRequest";
  static constexpr auto kWireFields = std::tuple{
      Field("host", &WPRunRequest::host, Omit::kEmpty),
      Field("args", &WPRunRequest::args),
  };
};

struct WPRunResponse {
  std::string host;
  std::vector<std::string> args;
  std::string stdout_text;
  std::string stderr_text;
  int64_t exit_code = 0;
  std::string duration;  // human-readable, e.g. "1.5s"

  bool operator==(const WPRunResponse&) const = default;

  static constexpr std::string_view kWireName = "WPRunResponse";
  static constexpr auto kWireFields = std::tuple{
      Field("host", &WPRunResponse::host),           Field("args", &WPRunResponse::args),
      Field("stdout", &WPRunResponse::stdout_text),  Field("stderr", &WPRunResponse::stderr_text),
      Field("exit_code", &WPRunResponse::exit_code), Field("duration", &WPRunResponse::duration),
  };
};

struct WPAccountRequest {
  std::string login;  // from the path
  std::string email;

  bool operator==(const WPAccountRequest&) const = default;

  static constexpr std::string_view kWireName = "WPAccountRequest";
  static constexpr auto kWireFields = std::tuple{
      Field("login", &WPAccountRequest::login, Omit::kEmpty),
      Field("email", &WPAccountRequest::email),
  };
};

struct WPAccount {
  std::string login;
  std::string wp_login;
  std::string email;

  bool operator==(const WPAccount&) const = default;

  static constexpr std::string_view kWireName = "WPAccount";
  static constexpr auto kWireFields = std::tuple{
      Field("login", &WPAccount::login),
      Field("wp_login", &WPAccount::wp_login),
      Field("email", &WPAccount::email),
  };
};

struct WPPluginsRequest {
  std::string host;  // from the path
  std::vector<std::string> plugins;

  bool operator==(const WPPluginsRequest&) const = default;

  static constexpr std::string_view kWireName = "WPPluginsRequest";
  static constexpr auto kWireFields = std::tuple{
      Field("host", &WPPluginsRequest::host, Omit::kEmpty),
      Field("plugins", &WPPluginsRequest::plugins),
  };
};

struct WPPlugins {
  std::string host;
  std::vector<std::string> plugins;

  bool operator==(const WPPlugins&) const = default;

  static constexpr std::string_view kWireName = "WPPlugins";
  static constexpr auto kWireFields = std::tuple{
      Field("host", &WPPlugins::host),
      Field("plugins", &WPPlugins::plugins),
  };
};

// ---- Laravel lane ----

struct LaravelApp {
  std::string name;
  std::vector<std::string> hosts;
  std::string url;
  std::vector<std::string> members;

  bool operator==(const LaravelApp&) const = default;

  static constexpr std::string_view kWireName = "LaravelApp";
  static constexpr std::string_view kListKey = "apps";  // {"apps": [...]} answers
  static constexpr auto kWireFields = std::tuple{
      Field("name", &LaravelApp::name),
      Field("hosts", &LaravelApp::hosts),
      Field("url", &LaravelApp::url),
      Field("members", &LaravelApp::members, Omit::kEmpty),
  };
};

struct ArtisanRunRequest {
  std::string app;  // from the path
  std::vector<std::string> args;

  bool operator==(const ArtisanRunRequest&) const = default;

  static constexpr std::string_view kWireName = "ArtisanRunRequest";
  static constexpr auto kWireFields = std::tuple{
      Field("app", &ArtisanRunRequest::app, Omit::kEmpty),
      Field("args", &ArtisanRunRequest::args),
  };
};

struct ArtisanRunResponse {
  std::string app;
  std::vector<std::string> args;
  std::string stdout_text;
  std::string stderr_text;
  int64_t exit_code = 0;
  std::string duration;

  bool operator==(const ArtisanRunResponse&) const = default;

  static constexpr std::string_view kWireName = "ArtisanRunResponse";
  static constexpr auto kWireFields = std::tuple{
      Field("app", &ArtisanRunResponse::app),
      Field("args", &ArtisanRunResponse::args),
      Field("stdout", &ArtisanRunResponse::stdout_text),
      Field("stderr", &ArtisanRunResponse::stderr_text),
      Field("exit_code", &ArtisanRunResponse::exit_code),
      Field("duration", &ArtisanRunResponse::duration),
  };
};

// ---- Audit ----

struct AuditEntry {
  int64_t id = 0;
  Time at;
  std::string user;  // empty for unauthenticated actions
  std::string action;
  std::string target;
  std::string result;
  std::string detail;
  std::string ip;

  bool operator==(const AuditEntry&) const = default;

  static constexpr std::string_view kWireName = "AuditEntry";
  static constexpr std::string_view kListKey = "entries";  // {"entries": [...]} answers
  static constexpr auto kWireFields = std::tuple{
      Field("id", &AuditEntry::id),
      Field("at", &AuditEntry::at),
      Field("user", &AuditEntry::user),
      Field("action", &AuditEntry::action),
      Field("target", &AuditEntry::target, Omit::kEmpty),
      Field("result", &AuditEntry::result),
      Field("detail", &AuditEntry::detail, Omit::kEmpty),
      Field("ip", &AuditEntry::ip, Omit::kEmpty),
  };
};

// A static site's versions and the bytes of their files.
struct SiteStats {
  std::string host;
  int64_t versions = 0;
  int64_t bytes = 0;

  bool operator==(const SiteStats&) const = default;

  static constexpr std::string_view kWireName = "SiteStats";
  static constexpr auto kWireFields = std::tuple{
      Field("host", &SiteStats::host),
      Field("versions", &SiteStats::versions),
      Field("bytes", &SiteStats::bytes),
  };
};

// ---- Requests that only name things (their fields travel in the path or query) ----

// No arguments.
struct NoArgs {
  bool operator==(const NoArgs&) const = default;

  static constexpr std::string_view kWireName = "NoArgs";
  static constexpr auto kWireFields = std::tuple{};
};

// A site by host (or bare slug).
struct SiteRef {
  std::string host;

  bool operator==(const SiteRef&) const = default;

  static constexpr std::string_view kWireName = "SiteRef";
  static constexpr auto kWireFields = std::tuple{
      Field("host", &SiteRef::host),
  };
};

// The newest `lines` lines of a site's access log (the gateway applies the range).
struct LogsQuery {
  std::string host;
  int64_t lines = 0;

  bool operator==(const LogsQuery&) const = default;

  static constexpr std::string_view kWireName = "LogsQuery";
  static constexpr auto kWireFields = std::tuple{
      Field("host", &LogsQuery::host),
      Field("lines", &LogsQuery::lines),
  };
};

// The newest `lines` audit entries (the gateway applies the range).
struct AuditQuery {
  int64_t lines = 0;

  bool operator==(const AuditQuery&) const = default;

  static constexpr std::string_view kWireName = "AuditQuery";
  static constexpr auto kWireFields = std::tuple{
      Field("lines", &AuditQuery::lines),
  };
};

// A GitHub login.
struct LoginRef {
  std::string login;

  bool operator==(const LoginRef&) const = default;

  static constexpr std::string_view kWireName = "LoginRef";
  static constexpr auto kWireFields = std::tuple{
      Field("login", &LoginRef::login),
  };
};

// A token by id.
struct TokenRef {
  int64_t id = 0;

  bool operator==(const TokenRef&) const = default;

  static constexpr std::string_view kWireName = "TokenRef";
  static constexpr std::string_view kIdNoun = "token";  // "token id must be a number"
  static constexpr auto kWireFields = std::tuple{
      Field("id", &TokenRef::id),
  };
};

// An approval request by id.
struct ApprovalRef {
  int64_t id = 0;

  bool operator==(const ApprovalRef&) const = default;

  static constexpr std::string_view kWireName = "ApprovalRef";
  static constexpr std::string_view kIdNoun = "approval";
  static constexpr auto kWireFields = std::tuple{
      Field("id", &ApprovalRef::id),
  };
};

// A custom domain of a site.
struct DomainRef {
  std::string host;
  std::string domain;

  bool operator==(const DomainRef&) const = default;

  static constexpr std::string_view kWireName = "DomainRef";
  static constexpr auto kWireFields = std::tuple{
      Field("host", &DomainRef::host),
      Field("domain", &DomainRef::domain),
  };
};

// A user's access to a Laravel app.
struct AppMemberRef {
  std::string app;
  std::string login;

  bool operator==(const AppMemberRef&) const = default;

  static constexpr std::string_view kWireName = "AppMemberRef";
  static constexpr auto kWireFields = std::tuple{
      Field("app", &AppMemberRef::app),
      Field("login", &AppMemberRef::login),
  };
};

// The answer of removals and revocations: {"status": "removed"}.
struct Done {
  std::string status;

  bool operator==(const Done&) const = default;

  static constexpr std::string_view kWireName = "Done";
  static constexpr auto kWireFields = std::tuple{
      Field("status", &Done::status),
  };
};

// ---- Writing ----

// Writes the record as one JSON object at the writer's current position
// (after a Key, inside an array, or at the top). A raw JSON field must hold
// one valid JSON value; it is copied as is. Defined for every record of this
// header; for a record declared elsewhere, include api/json_write.h in its .cc.
template <WireRecord T>
void WriteJson(JsonWriter& w, const T& v);

// The same without the keys in `skip` (a request body leaves out the
// fields that travel in its path or query).
template <WireRecord T>
void WriteJsonWithout(JsonWriter& w, const T& v, const std::vector<std::string_view>& skip);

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

// What a field holds, as a failed read reports it.
enum class FieldKind { kText, kTextOrInteger, kInteger, kBool, kTextList, kTime, kRecord };

// The parts of a failed read, for a caller that words its own error rather
// than pass on the reader's text (which may quote the input).
struct ReadFailure {
  enum class Stage {
    kNone,    // nothing failed
    kSyntax,  // the text is not one JSON value
    kShape,   // not an object (nor null) for a record, not an array (of strings) for a list
    kField,   // a field held the wrong kind of value
  };
  Stage stage = Stage::kNone;
  size_t byte = 0;   // kSyntax: where the parser stopped, 1 for the first byte; 0 when unknown
  std::string key;   // kField: the field's key (of the outer record when a nested one failed)
  FieldKind kind{};  // kField: what the field holds
};

// Reads one record, or a list of records or of strings, from JSON text into
// *out (see the reading rules at the top; null reads as "nothing to change"
// for a record and as the empty list for a list). On failure returns a plain
// error whose text says what was wrong, for example
//   field "id" of Site: want an integer, got string
// and *out may be partly filled; with `failure` also fills it in (for a list,
// with the failure of the element that failed). Defined for every record of
// this header; for a record declared elsewhere, include api/json_read.h in its
// .cc.
template <typename T>
Status FromJson(std::string_view text, T* out, Trailing trailing = Trailing::kReject,
                ReadFailure* failure = nullptr);

// Reads the list under `key` of the JSON object in `text` ({"sites": [...]}).
// A missing key or null gives an empty list. Defined as FromJson is.
template <typename T>
Status FromJsonMember(std::string_view text, std::string_view key, std::vector<T>* out);

// Every record of this header, each once: records.cc defines the reader and
// the writer of each, so that the files that include only this header need
// not compile them. A new record joins this list.
#define QUORVANE_API_RECORDS(X) \
  X(User)                       \
  X(Token)                      \
  X(MeResponse)                 \
  X(InviteRequest)              \
  X(Invite)                     \
  X(DeviceStartRequest)         \
  X(DeviceStartResponse)        \
  X(DevicePollRequest)          \
  X(DevicePollResponse)         \
  X(Site)                       \
  X(CreateSiteRequest)          \
  X(Version)                    \
  X(Changed)                    \
  X(PublishReceipt)             \
  X(ManifestRequest)            \
  X(PublishPlan)                \
  X(RollbackRequest)            \
  X(LogsResponse)               \
  X(Limits)                     \
  X(ZonesResponse)              \
  X(SiteAlias)                  \
  X(DomainRequest)              \
  X(Approval)                   \
  X(ApprovalRequest)            \
  X(ApprovalReceipt)            \
  X(BlueprintInfo)              \
  X(CreateWPSiteRequest)        \
  X(WPCredentials)              \
  X(WPSiteReceipt)              \
  X(WPRunRequest)               \
  X(WPRunResponse)              \
  X(WPAccountRequest)           \
  X(WPAccount)                  \
  X(WPPluginsRequest)           \
  X(WPPlugins)                  \
  X(LaravelApp)                 \
  X(ArtisanRunRequest)          \
  X(ArtisanRunResponse)         \
  X(AuditEntry)                 \
  X(NoArgs)                     \
  X(SiteRef)                    \
  X(LogsQuery)                  \
  X(AuditQuery)                 \
  X(LoginRef)                   \
  X(TokenRef)                   \
  X(ApprovalRef)                \
  X(DomainRef)                  \
  X(AppMemberRef)               \
  X(Done)                       \
  X(SiteStats)

}  // namespace quorvane::api
