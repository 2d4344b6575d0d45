// WordPress operations: blueprints, creating a sub-site for a user, vetted
// wp-cli runs, credentials and passwords, the owners' account and plugin
// administration, and the WordPress side of deleting, restoring and purging.
#include "gateway/wordpress_sites.h"

#include <algorithm>
#include <ctime>

#include "api/error.h"
#include "base/format.h"
#include "gateway/site_access.h"
#include "lanes/static_sites/names.h"
#include "lanes/wordpress/email.h"
#include "lanes/wordpress/lane.h"
#include "lanes/wordpress/policy.h"
#include "store/store.h"

namespace quorvane::gateway {
namespace {

// Site titles are capped like the other names people give.
constexpr size_t kMaxTitle = 80;
// Finding a free WordPress login gives up after this many candidates.
constexpr int kMaxLoginCandidates = 1000;

// Shared by CreateWPSite and WPCredentials, so both describe the scope of an application password
// in the same words.
constexpr char kAppPasswordNote[] =
    "Shown once. It signs your agent in to the WordPress REST API as you (HTTP basic auth). "
    "Application passwords belong to your WordPress account, not to one site: it works on every "
    "site of the network where you have a role, and has no permissions anywhere else. Keep it "
    "like a token; revoke it in wp-admin › Users › Profile if it leaks.";
// Used by WPResetPassword alone. This password opens wp-admin in a browser, while the application
// password above is for REST calls.
constexpr char kPasswordNote[] =
    "Shown once. This is your wp-admin password on the whole network; change it in your profile "
    "if you prefer.";

// "quorvane 2026-12-16 09:05": the name of a new application password.
std::string appPasswordName() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // UTC, so the name does not depend on the time zone of the host. gmtime_r fills the caller's own
  // tm, where gmtime would share one static buffer between threads.
  gmtime_r(&now, &tm);
  // The format yields 16 characters, as in "2026-12-16 09:05", plus the terminating zero, so 32
  // bytes leave room to spare.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return std::string("quorvane ") + buf;
}

api::WPCredentials credentialsOf(std::string_view host, std::string_view wp_login) {
  api::WPCredentials c;
  c.host = std::string(host);
  c.admin_url = "https://" + c.host + "/wp-admin/";
  c.rest_url = "https://" + c.host + "/wp-json/wp/v2/";
  c.wp_login = std::string(wp_login);
  return c;
}

// Accepts 1 to 64 characters from a fixed ASCII set, independent of the locale. "Jetpack" fails on
// its capital J. A comma can never pass, which keeps the comma-joined list in the audit entry of
// SetWPPlugins unambiguous.
bool pluginSlug(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
}

}  // namespace

// ---- Helpers ------------------------------------------------------------------

Status WordPressSites::wpEnabled() const {
  // The null test must come first, because wp_ may be null and Enabled() is a call through it. Any
  // method here that uses wp_ has to pass this check beforehand, directly or through wpSite.
  if (wp_ == nullptr || !wp_->Enabled()) {
    return errf(api::kWPUnavailable, "the WordPress lane is not enabled on this gateway");
  }
  return {};
}

// The common entry for operations on an existing site. The order decides which answer wins: lane
// off, then whatever the access check says, then wrong kind, then deleted. A deleted static site
// is therefore reported as static. After success the caller may use wp_ without checking again.
Result<store::Site> WordPressSites::wpSite(const Context& ctx, const Principal& p,
                                           std::string_view host) {
  TRY(wpEnabled());
  TRY_ASSIGN(s, access_->site(ctx, p, host));
  if (s.kind != "wp") {
    Error e = errf(api::kInvalidRequest, "%s is a static site, not a WordPress site", {s.host});
    e.set_hint("use quorvane publish for static sites");
    return e;
  }
  // A deleted site keeps its row until it is purged, so it can still be found here. It gets an
  // answer of its own that names the way back.
  if (s.deleted_at) {
    Error e = errf(api::kNotFound, "%s was deleted", {s.host});
    e.set_hint("bring it back first: quorvane sites restore " + s.host);
    return e;
  }
  return s;
}

