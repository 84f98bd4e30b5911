// Remote calls against the physical limit, in the same run: a raw
// Unix-socket ping-pong with messages of the size a call's frames have,
// the same ping-pong with a server that waits in epoll before each read
// (what an event loop costs by itself: one system call more per request,
// the floor of our server, which must also hear other threads' posts and
// new connections), an early-bound remote call with a long result, a
// late-bound Invoke with one BSTR argument, and, where libsystemd is
// there, the same long-result call made peer to peer with sd-bus (the IPC
// a Linux developer would otherwise pick), each call timed right after a raw round trip (counters
// raw_us and ratio; targets: 1.2 for the early-bound call, 2 for the
// late-bound one; the sd-bus call is the comparison). The servers are child
// processes of the benchmark (forked before any thread starts), ours
// serving through its message loop.
//
// On one CPU (taskset) a server's work after its reply runs when the client
// next blocks, which is in the following raw round trip: a peer that does
// much after answering (sd-bus's server reads again before it polls)
// inflates raw_us and so lowers its own ratio. Compare the calls' own times
// (the Time column) as well as the ratios.
//
//   build/bin/remoting_bench
//   taskset -c 0 build/bin/remoting_bench     (all processes on one CPU)
//   strace -c -f build/bin/remoting_bench --benchmark_filter=EarlyBound
//
// Needs root (the benchmark registers its type library in a temporary
// machine root, as a server's registration would).

#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#ifdef TAVRIK_BENCH_SD_BUS
#include <systemd/sd-bus.h>
#endif

#include "platform/automation/dispatch.h"
#include "platform/rpc/objbase.h"
#include "platform/typelib/typelib.h"
#include "platform/typelib/typelib_registry.h"
#include "remoting_bench_idl.h"  // generated from remoting_bench.idl

namespace {

// Sizes of the early-bound call's frames (header, request head, one
// presence flag; header, HRESULT, the long).
constexpr size_t kRequestBytes = 16 + 28 + 1;
constexpr size_t kReplyBytes = 16 + 4 + 4;

class Target final : public IBenchTarget {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, IID_IBenchTarget)) {
      *ppv = static_cast<IBenchTarget*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return --refs_; }  // lives as long as the server process
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 1;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** pp) override {
    info_->AddRef();
    *pp = info_;
    return S_OK;
  }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT n, LCID, DISPID* ids) override {
    return DispGetIDsOfNames(info_, names, n, ids);
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* dp, VARIANT* result, EXCEPINFO* ei,
                 UINT* argErr) override {
    return DispInvoke(static_cast<IBenchTarget*>(this), info_, id, flags, dp, result, ei, argErr);
  }
  HRESULT get_Value(LONG* value) override {
    *value = 42;
    return S_OK;
  }
  HRESULT Take(BSTR text, LONG* length) override {
    *length = static_cast<LONG>(SysStringLen(text));
    return S_OK;
  }

  ITypeInfo* info_ = nullptr;

 private:
  ULONG refs_ = 1;
};

// The server process and the raw echo process, started once.
struct Setup {
  pid_t server = -1;
  pid_t echo = -1;
  pid_t epollEcho = -1;
  pid_t sdBusServer = -1;
  int rawFd = -1;
  int epollFd = -1;
#ifdef TAVRIK_BENCH_SD_BUS
  sd_bus* sdBus = nullptr;
#endif
  IBenchTarget* proxy = nullptr;
  IDispatch* dispatch = nullptr;
  std::string root;
  bool ok = false;
};
Setup g;

// The server registers the library itself: a forked process may not use
// registry hives its parent opened, so the parent opens none before it
// forks.
[[noreturn]] void ServeObject(int pipeFd, const std::string& path) {
  ITypeLib* reg = nullptr;
  const std::u16string wpath(path.begin(), path.end());
  if (FAILED(LoadTypeLib(wpath.c_str(), &reg)) || FAILED(RegisterTypeLib(reg, wpath.c_str(), nullptr))) {
    fprintf(stderr, "cannot register the benchmark's type library (run as root)\n");
    _exit(1);
  }
  reg->Release();
  CoInitialize(nullptr);
  Target target;
  ITypeLib* lib = nullptr;
  if (FAILED(LoadRegTypeLib(LIBID_RemotingBench, 1, 0, 0, &lib)) ||
      FAILED(lib->GetTypeInfoOfGuid(IID_IBenchTarget, &target.info_)))
    _exit(1);
  std::vector<BYTE> objref;
  if (FAILED(CoMarshalInterface(&objref, IID_IBenchTarget, &target, MSHCTX_LOCAL, nullptr, MSHLFLAGS_TABLESTRONG)))
    _exit(1);
  if (write(pipeFd, objref.data(), objref.size()) != static_cast<ssize_t>(objref.size())) _exit(1);
  close(pipeFd);
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
  _exit(0);
}

