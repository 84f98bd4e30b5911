// zandro against the physical limit, in the same run, as its clients use it:
//
//   Refresh  the console's refresh of 1,000 registered users as a restart
//            leaves them (zandro is restarted once the register holds them,
//            so their names are not set and Name looks each one up): Count,
//            then Item and Name for every position (2,001 remote calls; Name
//            late-bound on the IDispatch that Item hands out, the user
//            released before the next Item), against 2,001 round trips of
//            128-byte messages over a raw Unix socket to another process.
//            The counters sends, receives and frames count what this
//            process really put on and took off its sockets per refresh
//            (CoGetRemotingCounts): a release that travels with the next
//            call is a frame, not a send.
//   Add      the printing component's Add of one user that brings the
//            register to 1,000 users, with the save it makes (one registry
//            transaction of "count" and 1,000 values), against the same
//            1,001 writes made directly in one SQLite transaction, on a
//            table shaped like the hive's values and with its durability
//            (WAL, synchronous=FULL), in the same folder (direct_store.h).
//
// The benchmark's time is the remote side's; the counters give the limit's
// time per iteration (limit_ms) and the ratio of the two sums (ratio, the
// target being at most 2).
//
//   ninja -C build refresh_bench zandro && build/bin/refresh_bench
//
// zandro runs as a child process on a temporary machine root under $TMPDIR
// (else /tmp), registered as an installation registers it; setting up the
// register (999 Adds, each with its save) takes a while before the first
// figure appears.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "direct_store.h"
#include "interface/zandro.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/activation/activation.h"
#include "platform/automation/client.h"
#include "platform/rpc/objbase.h"
#include "testing/process_testing.h"
#include "tests/server/registration_testing.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavrik::ComPtr;

constexpr int kUsers = 1000;
constexpr size_t kMessageBytes = 128;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string SidOf(int i) { return "S-1-5-21-1004336348-1177238915-682003330-" + std::to_string(1000 + i); }

// ---- the raw limit of a round trip

