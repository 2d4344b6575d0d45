// Users, invites, tokens, device logins and web sessions.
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
using internal::ReadColumns;
using internal::ReadOne;
using internal::Row;
using internal::RowExists;
using internal::Select;
using internal::Text;

namespace {

// TouchToken takes this off the current time to get its cutoff, so a last_used_at exactly 60
// seconds old is still left alone and only an older one is replaced.
constexpr std::chrono::seconds kTouchEvery{60};
// PruneDevices keeps a row this long past its expires_at, so GetDevice can still find a login that
// has just expired.
constexpr std::chrono::hours kDeviceGrace{1};

// This one list both builds the SELECT and fills the User, so each column stays next to the member
// it is read into. The `u.` prefix is needed because kSelectTokenOwners joins the same list with
// tokens, where id, name and created_at exist too.
constexpr auto kUserColumns = std::tuple{
    Column("u.id", &User::id),
    Column("u.login", &User::login),
    Column("u.github_id", &User::github_id),
    Column("u.name", &User::name),
    Column("u.role", &User::role),
    Column("u.created_at", &User::created_at),
    Column("u.disabled_at", &User::disabled_at),
    Column("u.email", &User::email),
    Column("u.wp_login", &User::wp_login),
};
// Callers add their WHERE or ORDER BY straight onto this text, with no leading space of their own.
const std::string kSelectUsers = Select(kUserColumns, "users u");

// `user` is the owner's login.
constexpr auto kTokenColumns = std::tuple{
    Column("t.id", &Token::id),
    Column("t.user_id", &Token::user_id),
    Column("t.name", &Token::name),
    ListColumn("t.scopes", &Token::scopes, ListText::kCommasEmptyName),
    Column("t.created_at", &Token::created_at),
    Column("t.last_used_at", &Token::last_used_at),
    Column("t.expires_at", &Token::expires_at),
    Column("t.revoked_at", &Token::revoked_at),
    Column("COALESCE(u.login, '')", &Token::user),
};
// The LEFT JOIN keeps a token whose user row is gone; its login is then NULL, which the COALESCE
// above turns into an empty `user`. The bearer lookup uses an inner JOIN instead, so there such a
// token is simply not found.
const std::string kSelectTokens =
    Select(kTokenColumns, "tokens t LEFT JOIN users u ON u.id = t.user_id");

// A token with its owner in one statement: the bearer lookup runs on every
// request, and one read also sees both rows at the same moment.
const std::string kSelectTokenOwners = Select(std::tuple_cat(kTokenColumns, kUserColumns),
                                              "tokens t JOIN users u ON u.id = t.user_id");

// The login serves as the key: UpsertInvite resolves conflicts on it, and lookups and deletes go
// by it.
constexpr auto kInviteColumns = std::tuple{
    Column("login", &Invite::login),
    Column("role", &Invite::role),
    Column("invited_by", &Invite::invited_by),
    Column("created_at", &Invite::created_at),
};
const std::string kSelectInvites = Select(kInviteColumns, "invites");

// CreateDevice leaves last_poll_at and token_id out of its INSERT, so both read as absent until
// TouchDevice and one of the Finish methods set them.
constexpr auto kDeviceColumns = std::tuple{
    Column("code", &Device::code),
    Column("github_device_code", &Device::github_device_code),
    Column("interval", &Device::interval),
    Column("client_name", &Device::client_name),
    Column("created_at", &Device::created_at),
    Column("expires_at", &Device::expires_at),
    Column("last_poll_at", &Device::last_poll_at),
    Column("status", &Device::status),
    Column("token_id", &Device::token_id),
    Column("ip", &Device::ip),
};
const std::string kSelectDevices = Select(kDeviceColumns, "device_codes");

constexpr auto kWebSessionColumns = std::tuple{
    Column("id", &WebSession::id),
    Column("user_id", &WebSession::user_id),
    Column("created_at", &WebSession::created_at),
    Column("expires_at", &WebSession::expires_at),
};
const std::string kSelectWebSessions = Select(kWebSessionColumns, "web_sessions");

}  // namespace

// ---- Users ----

Result<User> Store::userByID(Conn& c, int64_t id) {
  // Works on a connection the caller has already leased, which lets CreateUser and GetWebSession
  // read the user without giving up their lease. A missing row comes back as ErrNotFound.
  return ReadOne<User>(c, kSelectUsers + "WHERE u.id = ?", {Int(id)}, kUserColumns);
}

