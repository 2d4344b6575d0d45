// Sites, versions and aliases.
#include <tuple>
#include <utility>

#include "base/format.h"
#include "store/query.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace quorvane::store {

using internal::AsStatus;
using internal::ChangedOne;
using internal::Column;
using internal::Conn;
using internal::Int;
using internal::IntOrNull;
using internal::ListColumn;
using internal::ListText;
using internal::ReadAll;
using internal::ReadInt;
using internal::ReadOne;
using internal::ReadTexts;
using internal::Select;
using internal::Text;

namespace {

// `owner` is the owner's login; `live_url` and `status` are derived (siteState).
constexpr auto kSiteColumns = std::tuple{
    Column("s.id", &Site::id),
    Column("s.slug", &Site::slug),
    Column("s.zone", &Site::zone),
    Column("s.host", &Site::host),
    Column("s.kind", &Site::kind),
    Column("s.title", &Site::title),
    Column("s.owner_id", &Site::owner_id),
    Column("COALESCE(u.login, '')", &Site::owner),
    Column("s.current_version", &Site::current_version),
    Column("s.created_at", &Site::created_at),
    Column("s.deleted_at", &Site::deleted_at),
    Column("s.wp_blog_id", &Site::wp_blog_id),
    ListColumn("s.wp_plugins", &Site::wp_plugins, ListText::kCommas),
};
// The left join keeps a site whose owner row is missing; COALESCE then gives it an empty owner
// login. Callers append their WHERE without a leading space, so the text has to end in one.
const std::string kSelectSites =
    Select(kSiteColumns, "sites s LEFT JOIN users u ON u.id = s.owner_id");

// The fields of a site that follow from its row.
void siteState(Site* s) {
  // Set for every site read, also for empty and deleted ones; look at status before offering it as
  // reachable.
  s->live_url = "https://" + s->host;
  // Deletion is tested first because a soft-deleted row keeps its current_version and wp_blog_id
  // and would otherwise read as live.
  if (s->deleted_at) {
    s->status = "deleted";
  } else if ((s->kind == "wp" && s->wp_blog_id > 0) || s->current_version) {
    // The blog id counts only for kind "wp": with blog id 5 and no current version, a "wp" site is
    // live and a "static" one is empty.
    s->status = "live";
  } else {
    s->status = "empty";
  }
}

// `created_by` is the creator's login.
constexpr auto kVersionColumns = std::tuple{
    Column("v.id", &Version::id),
    Column("v.site_id", &Version::site_id),
    Column("v.num", &Version::num),
    Column("v.status", &Version::status),
    Column("v.size_bytes", &Version::size_bytes),
    Column("v.file_count", &Version::file_count),
    Column("v.sha256", &Version::sha256),
    Column("v.message", &Version::message),
    Column("v.created_by", &Version::created_id),
    Column("COALESCE(u.login, '')", &Version::created_by),
    Column("v.created_at", &Version::created_at),
};
// The creator is read twice, as the user id from the row and as the login from the join, so the id
// survives even when no user matches.
const std::string kSelectVersions =
    Select(kVersionColumns, "versions v LEFT JOIN users u ON u.id = v.created_by");

// `site` is the host of the alias's site.
constexpr auto kAliasColumns = std::tuple{
    Column("a.host", &Alias::host),
    Column("COALESCE(s.host, '')", &Alias::site),
    Column("a.created_at", &Alias::created_at),
    Column("a.site_id", &Alias::site_id),
};
// The join does not look at deleted_at, so an alias of a soft-deleted site still reads back with
// that site's host.
const std::string kSelectAliases =
    Select(kAliasColumns, "site_aliases a LEFT JOIN sites s ON s.id = a.site_id");

// A unique violation of an insert becomes ErrConflict; other errors pass.
Status conflictOnUnique(Result<int64_t> inserted) {
  if (inserted.ok()) return {};
  // Only a unique violation means the name is taken. A foreign key failure, such as an unknown
  // owner, must not be reported as a conflict.
  if (IsUniqueViolation(inserted.error())) {
    return Error::Sentinel(ErrConflict);
  }
  return std::move(inserted).error();
}

}  // namespace

// ---- Sites ----

Result<Site> Store::siteByID(Conn& c, int64_t id) {
  // Works on a connection the caller has already leased, so that CreateSite can insert and read
  // back under one lease.
  return ReadOne<Site>(c, kSelectSites + "WHERE s.id = ?", {Int(id)}, kSiteColumns, siteState);
}

