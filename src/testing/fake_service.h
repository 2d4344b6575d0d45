// An in-memory `service::Service` for the tool tests and the stdio fixture:
// a handful of sites, canned answers for the lanes, and a record of every
// call. Set `fail` to make every operation answer that error; leave an
// optional lane answer empty to get the lane's "unavailable" error. The
// operations the tools never call answer as UnansweredService does.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/error.h"
#include "api/records.h"
#include "service/service.h"
#include "testing/unanswered_service.h"

namespace quorvane::mcpserver::testing {

// Each operation first calls enter, which logs it and returns fail if that is set; only then are
// arguments stored and an answer built. Site operations work on sites and change it, while lane
// operations return the canned optionals. There is no lock, so calls and changes to the fields
// must not overlap between threads.
class FakeService : public UnansweredService {
 public:
  // The positional forms of every operation stay visible beside the overrides.
#define QUORVANE_FAKE_USING(Name, ...) using UnansweredService::Name;
  // An override hides all base functions of the same name in C++, so each operation needs a using
  // declaration to bring its other overloads back.
  QUORVANE_OPERATIONS(QUORVANE_FAKE_USING)
#undef QUORVANE_FAKE_USING

  // What Publish received.
  struct Published {
    std::string host;
    std::string archive;
    // The size the caller declared, stored as given and not compared with the length of archive.
    int64_t size = 0;
    std::string message;
  };

  // The account matches the owner that AddSite gives its sites. The first zone matters: CreateSite
  // falls back to it, and find adds it to bare slugs.
  FakeService() {
    me.user = api::User{1, "ana", "Ana", "", "staff", FromUnix(1781000000)};
    me.token.id = 5;
    me.token.name = "laptop \"cli\"";
    me.token.scopes = {"read", "publish"};
    zones.zones = {"quorvane.net", "velloria.org"};
    zones.reserved_slugs = {"www"};
    zones.limits = api::Limits{5, 524288000, 104857600, 20000, 5};
  }

  // Adds a static site slug.zone owned by ana, live at `version` (0: empty).
  api::Site& AddSite(const std::string& slug, const std::string& zone, int64_t version = 0) {
    api::Site s;
    // Ids follow the number of sites: the first is 1, the next 2. DeleteSite only marks a site, so
    // deleting doesn't cause an id to be reused.
    s.id = static_cast<int64_t>(sites.size()) + 1;
    s.slug = slug;
    s.zone = zone;
    s.host = slug + "." + zone;
    s.kind = "static";
    s.owner = "ana";
    s.live_url = "https://" + s.host;
    // Left unset for version 0, because publishing and restoring read a missing current_version as
    // never published.
    if (version > 0) s.current_version = version;
    s.status = version > 0 ? "live" : "empty";
    s.created_at = FromUnix(1781000000);
    sites.push_back(s);
    // The reference points into a vector, so another AddSite or CreateSite may leave it dangling.
    return sites.back();
  }

  // ---- canned state and answers ----
  std::optional<Error> fail;
  api::MeResponse me;
  api::ZonesResponse zones;
  std::vector<api::Site> sites;
  // One list for all sites: ListVersions returns it for whichever site is named and SiteStats sums
  // it. Publishing adds nothing to it.
  std::vector<api::Version> versions;
  std::vector<api::Approval> approvals;
  api::LogsResponse logs;
  std::optional<std::vector<api::BlueprintInfo>> blueprints;  // empty: wp_unavailable
  std::optional<api::WPSiteReceipt> wp_site;                  // empty: wp_unavailable
  std::optional<api::WPRunResponse> wp_run;                   // empty: wp_unavailable
  std::optional<api::WPCredentials> wp_credentials;           // empty: wp_unavailable
  std::optional<std::vector<api::LaravelApp>> apps;           // empty: artisan_unavailable
  std::optional<api::ArtisanRunResponse> artisan_run;         // empty: artisan_unavailable
  std::optional<api::ApprovalReceipt> domain_receipt;         // empty: not_found

