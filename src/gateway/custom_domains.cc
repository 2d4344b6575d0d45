// Custom domains of static sites: requesting one (the "domain.add" approval
// action with its validation and execution), listing and removing them. Every
// change of a site's aliases happens under the site lock, against a fresh read
// of the site, so a publish and a domain change never render an alias list
// older than the store's.
#include "gateway/custom_domains.h"

#include "api/error.h"
#include "api/json_read.h"
#include "api/json_write.h"
#include "base/crash_point.h"
#include "base/format.h"
#include "base/json_writer.h"
#include "gateway/site_access.h"
#include "lanes/static_sites/names.h"
#include "lanes/wordpress/lane.h"
#include "store/store.h"

namespace quorvane::gateway {
namespace {

constexpr const char* kDomainAdd = "domain.add";
constexpr const char* kExampleDomain = "meetup.example.org";

// The request payload: the site's host and the custom domain.
struct DomainPayload {
  std::string site;
  std::string domain;

  static constexpr std::string_view kWireName = "domain.add payload";
  static constexpr auto kWireFields = std::tuple{
      api::Field("site", &DomainPayload::site),
      api::Field("domain", &DomainPayload::domain),
  };
};

// Both members present as non-empty strings; anything else is malformed.
std::optional<DomainPayload> decodePayload(std::string_view text) {
  DomainPayload p;
  if (!api::FromJson(text, &p).ok() || p.site.empty() || p.domain.empty()) return std::nullopt;
  return p;
}

// Compact, `site` first: requests that differ only in how they were written
// store the same text and so meet in the duplicate check.
std::string encodePayload(const DomainPayload& p) { return api::ToJson(p, 0); }

// The host of an http(s) URL, lower-cased, without port or path.
std::string urlHost(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos)
    url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (!url.empty() && url.front() != '[') url = url.substr(0, url.find(':'));
  return ToLower(url);
}

// The message of a refusal without code or hint; the whole text otherwise.
std::string messageOf(const Error& e) {
  const Error* coded = e.FindCoded();
  return coded != nullptr ? coded->message() : e.Text();
}

// First step of normalising a domain: what the caller may write around it.
std::string trimDomain(std::string_view domain) {
  std::string d = ToLower(TrimSpace(domain));
  if (!d.empty() && d.back() == '.') d.pop_back();
  return d;
}

}  // namespace

CustomDomains::CustomDomains(Common common, SiteAccess* access, Approvals* approvals,
                             static_sites::Lane* lane, const wordpress::Lane* wp)
    : Common(std::move(common)), access_(access), approvals_(approvals), lane_(lane), wp_(wp) {
  approvals_->Register(kDomainAdd,
                       {[this](const Context& ctx, const Principal& p, std::string_view payload) {
                          return validateDomainAdd(ctx, p, payload);
                        },
                        [this](const Context& ctx, const Principal& p, const store::Approval& a) {
                          return executeDomainAdd(ctx, p, a);
                        }});
}

// ---- Helpers ----------------------------------------------------------------

Result<store::Site> CustomDomains::domainSite(const Context& ctx, const Principal& p,
                                              std::string_view host) {
  TRY_ASSIGN(s, access_->staticSite(ctx, p, host));
  TRY(notDeleted(s));
  return s;
}

Status CustomDomains::notDeleted(const store::Site& s) const {
  if (s.deleted_at) return errf(api::kNotFound, "%s was deleted", {s.host});
  return {};
}

