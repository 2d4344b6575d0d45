// Many threads against one store, two stores on one file, and cancellation
// that reaches only the caller it belongs to.
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "store/sqlite.h"
#include "testing/store_fixture.h"

namespace quorvane::store {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

// Collects failures from worker threads (gtest assertions belong on the main thread).
class Failures {
 public:
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> l(mu_);
    list_.push_back(what);
  }
  // Returns a copy, so the caller can read it without holding the mutex.
  std::vector<std::string> list() {
    std::lock_guard<std::mutex> l(mu_);
    return list_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> list_;
};

// Eight threads do their own inserts while racing for shared one-time changes, so the test checks
// two things at once: no insert is lost, and each contested change is won exactly once.
TEST_F(StoreTest, ManyThreadsOfMixedWorkLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  User owner = MakeUser("olga", "owner");
  auto site = store_->CreateSite(ctx_, "busy", "z1.test", "busy.z1.test", "static", "", owner.id);
  ASSERT_TRUE(site.ok());
  auto client = store_->CreateOAuthClient(ctx_, "agent", {"https://a.test/cb"}, "none", false);
  ASSERT_TRUE(client.ok());

  // Contested one-time changes, one per round: every thread tries each.
  std::vector<int64_t> approvals;
  std::vector<std::string> refresh_hashes;
  // Each round gets its own code, device, approval and refresh token, named or stored by round
  // number so that every thread can find the same one.
  for (int r = 0; r < kRounds; ++r) {
    std::string code = "code-" + std::to_string(r);
    OAuthCode rec;
    rec.client_id = client->client.client_id;
    rec.user_id = owner.id;
    rec.expires_at = AddDuration(Clock(), hours(1));
    ASSERT_TRUE(store_->CreateOAuthCode(ctx_, code, rec).ok());
    Device d;
    d.code = "device-" + std::to_string(r);
    d.expires_at = AddDuration(Clock(), hours(1));
    ASSERT_TRUE(store_->CreateDevice(ctx_, d).ok());
    auto a = store_->CreateApproval(ctx_, owner.id, "domain.add", "t", "{}", "", hours(1));
    ASSERT_TRUE(a.ok());
    approvals.push_back(a->id);
    auto tok = store_->CreateToken(ctx_, owner.id, "t", {"read"}, hours(1));
    ASSERT_TRUE(tok.ok());
    auto ref = store_->CreateOAuthRefresh(ctx_, client->client.client_id, owner.id, "",
                                          tok->token.id, hours(1));
    ASSERT_TRUE(ref.ok());
    refresh_hashes.push_back(ref->refresh.hash);
  }

  Failures failures;
  std::atomic<int> approval_wins{0}, claim_wins{0}, device_wins{0}, code_wins{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The loop counter is captured by value because it changes while the threads run; the rest is
    // shared by reference and outlives them thanks to the join below.
    threads.emplace_back([&, t] {
      auto user = store_->CreateUser(ctx_, "worker" + std::to_string(t), t, "", "staff");
      // A worker without a user skips all its rounds, which the totals below would also show.
      if (!user.ok()) return failures.Add("create user: " + user.error().Text());
      for (int r = 0; r < kRounds; ++r) {
        auto v = store_->CreateVersion(ctx_, site->id, user->id, "");
        if (!v.ok()) failures.Add("version: " + v.error().Text());
        auto tok = store_->CreateToken(ctx_, user->id, "w", {"read", "publish"}, hours(1));
        if (!tok.ok()) {
          failures.Add("token: " + tok.error().Text());
          // The later steps need this token's id, so the rest of the round is skipped.
          continue;
        }
        auto who = store_->LookupToken(ctx_, tok->secret);
        if (!who.ok() || who->user.id != user->id) failures.Add("lookup");
        store_->TouchToken(ctx_, tok->token.id);
        store_->Audit(ctx_, AuditEntry{user->id, tok->token.id, "site.publish", "busy", "ok",
                                       "round " + std::to_string(r), ""});

        Status tr =
            store_->TransitionApproval(ctx_, approvals[r], "pending", "approved", user->id, "");
        // Losing the race shows up as a conflict and is expected for seven of the eight threads;
        // another error is a real failure.
        if (tr.ok()) {
          ++approval_wins;
        } else if (!IsConflict(tr.error())) {
          failures.Add("transition: " + tr.error().Text());
        }
        // Unlike the approval, a lost claim is not an error: the call succeeds and yields false.
        // The device and the code below report a loss in the same way, so there an error is always
        // recorded as a failure.
        auto claim = store_->ClaimOAuthRefresh(ctx_, refresh_hashes[r]);
        if (!claim.ok()) failures.Add("claim: " + claim.error().Text());
        if (claim.ok() && *claim) ++claim_wins;
        auto fin = store_->FinishPendingDevice(ctx_, "device-" + std::to_string(r), "approved",
                                               tok->token.id);
        if (!fin.ok()) failures.Add("finish device: " + fin.error().Text());
        if (fin.ok() && *fin) ++device_wins;
        auto used = store_->ConsumeOAuthCode(ctx_, "code-" + std::to_string(r));
        if (!used.ok()) failures.Add("consume: " + used.error().Text());
        if (used.ok() && !used->already_used) ++code_wins;
      }
    });
  }
  for (auto& th : threads) th.join();

  // gtest evaluates the streamed message only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(failures.list().empty()) << failures.list().front();
  // Exact equality catches both kinds of fault: 200 attempts on 25 approvals must give 25 wins,
  // where a double win would give more and a lost one fewer.
  EXPECT_EQ(approval_wins, kRounds);
  EXPECT_EQ(claim_wins, kRounds);
  EXPECT_EQ(device_wins, kRounds);
  EXPECT_EQ(code_wins, kRounds);

  auto versions = store_->ListVersions(ctx_, site->id);
  ASSERT_TRUE(versions.ok());
  ASSERT_EQ(versions->size(), static_cast<size_t>(kThreads * kRounds));
  // The list is newest first and numbered without gaps: of 200 versions, index 0 has number 200
  // and index 199 has number 1. A duplicate or skipped number breaks the sequence.
  for (size_t i = 0; i < versions->size(); ++i) {
    EXPECT_EQ((*versions)[i].num, static_cast<int64_t>(versions->size() - i));
  }
  // Audit reports no errors to its caller, so counting the rows is how a dropped entry would be
  // noticed.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM audit"), std::to_string(kThreads * kRounds));
  EXPECT_EQ(Query("PRAGMA integrity_check"), "ok");
}

TEST_F(StoreTest, TwoStoresOnOneFileWaitForEachOther) {
  // The bootstrap-token command opens the file while the gateway runs.
  auto second = Store::Open(path_);
  ASSERT_TRUE(second.ok()) << second.error().Text();
  User owner = MakeUser("olga", "owner");
  auto site = store_->CreateSite(ctx_, "s", "z1.test", "s.z1.test", "static", "", owner.id);
  ASSERT_TRUE(site.ok());

  constexpr int kEach = 40;
  Failures failures;
  std::vector<std::thread> threads;
  // Each store serves two threads, so there is contention for the connection inside a store as
  // well as for the file between the two stores.
  for (Store* s : {store_.get(), second->get(), store_.get(), second->get()}) {
    threads.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        auto v = s->CreateVersion(ctx_, site->id, owner.id, "");
        if (!v.ok()) failures.Add("version: " + v.error().Text());
        auto t = s->CreateToken(ctx_, owner.id, "x", {"read"}, hours(1));
        if (!t.ok()) failures.Add("token: " + t.error().Text());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(failures.list().empty()) << failures.list().front();
  // The four threads add 40 versions each to one site, so 160 distinct numbers are due; two
  // writers picking the same number would lower the count.
  EXPECT_EQ(Query("SELECT COUNT(DISTINCT num) FROM versions"), std::to_string(4 * kEach));
  EXPECT_EQ(Query("PRAGMA integrity_check"), "ok");
}

// A statement that runs for a long time unless interrupted.
constexpr const char* kSlowQuery =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000000) "
    "SELECT COUNT(*) FROM n";

TEST(StoreCancel, CancellationInterruptsOnlyItsOwnCaller) {
  auto dir = TempDir::Create("/tmp", "store-cancel-");
  ASSERT_TRUE(dir.ok());
  auto db = internal::Database::Open(dir->path() + "/c.db");
  ASSERT_TRUE(db.ok()) << db.error().Text();

  Context a = Context::Background().WithCancel();
  Context b = Context::Background();
  std::atomic<bool> a_running{false};
  Status a_status;
  std::thread slow([&] {
    // The lease lasts until this lambda returns, so the connection stays taken for as long as the
    // slow query runs.
    auto lease = (*db)->Lock(a);
    if (!lease.ok()) return;
    // Set only once the lock is held, so the main thread cannot ask for the connection before A
    // has it.
    a_running = true;
    a_status =
        (*lease)->conn().Query(kSlowQuery, {}, [](const internal::Row&) { return Status(); });
  });
  while (!a_running) std::this_thread::sleep_for(milliseconds(1));

  // B waits for the connection; cancelling A frees it and B's own statement
  // runs to the end although A's context is done by then.
  std::thread canceller([&] {
    // The pause gives the main thread time to be waiting in Lock when A is cancelled.
    std::this_thread::sleep_for(milliseconds(50));
    a.Cancel();
  });
  auto lease_b = (*db)->Lock(b);
  ASSERT_TRUE(lease_b.ok());
  // The callback turns a wrong count into an error, so b_status also shows that the statement was
  // not cut short.
  Status b_status = (*lease_b)->conn().Query(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000) "
      "SELECT COUNT(*) FROM n",
      {}, [](const internal::Row& r) {
        return r.Int(0) == 200000 ? Status() : Status(Error::Plain("short count"));
      });
  lease_b->reset();
  // a_status is written by the slow thread and may be read only after this join.
  slow.join();
  canceller.join();

