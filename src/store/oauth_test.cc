// OAuth clients, authorization codes and refresh tokens.
#include <algorithm>

#include "base/crypto.h"
#include "testing/store_fixture.h"

namespace quorvane::store {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Used as the lifetime of refresh tokens and also as the retention passed to PruneOAuth.
constexpr auto kDays30 = hours(24 * 30);

// ---- OAuth clients ----

TEST_F(StoreTest, OAuthClientWithAndWithoutSecret) {
  auto confidential = store_->CreateOAuthClient(
      ctx_, "Claude", {"https://a.test/cb", "http://127.0.0.1/cb"}, "client_secret_post", true);
  ASSERT_TRUE(confidential.ok()) << confidential.error().Text();
  EXPECT_EQ(confidential->client.client_id.size(), 24u);
  EXPECT_EQ(confidential->secret.size(), 43u);
  // The secret itself is not stored, so its hash is all that ties the row to it.
  EXPECT_EQ(confidential->client.secret_hash, Sha256Hex(confidential->secret));
  EXPECT_EQ(confidential->client.redirect_uris,
            (std::vector<std::string>{"https://a.test/cb", "http://127.0.0.1/cb"}));
  EXPECT_TRUE(confidential->client.SecretMatches(confidential->secret));
  EXPECT_FALSE(confidential->client.SecretMatches(confidential->secret + "x"));
  EXPECT_FALSE(confidential->client.SecretMatches(""));

  auto pub = store_->CreateOAuthClient(ctx_, "cli", {"http://localhost/cb"}, "none", false);
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(pub->secret, "");
  EXPECT_EQ(pub->client.secret_hash, "");
  // A client without a secret has an empty secret_hash, and an empty secret must not count as a
  // match for it.
  EXPECT_FALSE(pub->client.SecretMatches(""));
  // The record shows an empty string for both NULL and ''. Only the raw column proves that NULL
  // was written, which SaveDocumentOAuthClient relies on.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM oauth_clients WHERE client_secret_hash IS NULL"), "1");
  EXPECT_EQ(*store_->CountOAuthClients(ctx_), 2);

  // Two different paths give the same answer: the empty id is refused before any query, while
  // "nope" is looked up and has no row.
  EXPECT_TRUE(IsNotFound(store_->GetOAuthClient(ctx_, "").error()));
  EXPECT_TRUE(IsNotFound(store_->GetOAuthClient(ctx_, "nope").error()));

  // With the clock moved, last_used_at can match only if the touch wrote the new time.
  Advance(minutes(1));
  store_->TouchOAuthClient(ctx_, pub->client.client_id);
  EXPECT_EQ(store_->GetOAuthClient(ctx_, pub->client.client_id)->last_used_at, Clock());
}

TEST_F(StoreTest, OAuthClientWithBrokenRedirectListFails) {
  // Written with raw SQL because CreateOAuthClient always stores an array. The value is valid JSON
  // of the wrong shape, an object where a list belongs.
  ExecRaw(path_,
          "INSERT INTO oauth_clients (client_id, client_name, redirect_uris, created_at) "
          "VALUES ('bad', 'x', '{\"not\":\"a list\"}', '2026-01-01T00:00:00Z')");
  auto got = store_->GetOAuthClient(ctx_, "bad");
  ASSERT_FALSE(got.ok());
  // A damaged row has to be distinguishable from a missing one, or callers would treat the client
  // as never registered.
  EXPECT_FALSE(IsNotFound(got.error()));
}

// ---- Codes ----

class OAuthTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    user_ = MakeUser("alice");
    auto c = store_->CreateOAuthClient(ctx_, "agent", {"https://a.test/cb"}, "none", false);
    ASSERT_TRUE(c.ok());
    // The client is never touched here. The prune and eviction tests depend on its last_used_at
    // being NULL.
    client_ = c->client;
    auto t = store_->CreateToken(ctx_, user_.id, "oauth:agent", {"read", "publish"}, hours(1));
    ASSERT_TRUE(t.ok());
    token_id_ = t->token.id;
  }

  // The expiry may lie in the past, which the prune test uses. A failed ASSERT in this helper
  // leaves only the helper, not the test that called it.
  void MakeCode(const std::string& code, const std::string& client_id, Time expires) {
    OAuthCode rec;
    rec.client_id = client_id;
    rec.user_id = user_.id;
    rec.redirect_uri = "https://a.test/cb";
    rec.challenge = "challenge";
    rec.scope = "read publish";
    rec.expires_at = expires;
    ASSERT_TRUE(store_->CreateOAuthCode(ctx_, code, rec).ok());
  }

  User user_;
  OAuthClient client_;
  int64_t token_id_ = 0;
};

