// Users, invites, tokens, device logins and web sessions.
#include <thread>

#include "base/crypto.h"
#include "testing/store_fixture.h"

namespace quorvane::store {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// ExecRaw and Query take finished SQL text without bound parameters, so the tests splice ids into
// the string.
std::string idText(int64_t id) { return std::to_string(id); }

// ---- Users ----

TEST_F(StoreTest, UserLoginIgnoresCaseAndStaysUnique) {
  // The mixed-case spelling has to come back exactly as given, while the lookup and the duplicate
  // below each use another case.
  auto created = store_->CreateUser(ctx_, "Alice", 42, "Alice A.", "owner");
  ASSERT_TRUE(created.ok()) << created.error().Text();
  EXPECT_EQ(created->login, "Alice");
  EXPECT_EQ(created->github_id, 42);
  // Exact equality works because the fixture's clock moves only when a test calls Advance.
  EXPECT_EQ(created->created_at, Clock());

  auto found = store_->GetUserByLogin(ctx_, "aLICE");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->id, created->id);

  // The github_id differs from the first user's, which leaves the login as the value that
  // collides.
  auto dup = store_->CreateUser(ctx_, "ALICE", 43, "", "staff");
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(IsUniqueViolation(dup.error())) << dup.error().Text();

  auto missing = store_->GetUserByID(ctx_, 999);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().Text(), "not found");
}

// Writes through the three separate setters and reads once at the end, so a setter that overwrote
// another's column would show.
TEST_F(StoreTest, UserProfileEmailAndWordPressLogin) {
  User a = MakeUser("alice");
  User b = MakeUser("bob");
  ASSERT_TRUE(store_->UpdateUserProfile(ctx_, a.id, 77, "Alice Liddell").ok());
  ASSERT_TRUE(store_->SetUserEmail(ctx_, a.id, "alice@example.test").ok());
  ASSERT_TRUE(store_->SetUserWPLogin(ctx_, a.id, "alice_wp").ok());
  auto got = store_->GetUserByID(ctx_, a.id);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->github_id, 77);
  EXPECT_EQ(got->name, "Alice Liddell");
  EXPECT_EQ(got->email, "alice@example.test");
  EXPECT_EQ(got->wp_login, "alice_wp");

  struct Case {
    const char* wp_login;
    int64_t exclude;
    bool want;
  };
  // User a holds "alice_wp" throughout and nothing is written between cases, so only the spelling
  // and the excluded id decide each result.
  const Case cases[] = {
      {"alice_wp", b.id, true},   // someone else holds it
      {"alice_wp", a.id, false},  // re-saving one's own login
      {"ALICE_WP", b.id, false},  // exact comparison
      {"nobody", b.id, false},
  };
  for (const auto& c : cases) {
    auto taken = store_->WPLoginTaken(ctx_, c.wp_login, c.exclude);
    ASSERT_TRUE(taken.ok());
    EXPECT_EQ(*taken, c.want) << c.wp_login << " excluding " << c.exclude;
  }
}

// Bob is created first, so id order and alphabetical order differ and the test can tell which one
// the list follows.
TEST_F(StoreTest, ListUsersIncludesDisabledInIdOrder) {
  User b = MakeUser("bob");
  User a = MakeUser("alice");
  // Sets disabled_at straight in the database file, so the test depends on the column name and on
  // the text format of times.
  ExecRaw(path_,
          "UPDATE users SET disabled_at = '2026-01-01T00:00:00Z' WHERE id = " + idText(b.id));
  auto users = store_->ListUsers(ctx_);
  ASSERT_TRUE(users.ok());
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ((*users)[0].login, "bob");
  EXPECT_TRUE((*users)[0].Disabled());
  EXPECT_EQ((*users)[1].login, "alice");
  EXPECT_FALSE((*users)[1].Disabled());
}

// ---- Invites ----