  ASSERT_FALSE(a_status.ok());
  EXPECT_TRUE(a_status.error().Is(kCanceled)) << a_status.error().Text();
  EXPECT_TRUE(b_status.ok()) << b_status.error().Text();
}

TEST(StoreCancel, WaiterGivesUpWhenItsContextEnds) {
  auto dir = TempDir::Create("/tmp", "store-cancel-");
  ASSERT_TRUE(dir.ok());
  auto db = internal::Database::Open(dir->path() + "/c.db");
  ASSERT_TRUE(db.ok());
  // Held to the end of the test, so the waiter can stop waiting only through its own 60 ms
  // timeout.
  auto held = (*db)->Lock(Context::Background());
  ASSERT_TRUE(held.ok());

  Status waited;
  std::thread waiter([&] {
    auto lease = (*db)->Lock(Context::Background().WithTimeout(milliseconds(60)));
    // Stores a success as an ok status, so a lock wrongly granted fails the check after the join.
    waited = lease.ok() ? Status() : lease.error();
  });
  waiter.join();
  ASSERT_FALSE(waited.ok());
  EXPECT_TRUE(waited.error().Is(kDeadlineExceeded)) << waited.error().Text();
}

TEST(StoreCancel, CancelInsideTransactionRollsBack) {
  auto dir = TempDir::Create("/tmp", "store-cancel-");
  ASSERT_TRUE(dir.ok());
  auto db = internal::Database::Open(dir->path() + "/c.db");
  ASSERT_TRUE(db.ok());
  Context c = Context::Background().WithCancel();
  {
    // The inner scope gives the lease back before the second Lock below, whose background context
    // has no deadline and would wait forever.
    auto lease = (*db)->Lock(c);
    ASSERT_TRUE(lease.ok());
    ASSERT_TRUE((*lease)->conn().ExecScript("CREATE TABLE t (x INTEGER)").ok());
    // The insert succeeds before the cancellation, so there is a change to undo when the slow
    // query is interrupted and its error leaves the transaction body.
    Status st = (*lease)->conn().Tx([&](internal::Conn& tx) -> Status {
      TRY(tx.Exec("INSERT INTO t VALUES (1)"));
      c.Cancel();
      return tx.Query(kSlowQuery, {}, [](const internal::Row&) { return Status(); });
    });
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(kCanceled)) << st.error().Text();
  }
  // The insert is gone and the connection is not left inside a transaction.
  auto lease = (*db)->Lock(Context::Background());
  ASSERT_TRUE(lease.ok());
  // Starts at -1 so that a callback that never ran cannot pass for an empty table.
  int64_t rows = -1;
  ASSERT_TRUE((*lease)
                  ->conn()
                  .Query("SELECT COUNT(*) FROM t", {},
                         [&](const internal::Row& r) {
                           rows = r.Int(0);
                           return Status();
                         })
                  .ok());
  EXPECT_EQ(rows, 0);
  // SQLite refuses BEGIN inside an open transaction, so success here shows that the rollback
  // closed the old one.
  EXPECT_TRUE((*lease)->conn().Exec("BEGIN IMMEDIATE").ok());
  EXPECT_TRUE((*lease)->conn().Exec("COMMIT").ok());
}

}  // namespace
}  // namespace quorvane::store