// The query folds no case itself. "aLICE" finds "Alice" because of how the login column compares,
// so changing that column's collation would change who can be found here.
Result<User> Store::GetUserByLogin(const Context& ctx, std::string_view login) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return ReadOne<User>(lease->conn(), kSelectUsers + "WHERE u.login = ?", {Text(login)},
                       kUserColumns);
}

Result<User> Store::GetUserByID(const Context& ctx, int64_t id) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return userByID(lease->conn(), id);
}

// Returns the row as read back from the table, so columns the INSERT does not name carry their
// stored values. A login already in use, in whatever case, fails the INSERT with a unique
// violation, and nothing is read.
Result<User> Store::CreateUser(const Context& ctx, std::string_view login, int64_t github_id,
                               std::string_view name, std::string_view role) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  Conn& c = lease->conn();
  std::string at = nowText();
  TRY(c.Exec("INSERT INTO users (login, github_id, name, role, created_at) VALUES (?, ?, ?, ?, ?)",
             {Text(login), Int(github_id), Text(name), Text(role), Text(at)}));
  // The last insert id belongs to the connection, so the read has to happen under the same lease
  // as the INSERT.
  return userByID(c, c.LastInsertId());
}

// AsStatus drops the count of changed rows, so an unknown id changes nothing and still returns
// success. The two setters below behave alike.
Status Store::UpdateUserProfile(const Context& ctx, int64_t id, int64_t github_id,
                                std::string_view name) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return AsStatus(lease->conn().Exec("UPDATE users SET github_id = ?, name = ? WHERE id = ?",
                                     {Int(github_id), Text(name), Int(id)}));
}

Status Store::SetUserEmail(const Context& ctx, int64_t id, std::string_view email) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return AsStatus(
      lease->conn().Exec("UPDATE users SET email = ? WHERE id = ?", {Text(email), Int(id)}));
}

Status Store::SetUserWPLogin(const Context& ctx, int64_t id, std::string_view wp_login) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return AsStatus(
      lease->conn().Exec("UPDATE users SET wp_login = ? WHERE id = ?", {Text(wp_login), Int(id)}));
}

// Asks whether a user other than exclude_id holds this login, so that saving one's own again is no
// clash: if user 1 holds "alice_wp", excluding 2 gives true and excluding 1 gives false. COLLATE
// BINARY makes the comparison exact whatever the column's own collation, and disabled users count
// as holders too.
Result<bool> Store::WPLoginTaken(const Context& ctx, std::string_view wp_login,
                                 int64_t exclude_id) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return RowExists(lease->conn(),
                   "SELECT 1 FROM users WHERE wp_login = ? COLLATE BINARY AND id <> ? LIMIT 1",
                   {Text(wp_login), Int(exclude_id)});
}

// Disabled users are included; callers that want active ones have to check Disabled() themselves.
Result<std::vector<User>> Store::ListUsers(const Context& ctx) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return ReadAll<User>(lease->conn(), kSelectUsers + "ORDER BY u.id", {}, kUserColumns);
}

// ---- Invites ----

Result<Invite> Store::inviteByLogin(Conn& c, std::string_view login) {
  return ReadOne<Invite>(c, kSelectInvites + "WHERE login = ?", {Text(login)}, kInviteColumns);
}

Result<Invite> Store::GetInvite(const Context& ctx, std::string_view login) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return inviteByLogin(lease->conn(), login);
}

// A repeated invite changes only the role and the inviter. Inviting "Carol" and then "CAROL"
// leaves one row that keeps the spelling "Carol" and the first created_at.
Result<Invite> Store::UpsertInvite(const Context& ctx, std::string_view login,
                                   std::string_view role, std::string_view invited_by) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  Conn& c = lease->conn();
  std::string at = nowText();
  TRY(
      c.Exec("INSERT INTO invites (login, role, invited_by, created_at) VALUES (?, ?, ?, ?) "
             "ON CONFLICT (login) DO UPDATE SET role = excluded.role, "
             "invited_by = excluded.invited_by",
             {Text(login), Text(role), Text(invited_by), Text(at)}));
  // Read back by login rather than by last insert id, since a conflict updates the existing row
  // and inserts none.
  return inviteByLogin(c, login);
}

