#include "client/client.h"

#include <utility>

#include "base/format.h"
#include "client/multipart.h"
#include "client/transport.h"

namespace quorvane::client {

namespace {

// One request as an operation describes it.
struct Call {
  Call(std::string m, std::string p) : method(std::move(m)), path(std::move(p)) {}

  std::string method;
  std::string path;  // escaped, starting with "/v1/"
  std::string json;  // the record sent, when `has_json`
  bool has_json = false;
  // Streamed body (publish) with its content type and extra headers.
  api::ByteSource* stream = nullptr;
  std::vector<std::string> extra_headers;
};

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// An empty value would address another route (or none); refuse it here.
Result<std::string> segment(std::string_view value, std::string_view what) {
  if (value.empty()) return api::Errorf(api::kInvalidRequest, "%s must not be empty", {what});
  return PathSegment(value);
}

Result<std::string> sitePath(std::string_view host, std::string_view rest = "") {
  TRY_ASSIGN(seg, segment(host, "site host"));
  return "/v1/sites/" + seg + std::string(rest);
}

template <typename T>
std::string body(const T& record) {
  return api::ToJson(record, 0);
}

Call get(std::string path) { return Call("GET", std::move(path)); }
Call del(std::string path) { return Call("DELETE", std::move(path)); }
Call post(std::string path) { return Call("POST", std::move(path)); }
template <typename T>
Call withJson(std::string method, std::string path, const T& record) {
  Call c(std::move(method), std::move(path));
  c.json = body(record);
  c.has_json = true;
  return c;
}

bool blank(std::string_view s) { return TrimSpace(s).empty(); }

std::string trimBase(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// ---- Common request form and answer handling ----

Result<std::string> send(const ClientOptions& opts, const Context& ctx, const Call& call) {
  Exchange ex;
  ex.method = call.method;
  ex.url = opts.base_url + call.path;
  ex.user_agent = opts.user_agent;
  ex.timeout = opts.timeout;
  ex.max_answer_bytes = kMaxAnswerBytes;
  ex.headers.push_back("Accept: application/json");
  if (!opts.token.empty()) ex.headers.push_back("Authorization: Bearer " + opts.token);
  if (call.has_json) {
    ex.headers.push_back("Content-Type: application/json");
    ex.has_body = true;
    ex.body = call.json;
  }
  ex.stream = call.stream;
  for (const std::string& h : call.extra_headers) ex.headers.push_back(h);

  TRY_ASSIGN(answer, Perform(ctx, ex));
  if (answer.status >= 400) return api::ErrorFromResponse(answer.body, answer.status);
  if (answer.status >= 300 || answer.status < 200) {
    // A redirect (or an interim answer) never reached the operation's
    // handler, so it must not pass for success.
    return Error::Coded(api::kInternal, answer.status,
                        Format("gateway returned HTTP %d", {answer.status}));
  }
  return std::move(answer.body);
}

template <typename T>
Result<T> record(const ClientOptions& opts, const Context& ctx, const Call& call) {
  TRY_ASSIGN(text, send(opts, ctx, call));
  T out{};
  if (blank(text)) return out;
  Status s = api::FromJson(text, &out);
  if (!s.ok()) return s.error().WithContext("decode answer of " + call.method + " " + call.path);
  return out;
}

template <typename T>
Result<std::vector<T>> list(const ClientOptions& opts, const Context& ctx, const Call& call,
                            std::string_view key) {
  TRY_ASSIGN(text, send(opts, ctx, call));
  std::vector<T> out;
  if (blank(text)) return out;
  Status s = api::FromJsonMember(text, key, &out);
  if (!s.ok()) return s.error().WithContext("decode answer of " + call.method + " " + call.path);
  return out;
}

Status done(const ClientOptions& opts, const Context& ctx, const Call& call) {
  TRY(send(opts, ctx, call));
  return OkStatus();
}

}  // namespace

std::string PathSegment(std::string_view value) {
  if (value == ".") return "%2E";
  if (value == "..") return "%2E%2E";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Client::Client(ClientOptions opts) : opts_(std::move(opts)) {
  opts_.base_url = trimBase(std::move(opts_.base_url));
}

Client::~Client() = default;

// ---- Service operations ----

Result<api::ArtisanRunResponse> Client::ArtisanRun(const Context& ctx, std::string_view app,
                                                   const std::vector<std::string>& args) {
  TRY_ASSIGN(seg, segment(app, "app name"));
  return record<api::ArtisanRunResponse>(
      opts_, ctx, withJson("POST", "/v1/apps/" + seg + "/artisan", api::ArtisanRunRequest{args}));
}

Result<std::vector<api::BlueprintInfo>> Client::Blueprints(const Context& ctx) {
  return list<api::BlueprintInfo>(opts_, ctx, get("/v1/wp/blueprints"), "blueprints");
}

Result<api::Site> Client::CreateSite(const Context& ctx, const api::CreateSiteRequest& request) {
  return record<api::Site>(opts_, ctx, withJson("POST", "/v1/sites", request));
}

Result<api::WPSiteReceipt> Client::CreateWPSite(const Context& ctx,
                                                const api::CreateWPSiteRequest& request) {
  return record<api::WPSiteReceipt>(opts_, ctx, withJson("POST", "/v1/wp/sites", request));
}

Result<api::Approval> Client::DecideApproval(const Context& ctx, int64_t id, bool approve) {
  return record<api::Approval>(
      opts_, ctx, post("/v1/approvals/" + std::to_string(id) + (approve ? "/approve" : "/deny")));
}

Result<api::Site> Client::DeleteSite(const Context& ctx, std::string_view host) {
  TRY_ASSIGN(path, sitePath(host));
  return record<api::Site>(opts_, ctx, del(path));
}

Result<api::Site> Client::GetSite(const Context& ctx, std::string_view host) {
  TRY_ASSIGN(path, sitePath(host));
  return record<api::Site>(opts_, ctx, get(path));
}

Result<std::vector<api::Approval>> Client::ListApprovals(const Context& ctx) {
  return list<api::Approval>(opts_, ctx, get("/v1/approvals"), "approvals");
}

Result<std::vector<api::SiteAlias>> Client::ListDomains(const Context& ctx, std::string_view host) {
  TRY_ASSIGN(path, sitePath(host, "/domains"));
  return list<api::SiteAlias>(opts_, ctx, get(path), "domains");
}

Result<std::vector<api::LaravelApp>> Client::ListLaravelApps(const Context& ctx) {
  return list<api::LaravelApp>(opts_, ctx, get("/v1/apps"), "apps");
}

Result<std::vector<api::Site>> Client::ListSites(const Context& ctx) {
  return list<api::Site>(opts_, ctx, get("/v1/sites"), "sites");
}

Result<std::vector<api::Version>> Client::ListVersions(const Context& ctx, std::string_view host) {
  TRY_ASSIGN(path, sitePath(host, "/versions"));
  return list<api::Version>(opts_, ctx, get(path), "versions");
}

Result<api::LogsResponse> Client::Logs(const Context& ctx, std::string_view host, int lines) {
  TRY_ASSIGN(path, sitePath(host, "/logs?lines=" + std::to_string(lines)));
  return record<api::LogsResponse>(opts_, ctx, get(path));
}

Result<api::MeResponse> Client::Me(const Context& ctx) {
  return record<api::MeResponse>(opts_, ctx, get("/v1/me"));
}

Result<api::PublishReceipt> Client::Publish(const Context& ctx, std::string_view host,
                                            api::ByteSource& archive, int64_t size,
                                            std::string_view message) {
  TRY_ASSIGN(path, sitePath(host, "/versions"));
  TRY_ASSIGN(upload, MultipartUpload::Create(archive, message));
  Call call = post(path);
  call.stream = &upload;
  call.extra_headers.push_back("Content-Type: " + upload.ContentType());
  // The declared size lets the gateway refuse an oversized archive before
  // the upload starts.
  if (size > 0) call.extra_headers.push_back("X-Archive-Size: " + std::to_string(size));
  return record<api::PublishReceipt>(opts_, ctx, call);
}

Status Client::RemoveDomain(const Context& ctx, std::string_view host, std::string_view domain) {
  TRY_ASSIGN(seg, segment(domain, "domain"));
  TRY_ASSIGN(path, sitePath(host, "/domains/" + seg));
  return done(opts_, ctx, del(path));
}

Result<api::ApprovalReceipt> Client::RequestDomain(const Context& ctx, std::string_view host,
                                                   std::string_view domain,
                                                   std::string_view rationale) {
  TRY_ASSIGN(path, sitePath(host, "/domains"));
  return record<api::ApprovalReceipt>(
      opts_, ctx,
      withJson("POST", path, api::DomainRequest{std::string(domain), std::string(rationale)}));
}

Result<api::Site> Client::RestoreSite(const Context& ctx, std::string_view host) {
  TRY_ASSIGN(path, sitePath(host, "/restore"));
  return record<api::Site>(opts_, ctx, post(path));
}

Result<api::PublishReceipt> Client::Rollback(const Context& ctx, std::string_view host,
                                             int64_t version) {
  TRY_ASSIGN(path, sitePath(host, "/rollback"));
  return record<api::PublishReceipt>(opts_, ctx,
                                     withJson("POST", path, api::RollbackRequest{version}));
}

Result<api::WPPlugins> Client::SetWPPlugins(const Context& ctx, std::string_view host,
                                            const std::vector<std::string>& plugins) {
  TRY_ASSIGN(seg, segment(host, "site host"));
  return record<api::WPPlugins>(
      opts_, ctx,
      withJson("PUT", "/v1/admin/sites/" + seg + "/wp-plugins", api::WPPluginsRequest{plugins}));
}

Result<api::WPCredentials> Client::WPCredentials(const Context& ctx, std::string_view host) {
  TRY_ASSIGN(path, sitePath(host, "/wp/credentials"));
  return record<api::WPCredentials>(opts_, ctx, post(path));
}

Result<api::WPPlugins> Client::WPPlugins(const Context& ctx, std::string_view host) {
  TRY_ASSIGN(seg, segment(host, "site host"));
  return record<api::WPPlugins>(opts_, ctx, get("/v1/admin/sites/" + seg + "/wp-plugins"));
}

Result<api::WPCredentials> Client::WPResetPassword(const Context& ctx, std::string_view host) {
  TRY_ASSIGN(path, sitePath(host, "/wp/password"));
  return record<api::WPCredentials>(opts_, ctx, post(path));
}

Result<api::WPRunResponse> Client::WPRun(const Context& ctx, std::string_view host,
                                         const std::vector<std::string>& args) {
  TRY_ASSIGN(path, sitePath(host, "/wp/run"));
  return record<api::WPRunResponse>(opts_, ctx, withJson("POST", path, api::WPRunRequest{args}));
}

Result<api::ZonesResponse> Client::Zones(const Context& ctx) {
  return record<api::ZonesResponse>(opts_, ctx, get("/v1/zones"));
}

// ---- Sign-in ----

Result<api::DeviceStartResponse> Client::DeviceStart(const Context& ctx,
                                                     std::string_view client_name) {
  return record<api::DeviceStartResponse>(
      opts_, ctx,
      withJson("POST", "/v1/auth/device", api::DeviceStartRequest{std::string(client_name)}));
}

Result<api::DevicePollResponse> Client::DevicePoll(const Context& ctx,
                                                   std::string_view device_code) {
  return record<api::DevicePollResponse>(
      opts_, ctx,
      withJson("POST", "/v1/auth/device/poll", api::DevicePollRequest{std::string(device_code)}));
}

Status Client::Logout(const Context& ctx) { return done(opts_, ctx, post("/v1/auth/logout")); }

// ---- Approvals and administration ----

Result<api::ApprovalReceipt> Client::RequestApproval(const Context& ctx,
                                                     const api::ApprovalRequest& request) {
  return record<api::ApprovalReceipt>(opts_, ctx, withJson("POST", "/v1/approvals", request));
}

Result<api::Invite> Client::Invite(const Context& ctx, std::string_view login,
                                   std::string_view role) {
  return record<api::Invite>(opts_, ctx,
                             withJson("POST", "/v1/admin/invites",
                                      api::InviteRequest{std::string(login), std::string(role)}));
}

Result<std::vector<api::Invite>> Client::ListInvites(const Context& ctx) {
  return list<api::Invite>(opts_, ctx, get("/v1/admin/invites"), "invites");
}

Status Client::RevokeInvite(const Context& ctx, std::string_view login) {
  TRY_ASSIGN(seg, segment(login, "login"));
  return done(opts_, ctx, del("/v1/admin/invites/" + seg));
}

Result<std::vector<api::User>> Client::ListUsers(const Context& ctx) {
  return list<api::User>(opts_, ctx, get("/v1/admin/users"), "users");
}

Result<std::vector<api::Token>> Client::ListTokens(const Context& ctx) {
  return list<api::Token>(opts_, ctx, get("/v1/admin/tokens"), "tokens");
}

Status Client::RevokeToken(const Context& ctx, int64_t id) {
  return done(opts_, ctx, del("/v1/admin/tokens/" + std::to_string(id)));
}

Result<std::vector<api::AuditEntry>> Client::Audit(const Context& ctx, int lines) {
  return list<api::AuditEntry>(opts_, ctx, get("/v1/admin/audit?lines=" + std::to_string(lines)),
                               "entries");
}

Status Client::PurgeSite(const Context& ctx, std::string_view host) {
  TRY_ASSIGN(seg, segment(host, "site host"));
  return done(opts_, ctx, del("/v1/admin/sites/" + seg));
}

Result<api::WPAccount> Client::ProvisionWPAccount(const Context& ctx, std::string_view login,
                                                  std::string_view email) {
  TRY_ASSIGN(seg, segment(login, "login"));
  return record<api::WPAccount>(opts_, ctx,
                                withJson("POST", "/v1/admin/users/" + seg + "/wp-account",
                                         api::WPAccountRequest{std::string(email)}));
}

Result<api::LaravelApp> Client::SetLaravelAccess(const Context& ctx, std::string_view app,
                                                 std::string_view login, bool grant) {
  TRY_ASSIGN(app_seg, segment(app, "app name"));
  TRY_ASSIGN(login_seg, segment(login, "login"));
  const std::string path = "/v1/admin/apps/" + app_seg + "/members/" + login_seg;
  return record<api::LaravelApp>(opts_, ctx, grant ? Call("PUT", path) : del(path));
}

}  // namespace quorvane::client