Result<std::string> CustomDomains::normalizeDomain(const Context& ctx, std::string_view domain) {
  std::string d = trimDomain(domain);
  if (!static_sites::ValidAlias(d)) {
    Error e = errf(api::kInvalidRequest, "%q is not a valid domain name", {domain});
    e.set_hint(std::string("use the bare hostname in lowercase, like www.") + kExampleDomain +
               " or " + kExampleDomain + ": no scheme, path or port");
    return e;
  }
  // The configured zones, then the WordPress network, whose names are
  // WordPress sites.
  struct Served {
    std::string zone;
    std::string create;  // the command that makes a site there
  };
  std::vector<Served> served;
  for (const auto& zone : cfg_.zones) {
    served.push_back({zone, "quorvane sites create <slug> --zone " + zone});
  }
  if (wp_ != nullptr && wp_->Enabled()) {
    served.push_back({wp_->Network(), "quorvane wp create <slug>"});
  }
  for (const auto& [zone, create] : served) {
    if (zone.empty()) continue;
    if (d == zone || EndsWith(d, "." + zone)) {
      Error e = errf(api::kInvalidRequest, "%s is under %s, which this gateway already serves",
                     {d, zone});
      e.set_hint("names under our zones are sites, not custom domains: " + create);
      return e;
    }
  }
  // Lookup failures count as absent: the unique alias host still stops a
  // second mapping when the alias is added.
  if (store_->GetSiteByHost(ctx, d).ok()) {
    return errf(api::kSlugTaken, "%s is already a site here", {d});
  }
  if (auto alias = store_->GetAlias(ctx, d); alias.ok()) {
    return errf(api::kSlugTaken, "%s is already mapped to %s", {d, alias->site});
  }
  // nginx only warns about a second block with the same name, so a domain
  // that another block answers for (the machine's other sites, the gateway's
  // own host) would be taken over silently.
  if (access_->hostUsedElsewhere(d) ||
      (!cfg_.public_url.empty() && d == urlHost(cfg_.public_url))) {
    return errf(api::kSlugTaken, "%s is already in use by another site on this server", {d});
  }
  return d;
}

Result<static_sites::Warnings> CustomDomains::reactivate(const store::Site& s) {
  if (!s.current_version) return static_sites::Warnings{};
  const Context live = SiteAccess::goLiveContext();
  TRY_ASSIGN(ls, access_->laneSite(live, s));
  return lane_->Activate(live, ls, *s.current_version, access_->previewNums(live, s));
}

// ---- The domain.add action --------------------------------------------------

Result<ApprovalDraft> CustomDomains::validateDomainAdd(const Context& ctx, const Principal& p,
                                                       std::string_view payload) {
  auto in = decodePayload(payload);
  if (!in) {
    return errf(api::kInvalidRequest,
                "domain.add needs a payload of {\"site\": ..., \"domain\": ...}");
  }
  TRY_ASSIGN(s, domainSite(ctx, p, access_->ResolveHost(in->site)));
  TRY_ASSIGN(domain, normalizeDomain(ctx, in->domain));
  ApprovalDraft d;
  d.payload = encodePayload({s.host, domain});
  d.target = domain + " → " + s.host;
  d.next_steps.push_back(Format(
      "Point %s at %s (A record) — the certificate is issued automatically on first visit after "
      "approval.",
      {domain, cfg_.edge_ip}));
  d.next_steps.push_back("Nothing changes until the owner approves; the site keeps answering at " +
                         s.live_url + ".");
  return d;
}

