#include "api/records.h"

#include "api/json_read.h"
#include "base/format.h"

namespace quorvane::api {
namespace {

constexpr Omit kEmpty = Omit::kEmpty;

void timeField(JsonWriter& w, std::string_view key, Time t) { w.Key(key).String(FormatTime(t)); }

void optTimeField(JsonWriter& w, std::string_view key, const std::optional<Time>& t) {
  if (t) timeField(w, key, *t);
}

template <typename T>
void recordField(JsonWriter& w, std::string_view key, const T& v) {
  w.Key(key);
  WriteJson(w, v);
}

}  // namespace

// ---- Writing ----

void WriteJson(JsonWriter& w, const User& v) {
  w.BeginObject();
  w.Field("id", v.id);
  w.Field("login", v.login);
  w.Field("name", v.name, kEmpty);
  w.Field("email", v.email, kEmpty);
  w.Field("role", v.role);
  timeField(w, "created_at", v.created_at);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Token& v) {
  w.BeginObject();
  w.Field("id", v.id);
  w.Field("name", v.name);
  w.Field("scopes", v.scopes);
  timeField(w, "created_at", v.created_at);
  optTimeField(w, "last_used_at", v.last_used_at);
  timeField(w, "expires_at", v.expires_at);
  optTimeField(w, "revoked_at", v.revoked_at);
  w.Field("user", v.user, kEmpty);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const MeResponse& v) {
  w.BeginObject();
  recordField(w, "user", v.user);
  recordField(w, "token", v.token);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const InviteRequest& v) {
  w.BeginObject();
  w.Field("login", v.login);
  w.Field("role", v.role);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Invite& v) {
  w.BeginObject();
  w.Field("login", v.login);
  w.Field("role", v.role);
  w.Field("invited_by", v.invited_by);
  timeField(w, "created_at", v.created_at);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const DeviceStartRequest& v) {
  w.BeginObject();
  w.Field("client_name", v.client_name);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const DeviceStartResponse& v) {
  w.BeginObject();
  w.Field("device_code", v.device_code);
  w.Field("user_code", v.user_code);
  w.Field("verification_uri", v.verification_uri);
  w.Field("verification_uri_complete", v.verification_uri_complete, kEmpty);
  w.Field("expires_in", v.expires_in);
  w.Field("interval", v.interval);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const DevicePollRequest& v) {
  w.BeginObject();
  w.Field("device_code", v.device_code);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const DevicePollResponse& v) {
  w.BeginObject();
  w.Field("status", v.status);
  w.Field("token", v.token, kEmpty);
  if (v.user) recordField(w, "user", *v.user);
  w.Field("scopes", v.scopes, kEmpty);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Site& v) {
  w.BeginObject();
  w.Field("id", v.id);
  w.Field("slug", v.slug);
  w.Field("zone", v.zone);
  w.Field("host", v.host);
  w.Field("kind", v.kind);
  w.Field("title", v.title, kEmpty);
  w.Field("owner", v.owner);
  w.Field("live_url", v.live_url);
  if (v.current_version) w.Key("current_version").Int(*v.current_version);
  w.Field("status", v.status);
  timeField(w, "created_at", v.created_at);
  optTimeField(w, "deleted_at", v.deleted_at);
  w.Field("wp_plugins", v.wp_plugins, kEmpty);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const CreateSiteRequest& v) {
  w.BeginObject();
  w.Field("slug", v.slug);
  w.Field("zone", v.zone);
  w.Field("kind", v.kind);
  w.Field("title", v.title, kEmpty);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Version& v) {
  w.BeginObject();
  w.Field("num", v.num);
  w.Field("status", v.status);
  w.Field("size_bytes", v.size_bytes);
  w.Field("file_count", v.file_count);
  w.Field("sha256", v.sha256);
  w.Field("message", v.message, kEmpty);
  w.Field("created_by", v.created_by);
  timeField(w, "created_at", v.created_at);
  w.Field("url", v.url, kEmpty);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Changed& v) {
  w.BeginObject();
  w.Field("files", v.files);
  w.Field("bytes", v.bytes);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const PublishReceipt& v) {
  w.BeginObject();
  recordField(w, "site", v.site);
  recordField(w, "version", v.version);
  w.Field("live_url", v.live_url);
  w.Field("version_url", v.version_url, kEmpty);
  recordField(w, "changed", v.changed);
  w.Field("share_blurb", v.share_blurb);
  w.Field("next_steps", v.next_steps, kEmpty);
  w.Field("warnings", v.warnings, kEmpty);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const RollbackRequest& v) {
  w.BeginObject();
  w.Field("version", v.version);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const LogsResponse& v) {
  w.BeginObject();
  w.Field("host", v.host);
  w.Field("lines", v.lines);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Limits& v) {
  w.BeginObject();
  w.Field("max_sites_per_user", v.max_sites_per_user);
  w.Field("max_archive_bytes", v.max_archive_bytes);
  w.Field("max_file_bytes", v.max_file_bytes);
  w.Field("max_files", v.max_files);
  w.Field("versions_retained", v.versions_retained);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ZonesResponse& v) {
  w.BeginObject();
  w.Field("zones", v.zones);
  w.Field("reserved_slugs", v.reserved_slugs);
  recordField(w, "limits", v.limits);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const SiteAlias& v) {
  w.BeginObject();
  w.Field("host", v.host);
  w.Field("site", v.site);
  timeField(w, "created_at", v.created_at);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const DomainRequest& v) {
  w.BeginObject();
  w.Field("domain", v.domain);
  w.Field("rationale", v.rationale, kEmpty);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Approval& v) {
  w.BeginObject();
  w.Field("id", v.id);
  w.Field("action", v.action);
  w.Field("target", v.target);
  if (!v.payload.empty()) w.Key("payload").Raw(v.payload);
  w.Field("rationale", v.rationale, kEmpty);
  w.Field("status", v.status);
  w.Field("requested_by", v.requested_by);
  w.Field("decided_by", v.decided_by, kEmpty);
  optTimeField(w, "decided_at", v.decided_at);
  w.Field("result", v.result, kEmpty);
  timeField(w, "created_at", v.created_at);
  timeField(w, "expires_at", v.expires_at);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ApprovalRequest& v) {
  w.BeginObject();
  w.Field("action", v.action);
  w.Key("payload").Raw(v.payload);  // empty writes null
  w.Field("rationale", v.rationale, kEmpty);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ApprovalReceipt& v) {
  w.BeginObject();
  recordField(w, "approval", v.approval);
  w.Field("existing", v.existing, kEmpty);
  w.Field("share_blurb", v.share_blurb);
  w.Field("next_steps", v.next_steps, kEmpty);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const BlueprintInfo& v) {
  w.BeginObject();
  w.Field("name", v.name);
  w.Field("description", v.description);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const CreateWPSiteRequest& v) {
  w.BeginObject();
  w.Field("slug", v.slug);
  w.Field("title", v.title, kEmpty);
  w.Field("blueprint", v.blueprint, kEmpty);
  w.Field("email", v.email, kEmpty);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const WPCredentials& v) {
  w.BeginObject();
  w.Field("host", v.host);
  w.Field("admin_url", v.admin_url);
  w.Field("rest_url", v.rest_url);
  w.Field("wp_login", v.wp_login);
  w.Field("app_password", v.app_password, kEmpty);
  w.Field("password", v.password, kEmpty);
  w.Field("note", v.note);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const WPSiteReceipt& v) {
  w.BeginObject();
  recordField(w, "site", v.site);
  recordField(w, "credentials", v.credentials);
  w.Field("share_blurb", v.share_blurb);
  w.Field("next_steps", v.next_steps, kEmpty);
  w.Field("warnings", v.warnings, kEmpty);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const WPRunRequest& v) {
  w.BeginObject();
  w.Field("args", v.args);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const WPRunResponse& v) {
  w.BeginObject();
  w.Field("host", v.host);
  w.Field("args", v.args);
  w.Field("stdout", v.stdout_text);
  w.Field("stderr", v.stderr_text);
  w.Field("exit_code", v.exit_code);
  w.Field("duration", v.duration);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const WPAccountRequest& v) {
  w.BeginObject();
  w.Field("email", v.email);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const WPAccount& v) {
  w.BeginObject();
  w.Field("login", v.login);
  w.Field("wp_login", v.wp_login);
  w.Field("email", v.email);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const WPPluginsRequest& v) {
  w.BeginObject();
  w.Field("plugins", v.plugins);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const WPPlugins& v) {
  w.BeginObject();
  w.Field("host", v.host);
  w.Field("plugins", v.plugins);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const LaravelApp& v) {
  w.BeginObject();
  w.Field("name", v.name);
  w.Field("hosts", v.hosts);
  w.Field("url", v.url);
  w.Field("members", v.members, kEmpty);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ArtisanRunRequest& v) {
  w.BeginObject();
  w.Field("args", v.args);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ArtisanRunResponse& v) {
  w.BeginObject();
  w.Field("app", v.app);
  w.Field("args", v.args);
  w.Field("stdout", v.stdout_text);
  w.Field("stderr", v.stderr_text);
  w.Field("exit_code", v.exit_code);
  w.Field("duration", v.duration);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const AuditEntry& v) {
  w.BeginObject();
  w.Field("id", v.id);
  timeField(w, "at", v.at);
  w.Field("user", v.user);
  w.Field("action", v.action);
  w.Field("target", v.target, kEmpty);
  w.Field("result", v.result);
  w.Field("detail", v.detail, kEmpty);
  w.Field("ip", v.ip, kEmpty);
  w.EndObject();
}

// ---- Reading ----

Status FromJsonValue(const Json& v, std::string_view text, User* out) {
  ObjectReader r(v, text, "User");
  r.Int("id", &out->id).Str("login", &out->login).Str("name", &out->name);
  r.Str("email", &out->email).Str("role", &out->role).Time("created_at", &out->created_at);
  return r.Done();
}

Status FromJsonValue(const Json& v, std::string_view text, Token* out) {
  ObjectReader r(v, text, "Token");
  r.Int("id", &out->id).Str("name", &out->name).Strings("scopes", &out->scopes);
  r.Time("created_at", &out->created_at).OptTime("last_used_at", &out->last_used_at);
  r.Time("expires_at", &out->expires_at).OptTime("revoked_at", &out->revoked_at);
  r.Str("user", &out->user);
  return r.Done();
}

Status FromJsonValue(const Json& v, std::string_view text, MeResponse* out) {
  ObjectReader r(v, text, "MeResponse");
  r.Record("user", &out->user).Record("token", &out->token);
  return r.Done();
}

Status FromJsonValue(const Json& v, std::string_view text, InviteRequest* out) {
  ObjectReader r(v, text, "InviteRequest");
  r.Str("login", &out->login).Str("role", &out->role);
  return r.Done();
}

Status FromJsonValue(const Json& v, std::string_view text, Invite* out) {
  ObjectReader r(v, text, "Invite");
  r.Str("login", &out->login).Str("role", &out->role).Str("invited_by", &out->invited_by);
  r.Time("created_at", &out->created_at);
  return r.Done();
}

Status FromJsonValue(const Json& v, std::string_view text, DeviceStartRequest* out) {
  ObjectReader r(v, text, "DeviceStartRequest");
  r.Str("client_name", &out->client_name);
  return r.Done();
}

Status FromJsonValue(const Json& v, std::string_view text, DeviceStartResponse* out) {
  ObjectReader r(v, text, "DeviceStartResponse");
  r.Str("device_code", &out->device_code).Str("user_code", &out->user_code);
  r.Str("verification_uri", &out->verification_uri);
  r.Str("verification_uri_complete", &out->verification_uri_complete);
  r.Int("expires_in", &out->expires_in).Int("interval", &out->interval);
  return r.Done();
}

Status FromJsonValue(const Json& v, std::string_view text, DevicePollRequest* out) {
  ObjectReader r(v, text, "DevicePollRequest");
  r.Str("device_code", &out->device_code);
  return r.Done();
}

Status FromJsonValue(const Json& v, std::string_view text, DevicePollResponse* out) {
  ObjectReader r(v, text, "DevicePollResponse");
  r.Str("status", &out->status).Str("token", &out->token).OptRecord("user", &out->user);
  r.Strings("scopes", &out->scopes);
  return r.Done();
}

Status FromJsonValue(const Json& v, std::string_view text, Site* out) {
  ObjectReader r(v, text, "Site");
  r.Int("id", &out->id).Str("slug", &out->slug).Str("zone", &out->zone);
  r.Str("host", &out->host).Str("kind", &out->kind).Str("title", &out->title);
  r.Str("owner", &out->owner).Str("live_url", &out->live_url);
  r.OptInt("current_version", &out->current_version).Str("status", &out->status);
  r.Time("created_at", &out->created_at).OptTime("deleted_at", &out->deleted_at);
  r.Strings("wp_plugins", &out->wp_plugins);
  return r.Done();
}

Status FromJsonValue(const Json& v, std::string_view text, CreateSiteRequest* out) {
  ObjectReader r(v, text, "CreateSiteRequest");
  r.Str("slug", &out->slug).Str("zone", &out->zone).Str("kind", &out->kind);
  r.Str("title", &out->title);
  return r.Done();
}

Status FromJsonValue(const Json& v, std::string_view text, Version* out) {
  ObjectReader r(v, text, "Version");
  r.Int("num", &out->num).Str("status", &out->status).Int("size_bytes", &out->size_bytes);
  r.Int("file_count", &out->file_count).Str("sha256", &out->sha256);
  r.Str("message", &out->message).Str("created_by", &out->created_by);
  r.Time("created_at", &out->created_at).Str("url", &out->url);
  return r.Done();
}

Status FromJsonValue(const Json& v, std::string_view text, Changed* out) {
  ObjectReader r(v, text, "Changed");
  r.Int("files", &out->files).Int("bytes", &out->bytes);
  return r.Done();
}

Status FromJsonValue(const Json& v, std::string_view text, PublishReceipt* out) {
  ObjectReader r(v, text, "PublishReceipt");
  r.Record("site", &out->site).Record("version", &out->version);
  r.Str("live_url", &out->live_url).Str("version_url", &out->version_url);
  r.Record("changed", &out->changed).Str("share_blurb", &out->share_blurb);
  r.Strings("next_steps", &out->next_steps).Strings("warnings", &out->warnings);
  return r.Done();
}

Status FromJsonValue(const Json& v, std::string_view text, RollbackRequest* out) {
  ObjectReader r(v, text, "RollbackRequest");
  r.Int("version", &out->version);
  return r.Done();
}

Status FromJsonValue(const Json& v, std::string_view text, LogsResponse* out) {
  ObjectReader r(v, text, "LogsResponse");
  r.Str("host", &out->host).Strings("lines", &out->lines);
  return r.Done();
}

Status FromJsonValue(const Json& v, std::string_view text, Limits* out) {
  ObjectReader r(v, text, "Limits");
  r.Int("max_sites_per_user", &out->max_sites_per_user);
  r.Int("max_archive_bytes", &out->max_archive_bytes);
  r.Int("max_file_bytes", &out->max_file_bytes).Int("max_files", &out->max_files);
  r.Int("versions_retained", &out->versions_retained);
  return r.Done();
}

Status FromJsonValue(const Json& v, std::string_view text, ZonesResponse* out) {
  ObjectReader r(v, text, "ZonesResponse");
  r.Strings("zones", &out->zones).Strings("reserved_slugs", &out->reserved_slugs);
  r.Record("limits", &out->limits);
  return r.Done();
}

Status FromJsonValue(const Json& v, std::string_view text, SiteAlias* out) {
  ObjectReader r(v, text, "SiteAlias");
  r.Str("host", &out->host).Str("site", &out->site).Time("created_at", &out->created_at);
  return r.Done();
}

Status FromJsonValue(const Json& v, std::string_view text, DomainRequest* out) {
  ObjectReader r(v, text, "DomainRequest");
  r.Str("domain", &out->domain).Str("rationale", &out->rationale);
  return r.Done();
}

Status FromJsonValue(const Json& v, std::string_view text, Approval* out) {
  ObjectReader r(v, text, "Approval");
  r.Int("id", &out->id).Str("action", &out->action).Str("target", &out->target);
  r.Raw("payload", &out->payload).Str("rationale", &out->rationale);
  r.Str("status", &out->status).Str("requested_by", &out->requested_by);
  r.Str("decided_by", &out->decided_by).OptTime("decided_at", &out->decided_at);
  r.Str("result", &out->result).Time("created_at", &out->created_at);
  r.Time("expires_at", &out->expires_at);
  return r.Done();
}

Status FromJsonValue(const Json& v, std::string_view text, ApprovalRequest* out) {
  ObjectReader r(v, text, "ApprovalRequest");
  r.Str("action", &out->action).Raw("payload", &out->payload);
  r.Str("rationale", &out->rationale);
  return r.Done();
}

Status FromJsonValue(const Json& v, std::string_view text, ApprovalReceipt* out) {
  ObjectReader r(v, text, "ApprovalReceipt");
  r.Record("approval", &out->approval).Bool("existing", &out->existing);
  r.Str("share_blurb", &out->share_blurb).Strings("next_steps", &out->next_steps);
  return r.Done();
}

Status FromJsonValue(const Json& v, std::string_view text, BlueprintInfo* out) {
  ObjectReader r(v, text, "BlueprintInfo");
  r.Str("name", &out->name).Str("description", &out->description);
  return r.Done();
}

Status FromJsonValue(const Json& v, std::string_view text, CreateWPSiteRequest* out) {
  ObjectReader r(v, text, "CreateWPSiteRequest");
  r.Str("slug", &out->slug).Str("title", &out->title).Str("blueprint", &out->blueprint);
  r.Str("email", &out->email);
  return r.Done();
}

Status FromJsonValue(const Json& v, std::string_view text, WPCredentials* out) {
  ObjectReader r(v, text, "WPCredentials");
  r.Str("host", &out->host).Str("admin_url", &out->admin_url).Str("rest_url", &out->rest_url);
  r.Str("wp_login", &out->wp_login).Str("app_password", &out->app_password);
  r.Str("password", &out->password).Str("note", &out->note);
  return r.Done();
}

Status FromJsonValue(const Json& v, std::string_view text, WPSiteReceipt* out) {
  ObjectReader r(v, text, "WPSiteReceipt");
  r.Record("site", &out->site).Record("credentials", &out->credentials);
  r.Str("share_blurb", &out->share_blurb).Strings("next_steps", &out->next_steps);
  r.Strings("warnings", &out->warnings);
  return r.Done();
}

Status FromJsonValue(const Json& v, std::string_view text, WPRunRequest* out) {
  ObjectReader r(v, text, "WPRunRequest");
  r.Strings("args", &out->args);
  return r.Done();
}

Status FromJsonValue(const Json& v, std::string_view text, WPRunResponse* out) {
  ObjectReader r(v, text, "WPRunResponse");
  r.Str("host", &out->host).Strings("args", &out->args);
  r.Str("stdout", &out->stdout_text).Str("stderr", &out->stderr_text);
  r.Int("exit_code", &out->exit_code).Str("duration", &out->duration);
  return r.Done();
}

Status FromJsonValue(const Json& v, std::string_view text, WPAccountRequest* out) {
  ObjectReader r(v, text, "WPAccountRequest");
  r.Str("email", &out->email);
  return r.Done();
}

Status FromJsonValue(const Json& v, std::string_view text, WPAccount* out) {
  ObjectReader r(v, text, "WPAccount");
  r.Str("login", &out->login).Str("wp_login", &out->wp_login).Str("email", &out->email);
  return r.Done();
}

Status FromJsonValue(const Json& v, std::string_view text, WPPluginsRequest* out) {
  ObjectReader r(v, text, "WPPluginsRequest");
  r.Strings("plugins", &out->plugins);
  return r.Done();
}

Status FromJsonValue(const Json& v, std::string_view text, WPPlugins* out) {
  ObjectReader r(v, text, "WPPlugins");
  r.Str("host", &out->host).Strings("plugins", &out->plugins);
  return r.Done();
}

Status FromJsonValue(const Json& v, std::string_view text, LaravelApp* out) {
  ObjectReader r(v, text, "LaravelApp");
  r.Str("name", &out->name).Strings("hosts", &out->hosts).Str("url", &out->url);
  r.Strings("members", &out->members);
  return r.Done();
}

Status FromJsonValue(const Json& v, std::string_view text, ArtisanRunRequest* out) {
  ObjectReader r(v, text, "ArtisanRunRequest");
  r.Strings("args", &out->args);
  return r.Done();
}

Status FromJsonValue(const Json& v, std::string_view text, ArtisanRunResponse* out) {
  ObjectReader r(v, text, "ArtisanRunResponse");
  r.Str("app", &out->app).Strings("args", &out->args);
  r.Str("stdout", &out->stdout_text).Str("stderr", &out->stderr_text);
  r.Int("exit_code", &out->exit_code).Str("duration", &out->duration);
  return r.Done();
}

Status FromJsonValue(const Json& v, std::string_view text, AuditEntry* out) {
  ObjectReader r(v, text, "AuditEntry");
  r.Int("id", &out->id).Time("at", &out->at).Str("user", &out->user);
  r.Str("action", &out->action).Str("target", &out->target).Str("result", &out->result);
  r.Str("detail", &out->detail).Str("ip", &out->ip);
  return r.Done();
}

// ---- Whole documents ----

template <typename T>
Status FromJson(std::string_view text, T* out, Trailing trailing) {
  Json value;
  std::string_view value_text;
  TRY(ParseJson(text, trailing, &value, &value_text));
  return FromJsonValue(value, value_text, out);
}

template <typename T>
Status FromJsonMember(std::string_view text, std::string_view key, std::vector<T>* out) {
  out->clear();
  Json value;
  std::string_view value_text;
  TRY(ParseJson(text, Trailing::kReject, &value, &value_text));
  if (value.is_null()) return OkStatus();
  if (!value.is_object()) {
    return Error::Plain("want an object, got " + std::string(value.type_name()));
  }
  auto it = value.find(key);
  if (it == value.end()) return OkStatus();
  std::string_view list_text = JsonMemberText(value_text, key).value_or(std::string_view());
  return FromJsonValue(*it, list_text, out).WithContext(Format("member %q", {key}));
}

#define QUORVANE_API_READERS(T)                                \
  template Status FromJson<T>(std::string_view, T*, Trailing); \
  template Status FromJsonMember<T>(std::string_view, std::string_view, std::vector<T>*)

QUORVANE_API_READERS(User);
QUORVANE_API_READERS(Token);
QUORVANE_API_READERS(MeResponse);
QUORVANE_API_READERS(InviteRequest);
QUORVANE_API_READERS(Invite);
QUORVANE_API_READERS(DeviceStartRequest);
QUORVANE_API_READERS(DeviceStartResponse);
QUORVANE_API_READERS(DevicePollRequest);
QUORVANE_API_READERS(DevicePollResponse);
QUORVANE_API_READERS(Site);
QUORVANE_API_READERS(CreateSiteRequest);
QUORVANE_API_READERS(Version);
QUORVANE_API_READERS(Changed);
QUORVANE_API_READERS(PublishReceipt);
QUORVANE_API_READERS(RollbackRequest);
QUORVANE_API_READERS(LogsResponse);
QUORVANE_API_READERS(Limits);
QUORVANE_API_READERS(ZonesResponse);
QUORVANE_API_READERS(SiteAlias);
QUORVANE_API_READERS(DomainRequest);
QUORVANE_API_READERS(Approval);
QUORVANE_API_READERS(ApprovalRequest);
QUORVANE_API_READERS(ApprovalReceipt);
QUORVANE_API_READERS(BlueprintInfo);
QUORVANE_API_READERS(CreateWPSiteRequest);
QUORVANE_API_READERS(WPCredentials);
QUORVANE_API_READERS(WPSiteReceipt);
QUORVANE_API_READERS(WPRunRequest);
QUORVANE_API_READERS(WPRunResponse);
QUORVANE_API_READERS(WPAccountRequest);
QUORVANE_API_READERS(WPAccount);
QUORVANE_API_READERS(WPPluginsRequest);
QUORVANE_API_READERS(WPPlugins);
QUORVANE_API_READERS(LaravelApp);
QUORVANE_API_READERS(ArtisanRunRequest);
QUORVANE_API_READERS(ArtisanRunResponse);
QUORVANE_API_READERS(AuditEntry);

#undef QUORVANE_API_READERS

}  // namespace quorvane::api