Result<Site> Store::CreateSite(const Context& ctx, std::string_view slug, std::string_view zone,
                               std::string_view host, std::string_view kind, std::string_view title,
                               int64_t owner_id) {
  // Taken before waiting for the lease, so created_at is the time of the call and not the time the
  // connection came free.
  std::string at = nowText();
  TRY_ASSIGN(lease, db_->Lock(ctx));
  Conn& c = lease->conn();
  // The UNIQUE constraint on host decides, not a lookup beforehand, so two callers racing for one
  // host cannot both succeed. Soft-deleted rows still count, and case is ignored.
  TRY(conflictOnUnique(c.Exec(
      "INSERT INTO sites (slug, zone, host, kind, title, owner_id, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      {Text(slug), Text(zone), Text(host), Text(kind), Text(title), Int(owner_id), Text(at)})));
  // The last insert id belongs to the connection, so it must be read before the lease ends and
  // another insert replaces it.
  return siteByID(c, c.LastInsertId());
}

Result<Site> Store::GetSiteByID(const Context& ctx, int64_t id) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return siteByID(lease->conn(), id);
}

Result<Site> Store::GetSiteByHost(const Context& ctx, std::string_view host) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  // The host column is NOCASE, so any spelling matches. Deleted sites are found too; callers have
  // to check status.
  return ReadOne<Site>(lease->conn(), kSelectSites + "WHERE s.host = ?", {Text(host)}, kSiteColumns,
                       siteState);
}

Result<std::vector<Site>> Store::ListSites(const Context& ctx, int64_t owner_id,
                                           bool include_deleted) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  // The numbered parameters let ?1 appear twice with a single bound value. An owner_id of 0
  // switches the owner filter off, and include_deleted as 1 switches the deletion filter off.
  return ReadAll<Site>(lease->conn(),
                       kSelectSites +
                           "WHERE (?1 = 0 OR s.owner_id = ?1) "
                           "AND (?2 OR s.deleted_at IS NULL) ORDER BY s.host",
                       {Int(owner_id), Int(include_deleted ? 1 : 0)}, kSiteColumns, siteState);
}

Result<std::vector<std::string>> Store::ListAllHosts(const Context& ctx) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  // A deleted static site keeps its own host in the list but loses its aliases; a deleted site of
  // another kind loses both. UNION also drops duplicates, and ORDER BY 1 sorts the merged result.
  return ReadTexts(lease->conn(),
                   "SELECT host FROM sites WHERE deleted_at IS NULL OR kind = 'static' "
                   "UNION "
                   "SELECT a.host FROM site_aliases a JOIN sites s ON s.id = a.site_id "
                   "WHERE s.deleted_at IS NULL "
                   "ORDER BY 1",
                   {});
}

Result<int64_t> Store::CountSitesByOwner(const Context& ctx, int64_t owner_id) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return ReadInt(lease->conn(),
                 "SELECT COUNT(*) FROM sites WHERE owner_id = ? AND deleted_at IS NULL",
                 {Int(owner_id)});
}

Status Store::SoftDeleteSite(const Context& ctx, int64_t id) {
  std::string at = nowText();
  TRY_ASSIGN(lease, db_->Lock(ctx));
  // The deleted_at test keeps the first deletion time when called again. Matching no row, for a
  // repeat or an unknown id, is still success.
  return AsStatus(lease->conn().Exec(
      "UPDATE sites SET deleted_at = ? WHERE id = ? AND deleted_at IS NULL", {Text(at), Int(id)}));
}

Status Store::RestoreSite(const Context& ctx, int64_t id) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  // The version and blog id were never cleared, so siteState returns to the status the site had
  // before deletion.
  return AsStatus(lease->conn().Exec("UPDATE sites SET deleted_at = NULL WHERE id = ?", {Int(id)}));
}

Status Store::SetCurrentVersion(const Context& ctx, int64_t id, std::optional<int64_t> num) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  // Takes the per-site number, not the versions row id, and no constraint checks that such a
  // version exists. nullopt stores NULL, which turns a static site back to empty.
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
  // kSiteColumns splits this text at commas when reading, so a plugin name must not contain one.
  std::string joined = Join(plugins, ",");
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return AsStatus(
      lease->conn().Exec("UPDATE sites SET wp_plugins = ? WHERE id = ?", {Text(joined), Int(id)}));
}

Status Store::DeleteSiteRow(const Context& ctx, int64_t id) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  // A site with a current version is left alone and the call still succeeds, so success does not
  // prove that the row is gone. Versions or aliases that refer to the site make the delete fail.
  return AsStatus(
      lease->conn().Exec("DELETE FROM sites WHERE id = ? AND current_version IS NULL", {Int(id)}));
}

Status Store::PurgeSite(const Context& ctx, int64_t id) {
  return db_->WithTx(ctx, [&](Conn& c) -> Status {
    // Versions and aliases reference the site, so they go before its row; the reverse order would
    // break the foreign keys. One transaction means a failure at the last delete brings the
    // earlier rows back.
    TRY(c.Exec("DELETE FROM versions WHERE site_id = ?", {Int(id)}));
    TRY(c.Exec("DELETE FROM site_aliases WHERE site_id = ?", {Int(id)}));
    TRY(c.Exec("DELETE FROM sites WHERE id = ?", {Int(id)}));
    return {};
  });
}