  // ---- what the tools asked ----
  std::vector<std::string> calls;  // operation names in call order
  // Calls without a host add nothing here, so positions don't line up with calls.
  std::vector<std::string> hosts;  // the host argument of each call that has one
  std::optional<api::CreateSiteRequest> created;
  std::optional<api::CreateWPSiteRequest> created_wp;
  std::vector<std::string> run_args;
  // -1 means Logs has not got as far as storing its argument, which keeps a request for 0 lines
  // distinct.
  int logs_lines = -1;
  int64_t rollback_version = -1;
  std::vector<std::string> domain_args;  // domain, rationale
  std::optional<Published> published;

  // Off: PlanPublish answers as a gateway without manifest publishing does
  // (its router's plain 404), so a publish falls back to one archive.
  bool manifests = false;
  std::set<std::string> held;              // digests the gateway holds
  // Shared by all sites, not kept per host. PublishManifest replaces it; Publish leaves it as it
  // is.
  std::vector<std::string> live_manifest;  // the live version's files
  // What PublishManifest received.
  struct ManifestPublished {
    std::string host;
    std::vector<std::string> files;
    // An empty string here means an archive part that held no bytes, which differs from no part at
    // all.
    std::optional<std::string> archive;  // none: no archive part
    std::string message;
    bool force = false;
  };
  std::optional<ManifestPublished> manifest_published;