[[noreturn]] void ServeEcho(int fd) {
  char request[kRequestBytes];
  const char reply[kReplyBytes] = {};
  for (;;) {
    size_t got = 0;
    while (got < sizeof request) {
      ssize_t n = read(fd, request + got, sizeof request - got);
      if (n <= 0) _exit(0);
      got += static_cast<size_t>(n);
    }
    if (write(fd, reply, sizeof reply) != static_cast<ssize_t>(sizeof reply)) _exit(0);
  }
}

// The raw echo again, waiting in epoll (with an eventfd beside the socket,
// as an apartment has) before each read: the system calls an event-loop
// server makes per request, with none of the remoting's work.
[[noreturn]] void ServeEpollEcho(int fd) {
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  const int ev = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.fd = ev;
  if (ep < 0 || ev < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, ev, &e) != 0) _exit(1);
  e.data.fd = fd;
  if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e) != 0) _exit(1);
  static char buffer[64 * 1024];
  const char reply[kReplyBytes] = {};
  for (;;) {
    epoll_event ready[32];
    const int n = epoll_wait(ep, ready, 32, -1);
    for (int i = 0; i < n; ++i) {
      if (ready[i].data.fd != fd) continue;
      if (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) _exit(0);
      if (send(fd, reply, sizeof reply, MSG_DONTWAIT | MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof reply)) _exit(0);
    }
  }
}

// Forks an echo server on one end of a socket pair: its pid and our end.
bool StartEcho(void (*serve)(int), pid_t* pid, int* fd) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  *pid = fork();
  if (*pid == 0) {
    close(sv[0]);
    serve(sv[1]);
  }
  close(sv[1]);
  *fd = sv[0];
  return *pid > 0;
}

#ifdef TAVRIK_BENCH_SD_BUS
// The sd-bus peer: a server on its end of a socket pair (no bus daemon)
// with one method answering an int32, as get_Value answers a long.
constexpr char kSdBusPath[] = "/bench";
constexpr char kSdBusInterface[] = "net.tavrik.Bench";

int SdBusValue(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, "i", int32_t{42}); }

[[noreturn]] void ServeSdBus(int fd) {
  static const sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Value", "", "i", SdBusValue, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };
  sd_bus* bus = nullptr;
  sd_id128_t id;
  if (sd_id128_randomize(&id) < 0 || sd_bus_new(&bus) < 0 || sd_bus_set_fd(bus, fd, fd) < 0 ||
      sd_bus_set_server(bus, 1, id) < 0 || sd_bus_start(bus) < 0 ||
      sd_bus_add_object_vtable(bus, nullptr, kSdBusPath, kSdBusInterface, kVtable, nullptr) < 0) {
    _exit(1);
  }
  for (;;) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) _exit(0);
    if (r > 0) continue;
    if (sd_bus_wait(bus, UINT64_MAX) < 0) _exit(0);
  }
}

bool StartSdBus() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  g.sdBusServer = fork();
  if (g.sdBusServer == 0) {
    close(sv[0]);
    ServeSdBus(sv[1]);
  }
  close(sv[1]);
  if (g.sdBusServer < 0 || sd_bus_new(&g.sdBus) < 0 || sd_bus_set_fd(g.sdBus, sv[0], sv[0]) < 0 ||
      sd_bus_start(g.sdBus) < 0) {
    close(sv[0]);
    return false;
  }
  return true;
}

bool SdBusCall(int32_t* value) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(g.sdBus, nullptr, kSdBusPath, kSdBusInterface, "Value", &error, &reply, "");
  if (r >= 0) r = sd_bus_message_read(reply, "i", value);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return r >= 0;
}
#endif

bool Start() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavrik-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return false;
  g.root = tmpl;
  setenv("TAVRIK_ROOT", g.root.c_str(), 1);
  const std::string path = REMOTING_BENCH_TLB;

  int pipeFds[2];
  if (pipe(pipeFds) != 0) return false;
  g.server = fork();
  if (g.server == 0) {
    close(pipeFds[0]);
    ServeObject(pipeFds[1], path);
  }
  close(pipeFds[1]);
  std::vector<BYTE> objref(4096);
  ssize_t n = 0, got = 0;
  while ((n = read(pipeFds[0], objref.data() + got, objref.size() - static_cast<size_t>(got))) > 0) got += n;
  close(pipeFds[0]);
  objref.resize(static_cast<size_t>(got));
  if (objref.empty()) return false;

  if (!StartEcho(ServeEcho, &g.echo, &g.rawFd) || !StartEcho(ServeEpollEcho, &g.epollEcho, &g.epollFd)) return false;
