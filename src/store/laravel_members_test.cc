// Laravel app members.
#include "testing/store_fixture.h"

namespace quorvane::store {
namespace {

using std::chrono::minutes;

TEST_F(StoreTest, AppMembersGrantOnceRevokeAndList) {
  User owner = MakeUser("Olga", "owner");
  User zed = MakeUser("zed");
  User amy = MakeUser("Amy");
  ASSERT_TRUE(store_->GrantApp(ctx_, "shop", zed.id, owner.id).ok());
  Time first = Clock();
  Advance(minutes(1));
  // The second grant for zed comes a minute later and from another granter. It has to succeed and
  // still leave the stored row alone, so the query below answers the owner's id and the first
  // grant's time.
  ASSERT_TRUE(store_->GrantApp(ctx_, "shop", zed.id, amy.id).ok());
  EXPECT_EQ(Query("SELECT granted_by || ' ' || created_at FROM app_members"),
            std::to_string(owner.id) + " " + FormatTime(first));
  ASSERT_TRUE(store_->GrantApp(ctx_, "shop", amy.id, owner.id).ok());
  ASSERT_TRUE(store_->GrantApp(ctx_, "other", owner.id, owner.id).ok());

  // Zed was granted before Amy, so this order is not the order of the grants. Olga is absent
  // because her grant is for "other".
  EXPECT_EQ(*store_->AppMembers(ctx_, "shop"), (std::vector<std::string>{"Amy", "zed"}));
  EXPECT_TRUE(*store_->AppMember(ctx_, "shop", zed.id));
  EXPECT_FALSE(*store_->AppMember(ctx_, "shop", owner.id));

  ASSERT_TRUE(store_->RevokeApp(ctx_, "shop", zed.id).ok());
  Status again = store_->RevokeApp(ctx_, "shop", zed.id);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(IsNotFound(again.error()));
  EXPECT_FALSE(*store_->AppMember(ctx_, "shop", zed.id));
  // An app that has no members answers an empty list, not an error.
  EXPECT_TRUE(store_->AppMembers(ctx_, "none")->empty());
}

}  // namespace
}  // namespace quorvane::store
