// The store's records: the wire records of api/records.h extended with the
// identifiers and private columns that only the gateway sees, and the
// store-only records (device logins, web sessions, OAuth records, audit input).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/timetext.h"

namespace quorvane::store {

// A gateway user. The wire `email` carries the `email` column.
struct User : api::User {
  int64_t github_id = 0;  // 0 for a user made without a GitHub sign-in
  std::optional<Time> disabled_at;
  std::string wp_login;  // WordPress user name, "" until one is chosen

  // A disabled user cannot authenticate; only the database sets this.
  bool Disabled() const { return disabled_at.has_value(); }
};

// An API bearer token; the wire `user` holds the owner's login.
struct Token : api::Token {
  int64_t user_id = 0;
};

using Invite = api::Invite;

// One device-flow login in progress.
struct Device {
  std::string code;                // the gateway's device code, 43 characters
  std::string github_device_code;  // "" once the login has ended
  int64_t interval = 0;            // minimum seconds between two polls
  std::string client_name;
  Time created_at;
  Time expires_at;
  std::optional<Time> last_poll_at;  // the last poll that went on to GitHub
  std::string status;                // "pending", "approved", "denied" or "expired"
  std::optional<int64_t> token_id;   // the token minted on approval
  std::string ip;                    // address that started the login
};

struct WebSession {
  std::string id;  // 43 random URL-safe characters, stored as is
  int64_t user_id = 0;
  Time created_at;
  Time expires_at;
};

// A site; `owner` is the owner's login, `status` derived from the row.
struct Site : api::Site {
  int64_t owner_id = 0;
  int64_t wp_blog_id = 0;  // 0 until the WordPress site exists
};

// A version of a static site; `created_by` is the creator's login, `url` is
// left for the caller to fill.
struct Version : api::Version {
  int64_t id = 0;
  int64_t site_id = 0;
  int64_t created_id = 0;  // the creator's user id
};

// The totals of a version's files, known once it is unpacked.
struct VersionFiles {
  int64_t size_bytes = 0;
  int64_t file_count = 0;
  std::string sha256;
};

// A custom domain; `site` is the host of the site it belongs to.
struct Alias : api::SiteAlias {
  int64_t site_id = 0;
};

// What `Store::Audit` writes. Ids of 0 mean "none".
struct AuditEntry {
  int64_t user_id = 0;
  int64_t token_id = 0;
  std::string action;  // area.verb, e.g. "site.publish"
  std::string target;
  std::string result;  // "ok", "failed", "refused", "approved" or "denied"
  std::string detail;  // normalised by the store (see NormalizeAuditText)
  std::string ip;
};

// A request only an owner may allow. `requested_by` and `decided_by` hold
// logins; `payload` the stored JSON text.
struct Approval : api::Approval {
  int64_t requested_by_id = 0;
  int64_t decided_by_id = 0;  // 0 while undecided
};

// A dynamically registered OAuth client.
struct OAuthClient {
  std::string client_id;    // 24 URL-safe characters
  std::string secret_hash;  // "" for a public client
  std::string name;
  std::vector<std::string> redirect_uris;
  std::string auth_method;  // token endpoint authentication method
  Time created_at;
  std::optional<Time> last_used_at;

  // True when the client has a secret and `presented` hashes to it; the
  // hashes are compared in constant time.
  bool SecretMatches(std::string_view presented) const;
};

// A single-use authorization code; only its hash is stored.
struct OAuthCode {
  std::string hash;
  std::string client_id;
  int64_t user_id = 0;
  std::string redirect_uri;
  std::string challenge;  // the PKCE code challenge
  std::string scope;
  Time created_at;
  Time expires_at;
  std::optional<Time> used_at;
  int64_t token_id = 0;  // access token issued for the code, 0 when none
  std::string resource;  // the protected resource asked for, "" when none
};

// A refresh token; only its hash is stored.
struct OAuthRefresh {
  std::string hash;
  std::string client_id;
  int64_t user_id = 0;
  std::string scope;
  int64_t access_token_id = 0;
  Time created_at;
  Time expires_at;
  std::optional<Time> revoked_at;
  std::string replaced_by;  // hash of the successor, "" when none
  // Every refresh token grown from one authorization code shares its family
  // (the code's hash), so a replay can end all of them at once; "" for rows
  // made before families existed.
  std::string family;
};

}  // namespace quorvane::store