TEST_F(StoreTest, UpsertInviteKeepsOriginalLoginAndTime) {
  // Taken before the clock moves, to compare with the created_at that has to survive the second
  // invite.
  Time first = Clock();
  auto inv = store_->UpsertInvite(ctx_, "Carol", "staff", "alice");
  ASSERT_TRUE(inv.ok()) << inv.error().Text();
  // Without this step the kept time and a freshly written one would be equal, and the created_at
  // check below would prove nothing.
  Advance(hours(1));
  auto again = store_->UpsertInvite(ctx_, "CAROL", "owner", "bob");
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(again->login, "Carol");
  EXPECT_EQ(again->role, "owner");
  EXPECT_EQ(again->invited_by, "bob");
  EXPECT_EQ(again->created_at, first);
  // "Carol" and "CAROL" must have met in one row; a case-sensitive key would give 2.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM invites"), "1");

  // Dave is invited an hour after Carol's first invite, so ordering by created_at puts him second.
  ASSERT_TRUE(store_->UpsertInvite(ctx_, "dave", "staff", "alice").ok());
  auto list = store_->ListInvites(ctx_);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].login, "Carol");
  EXPECT_EQ((*list)[1].login, "dave");

  // The lower-case spelling removes "Carol", which shows that deletion ignores case as well.
  ASSERT_TRUE(store_->DeleteInvite(ctx_, "carol").ok());
  ASSERT_TRUE(store_->DeleteInvite(ctx_, "carol").ok());  // missing is no error
  auto gone = store_->GetInvite(ctx_, "Carol");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(IsNotFound(gone.error()));
}

// ---- Tokens ----

TEST_F(StoreTest, CreateTokenStoresOnlyTheHash) {
  // Checks both sides of a new token: the values handed to the caller, and through raw queries
  // what the table holds.
  User u = MakeUser("alice");
  auto t = store_->CreateToken(ctx_, u.id, "laptop", {"read", "publish"}, hours(24 * 90));
  ASSERT_TRUE(t.ok()) << t.error().Text();
  // The marker takes 4 characters and the random part 43, which makes 47.
  EXPECT_EQ(t->secret.size(), 47u);
  EXPECT_TRUE(t->secret.starts_with(kTokenMarker));
  EXPECT_EQ(t->token.name, "laptop");
  EXPECT_EQ(t->token.scopes, (std::vector<std::string>{"read", "publish"}));
  EXPECT_EQ(t->token.user, "alice");
  EXPECT_EQ(t->token.user_id, u.id);
  EXPECT_EQ(t->token.expires_at, AddDuration(Clock(), hours(24 * 90)));
  EXPECT_FALSE(t->token.last_used_at);
  std::string id = idText(t->token.id);
  // The hash covers the whole secret, marker included; hashing only the part after the marker
  // would break every lookup.
  EXPECT_EQ(Query("SELECT hash FROM tokens WHERE id = " + id), Sha256Hex(t->secret));
  EXPECT_EQ(Query("SELECT scopes FROM tokens WHERE id = " + id), "read,publish");
  // Cuts off the 4 marker characters and searches for the random part alone, so a secret stored
  // without its marker would be caught too.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM tokens WHERE hash LIKE '%" + t->secret.substr(4) + "%'"),
            "0");
}

// Pins the round trip of an empty list: it is joined to an empty string, which reads back as one
// empty name rather than as no scopes.
TEST_F(StoreTest, EmptyScopesReadAsOneEmptyName) {
  User u = MakeUser("alice");
  auto t = store_->CreateToken(ctx_, u.id, "x", {}, hours(1));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->token.scopes, std::vector<std::string>{""});
}