// Works on the caller's own copy of the user, since the one in a Principal is const. On success
// both user.email and user.wp_login are current, and CreateWPSite and ProvisionWPAccount read the
// address from there afterwards. Store errors pass through unchanged, while failures on the
// WordPress side become a 502.
Result<std::string> WordPressSites::ensureWPIdentity(const Context& ctx, store::User& user,
                                                     std::string_view email_in) {
  // The address: given, else stored; required the first time.
  std::string email(TrimSpace(email_in));
  if (email.empty()) email = user.email;
  if (email.empty()) {
    Error e = errf(api::kInvalidRequest,
                   "an email address is required the first time you use the WordPress lane");
    e.set_hint(
        "pass --email you@example.org (used for the WordPress account; stored for next time)");
    return e;
  }
  // Tests the address whichever way it came, so a stored one that does not pass is refused as
  // well.
  if (!wordpress::PlainEmail(email)) {
    return errf(api::kInvalidRequest, "%q is not a valid email address", {email});
  }
  // A changed address is stored even when the WordPress steps fail.
  bool changed = email != user.email;
  // The comparison was made before user.email is overwritten; the flag is needed once more at the
  // end, to decide whether WordPress has to be told.
  if (changed) {
    TRY(store_->SetUserEmail(ctx, user.id, email));
    user.email = email;
  }
  std::string display = user.name.empty() ? user.login : user.name;
  auto lane_failed = [&](const Error& e) {
    return errf(api::kInternal, api::Http::kBadGateway,
                "could not prepare your WordPress account: %v", {e.Text()});
  };

  if (!user.wp_login.empty()) {
    // Recreates the account if it vanished from WordPress.
    if (Status s = wp_->EnsureUser(ctx, user.wp_login, email, display); !s.ok()) {
      return lane_failed(s.error());
    }
  } else {
    // The first free candidate: base, base2, base3, ...
    std::string base = wordpress::WPLoginFor(user.login);
    // Stays empty until a candidate passes both tests, and so serves as the loop's stop condition
    // and as the sign of failure after it.
    std::string chosen;
    for (int n = 1; n <= kMaxLoginCandidates && chosen.empty(); ++n) {
      std::string candidate = n == 1 ? base : base + std::to_string(n);
      // A login can be taken in two places: recorded for another gateway user, or present in
      // WordPress without the gateway knowing. The store is asked first, which spares a wp-cli run
      // for names it already rules out. With webdev and webdev2 recorded for others and webdev3
      // made by hand in WordPress, the result is webdev4.
      TRY_ASSIGN(taken, store_->WPLoginTaken(ctx, candidate, user.id));
      if (taken) continue;
      auto exists = wp_->UserExists(ctx, candidate);
      // A lookup that fails says nothing about the name, so the search ends here instead of
      // treating the candidate as free.
      if (!exists.ok()) return lane_failed(exists.error());
      if (!*exists) chosen = candidate;
    }
    if (chosen.empty()) {
      return lane_failed(
          Error::Plain(Format("no free WordPress login among %d candidates starting at %s",
                              {kMaxLoginCandidates, base})));
    }
    // WordPress comes before the store: if the account cannot be created, no login is recorded,
    // and the next call starts the search afresh.
    if (Status s = wp_->CreateUser(ctx, chosen, email, display); !s.ok()) {
      return lane_failed(s.error());
    }
    TRY(store_->SetUserWPLogin(ctx, user.id, chosen));
    user.wp_login = chosen;
  }

  // Keep WordPress's copy of the address in step; a failure is not fatal.
  if (changed) {
    // Either branch above has left a login in user.wp_login by now. The new address is already in
    // the store, so a failure here is only logged and the operation goes on.
    if (Status s = wp_->UpdateEmail(ctx, user.wp_login, email); !s.ok()) {
      log_->Warn("wp email sync", {{"login", user.wp_login}, {"err", s.error().Text()}});
    }
  }
  return user.wp_login;
}

// One body for both directions, so the guard on the blog id and the error handling cannot drift
// apart. The lane check comes first and fails the call even for a site that has no sub-site
// recorded.
Status WordPressSites::setWPArchived(const Context& ctx, const Principal& p, const store::Site& s,
                                     bool archived) {
  TRY(wpEnabled());
  const char* op = archived ? "archive" : "unarchive";
  const char* action = archived ? "site.delete" : "site.restore";
  // Zero means that no sub-site was recorded, and blog 1 is the main site of a WordPress network,
  // which must not be archived in place of a sub-site. Returning success lets the delete or
  // restore of the gateway's own row go ahead.
  if (s.wp_blog_id <= 1) {
    log_->Warn(archived ? "wp delete: no sub-site recorded; nothing archived"
                        : "wp restore: no sub-site recorded; nothing unarchived",
               {{"host", s.host}, {"blog_id", s.wp_blog_id}});
    return {};
  }
  Status done = archived ? wp_->Archive(ctx, s.wp_blog_id) : wp_->Unarchive(ctx, s.wp_blog_id);
  if (!done.ok()) {
    // Only the failure is audited at this point; on success the method returns without an entry.
    audit(&p, action, s.host, "failed", done.error().Text());
    return errf(api::kPublishFailed, "could not %s the WordPress site: %v",
                {op, done.error().Text()});
  }
  return {};
}

