// Sites, versions, aliases and the audit log.
#include <utility>

#include "base/format.h"
#include "store/query.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace quorvane::store {

using internal::AsStatus;
using internal::ChangedOne;
using internal::Conn;
using internal::Int;
using internal::IntOrNull;
using internal::ReadAll;
using internal::ReadOne;
using internal::Row;
using internal::Text;

namespace {

constexpr const char* kSiteCols =
    "SELECT s.id, s.slug, s.zone, s.host, s.kind, s.title, s.owner_id, COALESCE(u.login, ''), "
    "s.current_version, s.created_at, s.deleted_at, s.wp_blog_id, s.wp_plugins "
    "FROM sites s LEFT JOIN users u ON u.id = s.owner_id ";

Site readSite(const Row& r) {
  Site s;
  s.id = r.Int(0);
  s.slug = r.Text(1);
  s.zone = r.Text(2);
  s.host = r.Text(3);
  s.kind = r.Text(4);
  s.title = r.Text(5);
  s.owner_id = r.Int(6);
  s.owner = r.Text(7);
  s.current_version = r.OptInt(8);
  s.created_at = r.TimeAt(9);
  s.deleted_at = r.OptTime(10);
  s.wp_blog_id = r.Int(11);
  std::string plugins = r.Text(12);
  if (!plugins.empty()) s.wp_plugins = Split(plugins, ',');
  s.live_url = "https://" + s.host;
  if (s.deleted_at) {
    s.status = "deleted";
  } else if ((s.kind == "wp" && s.wp_blog_id > 0) || s.current_version) {
    s.status = "live";
  } else {
    s.status = "empty";
  }
  return s;
}

constexpr const char* kVersionCols =
    "SELECT v.id, v.site_id, v.num, v.status, v.size_bytes, v.file_count, v.sha256, v.message, "
    "v.created_by, COALESCE(u.login, ''), v.created_at "
    "FROM versions v LEFT JOIN users u ON u.id = v.created_by ";

Version readVersion(const Row& r) {
  Version v;
  v.id = r.Int(0);
  v.site_id = r.Int(1);
  v.num = r.Int(2);
  v.status = r.Text(3);
  v.size_bytes = r.Int(4);
  v.file_count = r.Int(5);
  v.sha256 = r.Text(6);
  v.message = r.Text(7);
  v.created_id = r.Int(8);
  v.created_by = r.Text(9);
  v.created_at = r.TimeAt(10);
  return v;
}

constexpr const char* kAliasCols =
    "SELECT a.host, COALESCE(s.host, ''), a.created_at, a.site_id "
    "FROM site_aliases a LEFT JOIN sites s ON s.id = a.site_id ";

Alias readAlias(const Row& r) {
  Alias a;
  a.host = r.Text(0);
  a.site = r.Text(1);
  a.created_at = r.TimeAt(2);
  a.site_id = r.Int(3);
  return a;
}

// A unique violation of an insert becomes ErrConflict; other errors pass.
Status conflictOnUnique(Result<int64_t> inserted) {
  if (inserted.ok()) return {};
  if (IsUniqueViolation(inserted.error())) {
    return Error::Sentinel(ErrConflict);
  }
  return std::move(inserted).error();
}

}  // namespace

// ---- Sites ----

Result<Site> Store::siteByID(Conn& c, int64_t id) {
  return ReadOne<Site>(c, std::string(kSiteCols) + "WHERE s.id = ?", {Int(id)}, readSite);
}

Result<Site> Store::CreateSite(const Context& ctx, std::string_view slug, std::string_view zone,
                               std::string_view host, std::string_view kind, std::string_view title,
                               int64_t owner_id) {
  std::string at = nowText();
  TRY_ASSIGN(lease, db_->Lock(ctx));
  Conn& c = lease->conn();
  TRY(conflictOnUnique(c.Exec(
      "INSERT INTO sites (slug, zone, host, kind, title, owner_id, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      {Text(slug), Text(zone), Text(host), Text(kind), Text(title), Int(owner_id), Text(at)})));
  return siteByID(c, c.LastInsertId());
}

Result<Site> Store::GetSiteByID(const Context& ctx, int64_t id) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return siteByID(lease->conn(), id);
}

Result<Site> Store::GetSiteByHost(const Context& ctx, std::string_view host) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return ReadOne<Site>(lease->conn(), std::string(kSiteCols) + "WHERE s.host = ?", {Text(host)},
                       readSite);
}

Result<std::vector<Site>> Store::ListSites(const Context& ctx, int64_t owner_id,
                                           bool include_deleted) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return ReadAll<Site>(lease->conn(),
                       std::string(kSiteCols) +
                           "WHERE (?1 = 0 OR s.owner_id = ?1) "
                           "AND (?2 OR s.deleted_at IS NULL) ORDER BY s.host",
                       {Int(owner_id), Int(include_deleted ? 1 : 0)}, readSite);
}