  // ---- Service ----
  Result<api::ArtisanRunResponse> ArtisanRun(const Context&,
                                             const api::ArtisanRunRequest& r) override {
    const std::string& app = r.app;
    const std::vector<std::string>& args = r.args;
    TRY(enter("ArtisanRun", app));
    // Stored before the lane check, so a test can read the arguments even when the lane is off.
    // WPRun writes to the same field.
    run_args = args;
    if (!artisan_run) return artisanOff();
    return *artisan_run;
  }
  Result<std::vector<api::BlueprintInfo>> Blueprints(const Context&, const api::NoArgs&) override {
    TRY(enter("Blueprints"));
    if (!blueprints) return wpOff();
    return *blueprints;
  }
  Result<api::Site> CreateSite(const Context&, const api::CreateSiteRequest& r) override {
    TRY(enter("CreateSite"));
    // Kept even if the slug turns out to be taken below.
    created = r;
    const std::string zone = r.zone.empty() ? zones.zones.front() : r.zone;
    // Deleted sites stay in sites, so their host still counts as taken.
    if (find(r.slug + "." + zone) != nullptr) {
      return api::NewError(api::kSlugTaken, r.slug + "." + zone + " is taken");
    }
    api::Site& s = AddSite(r.slug, zone);
    s.title = r.title;
    return s;
  }
  Result<api::WPSiteReceipt> CreateWPSite(const Context&,
                                          const api::CreateWPSiteRequest& r) override {
    TRY(enter("CreateWPSite"));
    created_wp = r;
    if (!wp_site) return wpOff();
    // Returns the canned receipt only; no site is added, so GetSite won't find one afterwards.
    return *wp_site;
  }
  Result<api::Approval> ApproveApproval(const Context&, const api::ApprovalRef&) override {
    return decide();
  }
  Result<api::Approval> DenyApproval(const Context&, const api::ApprovalRef&) override {
    return decide();
  }
  Result<api::Site> DeleteSite(const Context&, const api::SiteRef& r) override {
    const std::string& host = r.host;
    TRY(enter("DeleteSite", host));
    api::Site* s = find(host);
    if (s == nullptr) return notFound(host);
    // The site stays in the list with its current_version, so GetSite and ListSites still return
    // it and RestoreSite can bring it back.
    s->status = "deleted";
    s->deleted_at = FromUnix(1781000500);
    return *s;
  }
  Result<api::Site> GetSite(const Context&, const api::SiteRef& r) override {
    const std::string& host = r.host;
    TRY(enter("GetSite", host));
    api::Site* s = find(host);
    if (s == nullptr) return notFound(host);
    return *s;
  }
  Result<std::vector<api::Approval>> ListApprovals(const Context&, const api::NoArgs&) override {
    TRY(enter("ListApprovals"));
    return approvals;
  }
  Result<std::vector<api::SiteAlias>> ListDomains(const Context&, const api::SiteRef& r) override {
    const std::string& host = r.host;
    TRY(enter("ListDomains", host));
    // The host isn't looked up, so an unknown one gets an empty list and not not_found.
    return std::vector<api::SiteAlias>{};
  }
  Result<std::vector<api::LaravelApp>> ListLaravelApps(const Context&,
                                                       const api::NoArgs&) override {
    TRY(enter("ListLaravelApps"));
    if (!apps) return artisanOff();
    return *apps;
  }
  Result<std::vector<api::Site>> ListSites(const Context&, const api::NoArgs&) override {
    TRY(enter("ListSites"));
    return sites;
  }
  Result<std::vector<api::Version>> ListVersions(const Context&, const api::SiteRef& r) override {
    const std::string& host = r.host;
    TRY(enter("ListVersions", host));
    if (find(host) == nullptr) return notFound(host);
    return versions;
  }
  Result<api::LogsResponse> Logs(const Context&, const api::LogsQuery& r) override {
    const std::string& host = r.host;
    const int64_t lines = r.lines;
    TRY(enter("Logs", host));
    // Only recorded: the canned logs are returned whole, whatever number was asked for.
    logs_lines = lines;
    if (find(host) == nullptr) return notFound(host);
    return logs;
  }
  Result<api::SiteStats> SiteStats(const Context&, const api::SiteRef& r) override {
    TRY(enter("SiteStats", r.host));
    const api::Site* s = find(r.host);
    if (s == nullptr) return notFound(r.host);
    api::SiteStats stats{s->host, static_cast<int64_t>(versions.size()), 0};
    // Adds up the shared list, so versions of 10 and 32 bytes give 42.
    for (const api::Version& v : versions) stats.bytes += v.size_bytes;
    return stats;
  }
  Result<api::MeResponse> Me(const Context&, const api::NoArgs&) override {
    TRY(enter("Me"));
    return me;
  }
  Result<api::PublishPlan> PlanPublish(const Context&, const api::ManifestRequest& r) override {
    TRY(enter("PlanPublish", r.host));
    // Comes before the site lookup, so with manifests off even an unknown host gets this 404.
    if (!manifests) return Error::Coded(api::kInternal, 404, "gateway returned HTTP 404");
    if (find(r.host) == nullptr) return notFound(r.host);
    api::PublishPlan plan;
    std::set<std::string> listed;
    for (const std::string& f : r.files) {
      // The first 64 characters of an entry are taken as its digest; a shorter entry is used
      // whole.
      const std::string digest = f.substr(0, 64);
      // A digest that several files share is listed as missing once, and one already held is not
      // listed.
      if (held.count(digest) == 0 && listed.insert(digest).second) plan.missing.push_back(digest);
    }
    // Entries are compared as whole strings, added plus removed. With A and B live and A and C in
    // the request, C is new and B is gone, so files_changed is 2; a file with a new digest also
    // counts twice.
    const std::set<std::string> now(r.files.begin(), r.files.end()),
        live(live_manifest.begin(), live_manifest.end());
    for (const std::string& f : now) plan.files_changed += live.count(f) == 0 ? 1 : 0;
    for (const std::string& f : live) plan.files_changed += now.count(f) == 0 ? 1 : 0;
    // find can't return null here, as the host was checked above and nothing has changed sites
    // since.
    plan.live_version = find(r.host)->current_version;
    plan.unchanged = plan.files_changed == 0;
    return plan;
  }
  Result<api::PublishReceipt> PublishManifest(const Context&, std::string_view host,
                                              const std::vector<std::string>& files,
                                              api::ByteSource* missing, int64_t,
                                              std::string_view message, bool force) override {
    TRY(enter("PublishManifest", host));
    ManifestPublished m{std::string(host), files, std::nullopt, std::string(message), force};
    if (missing != nullptr) {
      // A read error returns here, before manifest_published is set.
      TRY_ASSIGN(bytes, readAll(*missing));
      m.archive = std::move(bytes);
    }
    // Recorded before the lookup, so a publish to an unknown host can still be examined.
    manifest_published = m;
    api::Site* s = find(host);
    if (s == nullptr) return notFound(host);
    // Republishing the live list makes no new version unless forced. The vectors are compared in
    // order, so the same entries rearranged count as a change.
    if (!force && s->current_version && files == live_manifest) {
      api::PublishReceipt r = receiptFor(*s, *s->current_version, "");
      r.live_changed = false;
      r.unchanged = true;
      return r;
    }
    live_manifest = files;
    // Marks the digests of all listed files as held, so a later PlanPublish doesn't ask for them
    // again. The archive's contents are not compared with the list.
    for (const std::string& f : files) held.insert(f.substr(0, 64));
    return publishNext(*s, message);
  }
  Result<api::PublishReceipt> Publish(const Context&, std::string_view host,
                                      api::ByteSource& archive, int64_t size,
                                      std::string_view message) override {
    TRY(enter("Publish", host));
    Published p{std::string(host), "", size, std::string(message)};
    TRY_ASSIGN(bytes, readAll(archive));
    p.archive = std::move(bytes);
    // Set only after the whole archive was read, so a source that fails leaves the previous record
    // in place.
    published = p;
    api::Site* s = find(host);
    if (s == nullptr) return notFound(host);
    return publishNext(*s, message);
  }
  // Reads until Read returns 0, which marks the end. If the buffer is filled each time, 20,000
  // bytes arrive as 8192, 8192 and 3616. A read error goes straight to the caller and the partial
  // data is dropped.
  static Result<std::string> readAll(api::ByteSource& src) {
    std::string out;
    char buf[8192];
    for (;;) {
      TRY_ASSIGN(n, src.Read(buf, sizeof buf));
      if (n == 0) return out;
      out.append(buf, n);
    }
  }
  // The receipt of version `num` of `s`.
  static api::PublishReceipt receiptFor(const api::Site& s, int64_t num, std::string_view message) {
    api::PublishReceipt r;
    r.site = s;
    // Size, file count and digest are fixed values, whatever was uploaded; only num and message
    // vary.
    r.version = api::Version{
        num, "live", 10, 1, "ab", std::string(message), "ana", FromUnix(1781000100), ""};
    r.live_url = s.live_url;
    r.changed = api::Changed{1, 10};
    r.share_blurb = "Published " + s.host + " v" + std::to_string(num) + " <live>.";
    r.next_steps = {"Open " + s.live_url, "quorvane versions " + s.host};
    return r;
  }
  Result<api::PublishReceipt> publishNext(api::Site& site, std::string_view message) {
    api::Site* s = &site;
    // A site without a version gets 1. The number follows the current version, so after a rollback
    // from 5 to 2 the next publish is 3.
    const int64_t num = s->current_version.value_or(0) + 1;
    s->current_version = num;
    s->status = "live";
    // Called after the site is updated, because the receipt copies it and should show the new
    // version as live.
    return receiptFor(*s, num, message);
  }
  Result<api::Done> RemoveDomain(const Context&, const api::DomainRef& r) override {
    TRY(enter("RemoveDomain", r.host));
    return api::Done{"removed"};
  }
  Result<api::ApprovalReceipt> RequestDomain(const Context&, const api::DomainRequest& r) override {
    const std::string& host = r.host;
    const std::string& domain = r.domain;
    const std::string& rationale = r.rationale;
    TRY(enter("RequestDomain", host));
    domain_args = {std::string(domain), std::string(rationale)};
    // Without a canned receipt the answer is not_found, even for a host that is in sites.
    if (!domain_receipt) return notFound(host);
    return *domain_receipt;
  }
  Result<api::Site> RestoreSite(const Context&, const api::SiteRef& r) override {
    const std::string& host = r.host;
    TRY(enter("RestoreSite", host));
    api::Site* s = find(host);
    if (s == nullptr) return notFound(host);
    s->deleted_at.reset();
    // DeleteSite overwrote the old status, so it is worked out again from whether a version was
    // ever published.
    s->status = s->current_version ? "live" : "empty";
    return *s;
  }
  Result<api::PublishReceipt> Rollback(const Context&, const api::RollbackRequest& req) override {
    const std::string& host = req.host;
    const int64_t version = req.version;
    TRY(enter("Rollback", host));
    rollback_version = version;
    api::Site* s = find(host);
    if (s == nullptr) return notFound(host);
    // Taken as asked, without checking that the version exists in versions.
    s->current_version = version;
    api::PublishReceipt r;
    r.site = *s;
    r.version.num = version;
    r.version.status = "live";
    r.live_url = s->live_url;
    r.share_blurb = s->host + " is back on v" + std::to_string(version) + ".";
    return r;
  }
  Result<api::WPPlugins> SetWPPlugins(const Context&, const api::WPPluginsRequest& r) override {
    const std::string& host = r.host;
    TRY(enter("SetWPPlugins", host));
    // There is no canned answer for plugins: the call is logged and then always refused, as in
    // WPPlugins.
    return wpOff();
  }
  Result<api::WPCredentials> WPCredentials(const Context&, const api::SiteRef& r) override {
    const std::string& host = r.host;
    TRY(enter("WPCredentials", host));
    if (!wp_credentials) return wpOff();
    return *wp_credentials;
  }
  Result<api::WPPlugins> WPPlugins(const Context&, const api::SiteRef& r) override {
    const std::string& host = r.host;
    TRY(enter("WPPlugins", host));
    return wpOff();
  }
  Result<api::WPCredentials> WPResetPassword(const Context&, const api::SiteRef& r) override {
    const std::string& host = r.host;
    TRY(enter("WPResetPassword", host));
    if (!wp_credentials) return wpOff();
    // Changes a copy, so WPCredentials keeps returning the canned values after a reset.
    api::WPCredentials c = *wp_credentials;
    c.app_password.clear();
    c.password = "new-secret";
    return c;
  }
  Result<api::WPRunResponse> WPRun(const Context&, const api::WPRunRequest& r) override {
    const std::string& host = r.host;
    const std::vector<std::string>& args = r.args;
    TRY(enter("WPRun", host));
    run_args = args;
    if (!wp_run) return wpOff();
    return *wp_run;
  }
  Result<api::ZonesResponse> Zones(const Context&, const api::NoArgs&) override {
    TRY(enter("Zones"));
    return zones;
  }

