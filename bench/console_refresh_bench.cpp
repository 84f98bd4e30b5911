// The console's refresh against the physical limit, in the same run: the
// real console (application object, document, frame and list view) on an X
// display refreshes its list of 1,000 registered users whose names are set
// (RefreshList: Count, then Item, the ITavrikUser query and Name for every
// position, each answered by zandro in another process, and the rows
// rewritten), against 2,001 round trips of 128-byte messages over a raw
// Unix socket to another process.
//
//   Rewrite     the list already holds the 1,000 rows: texts rewritten in
//               place, as every refresh after the first.
//   FromEmpty   the list emptied before each refresh (outside the time):
//               1,000 rows appended, as the first refresh.
//
// The benchmark's time is the console's; the counters give the limit's time
// per iteration (limit_ms) and the ratio of the two sums (ratio, the target
// being at most 3).
//
//   ninja -C build console_refresh_bench zandro && build/bin/console_refresh_bench
//
// Without DISPLAY it starts an Xvfb of its own. zandro runs as a child
// process on a temporary machine root under $TMPDIR (else /tmp), registered
// as an installation registers it; filling the register (1,000 Adds, each
// with its save) takes a while before the first figure appears.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <wx/app.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "console/app.h"
#include "console/user_list_view.h"
#include "interface/zandro_client.h"
#include "platform/activation/activation.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/rpc/objbase.h"
#include "testing/process_testing.h"
#include "tests/server/registration_testing.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kUsers = 1000;
constexpr size_t kMessageBytes = 128;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- the raw limit of a round trip

// A process that sends back every message it receives, over a socket pair.
// Forked before anything else exists, so the child has no threads, hives or
// display connection to inherit.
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

// ---- the server, filled with named users

class Server {
 public:
  // Empty on success, else why the benchmark cannot run.
  std::string Start() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavrik-console-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return "mkdtemp failed";
    root_ = tmpl;
    setenv("TAVRIK_ROOT", root_.c_str(), 1);
    const std::string zandro = tavrik_testing::BinDir() + "/zandro";
    std::string error;
    if (!server_testing::RegisterAppId("ZANDRO 6", &error) ||
        !server_testing::RegisterClassesAndLibrary(zandro, &error)) {
      return error;
    }
    // Standard error to a file: the benchmark reads only standard output,
    // and a pipe nobody drains would stop zandro once its log filled it.
    if (!zandro_.Start({.argv = {zandro}, .stderrPath = root_ + "/zandro.stderr"}) ||
        !zandro_.WaitForLine("Service started")) {
      return "zandro did not start serving: " + zandro_.Stderr();
    }
    return Fill();
  }

  ~Server() {
    zandro_.Signal(SIGTERM);
    zandro_.Wait();
    if (!root_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(root_, ignored);
    }
  }

 private:
  // kUsers users with their names, added by a client of this thread's
  // apartment that is gone again before the console starts.
  std::string Fill() {
    if (FAILED(CoInitialize(nullptr))) return "CoInitialize failed";
    std::string error;
    try {
      ITavrikLicMgrPtr manager;
      tavrik::ThrowIfFailed(CoCreateInstance(CLSID_TavrikLicMgr, nullptr, CLSCTX_LOCAL_SERVER, IID_ITavrikLicMgr,
                                             reinterpret_cast<void**>(manager.ReleaseAndGetAddressOf())));
      ITavrikUserCollectionPtr users;
      tavrik::ThrowIfFailed(manager.GetUsers().As(&users));
      for (int i = 0; i < kUsers; ++i) {
        ITavrikUserPtr user;
        tavrik::ThrowIfFailed(CoCreateInstance(CLSID_TavrikUser, nullptr, CLSCTX_LOCAL_SERVER, IID_ITavrikUser,
                                               reinterpret_cast<void**>(user.ReleaseAndGetAddressOf())));
        user.PutSID(Utf8ToUtf16("S-1-5-21-1004336348-1177238915-682003330-" + std::to_string(1000 + i)));
        user.PutName(Utf8ToUtf16("TSCLIENT\\user" + std::to_string(i)));
        users.Add(user.Get());
      }
    } catch (const tavrik::ComError& e) {
      error = std::string("filling the register: ") + e.what();
    }
    CoUninitialize();
    return error;
  }

  std::string root_;
  tavrik_testing::ChildProcess zandro_;
};