Result<std::vector<std::string>> Store::ListAllHosts(const Context& ctx) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return ReadAll<std::string>(lease->conn(),
                              "SELECT host FROM sites WHERE deleted_at IS NULL OR kind = 'static' "
                              "UNION "
                              "SELECT a.host FROM site_aliases a JOIN sites s ON s.id = a.site_id "
                              "WHERE s.deleted_at IS NULL "
                              "ORDER BY 1",
                              {}, [](const Row& r) { return r.Text(0); });
}

Result<int64_t> Store::CountSitesByOwner(const Context& ctx, int64_t owner_id) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return ReadOne<int64_t>(lease->conn(),
                          "SELECT COUNT(*) FROM sites WHERE owner_id = ? AND deleted_at IS NULL",
                          {Int(owner_id)}, [](const Row& r) { return r.Int(0); });
}

Status Store::SoftDeleteSite(const Context& ctx, int64_t id) {
  std::string at = nowText();
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return AsStatus(lease->conn().Exec(
      "UPDATE sites SET deleted_at = ? WHERE id = ? AND deleted_at IS NULL", {Text(at), Int(id)}));
}

Status Store::RestoreSite(const Context& ctx, int64_t id) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return AsStatus(lease->conn().Exec("UPDATE sites SET deleted_at = NULL WHERE id = ?", {Int(id)}));
}

Status Store::SetCurrentVersion(const Context& ctx, int64_t id, std::optional<int64_t> num) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return AsStatus(lease->conn().Exec("UPDATE sites SET current_version = ? WHERE id = ?",
                                     {IntOrNull(num), Int(id)}));
}

Status Store::SetWPBlogID(const Context& ctx, int64_t id, int64_t blog_id) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return AsStatus(
      lease->conn().Exec("UPDATE sites SET wp_blog_id = ? WHERE id = ?", {Int(blog_id), Int(id)}));
}

Status Store::SetSitePlugins(const Context& ctx, int64_t id,
                             const std::vector<std::string>& plugins) {
  std::string joined = Join(plugins, ",");
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return AsStatus(
      lease->conn().Exec("UPDATE sites SET wp_plugins = ? WHERE id = ?", {Text(joined), Int(id)}));
}

Status Store::DeleteSiteRow(const Context& ctx, int64_t id) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return AsStatus(
      lease->conn().Exec("DELETE FROM sites WHERE id = ? AND current_version IS NULL", {Int(id)}));
}

Status Store::PurgeSite(const Context& ctx, int64_t id) {
  return db_->WithTx(ctx, [&](Conn& c) -> Status {
    TRY(c.Exec("DELETE FROM versions WHERE site_id = ?", {Int(id)}));
    TRY(c.Exec("DELETE FROM site_aliases WHERE site_id = ?", {Int(id)}));
    TRY(c.Exec("DELETE FROM sites WHERE id = ?", {Int(id)}));
    return {};
  });
}

// ---- Versions ----

Result<Version> Store::versionByID(Conn& c, int64_t id) {
  return ReadOne<Version>(c, std::string(kVersionCols) + "WHERE v.id = ?", {Int(id)}, readVersion);
}

Result<Version> Store::CreateVersion(const Context& ctx, int64_t site_id, int64_t creator_id,
                                     std::string_view message) {
  std::string at = nowText();
  int64_t id = 0;
  // The lease outlives the transaction so the read-back sees exactly the row
  // this call inserted, before anyone can change it.
  TRY_ASSIGN(lease, db_->Lock(ctx));
  Conn& c = lease->conn();
  TRY(c.Tx([&](Conn& c) -> Status {
    TRY_ASSIGN(next, ReadOne<int64_t>(
                         c, "SELECT COALESCE(MAX(num), 0) + 1 FROM versions WHERE site_id = ?",
                         {Int(site_id)}, [](const Row& r) { return r.Int(0); }));
    TRY(
        c.Exec("INSERT INTO versions (site_id, num, status, message, created_by, created_at) "
               "VALUES (?, ?, 'uploading', ?, ?, ?)",
               {Int(site_id), Int(next), Text(message), Int(creator_id), Text(at)}));
    id = c.LastInsertId();
    return {};
  }));
  return versionByID(c, id);
}