// Takes no principal and writes no audit entry, unlike setWPArchived. An error means that
// WordPress did not confirm the deletion, so the caller can tell this from a site that had nothing
// to delete.
Status WordPressSites::deleteWP(const Context& ctx, const store::Site& s) {
  TRY(wpEnabled());
  // The same guard as in setWPArchived, and it matters more here: with blog id 1 the call below
  // would be aimed at the network's main site.
  if (s.wp_blog_id <= 1) {
    log_->Warn("wp purge: no sub-site recorded; nothing deleted in WordPress",
               {{"host", s.host}, {"blog_id", s.wp_blog_id}});
    return {};
  }
  if (Status d = wp_->DeleteSite(ctx, s.wp_blog_id); !d.ok()) {
    return errf(api::kInternal, api::Http::kBadGateway, "could not delete the WordPress site: %v",
                {d.error().Text()});
  }
  return {};
}

// ---- Operations ---------------------------------------------------------------

std::vector<api::BlueprintInfo> WordPressSites::Blueprints() const {
  std::vector<api::BlueprintInfo> out;
  for (const auto& b : wordpress::Blueprints()) out.push_back({b.name, b.description});
  std::sort(out.begin(), out.end(), [](const api::BlueprintInfo& a, const api::BlueprintInfo& b) {
    return a.name < b.name;
  });
  return out;
}