// Each token fails for one reason of its own, next to a good token that must keep working.
TEST_F(StoreTest, LookupTokenRefusesEveryUnusableToken) {
  User alice = MakeUser("alice");
  User mallory = MakeUser("mallory");
  auto good = store_->CreateToken(ctx_, alice.id, "good", {"read"}, hours(1));
  auto revoked = store_->CreateToken(ctx_, alice.id, "revoked", {"read"}, hours(1));
  auto short_lived = store_->CreateToken(ctx_, alice.id, "short", {"read"}, seconds(10));
  // Belongs to a second user because disabling alice would make the good token fail as well.
  auto disabled = store_->CreateToken(ctx_, mallory.id, "disabled", {"read"}, hours(1));
  ASSERT_TRUE(good.ok() && revoked.ok() && short_lived.ok() && disabled.ok());
  ASSERT_TRUE(store_->RevokeToken(ctx_, revoked->token.id).ok());
  ExecRaw(path_,
          "UPDATE users SET disabled_at = '2026-01-01T00:00:00Z' WHERE id = " + idText(mallory.id));

  Advance(seconds(10));  // the exact instant of expiry still counts
  auto at_expiry = store_->LookupToken(ctx_, short_lived->secret);
  ASSERT_TRUE(at_expiry.ok()) << at_expiry.error().Text();
  // Second 11 of a 10 second lifetime, the first whole second at which the token is refused.
  Advance(seconds(1));

  struct Case {
    const char* name;
    std::string secret;
    bool ok;
  };
  // The "unknown" secret has the right marker and length, so it gets as far as the query and finds
  // no row. The last two lack the marker and are refused before that.
  const Case cases[] = {
      {"valid", good->secret, true},
      {"revoked", revoked->secret, false},
      {"a second past expiry", short_lived->secret, false},
      {"disabled owner", disabled->secret, false},
      {"unknown", std::string(kTokenMarker) + std::string(43, 'A'), false},
      {"without marker", good->secret.substr(4), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto got = store_->LookupToken(ctx_, c.secret);
    EXPECT_EQ(got.ok(), c.ok) << c.name;
    if (got.ok()) {
      EXPECT_EQ(got->token.id, good->token.id);
      EXPECT_EQ(got->user.login, "alice");
    } else {
      // A bare failure is not enough: each refusal has to be the same not-found error, not one
      // that gives away the reason.
      EXPECT_TRUE(IsNotFound(got.error())) << c.name << ": " << got.error().Text();
    }
  }

  // The unusable ones are still there for the owners' listings and the OAuth server.
  for (const auto* t : {&*revoked, &*short_lived, &*disabled}) {
    // GetToken and GetTokenBySecret skip the checks that LookupToken makes, so all three tokens
    // are still found by id and by secret.
    EXPECT_TRUE(store_->GetToken(ctx_, t->token.id).ok());
    auto by_secret = store_->GetTokenBySecret(ctx_, t->secret);
    ASSERT_TRUE(by_secret.ok());
    EXPECT_EQ(by_secret->id, t->token.id);
  }
}

TEST_F(StoreTest, SecretWithoutMarkerIsRefusedWithoutAQuery) {
  // A cancelled context fails any call that reaches the database; these must
  // answer "not found" before they get there.
  Context cancelled = ctx_.WithCancel();
  // Cancelled before the first call, so a call that did reach the database would report kCanceled
  // instead of not found.
  cancelled.Cancel();
  std::string bare(43, 'A');
  auto lookup = store_->LookupToken(cancelled, bare);
  ASSERT_FALSE(lookup.ok());
  EXPECT_TRUE(IsNotFound(lookup.error())) << lookup.error().Text();
  // Carries a prefix, but not kTokenMarker: having some marker is not enough.
  auto by_secret = store_->GetTokenBySecret(cancelled, "qvr_" + bare);
  ASSERT_FALSE(by_secret.ok());
  EXPECT_TRUE(IsNotFound(by_secret.error()));
  // The refresh lookup has to refuse an access token's marker, and also its own marker with
  // nothing after it.
  for (std::string s : {std::string(kTokenMarker) + bare, std::string(kRefreshMarker)}) {
    auto refresh = store_->GetOAuthRefresh(cancelled, s);
    ASSERT_FALSE(refresh.ok());
    EXPECT_TRUE(IsNotFound(refresh.error())) << s;
  }
  // With the marker the cancelled context does reach the database.
  auto reached = store_->LookupToken(cancelled, std::string(kTokenMarker) + bare);
  ASSERT_FALSE(reached.ok());
  // This is the control for the checks above: it proves that the cancelled context really does
  // fail at the database, so their "not found" was given without it.
  EXPECT_TRUE(reached.error().Is(kCanceled)) << reached.error().Text();
}

// The first call stamps second 0. At second 30 the cutoff is second -30, so the stamp stays; at
// second 61 the cutoff is second 1, the stamp is older, and it is written again.
TEST_F(StoreTest, TouchTokenWritesAtMostOnceAMinute) {
  User u = MakeUser("alice");
  auto t = store_->CreateToken(ctx_, u.id, "x", {"read"}, hours(1));
  ASSERT_TRUE(t.ok());
  Time first = Clock();
  store_->TouchToken(ctx_, t->token.id);
  Advance(seconds(30));
  store_->TouchToken(ctx_, t->token.id);
  EXPECT_EQ(store_->GetToken(ctx_, t->token.id)->last_used_at, first);
  Advance(seconds(31));  // 61 seconds after the first
  store_->TouchToken(ctx_, t->token.id);
  EXPECT_EQ(store_->GetToken(ctx_, t->token.id)->last_used_at, Clock());
}

// Two refresh tokens hang on one access token. One is live and one already revoked, to show that
// revoking reaches the first and leaves the second's time alone.
TEST_F(StoreTest, RevokeTokenOnceAndItsRefreshTokensWithIt) {
  User u = MakeUser("alice");
  auto t = store_->CreateToken(ctx_, u.id, "oauth:cli", {"read", "publish"}, hours(1));
  ASSERT_TRUE(t.ok());
  auto r1 =
      store_->CreateOAuthRefresh(ctx_, "client", u.id, "read publish", t->token.id, hours(24));
  auto r2 =
      store_->CreateOAuthRefresh(ctx_, "client", u.id, "read publish", t->token.id, hours(24));
  ASSERT_TRUE(r1.ok() && r2.ok());
  // Five minutes before now, so it cannot be mistaken for the time at which RevokeToken runs
  // below.
  Time early = AddDuration(Clock(), -minutes(5));
  ExecRaw(path_, "UPDATE oauth_refresh SET revoked_at = '" + FormatTime(early) +
                     "' WHERE token_hash = '" + r2->refresh.hash + "'");

  // Moves the clock so that the revocation time differs from the creation time.
  Advance(minutes(1));
  Time revoked_at = Clock();
  ASSERT_TRUE(store_->RevokeToken(ctx_, t->token.id).ok());
  EXPECT_EQ(store_->GetToken(ctx_, t->token.id)->revoked_at, revoked_at);
  EXPECT_EQ(store_->GetOAuthRefreshByHash(ctx_, r1->refresh.hash)->revoked_at, revoked_at);
  EXPECT_EQ(store_->GetOAuthRefreshByHash(ctx_, r2->refresh.hash)->revoked_at, early);

  // Another minute on, a second revocation that wrote anything would leave a visibly later time in
  // one of the rows checked below.
  Advance(minutes(1));
  Status again = store_->RevokeToken(ctx_, t->token.id);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(IsNotFound(again.error()));
  EXPECT_EQ(store_->GetToken(ctx_, t->token.id)->revoked_at, revoked_at);
  EXPECT_EQ(store_->GetOAuthRefreshByHash(ctx_, r1->refresh.hash)->revoked_at, revoked_at);
  // An id that never existed gives the same error as a token revoked before.
  EXPECT_TRUE(IsNotFound(store_->RevokeToken(ctx_, 999).error()));
}

TEST_F(StoreTest, ListTokensOfOneUserOrAll) {
  User a = MakeUser("alice");
  User b = MakeUser("bob");
  // Creating them in the order alice, bob, alice puts bob's token in the middle, so the full
  // listing must have him at index 1 if it goes by id and does not group by user.
  for (const User* u : {&a, &b, &a}) {
    ASSERT_TRUE(store_->CreateToken(ctx_, u->id, "t", {"read"}, hours(1)).ok());
  }
  auto mine = store_->ListTokens(ctx_, a.id);
  ASSERT_TRUE(mine.ok());
  ASSERT_EQ(mine->size(), 2u);
  EXPECT_LT((*mine)[0].id, (*mine)[1].id);
  EXPECT_EQ((*mine)[0].user, "alice");
  // Zero stands for every user here, not for a user with that id.
  auto all = store_->ListTokens(ctx_, 0);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[1].user, "bob");
}