// Deleting an invite that does not exist is a success, so callers need not look first.
Status Store::DeleteInvite(const Context& ctx, std::string_view login) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return AsStatus(lease->conn().Exec("DELETE FROM invites WHERE login = ?", {Text(login)}));
}

Result<std::vector<Invite>> Store::ListInvites(const Context& ctx) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  // The rowid settles the order of invites that share a created_at.
  return ReadAll<Invite>(lease->conn(), kSelectInvites + "ORDER BY created_at, rowid", {},
                         kInviteColumns);
}

// ---- Tokens ----

Result<Token> Store::tokenByID(Conn& c, int64_t id) {
  return ReadOne<Token>(c, kSelectTokens + "WHERE t.id = ?", {Int(id)}, kTokenColumns);
}

Result<Token> Store::tokenByHash(Conn& c, std::string_view hash) {
  // Applies no check of revocation, expiry or owner; LookupToken is the method that does.
  return ReadOne<Token>(c, kSelectTokens + "WHERE t.hash = ?", {Text(hash)}, kTokenColumns);
}

// The secret leaves only in the returned NewToken, because the row stores nothing but its hash; a
// caller that drops it cannot get it back. Secret, times and hash are made before the lock, so the
// lease covers just the INSERT and the read of the new row.
Result<NewToken> Store::CreateToken(const Context& ctx, int64_t user_id, std::string_view name,
                                    const std::vector<std::string>& scopes, Lifetime lifetime) {
  TRY_ASSIGN(secret, NewSecret());
  // Both times come from this one reading, so expires_at is exactly `lifetime` after created_at.
  Time t = now();
  std::string created = FormatTime(t);
  std::string expires = FormatTime(AddDuration(t, lifetime));
  std::string hash = HashToken(secret);
  // {"read", "publish"} is stored as "read,publish", so a scope name must not contain a comma. An
  // empty list is stored as an empty string and reads back as one empty name, not as no names.
  std::string joined = Join(scopes, ",");
  TRY_ASSIGN(lease, db_->Lock(ctx));
  Conn& c = lease->conn();
  TRY(
      c.Exec("INSERT INTO tokens (user_id, name, hash, scopes, created_at, expires_at) "
             "VALUES (?, ?, ?, ?, ?, ?)",
             {Int(user_id), Text(name), Text(hash), Text(joined), Text(created), Text(expires)}));
  TRY_ASSIGN(token, tokenByID(c, c.LastInsertId()));
  return NewToken{std::move(secret), std::move(token)};
}

Result<Token> Store::GetToken(const Context& ctx, int64_t id) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return tokenByID(lease->conn(), id);
}

// Turns a bearer secret into its token and owner. An unknown, revoked or expired token and a
// disabled owner all give the same ErrNotFound, so a caller cannot tell these cases apart; other
// errors come from the database call. Text without the marker is refused before it costs a hash or
// a query.
Result<TokenOwner> Store::LookupToken(const Context& ctx, std::string_view secret) {
  if (!StartsWith(secret, kTokenMarker)) return Error::Sentinel(ErrNotFound);
  std::string hash = HashToken(secret);
  TRY_ASSIGN(lease, db_->Lock(ctx));
  TokenOwner owner;
  // The callback copies the row into `owner` while the row is current; `found` stays false when no
  // hash matched, and `owner` must not be used then.
  TRY_ASSIGN(found, lease->conn().QueryRow(kSelectTokenOwners + "WHERE t.hash = ?", {Text(hash)},
                                           [&](const Row& r) -> Status {
                                             // The token columns come first in kSelectTokenOwners,
                                             // nine of them, so the user's columns are read from
                                             // offset 9. The offset is counted from the tuple, so
                                             // adding a token column needs no change here, but
                                             // swapping the two tuples in the SELECT would.
                                             TRY(ReadColumns(r, kTokenColumns, &owner.token));
                                             return ReadColumns(
                                                 r, kUserColumns, &owner.user,
                                                 internal::ColumnCount(kTokenColumns));
                                           }));
  if (!found) return Error::Sentinel(ErrNotFound);
  // The comparison is strict: a token created with a 10 second lifetime still works at second 10
  // and is refused at second 11.
  if (owner.token.revoked_at || now() > owner.token.expires_at) {
    return Error::Sentinel(ErrNotFound);
  }
  // The token row itself is left as it is, so the refusal lasts only as long as the owner is
  // disabled.
  if (owner.user.Disabled()) return Error::Sentinel(ErrNotFound);
  return owner;
}