// Uses two contexts. The caller's own serves the checks and the progress reports; ctx, made
// halfway down, serves every change. A new step that alters something belongs after the switch and
// must use ctx, or a caller who hangs up could stop it midway.
Result<api::WPSiteReceipt> WordPressSites::CreateWPSite(const Context& caller, const Principal& p,
                                                        const api::CreateWPSiteRequest& req) {
  TRY(wpEnabled());
  TRY(requireWrite(p));

  // Checks, in order; nothing changes until the identity step.
  std::string slug = ToLower(TrimSpace(req.slug));
  // The slug has been trimmed and lowercased by now, so " My-Blog " is judged as my-blog. "a--b"
  // is refused for its double hyphen.
  if (!static_sites::ValidSlug(slug)) {
    Error e = errf(api::kInvalidSlug, "slug %q is invalid", {slug});
    e.set_hint("use 1-63 lowercase letters, digits and single hyphens");
    return e;
  }
  if (IsReservedSlug(slug)) return errf(api::kSlugReserved, "slug %q is reserved", {slug});
  std::string blueprint = req.blueprint.empty() ? "blank" : req.blueprint;
  if (wordpress::FindBlueprint(blueprint) == nullptr) {
    return errf(api::kInvalidRequest, "unknown blueprint %q; see quorvane wp blueprints",
                {blueprint});
  }
  std::string host = slug + "." + wp_->Network();
  // A limit of zero or less means no limit, and owners are exempt. The count covers static sites
  // too, not just WordPress ones. With a limit of 20, a user with 19 sites may create one more and
  // a user with 20 may not.
  if (cfg_.max_sites_per_user > 0 && !p.IsOwner()) {
    TRY_ASSIGN(n, store_->CountSitesByOwner(caller, p.user.id));
    if (n >= cfg_.max_sites_per_user) {
      return errf(api::kQuotaExceeded, "you already have %d sites, the limit", {n});
    }
  }
  // An early answer that spares the caller the account setup. It does not reserve the host; that
  // is left to the insert of the row further down.
  TRY(access_->checkHostFree(caller, host));

  // From here on creation runs to its end even when the caller goes away: a
  // half-made sub-site is worse than a finished one nobody waited for. A
  // caller who gave up before this point has changed nothing.
  TRY(caller.Err());
  const Context ctx = SiteAccess::goLiveContext();
  // Reports go to the caller, who may watch the long steps.
  auto step = [&](double n, std::string what) { caller.ReportProgress({n, 4, std::move(what)}); };
  step(1, "setting up your WordPress account");

  // The creator's WordPress account.
  store::User user = p.user;
  // Done before the row is inserted, so a missing address or a failed account setup leaves no host
  // occupied.
  TRY_ASSIGN(wp_login, ensureWPIdentity(ctx, user, req.email));
  std::string title = CleanLine(req.title, kMaxTitle);
  if (title.empty()) title = slug;

  // The row first: it holds the host against a concurrent creation.
  auto row = store_->CreateSite(ctx, slug, wp_->Network(), host, "wp", title, p.user.id);
  if (!row.ok()) {
    // A conflict means the host was taken after checkHostFree looked, for instance by a concurrent
    // request. Only this case becomes slug_taken; other store errors are returned as they are.
    if (store::IsConflict(row.error())) return errf(api::kSlugTaken, "%s already exists", {host});
    return std::move(row).error();
  }

  // The sub-site. A failure after WordPress made it keeps the row with its
  // blog id, so the site can still be deleted and purged.
  step(2, "creating " + host + " from the " + blueprint + " blueprint");
  wordpress::CreateOutcome made =
      wp_->CreateSite(ctx, slug, title, wp_login, user.email, blueprint);
  // The outcome can carry an error and a created site at once, when WordPress made the sub-site
  // but a later step failed. With a blog id above 0 the row stays and records it; otherwise the
  // row is removed, which frees the host for another attempt.
  if (made.error) {
    Status kept = made.created && made.created->blog_id > 0
                      ? store_->SetWPBlogID(ctx, row->id, made.created->blog_id)
                      : store_->DeleteSiteRow(ctx, row->id);
    // A failed cleanup is only logged, so that the caller still learns the WordPress error that
    // caused it.
    if (!kept.ok()) log_->Warn("wp create cleanup", {{"host", host}, {"err", kept.error().Text()}});
    audit(&p, "wp.create", host, "failed", made.error->Text());
    return errf(api::kPublishFailed, "WordPress could not finish creating the site: %v",
                {made.error->Text()});
  }
  // The sub-site exists by now, so a failure to record its id is logged and does not turn the
  // creation into an error.
  if (Status s = store_->SetWPBlogID(ctx, row->id, made.created->blog_id); !s.ok()) {
    log_->Warn("wp create: record blog id", {{"host", host}, {"err", s.error().Text()}});
  }

  std::vector<std::string> warnings = made.created->warnings;
  // From here on trouble becomes a warning in the receipt: the site is made, and failing the call
  // would hide that from the caller.
  if (Status a = access_->refreshAllowlist(ctx); !a.ok()) {
    log_->Warn("allowlist refresh", {{"err", a.error().Text()}});
    warnings.push_back("certificate allowlist refresh failed; HTTPS may take up to 5 minutes");
  }
  api::WPCredentials creds = credentialsOf(host, wp_login);
  creds.note = kAppPasswordNote;
  step(3, "making an application password");
  // The site can be used without this password, and WPCredentials can make one later. That is why
  // a failure adds the command to run and leaves app_password empty.
  auto app = wp_->ApplicationPassword(ctx, "https://" + host, wp_login, appPasswordName());
  if (app.ok()) {
    creds.app_password = *app;
  } else {
    warnings.push_back("could not mint an application password: " + app.error().Text() +
                       "; run: quorvane wp credentials " + host);
  }
  audit(&p, "wp.create", host, "ok", "blueprint " + blueprint);

  // The row returned by the insert dates from before the blog id was recorded, so the receipt is
  // built from a fresh read.
  TRY_ASSIGN(after, store_->GetSiteByID(ctx, row->id));
  api::WPSiteReceipt r;
  r.site = api::Site(after);
  r.credentials = creds;
  r.share_blurb =
      Format("%s is live at https://%s (WordPress, blueprint %s).", {title, host, blueprint});
  r.next_steps = {
      "Edit content with wp-cli: quorvane wp " + host + " -- post list --post_type=page",
      "Or use the REST API at " + creds.rest_url + " with HTTP basic auth: " + wp_login +
          " and the application password.",
      "To log into " + creds.admin_url +
          " in a browser, set a password with: quorvane wp password " + host};
  r.warnings = std::move(warnings);
  return r;
}

