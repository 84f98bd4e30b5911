// zandro with a register of 100,000 users (names unset, as after a
// restart), each figure against a baseline measured in the same run:
//
//   StartUp          zandro started until it reports "Service started" (its
//                    classes published, the register loaded), against a
//                    plain read of the register's 100,001 rows with SQLite
//                    in one transaction on a connection of its own (ratio;
//                    the target is at most 2). empty_register_ms is the same
//                    start with an empty register, in the same iterations;
//                    rss_mb zandro's resident memory once it serves.
//   CountDuringAdd   a Count from a second client sent at a random moment
//   CountDuringRemove while the first client's Add (of a 100,001st user),
//                    or Remove(0), runs, against the same client's Count
//                    while the server is idle (ratio of the mean times; the
//                    target is at most 2; median_ratio, of the medians).
//                    `during` is the share of the Counts that were answered
//                    before the other call ended, `max_ms` the longest.
//                    paused_idle_median_ms is the idle Count sent after the
//                    same random pauses with nothing running (both sides
//                    have slept, as they do while a long change runs: on a
//                    virtual machine the wake-up of a halted processor is
//                    most of it); paused_median_ratio compares the Counts
//                    during the change with that.
//
//   ninja -C build server_scale_bench zandro && build/bin/server_scale_bench
//
// zandro runs as a child process on a temporary machine root under $TMPDIR
// (else /tmp), registered as an installation registers it.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "interface/zandro.h"
#include "platform/activation/activation.h"
#include "platform/automation/client.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/rpc/objbase.h"
#include "register_setup.h"
#include "testing/process_testing.h"
#include "tests/server/registration_testing.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavrik::ComPtr;

constexpr int kUsers = 100000;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A machine root with zandro registered and the register of kUsers users.
class Root {
 public:
  std::string Make(int users = kUsers) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavrik-scale-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return "mkdtemp failed";
    path_ = tmpl;
    setenv("TAVRIK_ROOT", path_.c_str(), 1);
    std::string error;
    if (!server_testing::RegisterAppId("ZANDRO 6", &error) ||
        !server_testing::RegisterClassesAndLibrary(Zandro(), &error)) {
      return error;
    }
    if (!bench::WriteRegister(bench::UserSids(users))) return "writing the register failed";
    return {};
  }
  ~Root() {
    if (path_.empty()) return;
    unsetenv("TAVRIK_ROOT");
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  static std::string Zandro() { return tavrik_testing::BinDir() + "/zandro"; }

 private:
  std::string path_;
};

// zandro started by hand; stopped (SIGTERM) and reaped when the object goes.
class Server {
 public:
  // Standard error goes to a file of the machine root: the benchmark reads
  // only standard output, and a pipe nobody drains would stop zandro once
  // its log (an audit line per Remove) filled it.
  bool Start() {
    const char* root = std::getenv("TAVRIK_ROOT");
    const std::string log = std::string(root ? root : "/tmp") + "/zandro.stderr";
    return zandro_.Start({.argv = {Root::Zandro()}, .stderrPath = log}) && zandro_.WaitForLine("Service started");
  }
  std::string Stderr() { return zandro_.Stderr(); }
  // zandro's resident memory now, in megabytes (0 when it cannot be read).
  double ResidentMb() {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(zandro_.pid()) + "/status").c_str(), "r");
    if (!f) return 0;
    char line[256];
    double kb = 0;
    while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "VmRSS: %lf kB", &kb) == 1) break;
    }
    std::fclose(f);
    return kb / 1024;
  }
  ~Server() {
    zandro_.Signal(SIGTERM);
    zandro_.Wait();
  }

 private:
  tavrik_testing::ChildProcess zandro_;
};

// Seconds from zandro's start until it serves, on the machine root `root`.
double TimedStart(const Root& root, bool* ok, std::string* error) {
  setenv("TAVRIK_ROOT", root.path().c_str(), 1);
  const auto t0 = Clock::now();
  auto server = std::make_unique<Server>();
  *ok = server->Start();
  const double seconds = Seconds(Clock::now() - t0);
  if (!*ok) *error = server->Stderr();
  return seconds;
}

