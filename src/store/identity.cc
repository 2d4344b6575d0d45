// Users, invites, tokens, device logins and web sessions.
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
using internal::Null;
using internal::ReadAll;
using internal::ReadOne;
using internal::Row;
using internal::Text;

namespace {

constexpr std::chrono::seconds kTouchEvery{60};
constexpr std::chrono::hours kDeviceGrace{1};

constexpr const char* kUserCols =
    "SELECT id, login, github_id, name, role, created_at, disabled_at, email, wp_login "
    "FROM users ";

// Reads the user columns of kUserCols starting at column `at`.
User readUserAt(const Row& r, int at) {
  User u;
  u.id = r.Int(at + 0);
  u.login = r.Text(at + 1);
  u.github_id = r.Int(at + 2);
  u.name = r.Text(at + 3);
  u.role = r.Text(at + 4);
  u.created_at = r.TimeAt(at + 5);
  u.disabled_at = r.OptTime(at + 6);
  u.email = r.Text(at + 7);
  u.wp_login = r.Text(at + 8);
  return u;
}

User readUser(const Row& r) { return readUserAt(r, 0); }

constexpr const char* kTokenCols =
    "SELECT t.id, t.user_id, t.name, t.scopes, t.created_at, t.last_used_at, t.expires_at, "
    "t.revoked_at, COALESCE(u.login, '') FROM tokens t LEFT JOIN users u ON u.id = t.user_id ";

Token readToken(const Row& r) {
  Token t;
  t.id = r.Int(0);
  t.user_id = r.Int(1);
  t.name = r.Text(2);
  t.scopes = Split(r.Text(3), ',');  // "" reads as one empty name
  t.created_at = r.TimeAt(4);
  t.last_used_at = r.OptTime(5);
  t.expires_at = r.TimeAt(6);
  t.revoked_at = r.OptTime(7);
  t.user = r.Text(8);
  return t;
}

// A token with its owner in one statement: the bearer lookup runs on every
// request, and one read also sees both rows at the same moment.
constexpr const char* kTokenOwnerByHash =
    "SELECT t.id, t.user_id, t.name, t.scopes, t.created_at, t.last_used_at, t.expires_at, "
    "t.revoked_at, u.login, "
    "u.id, u.login, u.github_id, u.name, u.role, u.created_at, u.disabled_at, u.email, "
    "u.wp_login FROM tokens t JOIN users u ON u.id = t.user_id WHERE t.hash = ?";

constexpr const char* kInviteCols = "SELECT login, role, invited_by, created_at FROM invites ";

Invite readInvite(const Row& r) {
  Invite i;
  i.login = r.Text(0);
  i.role = r.Text(1);
  i.invited_by = r.Text(2);
  i.created_at = r.TimeAt(3);
  return i;
}

constexpr const char* kDeviceCols =
    "SELECT code, github_device_code, interval, client_name, created_at, expires_at, "
    "last_poll_at, status, token_id, ip FROM device_codes ";

Device readDevice(const Row& r) {
  Device d;
  d.code = r.Text(0);
  d.github_device_code = r.Text(1);
  d.interval = r.Int(2);
  d.client_name = r.Text(3);
  d.created_at = r.TimeAt(4);
  d.expires_at = r.TimeAt(5);
  d.last_poll_at = r.OptTime(6);
  d.status = r.Text(7);
  d.token_id = r.OptInt(8);
  d.ip = r.Text(9);
  return d;
}

}  // namespace

// ---- Users ----

Result<User> Store::userByID(Conn& c, int64_t id) {
  return ReadOne<User>(c, std::string(kUserCols) + "WHERE id = ?", {Int(id)}, readUser);
}

Result<User> Store::GetUserByLogin(const Context& ctx, std::string_view login) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return ReadOne<User>(lease->conn(), std::string(kUserCols) + "WHERE login = ?", {Text(login)},
                       readUser);
}

Result<User> Store::GetUserByID(const Context& ctx, int64_t id) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return userByID(lease->conn(), id);
}

Result<User> Store::CreateUser(const Context& ctx, std::string_view login, int64_t github_id,
                               std::string_view name, std::string_view role) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  Conn& c = lease->conn();
  std::string at = nowText();
  TRY(c.Exec("INSERT INTO users (login, github_id, name, role, created_at) VALUES (?, ?, ?, ?, ?)",
             {Text(login), Int(github_id), Text(name), Text(role), Text(at)}));
  return userByID(c, c.LastInsertId());
}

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