// Recording the use is best effort: with no Status to return, a failed lock or UPDATE is dropped
// and the caller carries on.
void Store::TouchToken(const Context& ctx, int64_t id) {
  Time t = now();
  std::string at = FormatTime(t);
  // For a stamp of 10:00:00, a call at 10:00:30 has the cutoff 09:59:30 and writes nothing, while
  // one at 10:01:01 has the cutoff 10:00:01 and writes. The test sits in the UPDATE and compares
  // text, so it needs FormatTime's output to sort in time order.
  std::string cutoff = FormatTime(AddDuration(t, -kTouchEvery));
  auto lease = db_->Lock(ctx);
  if (!lease.ok()) return;
  (void)(*lease)->conn().Exec(
      "UPDATE tokens SET last_used_at = ? "
      "WHERE id = ? AND (last_used_at IS NULL OR last_used_at < ?)",
      {Text(at), Int(id), Text(cutoff)});
}

// Unlike LookupToken, this also returns revoked and expired tokens and those of disabled owners,
// so finding one does not mean it may be used.
Result<Token> Store::GetTokenBySecret(const Context& ctx, std::string_view secret) {
  if (!StartsWith(secret, kTokenMarker)) return Error::Sentinel(ErrNotFound);
  std::string hash = HashToken(secret);
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return tokenByHash(lease->conn(), hash);
}

Status Store::RevokeToken(const Context& ctx, int64_t id) {
  std::string at = nowText();
  TRY_ASSIGN(lease, db_->Lock(ctx));
  Conn& c = lease->conn();
  // The IS NULL condition keeps the time of the first revocation. ChangedOne turns "no row
  // changed" into not found, so an unknown id and a second revocation both return here, before the
  // refresh tokens are touched.
  TRY(ChangedOne(c.Exec("UPDATE tokens SET revoked_at = ? WHERE id = ? AND revoked_at IS NULL",
                        {Text(at), Int(id)})));
  // Uses the connection already held, and runs only after this call has itself revoked the token.
  revokeOAuthRefreshForToken(c, id);
  return {};
}

Result<std::vector<Token>> Store::ListTokens(const Context& ctx, int64_t user_id) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  // A user_id of 0 selects the tokens of all users. Revoked and expired ones are listed in both
  // cases.
  if (user_id == 0) {
    return ReadAll<Token>(lease->conn(), kSelectTokens + "ORDER BY t.id", {}, kTokenColumns);
  }
  return ReadAll<Token>(lease->conn(), kSelectTokens + "WHERE t.user_id = ? ORDER BY t.id",
                        {Int(user_id)}, kTokenColumns);
}

// ---- Device logins ----

Status Store::CreateDevice(const Context& ctx, const Device& d) {
  // Of the Device passed in, created_at, status, last_poll_at and token_id are ignored: a login
  // starts as 'pending' at the current time. The expiry is the caller's, and a code already in the
  // table makes the INSERT fail.
  std::string created = nowText();
  std::string expires = FormatTime(d.expires_at);
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return AsStatus(lease->conn().Exec(
      "INSERT INTO device_codes (code, github_device_code, interval, client_name, created_at, "
      "expires_at, status, ip) VALUES (?, ?, ?, ?, ?, ?, 'pending', ?)",
      {Text(d.code), Text(d.github_device_code), Int(d.interval), Text(d.client_name),
       Text(created), Text(expires), Text(d.ip)}));
}

// Does not look at expires_at, so an expired login is returned until PruneDevices removes it.
Result<Device> Store::GetDevice(const Context& ctx, std::string_view code) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return ReadOne<Device>(lease->conn(), kSelectDevices + "WHERE code = ?", {Text(code)},
                         kDeviceColumns);
}

Status Store::TouchDevice(const Context& ctx, std::string_view code) {
  std::string at = nowText();
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return AsStatus(lease->conn().Exec("UPDATE device_codes SET last_poll_at = ? WHERE code = ?",
                                     {Text(at), Text(code)}));
}

