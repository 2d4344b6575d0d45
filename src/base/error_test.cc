/*
 * Checks error chains, the TRY_ASSIGN macro and the behaviour of Context. The error tests wrap
 * coded and sentinel errors and look for them through the wrappers. The Context tests build
 * parents and children, then check that cancellation, deadlines and progress notes travel between
 * them as expected.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"

namespace quorvane {
namespace {

const ErrorTag kTestSentinel{"test sentinel"};

TEST(Error, ContextKeepsCodedCauseFindable) {
  Error coded = Error::Coded("not_found", 404, "no site named \"a\"");
  Error wrapped = coded.WithContext("activate a.z1.test").WithContext("publish");
  // The context added last stands first, and the code appears once, where the coded error's own
  // text begins.
  EXPECT_EQ(wrapped.Text(), "publish: activate a.z1.test: not_found: no site named \"a\"");
  ASSERT_NE(wrapped.FindCoded(), nullptr);
  EXPECT_EQ(wrapped.FindCoded()->status(), 404);
  EXPECT_FALSE(wrapped.coded());
}

TEST(Error, SentinelFoundThroughChain) {
  Error e = Error::Sentinel(kTestSentinel).WithContext("lookup");
  EXPECT_TRUE(e.Is(kTestSentinel));
  EXPECT_FALSE(Error::Plain("x").Is(kTestSentinel));
  EXPECT_EQ(e.Text(), "lookup: test sentinel");
}

Result<int> half(int v) {
  if (v % 2) return Error::Plain("odd");
  return v / 2;
}

// TRY_ASSIGN can return from the function it stands in, so the return type must be constructible
// from an Error, as Status is.
Status quarter(int v, int* out) {
  TRY_ASSIGN(h, half(v));
  TRY_ASSIGN(q, half(h));
  *out = q;
  return {};
}

TEST(Result, TryPropagates) {
  int out = 0;
  EXPECT_TRUE(quarter(8, &out).ok());
  EXPECT_EQ(out, 2);
  // 6 halves to 3, and the second call fails on the odd number before out is written.
  Status s = quarter(6, &out);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "odd");
}

TEST(Context, ChildCancelledWithParentAndDeadline) {
  Context root = Context::Background();
  Context child = root.WithCancel();
  Context grandchild = child.WithCancel();
  EXPECT_FALSE(grandchild.Done());
  int fired = 0;
  // Registered two levels below the context that is cancelled, so the count of 1 shows that the
  // cancellation came down the whole chain and ran the callback once.
  grandchild.OnDone([&] { ++fired; });
  root.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(grandchild.Err().error().Is(kCanceled));

  Context timed = Context::Background().WithTimeout(std::chrono::milliseconds(20));
  // Five seconds is only an upper bound; the 20 ms deadline should end the wait long before it.
  EXPECT_TRUE(timed.WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(timed.Err().error().Is(kDeadlineExceeded));
}

// Progress goes to the nearest sink up the chain, also from children made
// later; a context without one drops it.
TEST(Context, ProgressReachesTheNearestSink) {
  std::vector<std::string> outer, inner;
  Context root = Context::Background();
  root.ReportProgress({1, std::nullopt, "nobody listens"});
  Context watched = root.WithProgress([&](const ProgressNote& n) { outer.push_back(n.message); });
  Context call = watched.WithCancel();
  call.ReportProgress({1, 2, "outer"});
  Context nested = call.WithProgress([&](const ProgressNote& n) { inner.push_back(n.message); });
  // The note starts in a child made by WithTimeout and must reach the inner sink alone, as the
  // check on outer confirms.
  nested.WithTimeout(std::chrono::seconds(5)).ReportProgress({2, 2, "inner"});
  EXPECT_EQ(outer, std::vector<std::string>{"outer"});
  EXPECT_EQ(inner, std::vector<std::string>{"inner"});
  // The sink is a value, not a cancellation: cancelling the call keeps it.
  call.Cancel();
  call.ReportProgress({3, 3, "after"});
  EXPECT_EQ(outer.back(), "after");
}

}  // namespace
}  // namespace quorvane