// ---- Versions ----

Result<Version> Store::versionByID(Conn& c, int64_t id) {
  return ReadOne<Version>(c, kSelectVersions + "WHERE v.id = ?", {Int(id)}, kVersionColumns);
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
    // Counts every version of the site, failed ones included: after 1, 2 and 3 comes 4, and a site
    // with none gets 0 + 1 = 1. Reading and inserting in one transaction keeps the number from
    // being taken in between.
    TRY_ASSIGN(next, ReadInt(c, "SELECT COALESCE(MAX(num), 0) + 1 FROM versions WHERE site_id = ?",
                             {Int(site_id)}));
    // Size, file count and hash are not given here and start at their column defaults.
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
  // num is unique only within a site, so both values are needed to pick one row.
  return ReadOne<Version>(lease->conn(), kSelectVersions + "WHERE v.site_id = ? AND v.num = ?",
                          {Int(site_id), Int(num)}, kVersionColumns);
}

Status Store::UpdateVersion(const Context& ctx, int64_t id, std::string_view status,
                            int64_t size_bytes, int64_t file_count, std::string_view sha256) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  // Overwrites all four columns, so pass the current totals when only the status changes, or use
  // SetVersionStatus. The site's current_version is not touched; RecordGoLive changes both
  // together.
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
                          kSelectVersions + "WHERE v.site_id = ? ORDER BY v.num DESC",
                          {Int(site_id)}, kVersionColumns);
}

Result<std::vector<Version>> Store::ListVersionsInStatus(const Context& ctx,
                                                         std::string_view status) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  // Spans all sites, ordered by row id and so not grouped by site.
  return ReadAll<Version>(lease->conn(), kSelectVersions + "WHERE v.status = ? ORDER BY v.id",
                          {Text(status)}, kVersionColumns);
}

Status Store::RecordGoLive(const Context& ctx, int64_t site_id, int64_t version_id, int64_t num,
                           const std::optional<VersionFiles>& files) {
  return db_->WithTx(ctx, [&](Conn& c) -> Status {
    // With version 1 live and 2 uploading, going live with 2 archives 1 here, then marks 2 live
    // and sets current_version to 2. The target itself is excluded, since the next step sets its
    // status.
    TRY(c.Exec(
        "UPDATE versions SET status = 'archived' WHERE site_id = ? AND status = 'live' AND id != ?",
        {Int(site_id), Int(version_id)}));
    // Totals are passed when the files have just been unpacked. Without them, as in a rollback,
    // the version keeps those it has.
    if (files) {
      // A version id of another site matches no row, and ChangedOne turns that into an error,
      // which also undoes the archiving above.
      TRY(ChangedOne(
          c.Exec("UPDATE versions SET status = 'live', size_bytes = ?, file_count = ?, sha256 = ? "
                 "WHERE id = ? AND site_id = ?",
                 {Int(files->size_bytes), Int(files->file_count), Text(files->sha256),
                  Int(version_id), Int(site_id)})));
    } else {
      TRY(ChangedOne(c.Exec("UPDATE versions SET status = 'live' WHERE id = ? AND site_id = ?",
                            {Int(version_id), Int(site_id)})));
    }
    // num must be the number of version_id; the two are not compared here.
    return ChangedOne(
        c.Exec("UPDATE sites SET current_version = ? WHERE id = ?", {Int(num), Int(site_id)}));
  });
}

// ---- Aliases ----

Result<Alias> Store::aliasByHost(Conn& c, std::string_view host) {
  return ReadOne<Alias>(c, kSelectAliases + "WHERE a.host = ?", {Text(host)}, kAliasColumns);
}

Result<Alias> Store::AddAlias(const Context& ctx, int64_t site_id, std::string_view host) {
  std::string at = nowText();
  TRY_ASSIGN(lease, db_->Lock(ctx));
  Conn& c = lease->conn();
  // Hosts are unique over all sites' aliases in any case, so a second site asking for the same one
  // gets a conflict.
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
  // Matching the site as well keeps one site from removing another's alias; that attempt is an
  // error, like an unknown host.
  return ChangedOne(lease->conn().Exec("DELETE FROM site_aliases WHERE site_id = ? AND host = ?",
                                       {Int(site_id), Text(host)}));
}

Result<std::vector<Alias>> Store::ListAliases(const Context& ctx, int64_t site_id) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return ReadAll<Alias>(lease->conn(), kSelectAliases + "WHERE a.site_id = ? ORDER BY a.host",
                        {Int(site_id)}, kAliasColumns);
}

}  // namespace quorvane::store