#ifdef TAVRIK_BENCH_SD_BUS
  if (!StartSdBus()) return false;
#endif

  CoInitialize(nullptr);
  if (FAILED(CoUnmarshalInterface(objref.data(), objref.size(), IID_IBenchTarget,
                                  reinterpret_cast<void**>(&g.proxy))) ||
      FAILED(g.proxy->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&g.dispatch))))
    return false;
  return true;
}

void Stop() {
  if (g.dispatch) g.dispatch->Release();
  if (g.proxy) g.proxy->Release();
  CoUninitialize();
#ifdef TAVRIK_BENCH_SD_BUS
  if (g.sdBus) sd_bus_flush_close_unref(g.sdBus);
#endif
  for (pid_t p : {g.server, g.echo, g.epollEcho, g.sdBusServer}) {
    if (p > 0) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
  }
  for (int fd : {g.rawFd, g.epollFd}) {
    if (fd >= 0) close(fd);
  }
  std::error_code ignored;
  if (!g.root.empty()) std::filesystem::remove_all(g.root, ignored);
}

// One raw round trip: the request's bytes out, the reply's bytes back.
bool RawRoundTrip(int fd) {
  char request[kRequestBytes] = {};
  char reply[kReplyBytes];
  if (write(fd, request, sizeof request) != static_cast<ssize_t>(sizeof request)) return false;
  size_t got = 0;
  while (got < sizeof reply) {
    ssize_t n = read(fd, reply + got, sizeof reply - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}
bool RawRoundTrip() { return RawRoundTrip(g.rawFd); }

using Clock = std::chrono::steady_clock;

// Runs `call` once per iteration, each right after one raw round trip, so
// that both see the same machine (the raw time moves by a third with where
// the scheduler puts the two processes). The benchmark's time is the
// call's; raw_us and ratio compare the two sums.
template <class Call>
void AgainstRaw(benchmark::State& state, Call call) {
  double raw = 0, remote = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!RawRoundTrip()) return state.SkipWithError("raw round trip failed");
    const auto t1 = Clock::now();
    if (!call()) return state.SkipWithError("call failed");
    const auto t2 = Clock::now();
    const double r = std::chrono::duration<double>(t1 - t0).count();
    const double c = std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(c);
    raw += r;
    remote += c;
  }
  state.counters["raw_us"] = benchmark::Counter(raw * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = raw > 0 ? remote / raw : 0;
}

void BM_RawSocketPingPong(benchmark::State& state) {
  for (auto _ : state) {
    if (!RawRoundTrip()) return state.SkipWithError("raw round trip failed");
  }
}
BENCHMARK(BM_RawSocketPingPong);

// The floor of a server that waits in epoll: one system call more than the
// raw echo, and nothing else.
void BM_RawEpollServerPingPong(benchmark::State& state) {
  AgainstRaw(state, [] { return RawRoundTrip(g.epollFd); });
}
BENCHMARK(BM_RawEpollServerPingPong)->UseManualTime();

void BM_EarlyBoundCallLongResult(benchmark::State& state) {
  LONG value = 0;
  AgainstRaw(state, [&] {
    const bool ok = SUCCEEDED(g.proxy->get_Value(&value));
    benchmark::DoNotOptimize(value);
    return ok;
  });
}
BENCHMARK(BM_EarlyBoundCallLongResult)->UseManualTime();

#ifdef TAVRIK_BENCH_SD_BUS
void BM_SdBusPeerCallLongResult(benchmark::State& state) {
  int32_t value = 0;
  AgainstRaw(state, [&] {
    const bool ok = SdBusCall(&value);
    benchmark::DoNotOptimize(value);
    return ok;
  });
}
BENCHMARK(BM_SdBusPeerCallLongResult)->UseManualTime();
#endif

void BM_LateBoundInvokeBstrArgument(benchmark::State& state) {
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_BSTR;
  arg.bstrVal = SysAllocString(u"a user name of ordinary length");
  DISPPARAMS dp{&arg, nullptr, 1, 0};
  VARIANT result;
  AgainstRaw(state, [&] {
    const bool ok = SUCCEEDED(
        g.dispatch->Invoke(2, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &dp, &result, nullptr, nullptr));
    benchmark::DoNotOptimize(result.lVal);
    return ok;
  });
  VariantClear(&arg);
}
BENCHMARK(BM_LateBoundInvokeBstrArgument)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!Start()) {
    Stop();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Stop();
  return 0;
}