TEST_F(OAuthTest, CodeIsSpentByItsFirstPresentation) {
  MakeCode("the-code", client_.client_id, AddDuration(Clock(), minutes(10)));
  // The table must hold the hash and not the code as presented.
  EXPECT_EQ(Query("SELECT code_hash FROM oauth_codes"), Sha256Hex("the-code"));

  auto first = store_->ConsumeOAuthCode(ctx_, "the-code");
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_FALSE(first->already_used);
  EXPECT_TRUE(first->Err().ok());
  EXPECT_EQ(first->code.used_at, Clock());
  EXPECT_EQ(first->code.challenge, "challenge");
  EXPECT_EQ(first->code.scope, "read publish");
  // No token is recorded yet; the NULL column reads as 0.
  EXPECT_EQ(first->code.token_id, 0);
  ASSERT_TRUE(store_->SetOAuthCodeToken(ctx_, first->code.hash, token_id_).ok());

  // Five seconds later, a second write to used_at would show as a different time in the last
  // comparison with the first result.
  Advance(seconds(5));
  auto second = store_->ConsumeOAuthCode(ctx_, "the-code");
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->already_used);
  EXPECT_TRUE(IsCodeUsed(second->Err().error()));
  EXPECT_EQ(second->Err().error().Text(), "authorization code already used");
  EXPECT_EQ(second->code.token_id, token_id_);  // so the caller can revoke it
  EXPECT_EQ(second->code.used_at, first->code.used_at);

  // A code that never existed must come back as not found, not as already used, although its
  // update changes no row either.
  EXPECT_TRUE(IsNotFound(store_->ConsumeOAuthCode(ctx_, "other").error()));
}

TEST_F(OAuthTest, RefreshTokenLifecycle) {
  auto r = store_->CreateOAuthRefresh(ctx_, client_.client_id, user_.id, "read publish", token_id_,
                                      kDays30);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->secret.size(), 48u);
  EXPECT_TRUE(r->secret.starts_with(kRefreshMarker));
  EXPECT_EQ(r->refresh.hash, Sha256Hex(r->secret));
  EXPECT_EQ(r->refresh.expires_at, AddDuration(Clock(), kDays30));

  auto by_secret = store_->GetOAuthRefresh(ctx_, r->secret);
  ASSERT_TRUE(by_secret.ok());
  EXPECT_EQ(by_secret->access_token_id, token_id_);
  // Cutting off the first five characters breaks the marker at the start, so the lookup is refused
  // before anything is hashed.
  EXPECT_TRUE(IsNotFound(store_->GetOAuthRefresh(ctx_, r->secret.substr(5)).error()));
  EXPECT_TRUE(IsNotFound(store_->GetOAuthRefreshByHash(ctx_, "x").error()));

  // Both refresh tokens name the same access token. The second between them makes created_at
  // decide which is the latest, without the rowid.
  Advance(seconds(1));
  auto newer =
      store_->CreateOAuthRefresh(ctx_, client_.client_id, user_.id, "read", token_id_, kDays30);
  ASSERT_TRUE(newer.ok());
  auto latest = store_->GetOAuthRefreshByAccessToken(ctx_, token_id_);
  ASSERT_TRUE(latest.ok());
  EXPECT_EQ(latest->hash, newer->refresh.hash);
  EXPECT_TRUE(IsNotFound(store_->GetOAuthRefreshByAccessToken(ctx_, 999).error()));

  // A claim wins once; the rotation then records the successor and keeps the
  // claim's revocation time.
  Time claimed_at = Clock();
  auto claim = store_->ClaimOAuthRefresh(ctx_, r->refresh.hash);
  auto again = store_->ClaimOAuthRefresh(ctx_, r->refresh.hash);
  ASSERT_TRUE(claim.ok() && again.ok());
  EXPECT_TRUE(*claim);
  EXPECT_FALSE(*again);
  // The clock moves between claim and rotation, so that the check of revoked_at can tell the
  // claim's time from the rotation's.
  Advance(seconds(1));
  ASSERT_TRUE(store_->RotateOAuthRefresh(ctx_, r->refresh.hash, newer->refresh.hash).ok());
  auto rotated = store_->GetOAuthRefreshByHash(ctx_, r->refresh.hash);
  ASSERT_TRUE(rotated.ok());
  EXPECT_EQ(rotated->revoked_at, claimed_at);
  EXPECT_EQ(rotated->replaced_by, newer->refresh.hash);

  // Rotation of an unrevoked token revokes it now.
  ASSERT_TRUE(store_->RotateOAuthRefresh(ctx_, newer->refresh.hash, "next").ok());
  // The successor "next" is not the hash of a stored token; rotation records what it is given
  // without looking it up.
  EXPECT_EQ(store_->GetOAuthRefreshByHash(ctx_, newer->refresh.hash)->revoked_at, Clock());

  // Revocation keeps the first time and accepts unknown hashes.
  Advance(seconds(1));
  ASSERT_TRUE(store_->RevokeOAuthRefresh(ctx_, r->refresh.hash).ok());
  ASSERT_TRUE(store_->RevokeOAuthRefresh(ctx_, "unknown").ok());
  // The token was already revoked by its claim, so the later revocation must leave that time in
  // place.
  EXPECT_EQ(store_->GetOAuthRefreshByHash(ctx_, r->refresh.hash)->revoked_at, claimed_at);
}

