// `admin bootstrap-token`: mints a token by opening the gateway's database
// directly, for the owner before GitHub login is configured and as a
// break-glass path.
#include <sys/stat.h>
#include <unistd.h>

#include "api/error.h"
#include "api/records.h"
#include "base/format.h"
#include "base/json_writer.h"
#include "base/timetext.h"
#include "cli/admin_cmd.h"
#include "cli/output.h"
#include "store/store.h"

namespace quorvane::cli {
namespace {

struct BootstrapFlags {
  std::string data_dir;
  std::string login;
  std::string name;
  std::string role;
  std::chrono::nanoseconds ttl{};
};

Error invalid(std::string msg, std::string hint = "") {
  return api::NewError(api::kInvalidRequest, std::move(msg), std::move(hint));
}

// The database must exist (a mistyped path must not create a new one) and
// belong to the account running this command: files that SQLite creates
// beside it (-wal, -shm) would otherwise belong to another account and lock
// the gateway out.
Status checkDatabaseFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return invalid(
        Format("no gateway database at %s", {path}),
        "pass the gateway's data directory (QUORVANE_DATA_DIR), where quorvane.db lives");
  }
  if (st.st_uid != ::geteuid()) {
    return invalid(
        Format("%s belongs to another account (uid %d); run this command as that account",
               {path, static_cast<int64_t>(st.st_uid)}),
        Format("sudo -u '#%d' quorvane admin bootstrap-token ...",
               {static_cast<int64_t>(st.st_uid)}));
  }
  return {};
}

Status runBootstrap(App& app, const BootstrapFlags& f, std::string* out) {
  if (f.data_dir.empty() || f.login.empty()) {
    return invalid("--data-dir and --login are required");
  }
  std::string path = f.data_dir + "/quorvane.db";
  TRY(checkDatabaseFile(path));
  TRY_ASSIGN(db, store::Store::Open(path));
  Context ctx = Context::Background();

  auto user = db->GetUserByLogin(ctx, f.login);
  if (!user.ok()) {
    // Only a missing user is created; any other failure must not mint a twin.
    if (!store::IsNotFound(user.error())) return std::move(user).error();
    user = db->CreateUser(ctx, f.login, 0, "", f.role);
    if (!user.ok()) return std::move(user).error();
  }
  TRY_ASSIGN(minted, db->CreateToken(ctx, user->id, f.name, {"read", "publish"}, f.ttl));

  store::AuditEntry a;
  a.user_id = user->id;
  a.token_id = minted.token.id;
  a.action = "token.bootstrap";
  a.target = f.login;
  a.result = "ok";
  a.detail = f.name;
  db->Audit(ctx, a);

  if (app.json) {
    JsonWriter w(2);
    w.BeginObject();
    w.Key("user");
    api::WriteJson(w, static_cast<const api::User&>(*user));
    w.Field("token", minted.secret);
    w.Field("expires_at", FormatTime(minted.token.expires_at));
    w.EndObject();
    *out += w.Take() + "\n";
  } else {
    *out += Format("Token for %s (%s), expires %s. Shown once:\n%s\n",
                   {user->login, user->role, LocalDate(minted.token.expires_at), minted.secret});
  }
  return db->Close();
}

}  // namespace

void AddBootstrapToken(Command& admin, App& app) {
  auto& boot = admin.AddCommand(
      "bootstrap-token",
      "Mint a token by opening the gateway database directly (run on the gateway host)",
      "bootstrap-token creates the user if needed and prints a token once. It exists\n"
      "so the owner can operate the gateway before GitHub login is configured, and\n"
      "as a break-glass path. It needs read-write access to the database file.");
  auto flags = std::make_shared<BootstrapFlags>();
  boot.StringFlag(&flags->data_dir, "data-dir", "", "",
                  "gateway data directory holding quorvane.db");
  boot.StringFlag(&flags->login, "login", "", "", "GitHub login of the user");
  boot.StringFlag(&flags->name, "name", "", "bootstrap", "token name");
  boot.StringFlag(&flags->role, "role", "", "owner", "role if the user must be created");
  boot.DurationFlag(&flags->ttl, "ttl", "", std::chrono::hours(2160), "token lifetime");
  boot.SetRun([&app, flags](const Context&, Command&, const std::vector<std::string>&) {
    std::string out;
    Status s = runBootstrap(app, *flags, &out);
    WriteOut(app, out);
    if (s.ok() && !app.json) {
      WriteErr(app,
               "Sign in with it from any machine: quorvane login --with-token --gateway <gateway "
               "URL>\n(then paste it), or set QUORVANE_TOKEN for single commands.\n");
    }
    return s;
  });
}

}  // namespace quorvane::cli