// Sets the outcome whatever the current status is, and wipes github_device_code in the same
// statement. An absent token_id is stored as NULL. When several polls may finish the same login,
// FinishPendingDevice is the one that lets a single call win.
Status Store::FinishDevice(const Context& ctx, std::string_view code, std::string_view status,
                           std::optional<int64_t> token_id) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return AsStatus(lease->conn().Exec(
      "UPDATE device_codes SET status = ?, token_id = ?, github_device_code = '' WHERE code = ?",
      {Text(status), IntOrNull(token_id), Text(code)}));
}

// The status test is part of the UPDATE, so checking and changing are one step. The first call
// moves the row away from 'pending' and gets true; a later one matches no row, gets false and
// leaves the first token_id in place. An unknown code also gives false. `status` must be something
// other than 'pending' for this to hold.
Result<bool> Store::FinishPendingDevice(const Context& ctx, std::string_view code,
                                        std::string_view status, std::optional<int64_t> token_id) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  TRY_ASSIGN(changed,
             lease->conn().Exec("UPDATE device_codes SET status = ?, token_id = ?, "
                                "github_device_code = '' WHERE code = ? AND status = 'pending'",
                                {Text(status), IntOrNull(token_id), Text(code)}));
  return changed > 0;
}

void Store::PruneDevices(const Context& ctx) {
  // At 12:00 the cutoff is 11:00: a login that expired at 10:59 is deleted and one that expired at
  // 11:01 stays.
  std::string cutoff = FormatTime(AddDuration(now(), -kDeviceGrace));
  auto lease = db_->Lock(ctx);
  if (!lease.ok()) return;
  (void)(*lease)->conn().Exec("DELETE FROM device_codes WHERE expires_at < ?", {Text(cutoff)});
}

// ---- Web sessions ----

Result<WebSession> Store::CreateWebSession(const Context& ctx, int64_t user_id, Lifetime lifetime) {
  TRY_ASSIGN(id, RandomURLSafe(32));
  Time t = now();
  // Filled by position, so the order has to follow WebSession's members. This same value is
  // returned, without reading the row back as CreateToken does.
  WebSession s{std::move(id), user_id, t, AddDuration(t, lifetime)};
  TRY_ASSIGN(lease, db_->Lock(ctx));
  TRY(lease->conn().Exec(
      "INSERT INTO web_sessions (id, user_id, created_at, expires_at) VALUES (?, ?, ?, ?)",
      {Text(s.id), Int(user_id), Text(FormatTime(s.created_at)), Text(FormatTime(s.expires_at))}));
  return s;
}

// Finds the session and its user under one lease. A missing, empty or expired id, a missing user
// and a disabled user all end in ErrNotFound.
Result<SessionOwner> Store::GetWebSession(const Context& ctx, std::string_view id) {
  if (id.empty()) return Error::Sentinel(ErrNotFound);
  TRY_ASSIGN(lease, db_->Lock(ctx));
  Conn& c = lease->conn();
  TRY_ASSIGN(session, ReadOne<WebSession>(c, kSelectWebSessions + "WHERE id = ?", {Text(id)},
                                          kWebSessionColumns));
  // The session is still valid at the exact moment of expiry. Past it the row is deleted on the
  // way out; the result of that DELETE is ignored because the answer is the same either way, and
  // PruneWebSessions picks up whatever remains.
  if (now() > session.expires_at) {
    (void)c.Exec("DELETE FROM web_sessions WHERE id = ?", {Text(id)});
    return Error::Sentinel(ErrNotFound);
  }
  TRY_ASSIGN(user, userByID(c, session.user_id));
  // In contrast to expiry, the row is kept here, so the session works again if the user is enabled
  // before it runs out.
  if (user.Disabled()) return Error::Sentinel(ErrNotFound);
  return SessionOwner{std::move(session), std::move(user)};
}

// An id that is already gone counts as success, so logging out twice is fine.
Status Store::DeleteWebSession(const Context& ctx, std::string_view id) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return AsStatus(lease->conn().Exec("DELETE FROM web_sessions WHERE id = ?", {Text(id)}));
}

void Store::PruneWebSessions(const Context& ctx) {
  // There is no grace period as there is for devices: what GetWebSession would refuse as expired
  // can go at once.
  std::string at = nowText();
  auto lease = db_->Lock(ctx);
  if (!lease.ok()) return;
  (void)(*lease)->conn().Exec("DELETE FROM web_sessions WHERE expires_at < ?", {Text(at)});
}

}  // namespace quorvane::store
