// The user store against the physical limit. A save of the register goes
// through the collection and the registry store (one registry transaction:
// "count" and one value per user); the limit is the same writes made
// directly in one SQLite transaction, on a table shaped like the hive's
// values and with the hive's durability settings (WAL, synchronous=FULL),
// measured in the same iteration. "ratio" is the store's time over the
// direct one.
//
//   ninja -C build store_bench && build/bin/store_bench
//
// Each run uses a fresh temporary TAVRIK_ROOT under $TMPDIR (else /tmp), so
// it measures the disk that holds it.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "direct_store.h"
#include "platform/atl/atlbase.h"
#include "platform/atl/atlcom.h"
#include "platform/base/utf.h"
#include "platform/registry/registry.h"
#include "server/registry/user.h"
#include "server/registry/user_collection.h"
#include "server/registry/user_store.h"

namespace {

class BenchModule : public CAtlModule {};
BenchModule g_module;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A fresh TAVRIK_ROOT for one benchmark, removed afterwards.
class TempRoot {
 public:
  TempRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavrik-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::perror("mkdtemp");
    path_ = tmpl;
    setenv("TAVRIK_ROOT", path_.c_str(), 1);
  }
  ~TempRoot() {
    unsetenv("TAVRIK_ROOT");
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::u16string SidOf(int i) { return u"S-1-5-21-1004336348-1177238915-682003330-" + Utf8ToUtf16(std::to_string(i)); }

// The product key, a collection holding `users` users (loaded, as at a
// server's start), and the direct store beside the hive.
struct Fixture {
  explicit Fixture(int users) {
    HKEY key = nullptr;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Kestrane\\Tavrik 6.0", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                    &key, nullptr);
    RegCloseKey(key);
    collection = std::make_unique<CComObjectGlobal<CTavrikUserCollection>>();
    for (int i = 0; i < users; ++i) {
      sids.push_back(SidOf(i));
      CComPtr<ITavrikUser> user;
      CreateTavrikUser(sids.back(), &user);
      collection->AppendLoadedUser(user, sids.back());
    }
    SaveUsers(*collection);  // the register on disk as a running server has it
    direct.Save(sids);
  }

  TempRoot root;
  bench::DirectStore direct{root.path() + "/direct.db"};
  std::vector<std::u16string> sids;
  std::unique_ptr<CComObjectGlobal<CTavrikUserCollection>> collection;
};

struct Totals {
  double store = 0;   // the store's save, seconds
  double direct = 0;  // the same writes in one SQLite transaction
  double fresh = 0;   // the same on a connection of their own

  void Report(benchmark::State& state) const {
    const double n = static_cast<double>(state.iterations());
    state.counters["store_ms"] = store / n * 1e3;
    state.counters["sqlite_ms"] = direct / n * 1e3;
    state.counters["sqlite_fresh_ms"] = fresh / n * 1e3;
    state.counters["ratio"] = direct > 0 ? store / direct : 0;
  }
};

// Times the direct writes of `sids` both ways after the store's own run.
void MeasureDirect(Fixture& f, const std::vector<std::u16string>& sids, Totals* totals) {
  const auto t0 = Clock::now();
  f.direct.Save(sids);
  const auto t1 = Clock::now();
  f.direct.SaveOnFreshConnection(sids);
  const auto t2 = Clock::now();
  totals->direct += Seconds(t1 - t0);
  totals->fresh += Seconds(t2 - t1);
}

// A save of the whole register, 1,000 users: 1,001 writes.
void BM_SaveRegister(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  Totals totals;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    SaveUsers(*f.collection);
    const auto t1 = Clock::now();
    state.SetIterationTime(Seconds(t1 - t0));
    totals.store += Seconds(t1 - t0);
    MeasureDirect(f, f.sids, &totals);
  }
  totals.Report(state);
}
BENCHMARK(BM_SaveRegister)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);

// Add of one new user at 1,000 users, with the save it makes (1,001 users:
// 1,002 writes). The user is removed again outside the measurement.
void BM_AddAt1000(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  std::vector<std::u16string> after = f.sids;
  after.push_back(SidOf(-1));
  Totals totals;
  for (auto _ : state) {
    CComPtr<ITavrikUser> user;
    CreateTavrikUser(after.back(), &user);
    CComPtr<IDispatch> added(user);
    const auto t0 = Clock::now();
    const HRESULT hr = f.collection->Add(added);
    const auto t1 = Clock::now();
    if (hr != S_OK) state.SkipWithError("Add failed");
    state.SetIterationTime(Seconds(t1 - t0));
    totals.store += Seconds(t1 - t0);
    MeasureDirect(f, after, &totals);
    f.collection->Remove(static_cast<LONG>(f.sids.size()));
  }
  totals.Report(state);
}
BENCHMARK(BM_AddAt1000)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