void BM_StartUp(benchmark::State& state) {
  Root empty;
  std::string error = empty.Make(0);
  Root root;
  if (error.empty()) error = root.Make();
  if (!error.empty()) return state.SkipWithError(error.c_str());
  double start = 0, plain = 0, bare = 0, rss = 0;
  for (auto _ : state) {
    bool ok = false;
    bare += TimedStart(empty, &ok, &error);
    if (!ok) return state.SkipWithError(("zandro did not start: " + error).c_str());
    setenv("TAVRIK_ROOT", root.path().c_str(), 1);
    const auto t0 = Clock::now();
    auto server = std::make_unique<Server>();
    const bool started = server->Start();
    const auto t1 = Clock::now();
    const long rows = bench::PlainReadOfRegister(root.path());
    const auto t2 = Clock::now();
    if (!started) return state.SkipWithError(("zandro did not start: " + server->Stderr()).c_str());
    if (rows != kUsers + 1) return state.SkipWithError("the plain read did not find the register");
    rss = server->ResidentMb();
    server.reset();  // stopped outside the measurement
    state.SetIterationTime(Seconds(t1 - t0));
    start += Seconds(t1 - t0);
    plain += Seconds(t2 - t1);
  }
  state.counters["sqlite_ms"] = benchmark::Counter(plain * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["empty_register_ms"] = benchmark::Counter(bare * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["rss_mb"] = rss;
  state.counters["ratio"] = plain > 0 ? start / plain : 0;
}
BENCHMARK(BM_StartUp)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// A client: a thread that is an apartment holding the register's
// collection, running what it is given.
class Client {
 public:
  Client() {
    thread_ = std::thread([this] { Loop(); });
    std::unique_lock lock(mu_);
    ready_.wait(lock, [this] { return started_; });
  }
  ~Client() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  HRESULT status() const { return status_; }
  // Runs fn(collection) on the client's thread and waits for it.
  void Run(const std::function<void(ITavrikUserCollection*)>& fn) {
    Post(fn);
    Wait();
  }
  void Post(const std::function<void(ITavrikUserCollection*)>& fn) {
    std::lock_guard lock(mu_);
    work_ = fn;
    done_ = false;
    wake_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [this] { return done_; });
  }
  bool Done() {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  void Loop() {
    CoInitialize(nullptr);
    ComPtr<ITavrikLicMgr> manager;
    ComPtr<IDispatch> users;
    ComPtr<ITavrikUserCollection> collection;
    status_ = CoCreateInstance(CLSID_TavrikLicMgr, nullptr, CLSCTX_LOCAL_SERVER, IID_ITavrikLicMgr,
                               reinterpret_cast<void**>(manager.ReleaseAndGetAddressOf()));
    if (SUCCEEDED(status_)) status_ = manager->get_Users(users.ReleaseAndGetAddressOf());
    if (SUCCEEDED(status_)) status_ = users.As(&collection);
    {
      std::lock_guard lock(mu_);
      started_ = true;
      done_ = true;
    }
    ready_.notify_all();
    for (;;) {
      std::function<void(ITavrikUserCollection*)> work;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [this] { return stop_ || work_; });
        if (stop_) break;
        work = std::move(work_);
        work_ = nullptr;
      }
      if (collection) work(collection.Get());
      {
        std::lock_guard lock(mu_);
        done_ = true;
      }
      ready_.notify_all();
    }
    collection = nullptr;
    users = nullptr;
    manager = nullptr;
    CoUninitialize();
  }

  std::thread thread_;
  std::mutex mu_;
  std::condition_variable wake_, ready_;
  std::function<void(ITavrikUserCollection*)> work_;
  bool started_ = false, done_ = false, stop_ = false;
  HRESULT status_ = E_FAIL;
};

// One change of the register by the first client: Add of a new user, or
// Remove(0); the register is put back outside the measurement.
enum class Change { kAdd, kRemove };

HRESULT NewUser(int i, ComPtr<ITavrikUser>* user) {
  HRESULT hr = CoCreateInstance(CLSID_TavrikUser, nullptr, CLSCTX_LOCAL_SERVER, IID_ITavrikUser,
                                reinterpret_cast<void**>(user->ReleaseAndGetAddressOf()));
  if (FAILED(hr)) return hr;
  const tavrik::BStr sid = tavrik::BStr::FromUtf8(Utf16ToUtf8(bench::UserSid(i)));
  return (*user)->put_SID(sid.Get());
}