Result<bool> Store::WPLoginTaken(const Context& ctx, std::string_view wp_login,
                                 int64_t exclude_id) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return lease->conn().QueryRow(
      "SELECT 1 FROM users WHERE wp_login = ? COLLATE BINARY AND id <> ? LIMIT 1",
      {Text(wp_login), Int(exclude_id)}, [](const Row&) -> Status { return {}; });
}

Result<std::vector<User>> Store::ListUsers(const Context& ctx) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  std::vector<User> out;
  TRY(lease->conn().Query(std::string(kUserCols) + "ORDER BY id", {}, [&](const Row& r) {
    out.push_back(readUser(r));
    return Status();
  }));
  return out;
}

// ---- Invites ----

Result<Invite> Store::inviteByLogin(Conn& c, std::string_view login) {
  return ReadOne<Invite>(c, std::string(kInviteCols) + "WHERE login = ?", {Text(login)},
                         readInvite);
}

Result<Invite> Store::GetInvite(const Context& ctx, std::string_view login) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return inviteByLogin(lease->conn(), login);
}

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
  return inviteByLogin(c, login);
}

Status Store::DeleteInvite(const Context& ctx, std::string_view login) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return AsStatus(lease->conn().Exec("DELETE FROM invites WHERE login = ?", {Text(login)}));
}

Result<std::vector<Invite>> Store::ListInvites(const Context& ctx) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  std::vector<Invite> out;
  TRY(lease->conn().Query(std::string(kInviteCols) + "ORDER BY created_at, rowid", {},
                          [&](const Row& r) {
                            out.push_back(readInvite(r));
                            return Status();
                          }));
  return out;
}

// ---- Tokens ----

Result<Token> Store::tokenByID(Conn& c, int64_t id) {
  return ReadOne<Token>(c, std::string(kTokenCols) + "WHERE t.id = ?", {Int(id)}, readToken);
}

Result<Token> Store::tokenByHash(Conn& c, std::string_view hash) {
  return ReadOne<Token>(c, std::string(kTokenCols) + "WHERE t.hash = ?", {Text(hash)}, readToken);
}

Result<NewToken> Store::CreateToken(const Context& ctx, int64_t user_id, std::string_view name,
                                    const std::vector<std::string>& scopes, Lifetime lifetime) {
  TRY_ASSIGN(secret, NewSecret());
  Time t = now();
  std::string created = FormatTime(t);
  std::string expires = FormatTime(AddDuration(t, lifetime));
  std::string hash = HashToken(secret);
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

Result<TokenOwner> Store::LookupToken(const Context& ctx, std::string_view secret) {
  if (!StartsWith(secret, kTokenMarker)) return Error::Sentinel(ErrNotFound);
  std::string hash = HashToken(secret);
  TRY_ASSIGN(lease, db_->Lock(ctx));
  TRY_ASSIGN(owner,
             ReadOne<TokenOwner>(lease->conn(), kTokenOwnerByHash, {Text(hash)}, [](const Row& r) {
               return TokenOwner{readToken(r), readUserAt(r, 9)};
             }));
  if (owner.token.revoked_at || now() > owner.token.expires_at) {
    return Error::Sentinel(ErrNotFound);
  }
  if (owner.user.Disabled()) return Error::Sentinel(ErrNotFound);
  return owner;
}

void Store::TouchToken(const Context& ctx, int64_t id) {
  Time t = now();
  std::string at = FormatTime(t);
  std::string cutoff = FormatTime(AddDuration(t, -kTouchEvery));
  auto lease = db_->Lock(ctx);
  if (!lease.ok()) return;
  (void)(*lease)->conn().Exec(
      "UPDATE tokens SET last_used_at = ? "
      "WHERE id = ? AND (last_used_at IS NULL OR last_used_at < ?)",
      {Text(at), Int(id), Text(cutoff)});
}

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
  TRY(ChangedOne(c.Exec("UPDATE tokens SET revoked_at = ? WHERE id = ? AND revoked_at IS NULL",
                        {Text(at), Int(id)})));
  revokeOAuthRefreshForToken(c, id);
  return {};
}