// A process that sends back every message it receives, over a socket pair.
// Forked before the first apartment exists, so the child has no threads or
// hives to inherit.
class EchoPeer {
 public:
  EchoPeer() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      std::vector<char> buf(kMessageBytes);
      for (;;) {
        if (!Transfer(fds[1], buf.data(), buf.size(), false) || !Transfer(fds[1], buf.data(), buf.size(), true)) _exit(0);
      }
    }
    close(fds[1]);
    fd_ = pid_ > 0 ? fds[0] : -1;
    if (pid_ < 0) close(fds[0]);
  }
  EchoPeer(const EchoPeer&) = delete;
  EchoPeer& operator=(const EchoPeer&) = delete;
  ~EchoPeer() {
    if (fd_ >= 0) close(fd_);  // the peer reads the end and leaves
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return fd_ >= 0; }
  bool RoundTrip() {
    char buf[kMessageBytes] = {};
    return Transfer(fd_, buf, sizeof buf, true) && Transfer(fd_, buf, sizeof buf, false);
  }

 private:
  static bool Transfer(int fd, char* p, size_t n, bool send) {
    while (n > 0) {
      const ssize_t k = send ? write(fd, p, n) : read(fd, p, n);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
};

EchoPeer* g_echo = nullptr;

// ---- the server and its clients' view of it

class Server {
 public:
  // Empty on success, else why the benchmark cannot run.
  std::string Start() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavrik-refresh-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return "mkdtemp failed";
    root_ = tmpl;
    setenv("TAVRIK_ROOT", root_.c_str(), 1);
    const std::string zandro = tavrik_testing::BinDir() + "/zandro";
    std::string error;
    if (!server_testing::RegisterAppId("ZANDRO 6", &error) ||
        !server_testing::RegisterClassesAndLibrary(zandro, &error)) {
      return error;
    }
    zandroPath_ = zandro;
    if (std::string why = StartZandro(); !why.empty()) return why;
    if (FAILED(CoInitialize(nullptr))) return "CoInitialize failed";
    initialized_ = true;
    if (std::string why = Reach(); !why.empty()) return why;
    direct_ = std::make_unique<bench::DirectStore>(root_ + "/direct.db");
    for (int i = 0; i < kUsers; ++i) sids_.push_back(Utf8ToUtf16(SidOf(i)));
    if (!direct_->ok()) return "opening the direct SQLite database failed";
    return {};
  }

  // Stops zandro (it saves the register) and starts it again: the users it
  // reads back carry their SIDs only, as after any restart.
  std::string Restart() {
    users_ = nullptr;
    manager_ = nullptr;
    zandro_->Signal(SIGTERM);
    if (zandro_->Wait() != 0) return "zandro did not stop cleanly: " + zandro_->Stderr();
    if (std::string why = StartZandro(); !why.empty()) return why;
    return Reach();
  }

  ~Server() {
    users_ = nullptr;
    manager_ = nullptr;
    if (initialized_) CoUninitialize();
    if (zandro_) {
      zandro_->Signal(SIGTERM);
      zandro_->Wait();
    }
    direct_.reset();
    if (!root_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(root_, ignored);
    }
  }

  // A new user on the server with the SID of number i and a name.
  HRESULT NewUser(int i, ComPtr<ITavrikUser>* user) {
    HRESULT hr = CoCreateInstance(CLSID_TavrikUser, nullptr, CLSCTX_LOCAL_SERVER, IID_ITavrikUser,
                                  reinterpret_cast<void**>(user->ReleaseAndGetAddressOf()));
    if (FAILED(hr)) return hr;
    const tavrik::BStr sid = tavrik::BStr::FromUtf8(SidOf(i));
    const tavrik::BStr name = tavrik::BStr::FromUtf8("TSCLIENT\\user" + std::to_string(i));
    hr = (*user)->put_SID(sid.Get());
    return SUCCEEDED(hr) ? (*user)->put_Name(name.Get()) : hr;
  }

  // Adds users until the register holds n.
  HRESULT FillTo(int n) {
    LONG count = 0;
    HRESULT hr = users_->get_Count(&count);
    for (int i = count; SUCCEEDED(hr) && i < n; ++i) {
      ComPtr<ITavrikUser> user;
      hr = NewUser(i, &user);
      if (SUCCEEDED(hr)) hr = users_->Add(user.Get());
    }
    return hr;
  }

  ITavrikUserCollection* users() const { return users_.Get(); }
  // The direct writes of the register of kUsers users.
  bool WriteDirectly() { return direct_->Save(sids_); }

 private:
  std::string StartZandro() {
    zandro_ = std::make_unique<tavrik_testing::ChildProcess>();
    // Standard error to a file: the benchmark reads only standard output,
    // and a pipe nobody drains would stop zandro once its log filled it.
    if (!zandro_->Start({.argv = {zandroPath_}, .stderrPath = root_ + "/zandro.stderr"}) ||
        !zandro_->WaitForLine("Service started")) {
      return "zandro did not start serving: " + zandro_->Stderr();
    }
    return {};
  }
  std::string Reach() {
    HRESULT hr = CoCreateInstance(CLSID_TavrikLicMgr, nullptr, CLSCTX_LOCAL_SERVER, IID_ITavrikLicMgr,
                                  reinterpret_cast<void**>(manager_.ReleaseAndGetAddressOf()));
    ComPtr<IDispatch> users;
    if (SUCCEEDED(hr)) hr = manager_->get_Users(users.ReleaseAndGetAddressOf());
    if (SUCCEEDED(hr)) hr = users.As(&users_);
    return FAILED(hr) ? "reaching the register: " + DescribeHResult(hr) : std::string();
  }

  std::string root_;
  std::string zandroPath_;
  std::unique_ptr<tavrik_testing::ChildProcess> zandro_;
  bool initialized_ = false;
  ComPtr<ITavrikLicMgr> manager_;
  ComPtr<ITavrikUserCollection> users_;
  std::unique_ptr<bench::DirectStore> direct_;
  std::vector<std::u16string> sids_;
};

// The one server of the run, started on first use and stopped at the end of
// main; null with *error when it cannot be started.
std::unique_ptr<Server> g_server;
std::string g_serverFailure;

Server* TheServer(std::string* error) {
  if (!g_server) {
    g_server = std::make_unique<Server>();
    g_serverFailure = g_server->Start();
  }
  *error = g_serverFailure;
  return g_serverFailure.empty() ? g_server.get() : nullptr;
}

// One refresh as the console's list view makes it; the names read.
HRESULT Refresh(ITavrikUserCollection* users, int* names) {
  LONG count = 0;
  HRESULT hr = users->get_Count(&count);
  *names = 0;
  for (LONG i = 0; SUCCEEDED(hr) && i < count; ++i) {
    tavrik::Variant index(i);
    tavrik::Variant item;
    hr = users->Item(index.Get(), item.ReleaseAndGetAddressOf());
    if (FAILED(hr)) break;
    if (item.Type() != VT_DISPATCH || !item.Get().pdispVal) return E_UNEXPECTED;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    tavrik::Variant name;
    hr = item.Get().pdispVal->Invoke(1, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none,
                                     name.ReleaseAndGetAddressOf(), nullptr, nullptr);
    if (SUCCEEDED(hr) && name.Type() == VT_BSTR && SysStringLen(name.Get().bstrVal) > 0) ++*names;
  }
  return hr;
}