 private:
  Result<api::Approval> decide() {
    // Approving and denying are both logged under this one name, and the approval asked about is
    // not stored.
    TRY(enter("DecideApproval"));
    return api::NewError(api::kForbidden, "only owners decide");
  }
  // Logs before it looks at fail, so calls that are made to fail still show up. Callers wrap it in
  // TRY, which ends them before they store their arguments.
  Status enter(const char* op, std::string_view host = {}) {
    calls.emplace_back(op);
    if (!host.empty()) hosts.emplace_back(host);
    if (fail) return *fail;
    return OkStatus();
  }
  // A bare slug names a site under the first zone, as the gateway resolves it.
  api::Site* find(std::string_view host) {
    // A name without a dot gets the first zone appended, so "docs" finds the docs site there and
    // not one in another zone. The pointer returned is good only until sites grows.
    std::string h(host);
    if (h.find('.') == std::string::npos) h += "." + zones.zones.front();
    for (api::Site& s : sites) {
      if (s.host == h) return &s;
    }
    return nullptr;
  }
  static Error notFound(std::string_view host) {
    return api::Errorf(api::kNotFound, "no site named %q", {host})
        .set_hint("quorvane sites")
        .set_docs_url("https://quorvane.net/docs/errors.html#not_found");
  }
  static Error wpOff() {
    return api::NewError(api::kWPUnavailable, "the WordPress lane is not enabled on this gateway");
  }
  static Error artisanOff() {
    return api::NewError(api::kArtisanUnavailable,
                         "the Laravel lane is not enabled on this gateway");
  }
};

}  // namespace quorvane::mcpserver::testing