TEST_F(OAuthTest, PruneOAuthCutOffs) {
  // The fixture's client was created now; move on 31 days without using it.
  OAuthClient stale = client_;
  // On day 31 this code has 9 days left and the refresh token below has 59. Neither would be
  // pruned for its own dates, so they can disappear only because their client does.
  MakeCode("stale-code", stale.client_id, AddDuration(Clock(), hours(24 * 40)));
  ASSERT_TRUE(
      store_->CreateOAuthRefresh(ctx_, stale.client_id, user_.id, "", token_id_, hours(24 * 90))
          .ok());
  Advance(hours(24 * 2));
  auto kept = store_->CreateOAuthClient(ctx_, "kept", {"https://k.test/cb"}, "none", false);
  ASSERT_TRUE(kept.ok());
  std::string kid = kept->client.client_id;
  Advance(hours(24 * 29));  // stale is 31 days old, kept 29 and never used

  Time t = Clock();
  // The three codes surround the one-hour grace: one is still valid, one expired 59 minutes ago
  // and is kept, and one expired 61 minutes ago and must go.
  MakeCode("fresh", kid, AddDuration(t, minutes(10)));
  MakeCode("expired-59m", kid, AddDuration(t, -minutes(59)));
  MakeCode("expired-61m", kid, AddDuration(t, -minutes(61)));
  // Three tokens start out alike. Two of them are then backdated in one column each, so the
  // revoked_at and expires_at conditions are tested separately.
  auto live = store_->CreateOAuthRefresh(ctx_, kid, user_.id, "", token_id_, hours(24));
  auto revoked_old = store_->CreateOAuthRefresh(ctx_, kid, user_.id, "", token_id_, hours(24));
  auto expired_old = store_->CreateOAuthRefresh(ctx_, kid, user_.id, "", token_id_, hours(24));
  ASSERT_TRUE(live.ok() && revoked_old.ok() && expired_old.ok());
  // One day beyond the 30-day retention. It is written with raw SQL because the store's own
  // revocation takes its time from the clock.
  std::string long_ago = FormatTime(AddDuration(t, -hours(24 * 31)));
  ExecRaw(path_, "UPDATE oauth_refresh SET revoked_at = '" + long_ago + "' WHERE token_hash = '" +
                     revoked_old->refresh.hash + "'");
  ExecRaw(path_, "UPDATE oauth_refresh SET expires_at = '" + long_ago + "' WHERE token_hash = '" +
                     expired_old->refresh.hash + "'");

  store_->PruneOAuth(ctx_, kDays30);

  EXPECT_TRUE(IsNotFound(store_->GetOAuthClient(ctx_, stale.client_id).error()));
  EXPECT_TRUE(store_->GetOAuthClient(ctx_, kid).ok());
  // Hashes do not sort like the names they came from, so the query and the expected list are both
  // ordered by hash before they are compared.
  auto codes = Query(
      "SELECT group_concat(code_hash) FROM (SELECT code_hash FROM oauth_codes "
      "ORDER BY code_hash)");
  std::vector<std::string> want = {Sha256Hex("expired-59m"), Sha256Hex("fresh")};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(codes, want[0] + "," + want[1]);
  // Of four refresh tokens one is left: the revoked and the expired one are past the cut-off, and
  // the stale client's went with its client.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM oauth_refresh"), "1");
  EXPECT_TRUE(store_->GetOAuthRefreshByHash(ctx_, live->refresh.hash).ok());
}