void BM_Refresh(benchmark::State& state) {
  std::string error;
  Server* server = TheServer(&error);
  if (!server) return state.SkipWithError(error.c_str());
  if (!g_echo || !g_echo->ok()) return state.SkipWithError("no echo peer");
  HRESULT hr = server->FillTo(kUsers);
  if (FAILED(hr)) return state.SkipWithError(("filling the register: " + DescribeHResult(hr)).c_str());
  static bool restarted = false;  // once per run: the users stay as read back
  if (!restarted) {
    if (const std::string why = server->Restart(); !why.empty()) return state.SkipWithError(why.c_str());
    restarted = true;
  }
  double remote = 0, limit = 0;
  CO_REMOTING_COUNTS first{}, last{};
  CoGetRemotingCounts(&first);
  for (auto _ : state) {
    int names = 0;
    const auto t0 = Clock::now();
    hr = Refresh(server->users(), &names);
    const auto t1 = Clock::now();
    for (int i = 0; i < 2 * kUsers + 1; ++i) {
      if (!g_echo->RoundTrip()) return state.SkipWithError("echo peer failed");
    }
    const auto t2 = Clock::now();
    if (FAILED(hr) || names != kUsers) {
      return state.SkipWithError(("refresh: " + DescribeHResult(hr) + ", names " + std::to_string(names)).c_str());
    }
    state.SetIterationTime(Seconds(t1 - t0));
    remote += Seconds(t1 - t0);
    limit += Seconds(t2 - t1);
  }
  CoGetRemotingCounts(&last);
  using Counter = benchmark::Counter;
  state.counters["calls"] = 2 * kUsers + 1;
  state.counters["sends"] = Counter(static_cast<double>(last.sends - first.sends), Counter::kAvgIterations);
  state.counters["receives"] = Counter(static_cast<double>(last.receives - first.receives), Counter::kAvgIterations);
  state.counters["frames"] = Counter(static_cast<double>(last.framesSent - first.framesSent), Counter::kAvgIterations);
  state.counters["limit_ms"] = Counter(limit * 1e3, Counter::kAvgIterations);
  state.counters["ratio"] = limit > 0 ? remote / limit : 0;
}
BENCHMARK(BM_Refresh)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_AddWithSave(benchmark::State& state) {
  std::string error;
  Server* server = TheServer(&error);
  if (!server) return state.SkipWithError(error.c_str());
  HRESULT hr = server->FillTo(kUsers - 1);
  LONG count = 0;
  if (SUCCEEDED(hr)) hr = server->users()->get_Count(&count);
  // After the refresh benchmark the register holds one user more.
  for (; SUCCEEDED(hr) && count > kUsers - 1; --count) hr = server->users()->Remove(count - 1);
  if (FAILED(hr)) return state.SkipWithError(("preparing the register: " + DescribeHResult(hr)).c_str());
  double remote = 0, limit = 0;
  for (auto _ : state) {
    ComPtr<ITavrikUser> user;
    hr = server->NewUser(kUsers - 1, &user);
    if (FAILED(hr)) return state.SkipWithError(("new user: " + DescribeHResult(hr)).c_str());
    const auto t0 = Clock::now();
    hr = server->users()->Add(user.Get());
    const auto t1 = Clock::now();
    if (FAILED(hr)) return state.SkipWithError(("Add: " + DescribeHResult(hr)).c_str());
    const bool direct = server->WriteDirectly();
    const auto t2 = Clock::now();
    if (!direct) return state.SkipWithError("direct writes failed");
    // Back to 999 users, outside the measurement.
    hr = server->users()->Remove(kUsers - 1);
    if (FAILED(hr)) return state.SkipWithError(("Remove: " + DescribeHResult(hr)).c_str());
    state.SetIterationTime(Seconds(t1 - t0));
    remote += Seconds(t1 - t0);
    limit += Seconds(t2 - t1);
  }
  state.counters["writes"] = kUsers + 1;
  state.counters["limit_ms"] = benchmark::Counter(limit * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = limit > 0 ? remote / limit : 0;
}
BENCHMARK(BM_AddWithSave)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Before any apartment or hive exists: the echo peer is a plain fork.
  EchoPeer echo;
  g_echo = &echo;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The server goes before the echo peer.
  g_server.reset();
  g_echo = nullptr;
  return 0;
}