// ---- the console

console::CTvkUmgrView* g_view = nullptr;

// Every row holds a user's name.
bool ListIsFull() {
  wxListCtrl& list = g_view->GetListCtrl();
  if (list.GetItemCount() != kUsers) return false;
  for (long i = 0; i < kUsers; i += kUsers / 10) {
    if (list.GetItemText(i).empty()) return false;
  }
  return true;
}

void Measure(benchmark::State& state, bool fromEmpty) {
  if (!g_view) return state.SkipWithError("the console did not start");
  if (!g_echo || !g_echo->ok()) return state.SkipWithError("no echo peer");
  double remote = 0, limit = 0;
  for (auto _ : state) {
    if (fromEmpty) g_view->GetListCtrl().DeleteAllItems();
    const long refreshes = g_view->Refreshes();
    const auto t0 = Clock::now();
    g_view->RefreshList();
    const auto t1 = Clock::now();
    for (int i = 0; i < 2 * kUsers + 1; ++i) {
      if (!g_echo->RoundTrip()) return state.SkipWithError("echo peer failed");
    }
    const auto t2 = Clock::now();
    if (g_view->Refreshes() != refreshes + 1 || !ListIsFull()) {
      return state.SkipWithError("the refresh did not fill the list");
    }
    state.SetIterationTime(Seconds(t1 - t0));
    remote += Seconds(t1 - t0);
    limit += Seconds(t2 - t1);
  }
  state.counters["calls"] = 2 * kUsers + 1;
  state.counters["limit_ms"] = benchmark::Counter(limit * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = limit > 0 ? remote / limit : 0;
}

void BM_ConsoleRefresh_Rewrite(benchmark::State& state) { Measure(state, false); }
BENCHMARK(BM_ConsoleRefresh_Rewrite)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ConsoleRefresh_FromEmpty(benchmark::State& state) { Measure(state, true); }
BENCHMARK(BM_ConsoleRefresh_FromEmpty)->UseManualTime()->Unit(benchmark::kMillisecond);

// The console as dornavel runs it; the benchmarks run from its event loop
// once the main window is up, then the window closes.
class BenchApp : public console::CTvkUmgrApp {
 public:
  bool OnInit() override {
    if (!CTvkUmgrApp::OnInit()) return false;
    CallAfter([this] {
      g_view = GetDocManager() ? dynamic_cast<console::CTvkUmgrView*>(GetDocManager()->GetCurrentView()) : nullptr;
      benchmark::RunSpecifiedBenchmarks();
      g_view = nullptr;
      if (wxWindow* frame = GetTopWindow()) frame->Close(true);
    });
    return true;
  }
};

}  // namespace

wxIMPLEMENT_APP_NO_MAIN(BenchApp);

int main(int argc, char** argv) {
  // Before anything else: the echo peer is a plain fork.
  EchoPeer echo;
  g_echo = &echo;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  tavrik_testing::ChildProcess xvfb;
  if (!getenv("DISPLAY")) {
    if (!xvfb.Start({.argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"},
                     .stderrPath = "/dev/null"})) {
      std::fprintf(stderr, "console_refresh_bench: cannot start Xvfb: %s\n", xvfb.error().c_str());
      return 1;
    }
    const std::optional<std::string> display = xvfb.ReadLine();
    if (!display) {
      std::fprintf(stderr, "console_refresh_bench: Xvfb did not start\n");
      return 1;
    }
    setenv("DISPLAY", (":" + *display).c_str(), 1);
  }

  int rc = 0;
  {
    Server server;
    const std::string failure = server.Start();
    if (!failure.empty()) {
      std::fprintf(stderr, "console_refresh_bench: %s\n", failure.c_str());
      rc = 1;
    } else {
      int wxArgc = 1;
      char* wxArgv[] = {argv[0], nullptr};
      rc = wxEntry(wxArgc, wxArgv) < 0 ? 1 : 0;
    }
  }
  benchmark::Shutdown();
  if (xvfb.Running()) {
    xvfb.Signal(SIGTERM);
    xvfb.Wait();
  }
  g_echo = nullptr;
  return rc;
}