// A family of refresh tokens grown from one code, each with its own access
// token, as the OAuth server builds it.
class OAuthFamilyTest : public OAuthTest {
 protected:
  // One issue of tokens: the id of the access token and the hash of the refresh token that names
  // it.
  struct Pair {
    int64_t token_id = 0;
    std::string hash;
  };
  // The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
  Pair Issue(const std::string& family) {
    auto t = store_->CreateToken(ctx_, user_.id, "oauth:agent", {"read"}, hours(1));
    EXPECT_TRUE(t.ok());
    auto r = store_->CreateOAuthRefresh(ctx_, client_.client_id, user_.id, "mcp", t->token.id,
                                        kDays30, family);
    EXPECT_TRUE(r.ok());
    return {t->token.id, r->refresh.hash};
  }
  // The result is dereferenced unchecked, so the id has to belong to a stored token.
  bool TokenRevoked(int64_t id) { return store_->GetToken(ctx_, id)->revoked_at.has_value(); }
};

TEST_F(OAuthFamilyTest, RotationHappensOnceAndFamilyRevocationEndsEveryPair) {
  // The three pairs are issued independently. Only the family name ties them together until the
  // first rotation.
  Pair a = Issue("fam");
  Pair b = Issue("fam");
  Pair c = Issue("fam");
  Pair other = Issue("other");
  EXPECT_EQ(store_->GetOAuthRefreshByHash(ctx_, a.hash)->family, "fam");

  auto first = store_->RotateOAuthRefreshOnce(ctx_, a.hash, b.hash);
  // a is already revoked and points to b, so the rotation to c must fail and leave that link as it
  // is.
  auto second = store_->RotateOAuthRefreshOnce(ctx_, a.hash, c.hash);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*second);
  EXPECT_EQ(store_->GetOAuthRefreshByHash(ctx_, a.hash)->replaced_by, b.hash);
  // A revoked token cannot be rotated either.
  ASSERT_TRUE(store_->RevokeOAuthRefresh(ctx_, c.hash).ok());
  // c has no successor, so it is its revocation alone that blocks the rotation here.
  EXPECT_FALSE(*store_->RotateOAuthRefreshOnce(ctx_, c.hash, b.hash));

  ASSERT_TRUE(store_->RevokeOAuthFamily(ctx_, "fam").ok());
  // Before the family call, a had been rotated and c revoked, which changed only their refresh
  // rows. The access tokens of all three end through the family call, as does the refresh token of
  // b, still live until then.
  for (const Pair& p : {a, b, c}) {
    EXPECT_TRUE(store_->GetOAuthRefreshByHash(ctx_, p.hash)->revoked_at.has_value());
    EXPECT_TRUE(TokenRevoked(p.token_id));
  }
  EXPECT_FALSE(store_->GetOAuthRefreshByHash(ctx_, other.hash)->revoked_at.has_value());
  EXPECT_FALSE(TokenRevoked(other.token_id));
  ASSERT_TRUE(store_->RevokeOAuthFamily(ctx_, "").ok());  // legacy rows: nothing
  // The empty family name must not reach tokens of a named family either.
  EXPECT_FALSE(TokenRevoked(other.token_id));
}