Result<Version> Store::GetVersionByID(const Context& ctx, int64_t id) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return versionByID(lease->conn(), id);
}

Result<Version> Store::GetVersion(const Context& ctx, int64_t site_id, int64_t num) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return ReadOne<Version>(lease->conn(),
                          std::string(kVersionCols) + "WHERE v.site_id = ? AND v.num = ?",
                          {Int(site_id), Int(num)}, readVersion);
}

Status Store::UpdateVersion(const Context& ctx, int64_t id, std::string_view status,
                            int64_t size_bytes, int64_t file_count, std::string_view sha256) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return AsStatus(lease->conn().Exec(
      "UPDATE versions SET status = ?, size_bytes = ?, file_count = ?, sha256 = ? WHERE id = ?",
      {Text(status), Int(size_bytes), Int(file_count), Text(sha256), Int(id)}));
}

Status Store::SetVersionStatus(const Context& ctx, int64_t id, std::string_view status) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return AsStatus(
      lease->conn().Exec("UPDATE versions SET status = ? WHERE id = ?", {Text(status), Int(id)}));
}

Result<std::vector<Version>> Store::ListVersions(const Context& ctx, int64_t site_id) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return ReadAll<Version>(lease->conn(),
                          std::string(kVersionCols) + "WHERE v.site_id = ? ORDER BY v.num DESC",
                          {Int(site_id)}, readVersion);
}

// ---- Aliases ----

Result<Alias> Store::aliasByHost(Conn& c, std::string_view host) {
  return ReadOne<Alias>(c, std::string(kAliasCols) + "WHERE a.host = ?", {Text(host)}, readAlias);
}

Result<Alias> Store::AddAlias(const Context& ctx, int64_t site_id, std::string_view host) {
  std::string at = nowText();
  TRY_ASSIGN(lease, db_->Lock(ctx));
  Conn& c = lease->conn();
  TRY(conflictOnUnique(
      c.Exec("INSERT INTO site_aliases (site_id, host, created_at) VALUES (?, ?, ?)",
             {Int(site_id), Text(host), Text(at)})));
  return aliasByHost(c, host);
}

Result<Alias> Store::GetAlias(const Context& ctx, std::string_view host) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return aliasByHost(lease->conn(), host);
}

Status Store::RemoveAlias(const Context& ctx, int64_t site_id, std::string_view host) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return ChangedOne(lease->conn().Exec("DELETE FROM site_aliases WHERE site_id = ? AND host = ?",
                                       {Int(site_id), Text(host)}));
}

Result<std::vector<Alias>> Store::ListAliases(const Context& ctx, int64_t site_id) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return ReadAll<Alias>(lease->conn(),
                        std::string(kAliasCols) + "WHERE a.site_id = ? ORDER BY a.host",
                        {Int(site_id)}, readAlias);
}

// ---- Audit ----

void Store::Audit(const Context& /*ctx*/, const AuditEntry& e) {
  std::string at = nowText();
  std::string detail = NormalizeAuditText(e.detail);
  // The row records something that already happened; a caller whose client
  // went away in the meantime must not lose it, so the caller's cancellation
  // does not reach this insert. It is one short statement.
  auto lease = db_->Lock(Context::Background());
  if (!lease.ok()) return;
  (void)(*lease)->conn().Exec(
      "INSERT INTO audit (at, user_id, token_id, action, target, result, detail, ip) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {Text(at), IntOrNull(e.user_id), IntOrNull(e.token_id), Text(e.action), Text(e.target),
       Text(e.result), Text(detail), Text(e.ip)});
}

Result<std::vector<api::AuditEntry>> Store::ListAudit(const Context& ctx, int64_t user_id,
                                                      int64_t limit) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return ReadAll<api::AuditEntry>(
      lease->conn(),
      "SELECT a.id, a.at, COALESCE(u.login, ''), a.action, a.target, a.result, a.detail, a.ip "
      "FROM audit a LEFT JOIN users u ON u.id = a.user_id "
      "WHERE (?1 = 0 OR a.user_id = ?1) ORDER BY a.id DESC LIMIT ?2",
      {Int(user_id), Int(limit)}, [](const Row& r) {
        api::AuditEntry e;
        e.id = r.Int(0);
        e.at = r.TimeAt(1);
        e.user = r.Text(2);
        e.action = r.Text(3);
        e.target = r.Text(4);
        e.result = r.Text(5);
        e.detail = r.Text(6);
        e.ip = r.Text(7);
        return e;
      });
}

}  // namespace quorvane::store
