// The register's costs in the server process, each against a baseline
// measured in the same run:
//
//   AddWithSave/N   Add of one new user to a register of N users loaded from
//                   the registry (names unset, as after a restart), with
//                   the save it makes, against the same Add at 1,000 users
//                   made in another process just before each one (vs_1000,
//                   the ratio of the sums; the target: at most 2 at
//                   100,000).
//   RemoveFirst     Remove(0) of 100,000 users, with its save (every value
//                   moves down one position), against the same writes made
//                   directly in one SQLite transaction (ratio; target 2).
//   FullSave        a save that must write the whole register of 1,000
//                   users (another writer changed the key since the last
//                   save), against the same writes made directly.
//   Load            the collection made from a stored register of 100,000
//                   users, against a plain read of the same rows with
//                   SQLite in one transaction (ratio).
//   UnsetNames      Name of 1,000 loaded users whose SIDs this machine does
//                   not know (the lookup fails and Name falls back to the
//                   SID), against get_SID of the same users (ratio).
//
// The direct writes go to a table shaped like the hive's values, with its
// durability (WAL, synchronous=FULL), in the same folder (direct_store.h).
//
//   ninja -C build store_bench && build/bin/store_bench
//
// Each fixture uses a fresh temporary TAVRIK_ROOT under $TMPDIR (else
// /tmp), so it measures the disk that holds it.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "register_setup.h"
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

using Collection = CComObjectGlobal<CTavrikUserCollection>;

// A stored register of `users` users, and the collection a server makes
// from it at its start; the direct store beside the hive.
struct Fixture {
  explicit Fixture(int users) : sids(bench::UserSids(users)) {
    ok = bench::WriteRegister(sids) && direct.ok() && direct.Save(sids);
    collection = std::make_unique<Collection>();
    ok = ok && collection->Users().size() == sids.size();
  }

  TempRoot root;
  bench::DirectStore direct{root.path() + "/direct.db"};
  std::vector<std::u16string> sids;
  std::unique_ptr<Collection> collection;
  bool ok = false;
};

CComPtr<IDispatch> NewUser(const std::u16string& sid) {
  CComPtr<ITavrikUser> user;
  CreateTavrikUser(sid, &user);
  return CComPtr<IDispatch>(user);
}

// One Add of a new user with its save, and the register put back to its
// size outside the measurement: the Add's time.
double TimedAdd(Fixture& f, int k, HRESULT* hr) {
  CComPtr<IDispatch> user = NewUser(bench::UserSid(-1 - k));
  const auto t0 = Clock::now();
  *hr = f.collection->Add(user);
  const auto t1 = Clock::now();
  if (SUCCEEDED(*hr)) *hr = f.collection->Remove(static_cast<LONG>(f.sids.size()));
  return Seconds(t1 - t0);
}

