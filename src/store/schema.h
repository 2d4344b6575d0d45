// The database file format (private to src/store): the schema text run at
// every start, and the columns added in place to files made before them.
#pragma once

namespace quorvane::store::internal {

// Every statement is IF NOT EXISTS, so running it on an existing file changes
// nothing. The upgrade columns are not in it: new files get them from
// kUpgrades like old ones.
inline constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY,
  login TEXT NOT NULL UNIQUE COLLATE NOCASE,
  github_id INTEGER,
  name TEXT NOT NULL DEFAULT '',
  role TEXT NOT NULL,
  created_at TEXT NOT NULL,
  disabled_at TEXT
);

CREATE TABLE IF NOT EXISTS invites (
  login TEXT PRIMARY KEY COLLATE NOCASE,
  role TEXT NOT NULL,
  invited_by TEXT NOT NULL,
  created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS tokens (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id),
  name TEXT NOT NULL,
  hash TEXT NOT NULL UNIQUE,
  scopes TEXT NOT NULL,
  created_at TEXT NOT NULL,
  last_used_at TEXT,
  expires_at TEXT NOT NULL,
  revoked_at TEXT
);

CREATE TABLE IF NOT EXISTS device_codes (
  code TEXT PRIMARY KEY,
  github_device_code TEXT NOT NULL,
  interval INTEGER NOT NULL,
  client_name TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  last_poll_at TEXT,
  status TEXT NOT NULL,
  token_id INTEGER,
  ip TEXT NOT NULL DEFAULT ''
);

CREATE TABLE IF NOT EXISTS sites (
  id INTEGER PRIMARY KEY,
  slug TEXT NOT NULL,
  zone TEXT NOT NULL,
  host TEXT NOT NULL UNIQUE COLLATE NOCASE,
  kind TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  owner_id INTEGER NOT NULL REFERENCES users(id),
  current_version INTEGER,
  created_at TEXT NOT NULL,
  deleted_at TEXT
);

CREATE TABLE IF NOT EXISTS versions (
  id INTEGER PRIMARY KEY,
  site_id INTEGER NOT NULL REFERENCES sites(id),
  num INTEGER NOT NULL,
  status TEXT NOT NULL,
  size_bytes INTEGER NOT NULL DEFAULT 0,
  file_count INTEGER NOT NULL DEFAULT 0,
  sha256 TEXT NOT NULL DEFAULT '',
  message TEXT NOT NULL DEFAULT '',
  created_by INTEGER NOT NULL REFERENCES users(id),
  created_at TEXT NOT NULL,
  UNIQUE(site_id, num)
);

CREATE TABLE IF NOT EXISTS audit (
  id INTEGER PRIMARY KEY,
  at TEXT NOT NULL,
  user_id INTEGER,
  token_id INTEGER,
  action TEXT NOT NULL,
  target TEXT NOT NULL DEFAULT '',
  result TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT '',
  ip TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS audit_at ON audit(at);

CREATE TABLE IF NOT EXISTS web_sessions (
  id TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id),
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS approvals (
  id INTEGER PRIMARY KEY,
  requested_by INTEGER NOT NULL REFERENCES users(id),
  action TEXT NOT NULL,
  target TEXT NOT NULL DEFAULT '',
  payload TEXT NOT NULL DEFAULT '{}',
  rationale TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  decided_by INTEGER REFERENCES users(id),
  decided_at TEXT,
  result TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS approvals_status ON approvals(status);

CREATE TABLE IF NOT EXISTS site_aliases (
  site_id INTEGER NOT NULL REFERENCES sites(id),
  host TEXT NOT NULL UNIQUE COLLATE NOCASE,
  created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS oauth_clients (
  client_id TEXT PRIMARY KEY,
  client_secret_hash TEXT,
  client_name TEXT NOT NULL,
  redirect_uris TEXT NOT NULL,
  auth_method TEXT NOT NULL DEFAULT 'none',
  created_at TEXT NOT NULL,
  last_used_at TEXT
);

CREATE TABLE IF NOT EXISTS oauth_codes (
  code_hash TEXT PRIMARY KEY,
  client_id TEXT NOT NULL,
  user_id INTEGER NOT NULL REFERENCES users(id),
  redirect_uri TEXT NOT NULL,
  code_challenge TEXT NOT NULL,
  scope TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  used_at TEXT,
  token_id INTEGER
);

CREATE TABLE IF NOT EXISTS oauth_refresh (
  token_hash TEXT PRIMARY KEY,
  client_id TEXT NOT NULL,
  user_id INTEGER NOT NULL REFERENCES users(id),
  scope TEXT NOT NULL DEFAULT '',
  access_token_id INTEGER NOT NULL REFERENCES tokens(id),
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  revoked_at TEXT,
  replaced_by TEXT
);
CREATE INDEX IF NOT EXISTS oauth_refresh_token ON oauth_refresh(access_token_id);

CREATE TABLE IF NOT EXISTS app_members (
  app TEXT NOT NULL,
  user_id INTEGER NOT NULL REFERENCES users(id),
  granted_by INTEGER NOT NULL REFERENCES users(id),
  created_at TEXT NOT NULL,
  PRIMARY KEY (app, user_id)
);
)sql";

// One column to add to a file that may predate it. All three strings describe the same column:
// table and column are what the file is checked for, and statement is what runs when the check
// finds nothing. The check is needed because SQLite has no IF NOT EXISTS for ADD COLUMN, and
// repeating the statement fails with a duplicate column error. Editing a CREATE TABLE in kSchema
// does not reach files that already have the table, so a new column for them needs an entry here.
struct Upgrade {
  // The table must be created by kSchema, which therefore has to run before any upgrade. On a new
  // file the tables exist by then but lack these columns, so each entry applies; on a file that
  // already has users.email but not users.wp_login, the first entry is skipped and the second
  // runs.
  const char* table;
  // Must be the same name that the statement adds. With a different name here the column would
  // look missing at every start, and the second start would try to add it again and fail.
  const char* column;
  // A complete ALTER TABLE. A column added as NOT NULL needs a default other than NULL, because
  // SQLite has to give the rows already in the table a value. Those rows then read as that
  // default: a site made before wp_blog_id gets 0, which siteState takes as having no WordPress
  // site yet, and a user made before wp_login gets an empty string.
  const char* statement;
};

// Applied in this order, each only when its column is missing.
inline constexpr Upgrade kUpgrades[] = {
    {"users", "email", "ALTER TABLE users ADD COLUMN email TEXT NOT NULL DEFAULT ''"},
    {"users", "wp_login", "ALTER TABLE users ADD COLUMN wp_login TEXT NOT NULL DEFAULT ''"},
    {"sites", "wp_blog_id", "ALTER TABLE sites ADD COLUMN wp_blog_id INTEGER NOT NULL DEFAULT 0"},
    {"sites", "wp_plugins", "ALTER TABLE sites ADD COLUMN wp_plugins TEXT NOT NULL DEFAULT ''"},
    {"oauth_refresh", "family",
     "ALTER TABLE oauth_refresh ADD COLUMN family TEXT NOT NULL DEFAULT ''"},
    {"oauth_codes", "resource",
     "ALTER TABLE oauth_codes ADD COLUMN resource TEXT NOT NULL DEFAULT ''"},
};

}  // namespace quorvane::store::internal