// ---- Device logins ----

Device pendingDevice(Time expires) {
  // Leaves created_at, status, last_poll_at and token_id unset, since CreateDevice does not read
  // them. The code is fixed, so a test that stores two devices has to replace it.
  Device d;
  d.code = std::string(43, 'd');
  d.github_device_code = "gh-code";
  d.interval = 5;
  d.client_name = "laptop";
  d.expires_at = expires;
  d.ip = "192.0.2.7";
  return d;
}

TEST_F(StoreTest, DeviceLoginLifecycle) {
  // Follows one login from creation through a poll to approval, checking the stored row before and
  // after.
  ASSERT_TRUE(store_->CreateDevice(ctx_, pendingDevice(AddDuration(Clock(), minutes(15)))).ok());
  EXPECT_FALSE(store_->CreateDevice(ctx_, pendingDevice(Clock())).ok());  // duplicate code

  auto d = store_->GetDevice(ctx_, std::string(43, 'd'));
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ(d->status, "pending");
  EXPECT_EQ(d->github_device_code, "gh-code");
  EXPECT_EQ(d->interval, 5);
  EXPECT_EQ(d->ip, "192.0.2.7");
  EXPECT_EQ(d->created_at, Clock());
  // The INSERT names neither column, so both must be absent rather than zero or empty.
  EXPECT_FALSE(d->last_poll_at);
  EXPECT_FALSE(d->token_id);

  Advance(seconds(5));
  ASSERT_TRUE(store_->TouchDevice(ctx_, d->code).ok());
  // No token with id 12 is created here; the test only checks that the id is stored as given.
  ASSERT_TRUE(store_->FinishDevice(ctx_, d->code, "approved", 12).ok());
  d = store_->GetDevice(ctx_, d->code);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->last_poll_at, Clock());
  EXPECT_EQ(d->status, "approved");
  EXPECT_EQ(d->token_id, 12);
  // Finishing clears the GitHub code, so it does not outlive the login it was needed for.
  EXPECT_EQ(d->github_device_code, "");

  EXPECT_TRUE(IsNotFound(store_->GetDevice(ctx_, "nope").error()));
}