TEST_F(OAuthFamilyTest, SupersedeHandsTheChainToTheRacingRefresh) {
  Pair old = Issue("fam");
  Pair first = Issue("fam");
  Pair second = Issue("fam");
  // Sets up the state a racing refresh meets: old is already rotated to first, while a second pair
  // has been issued as well.
  ASSERT_TRUE(*store_->RotateOAuthRefreshOnce(ctx_, old.hash, first.hash));

  auto ok = store_->SupersedeOAuthRefresh(ctx_, old.hash, first.hash, second.hash);
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(*ok);
  // The old token's link now skips first, whose refresh and access tokens are both ended, and
  // second carries on the chain.
  EXPECT_EQ(store_->GetOAuthRefreshByHash(ctx_, old.hash)->replaced_by, second.hash);
  EXPECT_TRUE(store_->GetOAuthRefreshByHash(ctx_, first.hash)->revoked_at.has_value());
  EXPECT_TRUE(TokenRevoked(first.token_id));
  EXPECT_FALSE(TokenRevoked(second.token_id));

  // Once the successor has moved on (rotated), it is not handed over again.
  Pair third = Issue("fam");
  Pair fourth = Issue("fam");
  // Rotating second to third revokes it and gives it a successor, so the hand-over below finds no
  // live row to take over.
  ASSERT_TRUE(*store_->RotateOAuthRefreshOnce(ctx_, second.hash, third.hash));
  auto late = store_->SupersedeOAuthRefresh(ctx_, old.hash, second.hash, fourth.hash);
  ASSERT_TRUE(late.ok());
  EXPECT_FALSE(*late);
  // The refused hand-over must write nothing: old still points to second, and the access token of
  // third stays valid.
  EXPECT_EQ(store_->GetOAuthRefreshByHash(ctx_, old.hash)->replaced_by, second.hash);
  EXPECT_FALSE(TokenRevoked(third.token_id));
}

TEST_F(OAuthTest, ACodeIsSettledOnce) {
  MakeCode("c1", client_.client_id, AddDuration(Clock(), minutes(10)));
  std::string hash = Sha256Hex("c1");
  // Storing 0 settles the code just as a real id would, so the token offered afterwards is turned
  // away.
  auto first = store_->SettleOAuthCode(ctx_, hash, 0);  // a replay came first
  auto second = store_->SettleOAuthCode(ctx_, hash, token_id_);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*second);
  // The column is read directly, because a record would show 0 for NULL as well.
  EXPECT_EQ(Query("SELECT token_id FROM oauth_codes"), "0");
}

TEST_F(OAuthTest, UnusedClientsArePrunedAfterADayAndEvictedFirst) {
  // The fixture's client is never used; a second one gets a consent.
  auto used = store_->CreateOAuthClient(ctx_, "used", {"https://u.test/cb"}, "none", false);
  ASSERT_TRUE(used.ok());
  // This single touch is what protects the client in every eviction and prune that follows.
  store_->TouchOAuthClient(ctx_, used->client.client_id);
  // An hour separates the two unused clients, so created_at alone decides which is evicted first.
  Advance(hours(1));
  auto newer = store_->CreateOAuthClient(ctx_, "newer", {"https://n.test/cb"}, "none", false);
  ASSERT_TRUE(newer.ok());

  // The oldest never-used client goes first, then the next; used ones never.
  EXPECT_TRUE(*store_->EvictUnusedOAuthClient(ctx_));
  EXPECT_TRUE(IsNotFound(store_->GetOAuthClient(ctx_, client_.client_id).error()));
  EXPECT_TRUE(store_->GetOAuthClient(ctx_, newer->client.client_id).ok());
  EXPECT_TRUE(*store_->EvictUnusedOAuthClient(ctx_));
  // Only the used client is left now, so there is nothing to evict and the answer is false.
  EXPECT_FALSE(*store_->EvictUnusedOAuthClient(ctx_));
  EXPECT_TRUE(store_->GetOAuthClient(ctx_, used->client.client_id).ok());

  auto fresh = store_->CreateOAuthClient(ctx_, "fresh", {"https://f.test/cb"}, "none", false);
  ASSERT_TRUE(fresh.ok());
  // At 23 hours the client is younger than the 24-hour limit and stays; two more hours bring it to
  // 25.
  Advance(hours(23));
  store_->PruneUnusedOAuthClients(ctx_, hours(24));
  EXPECT_TRUE(store_->GetOAuthClient(ctx_, fresh->client.client_id).ok());
  Advance(hours(2));
  store_->PruneUnusedOAuthClients(ctx_, hours(24));
  EXPECT_TRUE(IsNotFound(store_->GetOAuthClient(ctx_, fresh->client.client_id).error()));
  // This client's last use is 26 hours old by now, beyond the limit, but the prune considers only
  // clients that were never used.
  EXPECT_TRUE(store_->GetOAuthClient(ctx_, used->client.client_id).ok());
}

}  // namespace
}  // namespace quorvane::store