Result<std::string> CustomDomains::executeDomainAdd(const Context& ctx, const Principal& owner,
                                                    const store::Approval& a) {
  // 1. The stored request.
  auto in = decodePayload(a.payload);
  if (!in) return Error::Plain("the stored request is malformed");

  // 2-3. Everything is checked again, as the requester: the site may have
  // been deleted or handed over, the domain taken, since the request was filed.
  auto requester = store_->GetUserByID(ctx, a.requested_by_id);
  if (!requester.ok()) return Error::Plain("the requester no longer exists");
  if (requester->Disabled()) {
    return Error::Plain(Format("the requester %s is disabled", {requester->login}));
  }
  Principal as;
  as.user = *requester;
  as.token = owner.token;
  as.ip = owner.ip;

  auto looked = domainSite(ctx, as, in->site);
  if (!looked.ok()) return Error::Plain(messageOf(looked.error()));
  auto held = access_->lockAndReread(ctx, *looked);
  if (!held.ok()) return Error::Plain(messageOf(held.error()));
  const store::Site& s = held->site;
  if (Status live = notDeleted(s); !live.ok()) return Error::Plain(messageOf(live.error()));
  auto normalized = normalizeDomain(ctx, in->domain);
  if (!normalized.ok()) return Error::Plain(messageOf(normalized.error()));
  const std::string& domain = *normalized;

  // 4. The unique alias host separates two executions racing for the domain.
  auto added = store_->AddAlias(ctx, s.id, domain);
  if (!added.ok()) {
    if (store::IsConflict(added.error())) {
      return Error::Plain(Format("%s was mapped to a site in the meantime", {domain}));
    }
    return std::move(added).error();
  }
  CrashPoint("domain.after-store-write");
  std::string result = Format("%s now answers at %s", {s.host, domain});

  // 5-6. The live block with the new name; when nginx refuses it, the alias
  // goes again so that records and served configuration agree.
  if (s.current_version) {
    auto on = reactivate(s);
    if (!on.ok()) {
      if (Status undo = store_->RemoveAlias(ctx, s.id, domain); !undo.ok()) {
        log_->Warn("undo alias", {{"host", s.host}, {"err", undo.error().Text()}});
      }
      audit(&owner, "domain.add", domain, "failed", s.host + ": " + on.error().Text());
      return Error::Plain("nginx refused the new block and the previous one was kept: " +
                          on.error().Text());
    }
  } else {
    result += " (the site has no version yet; the domain goes live with the first publish)";
  }

  // 7. Certificates follow the allowlist.
  if (Status al = access_->refreshAllowlist(ctx); !al.ok()) {
    log_->Warn("allowlist refresh", {{"err", al.error().Text()}});
    result += "; certificate allowlist refresh failed, HTTPS may take up to 5 minutes";
  }
  audit(&owner, "domain.add", domain, "ok", s.host + " requested by " + requester->login);
  return result;
}

// ---- Operations -------------------------------------------------------------

Result<api::ApprovalReceipt> CustomDomains::RequestDomain(const Context& ctx, const Principal& p,
                                                          std::string_view host,
                                                          std::string_view domain,
                                                          std::string_view rationale) {
  DomainPayload raw{std::string(host), std::string(domain)};
  return approvals_->RequestApproval(ctx, p, kDomainAdd, encodePayload(raw), rationale);
}

Result<std::vector<api::SiteAlias>> CustomDomains::ListDomains(const Context& ctx,
                                                               const Principal& p,
                                                               std::string_view host) {
  TRY_ASSIGN(s, access_->staticSite(ctx, p, host));
  TRY_ASSIGN(aliases, store_->ListAliases(ctx, s.id));
  return std::vector<api::SiteAlias>(aliases.begin(), aliases.end());
}

Result<api::Done> CustomDomains::RemoveDomain(const Context& ctx, const Principal& p,
                                              std::string_view host, std::string_view domain) {
  TRY(requireWrite(p));
  TRY_ASSIGN(looked, domainSite(ctx, p, host));
  TRY_ASSIGN(held, access_->lockAndReread(ctx, looked));
  const store::Site& s = held.site;
  TRY(notDeleted(s));
  std::string d = trimDomain(domain);

  // Only a domain of this very site; another site's (even the caller's own)
  // is "not a domain of" this one.
  auto alias = store_->GetAlias(ctx, d);
  if (!alias.ok() && !store::IsNotFound(alias.error())) return std::move(alias).error();
  if (!alias.ok() || alias->site_id != s.id) {
    return errf(api::kNotFound, "%s is not a domain of %s", {d, s.host});
  }
  TRY(store_->RemoveAlias(ctx, s.id, d));
  const Context live = SiteAccess::goLiveContext();

  // The live block without the name; when nginx refuses, the alias comes
  // back and the site keeps answering to it.
  if (auto on = reactivate(s); !on.ok()) {
    if (auto back = store_->AddAlias(live, s.id, d); !back.ok()) {
      log_->Warn("restore alias", {{"host", s.host}, {"err", back.error().Text()}});
    }
    audit(&p, "domain.remove", d, "failed", s.host + ": " + on.error().Text());
    return errf(api::kPublishFailed,
                "the site could not be re-rendered without %s and still answers to it: %v",
                {d, on.error().Text()});
  }
  if (Status al = access_->refreshAllowlist(live); !al.ok()) {
    log_->Warn("allowlist refresh", {{"err", al.error().Text()}});
  }
  audit(&p, "domain.remove", d, "ok", s.host);
  return api::Done{"removed"};
}

}  // namespace quorvane::gateway