TEST_F(StoreTest, OnlyOnePollFinishesAPendingLogin) {
  ASSERT_TRUE(store_->CreateDevice(ctx_, pendingDevice(AddDuration(Clock(), minutes(15)))).ok());
  std::string code(43, 'd');
  // The two calls pass different token ids, so the row shows which one won: id 1 has to remain.
  auto first = store_->FinishPendingDevice(ctx_, code, "approved", 1);
  auto second = store_->FinishPendingDevice(ctx_, code, "approved", 2);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE(*first);
  // Losing is an ordinary result with the value false, not an error.
  EXPECT_FALSE(*second);
  EXPECT_EQ(store_->GetDevice(ctx_, code)->token_id, 1);
}

TEST_F(StoreTest, PruneDevicesAfterAnHourPastExpiry) {
  // 59 and 61 minutes past expiry lie on either side of the one-hour grace, so only the second may
  // be deleted.
  Device recent = pendingDevice(AddDuration(Clock(), -minutes(59)));
  recent.code = "recent";
  Device old = pendingDevice(AddDuration(Clock(), -minutes(61)));
  old.code = "old";
  ASSERT_TRUE(store_->CreateDevice(ctx_, recent).ok());
  ASSERT_TRUE(store_->CreateDevice(ctx_, old).ok());
  store_->PruneDevices(ctx_);
  EXPECT_TRUE(store_->GetDevice(ctx_, "recent").ok());
  EXPECT_TRUE(IsNotFound(store_->GetDevice(ctx_, "old").error()));
}