Result<std::vector<Token>> Store::ListTokens(const Context& ctx, int64_t user_id) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  std::vector<Token> out;
  auto add = [&](const Row& r) {
    out.push_back(readToken(r));
    return Status();
  };
  if (user_id == 0) {
    TRY(lease->conn().Query(std::string(kTokenCols) + "ORDER BY t.id", {}, add));
  } else {
    TRY(lease->conn().Query(std::string(kTokenCols) + "WHERE t.user_id = ? ORDER BY t.id",
                            {Int(user_id)}, add));
  }
  return out;
}

// ---- Device logins ----

Status Store::CreateDevice(const Context& ctx, const Device& d) {
  std::string created = nowText();
  std::string expires = FormatTime(d.expires_at);
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return AsStatus(lease->conn().Exec(
      "INSERT INTO device_codes (code, github_device_code, interval, client_name, created_at, "
      "expires_at, status, ip) VALUES (?, ?, ?, ?, ?, ?, 'pending', ?)",
      {Text(d.code), Text(d.github_device_code), Int(d.interval), Text(d.client_name),
       Text(created), Text(expires), Text(d.ip)}));
}

Result<Device> Store::GetDevice(const Context& ctx, std::string_view code) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return ReadOne<Device>(lease->conn(), std::string(kDeviceCols) + "WHERE code = ?", {Text(code)},
                         readDevice);
}

Status Store::TouchDevice(const Context& ctx, std::string_view code) {
  std::string at = nowText();
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return AsStatus(lease->conn().Exec("UPDATE device_codes SET last_poll_at = ? WHERE code = ?",
                                     {Text(at), Text(code)}));
}

Status Store::FinishDevice(const Context& ctx, std::string_view code, std::string_view status,
                           std::optional<int64_t> token_id) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return AsStatus(lease->conn().Exec(
      "UPDATE device_codes SET status = ?, token_id = ?, github_device_code = '' WHERE code = ?",
      {Text(status), IntOrNull(token_id), Text(code)}));
}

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
  std::string cutoff = FormatTime(AddDuration(now(), -kDeviceGrace));
  auto lease = db_->Lock(ctx);
  if (!lease.ok()) return;
  (void)(*lease)->conn().Exec("DELETE FROM device_codes WHERE expires_at < ?", {Text(cutoff)});
}

// ---- Web sessions ----

Result<WebSession> Store::CreateWebSession(const Context& ctx, int64_t user_id, Lifetime lifetime) {
  TRY_ASSIGN(id, RandomURLSafe(32));
  Time t = now();
  WebSession s{std::move(id), user_id, t, AddDuration(t, lifetime)};
  TRY_ASSIGN(lease, db_->Lock(ctx));
  TRY(lease->conn().Exec(
      "INSERT INTO web_sessions (id, user_id, created_at, expires_at) VALUES (?, ?, ?, ?)",
      {Text(s.id), Int(user_id), Text(FormatTime(s.created_at)), Text(FormatTime(s.expires_at))}));
  return s;
}

Result<SessionOwner> Store::GetWebSession(const Context& ctx, std::string_view id) {
  if (id.empty()) return Error::Sentinel(ErrNotFound);
  TRY_ASSIGN(lease, db_->Lock(ctx));
  Conn& c = lease->conn();
  TRY_ASSIGN(session,
             ReadOne<WebSession>(
                 c, "SELECT id, user_id, created_at, expires_at FROM web_sessions WHERE id = ?",
                 {Text(id)}, [](const Row& r) {
                   return WebSession{r.Text(0), r.Int(1), r.TimeAt(2), r.TimeAt(3)};
                 }));
  if (now() > session.expires_at) {
    (void)c.Exec("DELETE FROM web_sessions WHERE id = ?", {Text(id)});
    return Error::Sentinel(ErrNotFound);
  }
  TRY_ASSIGN(user, userByID(c, session.user_id));
  if (user.Disabled()) return Error::Sentinel(ErrNotFound);
  return SessionOwner{std::move(session), std::move(user)};
}

Status Store::DeleteWebSession(const Context& ctx, std::string_view id) {
  TRY_ASSIGN(lease, db_->Lock(ctx));
  return AsStatus(lease->conn().Exec("DELETE FROM web_sessions WHERE id = ?", {Text(id)}));
}

void Store::PruneWebSessions(const Context& ctx) {
  std::string at = nowText();
  auto lease = db_->Lock(ctx);
  if (!lease.ok()) return;
  (void)(*lease)->conn().Exec("DELETE FROM web_sessions WHERE expires_at < ?", {Text(at)});
}

}  // namespace quorvane::store
