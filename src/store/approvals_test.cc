// Approvals.
#include "testing/store_fixture.h"

namespace quorvane::store {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr auto kWeek = hours(24 * 7);

// Requests are filed by a staff user and decided by an owner, so the two joined logins in an
// approval can be told apart.
class ApprovalTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    staff_ = MakeUser("sam");
    owner_ = MakeUser("olga", "owner");
  }

  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  // After a failed create the test goes on with a default Approval, whose id matches nothing filed
  // here.
  Approval File(const std::string& target, const std::string& payload = "{\"a\":1}") {
    auto a = store_->CreateApproval(ctx_, staff_.id, "domain.add", target, payload, "why", kWeek);
    EXPECT_TRUE(a.ok()) << a.error().Text();
    return a.ok() ? *a : Approval{};
  }

  User staff_;
  User owner_;
};

TEST_F(ApprovalTest, CreateReadsBackPendingWithLogins) {
  // The blanks around and inside the payload would vanish if the store trimmed or re-encoded the
  // JSON.
  Approval a = File("blog.z1.test", " {\"domain\": \"x.test\"} ");
  EXPECT_EQ(a.status, "pending");
  EXPECT_EQ(a.requested_by, "sam");
  EXPECT_EQ(a.requested_by_id, staff_.id);
  EXPECT_EQ(a.decided_by, "");
  EXPECT_EQ(a.decided_by_id, 0);
  EXPECT_FALSE(a.decided_at);
  EXPECT_EQ(a.payload, " {\"domain\": \"x.test\"} ");  // as received, byte for byte
  EXPECT_EQ(a.expires_at, AddDuration(Clock(), kWeek));

  auto empty = store_->CreateApproval(ctx_, staff_.id, "x.y", "", "", "", kWeek);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->payload, "{}");
  EXPECT_TRUE(IsNotFound(store_->GetApproval(ctx_, 999).error()));
}

TEST_F(ApprovalTest, FindPendingMatchesPayloadByteForByte) {
  // Two identical requests are both accepted: creating one does not look for an earlier twin.
  Approval first = File("t", "{\"a\":1,\"b\":2}");
  File("t", "{\"a\":1,\"b\":2}");
  auto found = store_->FindPendingApproval(ctx_, "domain.add", "t", "{\"a\":1,\"b\":2}");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->id, first.id);  // the lowest id of twins
  // Both texts are the same JSON value as the stored one, differing only in spacing or key order,
  // and still must miss.
  for (const char* other : {"{\"a\": 1,\"b\":2}", "{\"b\":2,\"a\":1}"}) {
    auto miss = store_->FindPendingApproval(ctx_, "domain.add", "t", other);
    ASSERT_FALSE(miss.ok());
    EXPECT_TRUE(IsNotFound(miss.error())) << other;
  }
  // Once the first twin is denied it is no longer pending, so the same lookup moves on to the
  // second.
  ASSERT_TRUE(store_->TransitionApproval(ctx_, first.id, "pending", "denied", owner_.id, "").ok());
  found = store_->FindPendingApproval(ctx_, "domain.add", "t", "{\"a\":1,\"b\":2}");
  ASSERT_TRUE(found.ok());
  EXPECT_NE(found->id, first.id);
}

TEST_F(ApprovalTest, OnlyTheFirstOfTwoDecisionsApplies) {
  Approval a = File("t");
  // Taken before the clock advances, so the last check can show that neither the refused decision
  // nor the execution moved decided_at.
  Time decided = Clock();
  ASSERT_TRUE(store_->TransitionApproval(ctx_, a.id, "pending", "approved", owner_.id, "").ok());
  Advance(minutes(1));
  Status second = store_->TransitionApproval(ctx_, a.id, "pending", "denied", owner_.id, "no");
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(IsConflict(second.error()));
  // A missing id gives a conflict too, not a not-found error.
  EXPECT_TRUE(IsConflict(
      store_->TransitionApproval(ctx_, 999, "pending", "denied", owner_.id, "").error()));

  // Execution (no decider) keeps the decision's who and when.
  ASSERT_TRUE(
      store_->TransitionApproval(ctx_, a.id, "approved", "executed", 0, "alias added").ok());
  auto got = store_->GetApproval(ctx_, a.id);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->status, "executed");
  EXPECT_EQ(got->result, "alias added");
  EXPECT_EQ(got->decided_by, "olga");
  EXPECT_EQ(got->decided_by_id, owner_.id);
  EXPECT_EQ(got->decided_at, decided);
}

TEST_F(ApprovalTest, ListShowsPendingFirstOldestThenDecidedNewest) {
  Approval p1 = File("p1");
  Approval d1 = File("d1");
  Approval p2 = File("p2");
  Approval d2 = File("d2");
  // Denying d1 and d2 leaves the filing order p1, d1, p2, d2 mixed by status, so plain id order in
  // either direction would fail the check below.
  for (const Approval* d : {&d1, &d2}) {
    ASSERT_TRUE(store_->TransitionApproval(ctx_, d->id, "pending", "denied", owner_.id, "").ok());
  }
  // This request by the owner must be absent from the staff user's list, and it is the fifth row
  // when requester 0 lists everyone.
  auto other = store_->CreateApproval(ctx_, owner_.id, "x.y", "mine", "{}", "", kWeek);
  ASSERT_TRUE(other.ok());

  auto list = store_->ListApprovals(ctx_, staff_.id, 100);
  ASSERT_TRUE(list.ok());
  std::vector<std::string> targets;
  for (const auto& a : *list) targets.push_back(a.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"p1", "p2", "d2", "d1"}));
  EXPECT_EQ(store_->ListApprovals(ctx_, 0, 100)->size(), 5u);
  EXPECT_EQ(store_->ListApprovals(ctx_, 0, 2)->size(), 2u);
  (void)p1;
  (void)p2;
}

TEST_F(ApprovalTest, ExpireApprovalsOnlyTouchesOverduePending) {
  Approval overdue = File("overdue");
  Approval decided = File("decided");
  ASSERT_TRUE(
      store_->TransitionApproval(ctx_, decided.id, "pending", "approved", owner_.id, "").ok());
  // Expiry needs a time strictly before now, so exactly one week would leave the request pending;
  // the extra second takes it past. The fresh request is filed after the jump and has its whole
  // week left.
  Advance(kWeek + seconds(1));
  Approval fresh = File("fresh");
  store_->ExpireApprovals(ctx_);
  // The approved request is just as overdue, but only pending rows may expire.
  EXPECT_EQ(store_->GetApproval(ctx_, overdue.id)->status, "expired");
  EXPECT_EQ(store_->GetApproval(ctx_, decided.id)->status, "approved");
  EXPECT_EQ(store_->GetApproval(ctx_, fresh.id)->status, "pending");
}

}  // namespace
}  // namespace quorvane::store