// The baseline of AddWithSave: the same Add at 1,000 users, in a process of
// its own (a register is one per machine and process), forked before this
// one made any hive or object. It is asked for one Add before each of the
// measured ones, so that both meet the disk in the same state: a disk sync
// costs what the other programs on the machine let it cost at that moment.
class BaselinePeer {
 public:
  BaselinePeer() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      Serve(fds[1]);
      _exit(0);
    }
    close(fds[1]);
    fd_ = pid_ > 0 ? fds[0] : -1;
    if (pid_ < 0) close(fds[0]);
  }
  ~BaselinePeer() {
    if (fd_ >= 0) close(fd_);  // the peer reads the end and leaves
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  BaselinePeer(const BaselinePeer&) = delete;
  BaselinePeer& operator=(const BaselinePeer&) = delete;

  // Sets up a register of `users` users in the peer; false on failure.
  bool Setup(int users) {
    double ok = 0;
    return Ask('S', users, &ok) && ok > 0;
  }
  // One timed Add in the peer; negative on failure.
  double Add(int k) {
    double seconds = -1;
    return Ask('A', k, &seconds) ? seconds : -1;
  }

 private:
  struct Request {
    char what;
    int arg;
  };
  bool Ask(char what, int arg, double* answer) {
    const Request r{what, arg};
    return fd_ >= 0 && write(fd_, &r, sizeof r) == sizeof r && read(fd_, answer, sizeof *answer) == sizeof *answer;
  }
  static void Serve(int fd) {
    std::unique_ptr<Fixture> f;
    Request r{};
    while (read(fd, &r, sizeof r) == sizeof r) {
      double answer = -1;
      if (r.what == 'S') {
        f.reset();
        f = std::make_unique<Fixture>(r.arg);
        answer = f->ok ? 1 : -1;
      } else if (r.what == 'A' && f) {
        HRESULT hr = E_FAIL;
        answer = TimedAdd(*f, r.arg, &hr);
        if (FAILED(hr)) answer = -1;
      }
      if (write(fd, &answer, sizeof answer) != sizeof answer) break;
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
};

BaselinePeer* g_baseline = nullptr;

void BM_AddWithSave(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  if (!g_baseline || !g_baseline->Setup(1000)) return state.SkipWithError("the baseline peer failed");
  Fixture f(n);
  if (!f.ok) return state.SkipWithError("setting up the register failed");
  double total = 0, baseline = 0;
  std::vector<double> times;
  int k = 0;
  for (auto _ : state) {
    const double base = g_baseline->Add(k);
    HRESULT hr = E_FAIL;
    const double t = TimedAdd(f, k++, &hr);
    if (FAILED(hr) || base < 0) return state.SkipWithError("Add failed");
    state.SetIterationTime(t);
    total += t;
    baseline += base;
    times.push_back(t);
  }
  std::sort(times.begin(), times.end());
  state.counters["median_ms"] = times[times.size() / 2] * 1e3;
  state.counters["at_1000_ms"] = benchmark::Counter(baseline * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["vs_1000"] = baseline > 0 ? total / baseline : 0;
}
BENCHMARK(BM_AddWithSave)->Arg(1000)->Iterations(300)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddWithSave)->Arg(10000)->Iterations(300)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddWithSave)->Arg(100000)->Iterations(300)->UseManualTime()->Unit(benchmark::kMillisecond);

// Each iteration removes the first user and appends it again at the end
// (outside the measurement), so the register keeps its size and every
// removal moves all later values.
void BM_RemoveFirst(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Fixture f(n);
  if (!f.ok) return state.SkipWithError("setting up the register failed");
  std::vector<std::u16string> list = f.sids;
  double store = 0, direct = 0;
  for (auto _ : state) {
    const std::u16string first = list.front();
    const auto t0 = Clock::now();
    const HRESULT hr = f.collection->Remove(0);
    const auto t1 = Clock::now();
    if (hr != S_OK) return state.SkipWithError("Remove failed");
    list.erase(list.begin());
    const auto t2 = Clock::now();
    const bool wrote = f.direct.Save(list);
    const auto t3 = Clock::now();
    if (!wrote) return state.SkipWithError("direct writes failed");
    state.SetIterationTime(Seconds(t1 - t0));
    store += Seconds(t1 - t0);
    direct += Seconds(t3 - t2);
    if (f.collection->Add(NewUser(first)) != S_OK) return state.SkipWithError("Add failed");
    list.push_back(first);
  }
  state.counters["sqlite_ms"] = benchmark::Counter(direct * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = direct > 0 ? store / direct : 0;
}
BENCHMARK(BM_RemoveFirst)->Arg(100000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// Before each save another writer sets "count" again (same data, a newer
// key), so the save cannot rely on what it wrote before.
void BM_FullSave(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  if (!f.ok) return state.SkipWithError("setting up the register failed");
  double store = 0, direct = 0;
  for (auto _ : state) {
    HKEY users = nullptr;
    const std::string path = std::string(bench::kProductKey) + "\\Users";
    const DWORD count = static_cast<DWORD>(f.sids.size());
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE, &users) != ERROR_SUCCESS ||
        RegSetValueExA(users, "count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&count), sizeof count) !=
            ERROR_SUCCESS) {
      RegCloseKey(users);
      return state.SkipWithError("touching the register failed");
    }
    RegCloseKey(users);
    const auto t0 = Clock::now();
    SaveUsers(*f.collection);
    const auto t1 = Clock::now();
    f.direct.Save(f.sids);
    const auto t2 = Clock::now();
    state.SetIterationTime(Seconds(t1 - t0));
    store += Seconds(t1 - t0);
    direct += Seconds(t2 - t1);
  }
  state.counters["sqlite_ms"] = benchmark::Counter(direct * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = direct > 0 ? store / direct : 0;
}
BENCHMARK(BM_FullSave)->Arg(1000)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  TempRoot root;
  if (!bench::WriteRegister(bench::UserSids(n))) return state.SkipWithError("writing the register failed");
  double load = 0, plain = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto collection = std::make_unique<Collection>();
    const auto t1 = Clock::now();
    const long rows = bench::PlainReadOfRegister(root.path());
    const auto t2 = Clock::now();
    if (collection->Users().size() != static_cast<size_t>(n) || rows != n + 1) {
      return state.SkipWithError("the register did not load whole");
    }
    collection.reset();  // its final save, outside the measurement
    state.SetIterationTime(Seconds(t1 - t0));
    load += Seconds(t1 - t0);
    plain += Seconds(t2 - t1);
  }
  state.counters["sqlite_ms"] = benchmark::Counter(plain * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = plain > 0 ? load / plain : 0;
}
BENCHMARK(BM_Load)->Arg(100000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_UnsetNames(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  if (!f.ok) return state.SkipWithError("setting up the register failed");
  std::vector<CComQIPtr<ITavrikUser>> users;
  for (IDispatch* entry : f.collection->Users()) users.emplace_back(entry);
  double names = 0, sids = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    size_t fallbacks = 0;
    for (auto& user : users) {
      CComBSTR name;
      user->get_Name(&name);
      fallbacks += name.Length() > 0 && name[0] == u'S';
    }
    const auto t1 = Clock::now();
    for (auto& user : users) {
      CComBSTR sid;
      user->get_SID(&sid);
      benchmark::DoNotOptimize(sid.m_str);
    }
    const auto t2 = Clock::now();
    if (fallbacks != users.size()) return state.SkipWithError("a name resolved");
    state.SetIterationTime(Seconds(t1 - t0));
    names += Seconds(t1 - t0);
    sids += Seconds(t2 - t1);
  }
  state.counters["get_sid_ms"] = benchmark::Counter(sids * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = sids > 0 ? names / sids : 0;
}
BENCHMARK(BM_UnsetNames)->Arg(1000)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Before any hive or object exists: the baseline peer is a plain fork.
  BaselinePeer baseline;
  g_baseline = &baseline;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_baseline = nullptr;
  return 0;
}
