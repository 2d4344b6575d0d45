// The audit log and its text form.
#include "testing/store_fixture.h"

namespace quorvane::store {
namespace {

using std::chrono::seconds;

// Gives each test one known user; entries with no acting user use id 0 instead.
class AuditTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    owner_ = MakeUser("alice");
  }

  User owner_;
};

TEST_F(AuditTest, AuditListsNewestFirstPerUser) {
  User bob = MakeUser("bob");
  store_->Audit(ctx_, AuditEntry{owner_.id, 3, "site.create", "a.z1.test", "ok", "", "192.0.2.1"});
  Advance(seconds(1));
  // Ids of 0 are stored as null, so the join finds no user and the login reads back as "". The
  // count of null rows further down checks the stored form itself, which the listing does not
  // show.
  store_->Audit(ctx_, AuditEntry{0, 0, "login.device", "", "refused", "not invited", ""});
  store_->Audit(ctx_, AuditEntry{bob.id, 0, "site.publish", "b.z1.test", "ok", "v1", ""});
  store_->Audit(ctx_, AuditEntry{owner_.id, 0, "site.delete", "a.z1.test", "ok", "", ""});

  auto all = store_->ListAudit(ctx_, 0, 10);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[0].action, "site.delete");
  EXPECT_EQ((*all)[2].user, "");
  EXPECT_EQ((*all)[2].detail, "not invited");
  EXPECT_EQ((*all)[3].ip, "192.0.2.1");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM audit WHERE user_id IS NULL AND token_id IS NULL"), "1");

  // Filtering by user leaves out both bob's entry and the one without a user.
  auto mine = store_->ListAudit(ctx_, owner_.id, 10);
  ASSERT_TRUE(mine.ok());
  ASSERT_EQ(mine->size(), 2u);
  EXPECT_EQ((*mine)[0].action, "site.delete");
  EXPECT_EQ((*mine)[1].action, "site.create");
  EXPECT_EQ((*mine)[1].user, "alice");

  EXPECT_EQ(store_->ListAudit(ctx_, 0, 2)->size(), 2u);
}

TEST_F(AuditTest, AuditIsWrittenForACallerThatWentAway) {
  // Cancelled before the call, so the row can only appear if Audit takes the lock with a context
  // other than the caller's.
  Context gone = ctx_.WithCancel();
  gone.Cancel();
  store_->Audit(gone, AuditEntry{owner_.id, 0, "site.delete", "a.z1.test", "ok", "", ""});
  EXPECT_EQ(Query("SELECT action FROM audit"), "site.delete");
}

TEST_F(AuditTest, AuditDetailIsNormalisedOnTheWayIn) {
  store_->Audit(ctx_, AuditEntry{0, 0, "x.y", "", "ok", "  two\n\n words \t", ""});
  EXPECT_EQ(store_->ListAudit(ctx_, 0, 1)->at(0).detail, "two words");
}

// The cut cases turn on where the two-byte character falls. After 399 letters it fills bytes 399
// and 400, so a cut at 400 would split it and moves back to 399. After 398 letters it fills bytes
// 398 and 399, so the cut stays at 400. In the last case 406 bytes collapse to 401 first, and then
// the cut leaves 200 letters, a blank and 199 letters.
TEST(NormalizeAuditText, CollapsesSpaceAndCutsOnCharacterBoundary) {
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string two_byte = "\xC3\xA9";  // é
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The literal with the Unicode spaces is split before "b" because b is a hex digit and would
  // otherwise be read as part of the escape.
  const Case cases[] = {
      {"blank lines and a tab", "one \n\n  two\t", "one two"},
      {"unicode spaces",
       "a\xC2\xA0\xE2\x80\x83"
       "b",
       "a b"},
      {"only space", " \t\n", ""},
      {"exactly 400", std::string(400, 'a'), std::string(400, 'a')},
      {"500 letters", std::string(500, 'a'), std::string(400, 'a') + ellipsis},
      {"byte 400 inside a character", std::string(399, 'a') + two_byte + "bbb",
       std::string(399, 'a') + ellipsis},
      {"character ends at 400", std::string(398, 'a') + two_byte + "bbb",
       std::string(398, 'a') + two_byte + ellipsis},
      {"cut after collapsing", std::string(200, 'a') + "      " + std::string(200, 'b'),
       std::string(200, 'a') + " " + std::string(199, 'b') + ellipsis},
  };
  for (const auto& c : cases) {
    std::string got = NormalizeAuditText(c.in);
    EXPECT_EQ(got, c.want) << c.name;
    // 403 is the 400-byte limit plus the three bytes of the ellipsis.
    EXPECT_LE(got.size(), 403u) << c.name;
  }
}

}  // namespace
}  // namespace quorvane::store