void CountDuring(benchmark::State& state, Change change) {
  Root root;
  std::string error = root.Make();
  if (!error.empty()) return state.SkipWithError(error.c_str());
  Server server;
  if (!server.Start()) return state.SkipWithError(("zandro did not start: " + server.Stderr()).c_str());
  Client changer, counter;
  if (FAILED(changer.status()) || FAILED(counter.status())) return state.SkipWithError("reaching the register failed");

  // The first client's change, and the register put back after it.
  int next = kUsers;
  HRESULT failure = S_OK;
  double changeSeconds = 0;
  auto makeChange = [&](ITavrikUserCollection* users) {
    ComPtr<ITavrikUser> user;
    HRESULT hr = change == Change::kAdd ? NewUser(next++, &user) : S_OK;
    const auto t0 = Clock::now();
    if (SUCCEEDED(hr)) hr = change == Change::kAdd ? users->Add(user.Get()) : users->Remove(0);
    changeSeconds = Seconds(Clock::now() - t0);
    if (FAILED(hr)) failure = hr;
  };
  auto putBack = [&](ITavrikUserCollection* users) {
    HRESULT hr = S_OK;
    if (change == Change::kAdd) {
      hr = users->Remove(kUsers);
    } else {
      ComPtr<ITavrikUser> user;
      hr = NewUser(next++, &user);
      if (SUCCEEDED(hr)) hr = users->Add(user.Get());
    }
    if (FAILED(hr)) failure = hr;
  };
  auto count = [&](ITavrikUserCollection* users, double* seconds) {
    LONG n = 0;
    const auto t0 = Clock::now();
    const HRESULT hr = users->get_Count(&n);
    *seconds = Seconds(Clock::now() - t0);
    if (FAILED(hr)) failure = hr;
  };

  // The idle Count, and how long the change takes by itself.
  double idle = 0;
  constexpr int kIdleCounts = 200;
  std::vector<double> idleTimes;
  for (int i = 0; i < kIdleCounts; ++i) {
    double s = 0;
    counter.Run([&](ITavrikUserCollection* users) { count(users, &s); });
    idle += s;
    idleTimes.push_back(s);
  }
  idle /= kIdleCounts;
  std::sort(idleTimes.begin(), idleTimes.end());
  // The change's usual time: the median of a few (the first ones also open
  // what later ones reuse).
  std::vector<double> alone;
  for (int i = 0; i < 7; ++i) {
    changer.Run(makeChange);
    changer.Run(putBack);
    alone.push_back(changeSeconds);
  }
  std::sort(alone.begin(), alone.end());
  const double changeAlone = alone[alone.size() / 2];
  if (FAILED(failure)) return state.SkipWithError(("the change failed: " + DescribeHResult(failure)).c_str());

  // The same Count after the same random pauses with nothing else running:
  // what a Count costs when both sides have slept as long as they do while
  // waiting for the change.
  std::mt19937 random(42);
  std::vector<double> pausedTimes;
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::duration<double>(changeAlone * (random() % 1000) / 1000.0));
    double s = 0;
    counter.Run([&](ITavrikUserCollection* users) { count(users, &s); });
    pausedTimes.push_back(s);
  }
  std::sort(pausedTimes.begin(), pausedTimes.end());
  random.seed(42);
  double during = 0, longest = 0;
  int answeredDuring = 0;
  std::vector<double> duringTimes;
  for (auto _ : state) {
    // The Count goes out at a random moment within the change's usual time.
    const auto delay = std::chrono::duration<double>(changeAlone * (random() % 1000) / 1000.0);
    changer.Post(makeChange);
    std::this_thread::sleep_for(delay);
    double s = 0;
    counter.Run([&](ITavrikUserCollection* users) { count(users, &s); });
    answeredDuring += changer.Done() ? 0 : 1;
    changer.Wait();
    changer.Run(putBack);
    if (FAILED(failure)) return state.SkipWithError(("a call failed: " + DescribeHResult(failure)).c_str());
    state.SetIterationTime(s);
    during += s;
    longest = std::max(longest, s);
    duringTimes.push_back(s);
  }
  std::sort(duringTimes.begin(), duringTimes.end());
  const double n = static_cast<double>(state.iterations());
  state.counters["idle_ms"] = idle * 1e3;
  state.counters["change_ms"] = changeAlone * 1e3;
  state.counters["max_ms"] = longest * 1e3;
  state.counters["median_ms"] = duringTimes.empty() ? 0 : duringTimes[duringTimes.size() / 2] * 1e3;
  state.counters["idle_median_ms"] = idleTimes[idleTimes.size() / 2] * 1e3;
  state.counters["median_ratio"] =
      duringTimes.empty() ? 0 : duringTimes[duringTimes.size() / 2] / idleTimes[idleTimes.size() / 2];
  state.counters["paused_idle_median_ms"] = pausedTimes[pausedTimes.size() / 2] * 1e3;
  state.counters["paused_median_ratio"] =
      duringTimes.empty() ? 0 : duringTimes[duringTimes.size() / 2] / pausedTimes[pausedTimes.size() / 2];
  state.counters["during"] = answeredDuring / n;
  state.counters["ratio"] = idle > 0 ? during / n / idle : 0;
}

void BM_CountDuringAdd(benchmark::State& state) { CountDuring(state, Change::kAdd); }
BENCHMARK(BM_CountDuringAdd)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CountDuringRemove(benchmark::State& state) { CountDuring(state, Change::kRemove); }
BENCHMARK(BM_CountDuringRemove)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