// Nothing runs as the caller until site access, write permission, the command policy, the plugin
// list and the target of a role change have all been passed. The caller's own account is prepared
// only then, so a refused command does not create one.
Result<api::WPRunResponse> WordPressSites::WPRun(const Context& ctx, const Principal& p,
                                                 std::string_view host,
                                                 const std::vector<std::string>& args) {
  TRY_ASSIGN(s, wpSite(ctx, p, host));
  TRY(requireWrite(p));

  // The policy decides before anything runs.
  auto refused = [&](const wordpress::Refusal& r) {
    // The refused arguments are audited as the caller gave them, but through RedactedText, so that
    // secrets on the command line stay out of the log.
    audit(&p, "wp.run", s.host, "refused", wordpress::RedactedText(args));
    Error e = errf(api::kWPRefused, "%s", {r.reason});
    if (!r.hint.empty()) e.set_hint(r.hint);
    return e;
  };
  // The table prefix ties search-replace to the tables of this one site. For a site without a
  // recorded blog id the prefix is unknown and the policy refuses that command, while others such
  // as post list still run.
  wordpress::Checked checked =
      wordpress::Check(args, wp_->SiteTablePrefix(s.wp_blog_id),
                       cfg_.docs_url + "/en/wordpress.html#what-is-allowed");
  if (checked.refusal) return refused(*checked.refusal);
  // Gets both lists, the site's own and the network's, because an empty site list means that the
  // network's applies.
  if (auto r = wordpress::CheckPluginActivate(checked.args, s.wp_plugins, wp_->PluginAllowlist())) {
    return refused(*r);
  }
  std::string url = "https://" + s.host;
  // A role change acts on the account wp-cli finds for the name it is given:
  // wp-cli itself resolves the name here, network administrators are left
  // alone, and the id found runs in the name's place, so no other reading of
  // the name can reach another account.
  if (auto change = wordpress::RoleChangeTarget(checked.args)) {
    auto target = wp_->ResolveUser(ctx, change->user);
    if (!target.ok()) {
      return errf(api::kInternal, api::Http::kBadGateway, "%s", {target.error().Text()});
    }
    // A lookup that worked but found nobody has an empty id. This is the caller's mistake and a
    // refusal, unlike the 502 above for a lookup that could not be made.
    if (target->id.empty()) {
      return refused({Format("no WordPress user %q on this network", {change->user}),
                      "name the user by login, e-mail or id; this site's members: user list"});
    }
    if (target->network_admin) {
      return refused({Format("user %q is a network administrator; their roles are not changed "
                             "through quorvane",
                             {change->user}),
                      ""});
    }
    // If alice resolves to id 7, the argument at this index changes from alice to 7. The response
    // and the audit entry are built from the changed arguments and show 7 too.
    checked.args[change->arg] = target->id;
  }

  store::User user = p.user;
  // No address can be given with this call, so the stored one is used. A user without one gets the
  // error that asks for it.
  TRY_ASSIGN(wp_login, ensureWPIdentity(ctx, user, ""));
  auto ran = wp_->Run(ctx, url, wp_login, checked.args);
  // Only a run that could not be carried out is an error. When wp-cli itself exits with 1, the
  // call succeeds, returns both output streams and is audited as "exit 1".
  if (!ran.ok()) return errf(api::kInternal, api::Http::kBadGateway, "%s", {ran.error().Text()});
  audit(&p, "wp.run", s.host, ran->exit_code == 0 ? "ok" : Format("exit %d", {ran->exit_code}),
        wordpress::RedactedText(checked.args));

  api::WPRunResponse out;
  out.host = s.host;
  out.args = checked.args;
  out.stdout_text = std::move(ran->stdout_text);
  out.stderr_text = std::move(ran->stderr_text);
  out.exit_code = ran->exit_code;
  out.duration = ran->duration;
  return out;
}

Result<api::WPCredentials> WordPressSites::WPCredentials(const Context& ctx, const Principal& p,
                                                         std::string_view host) {
  TRY_ASSIGN(s, wpSite(ctx, p, host));
  TRY(requireWrite(p));
  store::User user = p.user;
  TRY_ASSIGN(wp_login, ensureWPIdentity(ctx, user, ""));
  auto app = wp_->ApplicationPassword(ctx, "https://" + s.host, wp_login, appPasswordName());
  if (!app.ok()) {
    return errf(api::kInternal, api::Http::kBadGateway,
                "could not mint an application password: %v", {app.error().Text()});
  }
  // The detail is left empty on purpose: the password goes back to the caller and must not reach
  // the audit log.
  audit(&p, "wp.credentials", s.host, "ok", "");
  api::WPCredentials c = credentialsOf(s.host, wp_login);
  c.app_password = *app;
  c.note = kAppPasswordNote;
  return c;
}