// ---- Web sessions ----

TEST_F(StoreTest, WebSessionLifecycle) {
  // Covers a session that stays valid the whole time; expiry and disabled users have tests of
  // their own below.
  User u = MakeUser("alice");
  auto s = store_->CreateWebSession(ctx_, u.id, hours(24 * 7));
  ASSERT_TRUE(s.ok()) << s.error().Text();
  // 32 random bytes are 256 bits, and at 6 bits a character that takes 43 characters without
  // padding.
  EXPECT_EQ(s->id.size(), 43u);
  EXPECT_EQ(s->expires_at, AddDuration(Clock(), hours(24 * 7)));

  auto got = store_->GetWebSession(ctx_, s->id);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->user.login, "alice");
  EXPECT_EQ(got->session.expires_at, s->expires_at);
  // An empty id has to give the ordinary not-found error, as an unknown one does.
  EXPECT_TRUE(IsNotFound(store_->GetWebSession(ctx_, "").error()));

  ASSERT_TRUE(store_->DeleteWebSession(ctx_, s->id).ok());
  // The second delete finds no row and must still succeed.
  ASSERT_TRUE(store_->DeleteWebSession(ctx_, s->id).ok());
  EXPECT_TRUE(IsNotFound(store_->GetWebSession(ctx_, s->id).error()));
}

TEST_F(StoreTest, ExpiredWebSessionIsDeletedOnSight) {
  User u = MakeUser("alice");
  auto s = store_->CreateWebSession(ctx_, u.id, hours(1));
  ASSERT_TRUE(s.ok());
  // The extra second matters, because a session is still accepted at the exact moment it expires.
  Advance(hours(1) + seconds(1));
  EXPECT_TRUE(IsNotFound(store_->GetWebSession(ctx_, s->id).error()));
  // No prune has run, so it was the failed GetWebSession that removed the row.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM web_sessions"), "0");
  // The same error now comes from the missing row instead of the expiry check; to the caller
  // nothing changes.
  EXPECT_TRUE(IsNotFound(store_->GetWebSession(ctx_, s->id).error()));
}

TEST_F(StoreTest, WebSessionOfDisabledUserStaysButIsRefused) {
  User u = MakeUser("alice");
  auto s = store_->CreateWebSession(ctx_, u.id, hours(1));
  ASSERT_TRUE(s.ok());
  // Needs no WHERE, as alice is the only user this test creates.
  ExecRaw(path_, "UPDATE users SET disabled_at = '2026-01-01T00:00:00Z'");
  EXPECT_TRUE(IsNotFound(store_->GetWebSession(ctx_, s->id).error()));
  // The row has to survive: being disabled blocks the session but does not end it, unlike expiry.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM web_sessions"), "1");
}

TEST_F(StoreTest, PruneWebSessionsDropsOnlyExpired) {
  User u = MakeUser("alice");
  auto short_lived = store_->CreateWebSession(ctx_, u.id, minutes(1));
  auto long_lived = store_->CreateWebSession(ctx_, u.id, hours(1));
  ASSERT_TRUE(short_lived.ok() && long_lived.ok());
  // Past the one-minute session and well short of the one-hour one.
  Advance(minutes(2));
  store_->PruneWebSessions(ctx_);
  EXPECT_EQ(Query("SELECT id FROM web_sessions"), long_lived->id);
}

}  // namespace
}  // namespace quorvane::store
