// Costs of the store's hottest paths on a real database file:
// authenticating one request (LookupToken + TouchToken) and numbering a new
// version (CreateVersion, one transaction).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fs.h"
#include "store/store.h"

namespace quorvane::store {
namespace {

using std::chrono::hours;

// Members are destroyed in reverse order, so a deleted Fixture would drop the store before the
// directory that holds its database file; keep dir declared first.
struct Fixture {
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<Store> store;
  std::vector<std::string> secrets;
  int64_t user_id = 0;
  int64_t site_id = 0;
};

// A store with `tokens` tokens of one user and one site.
Fixture& fixture(int tokens) {
  // The static is filled on the first call alone, while other benchmark threads wait for it. A
  // later call with a different `tokens` gets the existing store; both benchmarks pass 1000.
  static Fixture* f = [tokens] {
    auto* fx = new Fixture;
    auto dir = TempDir::Create("/tmp", "store-bench-");
    if (!dir.ok()) std::abort();
    fx->dir = std::make_unique<TempDir>(std::move(dir).value());
    auto s = Store::Open(fx->dir->path() + "/quorvane.db");
    if (!s.ok()) std::abort();
    fx->store = std::move(s).value();
    auto ctx = Context::Background();
    auto u = fx->store->CreateUser(ctx, "bench", 1, "Bench", "owner");
    auto site =
        fx->store->CreateSite(ctx, "bench", "z1.test", "bench.z1.test", "static", "", u->id);
    if (!u.ok() || !site.ok()) std::abort();
    fx->user_id = u->id;
    fx->site_id = site->id;
    for (int i = 0; i < tokens; ++i) {
      auto t = fx->store->CreateToken(ctx, u->id, "t", {"read", "publish"}, hours(24 * 90));
      if (!t.ok()) std::abort();
      // LookupToken takes the secret, so the secrets are kept here.
      fx->secrets.push_back(t->secret);
    }
    return fx;
  }();
  return *f;
}

void BM_Authenticate(benchmark::State& state) {
  Fixture& f = fixture(1000);
  auto ctx = Context::Background();
  // Threads start on different tokens: with four, thread 2 reads secrets 2, 3, ... 999, then wraps
  // to 0.
  size_t i = state.thread_index();
  for (auto _ : state) {
    const std::string& secret = f.secrets[i++ % f.secrets.size()];
    auto who = f.store->LookupToken(ctx, secret);
    if (!who.ok()) {
      state.SkipWithError(who.error().Text().c_str());
      // SkipWithError does not leave a range-for loop by itself, hence the break.
      break;
    }
    f.store->TouchToken(ctx, who->token.id);
    benchmark::DoNotOptimize(who->user.id);
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall time is used so the 1-thread and 4-thread rates compare by elapsed time, waiting included.
BENCHMARK(BM_Authenticate)->Threads(1)->Threads(4)->UseRealTime();

// The threads number versions of the same site, so the 4-thread run measures contention on it.
// Nothing here removes versions between iterations.
void BM_CreateVersion(benchmark::State& state) {
  Fixture& f = fixture(1000);
  auto ctx = Context::Background();
  for (auto _ : state) {
    auto v = f.store->CreateVersion(ctx, f.site_id, f.user_id, "bench");
    if (!v.ok()) {
      state.SkipWithError(v.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(v->num);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateVersion)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
}  // namespace quorvane::store

BENCHMARK_MAIN();