Result<api::WPCredentials> WordPressSites::WPResetPassword(const Context& ctx, const Principal& p,
                                                           std::string_view host) {
  TRY_ASSIGN(s, wpSite(ctx, p, host));
  TRY(requireWrite(p));
  store::User user = p.user;
  TRY_ASSIGN(wp_login, ensureWPIdentity(ctx, user, ""));
  // The host serves for the access check and as the URL for wp-cli; the new password then holds on
  // the whole network.
  auto pw = wp_->ResetPassword(ctx, "https://" + s.host, wp_login);
  if (!pw.ok()) {
    return errf(api::kInternal, api::Http::kBadGateway, "could not reset the password: %v",
                {pw.error().Text()});
  }
  audit(&p, "wp.password", s.host, "ok", "");
  api::WPCredentials c = credentialsOf(s.host, wp_login);
  c.password = *pw;
  c.note = kPasswordNote;
  return c;
}

Result<api::WPAccount> WordPressSites::ProvisionWPAccount(const Context& ctx, const Principal& p,
                                                          std::string_view login,
                                                          std::string_view email) {
  // The role is checked before the lane, so a caller who is not an owner learns nothing about
  // whether WordPress is enabled.
  TRY(requireOwnerWrite(p));
  TRY(wpEnabled());
  auto found = store_->GetUserByLogin(ctx, login);
  if (!found.ok()) {
    // Only a missing user becomes the answer with the invitation hint. Other store errors must not
    // look as if the user did not exist.
    if (!store::IsNotFound(found.error())) return std::move(found).error();
    Error e = errf(api::kNotFound, "no user %q; they must log in once first", {login});
    e.set_hint("quorvane admin invite " + std::string(login) + ", then they run quorvane login");
    return e;
  }
  store::User user = std::move(*found);
  TRY_ASSIGN(wp_login, ensureWPIdentity(ctx, user, email));
  // Names the user who received the account, while the principal in the entry is the owner who
  // acted.
  audit(&p, "wp.account", login, "ok", wp_login);
  return api::WPAccount{user.login, wp_login, user.email};
}

Result<api::WPPlugins> WordPressSites::WPPlugins(const Context& ctx, const Principal& p,
                                                 std::string_view host) {
  // Comes before the site lookup, so staff are refused even for a site of their own. Reading asks
  // for the owner role only; SetWPPlugins also needs write permission.
  TRY(requireOwner(p));
  TRY_ASSIGN(s, wpSite(ctx, p, host));
  return api::WPPlugins{s.host, s.wp_plugins};
}

Result<api::WPPlugins> WordPressSites::SetWPPlugins(const Context& ctx, const Principal& p,
                                                    std::string_view host,
                                                    const std::vector<std::string>& slugs) {
  TRY(requireOwnerWrite(p));
  TRY_ASSIGN(s, wpSite(ctx, p, host));
  std::vector<std::string> kept;
  for (const auto& raw : slugs) {
    std::string slug(TrimSpace(raw));
    // Blanks and repeats are dropped without an error, and the first mention fixes the order: "
    // jetpack ", "jetpack", "", "akismet" is kept as jetpack, akismet.
    if (slug.empty() || std::find(kept.begin(), kept.end(), slug) != kept.end()) continue;
    if (!pluginSlug(slug)) {
      Error e = errf(api::kInvalidRequest, "%q is not a plugin slug", {slug});
      e.set_hint(
          "use lowercase letters, digits, hyphens, dots and underscores, up to 64 characters, "
          "e.g. jetpack");
      return e;
    }
    kept.push_back(std::move(slug));
  }
  // Replaces the whole list in one write, reached only when every slug has passed, so one bad slug
  // leaves the old list untouched. An empty list is valid and clears the site's own choice.
  TRY(store_->SetSitePlugins(ctx, s.id, kept));
  audit(&p, "wp.plugins", s.host, "ok",
        kept.empty() ? "cleared; the network list applies" : Join(kept, ","));
  TRY_ASSIGN(after, store_->GetSiteByID(ctx, s.id));
  return api::WPPlugins{after.host, after.wp_plugins};
}

}  // namespace quorvane::gateway
