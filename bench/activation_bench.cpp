// Cold activation of a local server against its limit, a bare fork, exec
// and connect of a small program, measured in the same run:
//
//   activation  CoCreateInstance(CLSCTX_LOCAL_SERVER) of a class whose
//               LocalServer32 names activation_bench_server, with no server
//               running, until the IDispatch proxy is in hand and one Invoke
//               (the server's pid) has answered: the class read from the
//               registry, the server started with -Embedding, its
//               CoInitialize and CoRegisterClassObject, the wait for the
//               class in the running-class table, the connection to its class
//               object, CreateInstance and the call.
//   baseline    fork and exec of connect_probe, which connects to a Unix
//               socket this benchmark listens on and writes one byte, until
//               the benchmark has accepted the connection and read the byte.
//
//   service     the same CoCreateInstance and call, the class's AppID naming
//               a LocalService whose ImagePath is activation_bench_server,
//               with neither the supervisor nor the service running: the
//               supervisor started (tavrik-scm, the client's child in a
//               session of its own), the service process started by it and
//               connected to its dispatcher, the service's CoInitialize and
//               CoRegisterClassObject (activation goes on once the class is
//               published, while it waits for the supervisor's answer too,
//               for a start that fails), its SERVICE_RUNNING and its message
//               loop, which answers the calls, then as above. Two processes
//               start where the local server starts one: the target is at
//               most 4 times the baseline (ratio).
//
//   zandro      the same for the real server: zandro registered with
//               -Service (as an installation does), the product key made,
//               neither the supervisor nor the service running;
//               CoCreateInstance of TavrikLicMgr for ITavrikLicMgr until
//               the typed proxy is in hand and one call on the manager
//               (Users) has answered: as the service benchmark, plus
//               zandro's call security, its class objects, the manager and
//               the collection loading the register, "Service started" in
//               the event log, and a call marshalled from the registered
//               type library. Target: at most 4 times the baseline. The
//               same start of connect_probe is also made by spawn_probe, a
//               small program of its own, through activation's spawn call
//               (server_spawn.h), so that this second baseline pays neither
//               a fork of the benchmark's large process nor anything
//               activation does not (spawn_ms; target: at most 3 times it,
//               spawn_ratio).
//
//   floor       in the service benchmarks, the least any activation through
//               a service pays on this machine, whatever its protocol: a
//               value read from the machine hive with SQLite in this process,
//               then chain_probe started through posix_spawn, linked as the
//               supervisor and the service are (the system's SQLite), which
//               reads a value from the hive and starts its second stage,
//               which does the same and connects (floor_ms). floor_ratio is
//               that floor over the baseline, the least ratio the activation
//               could reach here; over_floor is the activation over the floor,
//               what the supervisor's protocol, the service's start-up, COM
//               and the call add to it.
//
// Outside the measurement the object is released, the server revokes its
// class and ends by itself (a service is stopped with ControlService and
// the supervisor ends when idle), and the benchmark waits until they are
// gone, so every iteration starts cold; the probe is reaped likewise. The benchmark's
// time is the activation's; the counters give both per iteration
// (activation_ms, baseline_ms) and the ratio of their sums (ratio, the
// target being at most 5).
//
//   ninja -C build activation_bench && build/bin/activation_bench
//   build/bin/activation_bench --benchmark_filter=Service
//   build/bin/activation_bench --benchmark_filter=Zandro
//   strace -f -c build/bin/activation_bench
//
// The class is registered in a temporary machine root under $TMPDIR (else
// /tmp), removed at the end; the server, zandro and the probe are found next
// to the benchmark's executable. Runs as any user: the machine root is the benchmark's
// own, and its owner manages its services.

#include <benchmark/benchmark.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "activation_bench_class.h"
#include "hive_value.h"
#include "interface/zandro.h"
#include "platform/base/errors.h"
#include "platform/base/variant.h"
#include "platform/activation/activation.h"
#include "platform/automation/oaidl.h"
#include "platform/rpc/objbase.h"
#include "platform/registry/registry.h"
#include "platform/service/service.h"
#include "platform/service/supervisor.h"

extern char** environ;

namespace {

using activation_bench::kBenchClass;
using activation_bench::kDispPid;
constexpr const char* kServiceName = "ActivationBench";
using Clock = std::chrono::steady_clock;

constexpr int kBoundMs = 10000;  // on anything the benchmark waits for

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Waits (bounded) until the process behind pidfd has ended and been reaped:
// activation reaps the servers it starts, on a thread of its own, so the
// exit is seen on the pidfd and the reaping as the pid's release.
bool WaitUntilGone(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  if (poll(&p, 1, kBoundMs) != 1) return false;
  for (int i = 0; i < kBoundMs * 10; ++i) {
    if (syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) != 0) return errno == ESRCH;
    usleep(100);
  }
  return false;
}

// Kills the processes this one started that still run, but `keep`:
// servers left by a failed iteration (a server that never made an object
// never ends by itself). Found through /proc as this process's children.
void EndLeftoverServers(pid_t keep = 0) {
  std::error_code ec;
  for (const auto& dir : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = dir.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(dir.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid) != 2 || ppid != getpid()) continue;
    if (std::stoi(name) == keep) continue;
    const int pidfd = PidfdOpen(std::stoi(name));
    if (pidfd < 0) continue;
    syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    // Reaped here unless activation's reaper thread takes it first (this
    // call then fails with ECHILD).
    siginfo_t info{};
    waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED);
    WaitUntilGone(pidfd);
    close(pidfd);
  }
}

// The run's machine root, the class registration and the probe's socket.
class Run {
 public:
  // Empty on success, else why the benchmark cannot run.
  std::string Start() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavrik-actbench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return std::string("mkdtemp: ") + std::strerror(errno);
    root_ = tmpl;
    setenv("TAVRIK_ROOT", root_.c_str(), 1);
    bin_ = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    const std::string server = bin_ + "/activation_bench_server";
    probe_ = bin_ + "/connect_probe";
    chain_ = bin_ + "/chain_probe";
    for (const std::string& program : {server, probe_, chain_}) {
      if (access(program.c_str(), X_OK) != 0) return program + " is missing (build it with the benchmark)";
    }

    // HKCR\CLSID\{clsid}\LocalServer32 = "<server>", as a server's own
    // registration writes it.
    const std::string key = "CLSID\\" + GuidToString(kBenchClass) + "\\LocalServer32";
    const std::string commandLine = "\"" + server + "\"";
    HKEY k = nullptr;
    LSTATUS rc = RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    if (rc == ERROR_SUCCESS) {
      rc = RegSetValueExA(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(commandLine.c_str()),
                          static_cast<DWORD>(commandLine.size() + 1));
      RegCloseKey(k);
    }
    if (rc != ERROR_SUCCESS) return "registering the class: Win32 error " + std::to_string(rc);

    // The same program as a demand-start service, for the service benchmark
    // (the AppID that names it is set only while that benchmark runs).
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE svc = scm ? CreateServiceA(scm, kServiceName, nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                         SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, commandLine.c_str(), nullptr,
                                         nullptr, "RPCSS\0", nullptr, nullptr)
                        : nullptr;
    if (!svc) return "creating the service: Win32 error " + std::to_string(GetLastError());
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);

    socketPath_ = root_ + "/probe.sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath_.size() >= sizeof addr.sun_path) return "socket path too long: " + socketPath_;
    std::strcpy(addr.sun_path, socketPath_.c_str());
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0 || bind(listen_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_, 8) != 0) {
      return std::string("probe socket: ") + std::strerror(errno);
    }
    probeArgv_ = {probe_.data(), socketPath_.data(), nullptr};
    hiveFile_ = root_ + "/registry/machine.db";
    chainArgv_ = {chain_.data(), hiveFile_.data(), const_cast<char*>("2"), socketPath_.data(), nullptr};

    if (FAILED(CoInitialize(nullptr))) return "CoInitialize failed";
    initialized_ = true;
    return {};
  }

  // Makes the class's AppID name the service (or stops it naming one).
  std::string NameService(bool on) {
    const std::string clsidKey = "CLSID\\" + GuidToString(kBenchClass);
    const std::string appKey = "AppID\\" + GuidToString(kBenchClass);
    HKEY k = nullptr;
    LSTATUS rc = ERROR_SUCCESS;
    for (const auto& [key, name, value] :
         {std::tuple<std::string, const char*, std::string>{clsidKey, "AppID", GuidToString(kBenchClass)},
          {appKey, "LocalService", kServiceName}}) {
      if (!on) {
        rc = RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_ALL_ACCESS, &k);
        if (rc == ERROR_SUCCESS) {
          RegDeleteValueA(k, name);
          RegCloseKey(k);
        }
        continue;
      }
      rc = RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
      if (rc == ERROR_SUCCESS) {
        rc = RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>(value.size() + 1));
        RegCloseKey(k);
      }
      if (rc != ERROR_SUCCESS) return "naming the service: Win32 error " + std::to_string(rc);
    }
    return {};
  }

  // Registers zandro (beside the benchmark) as the service an installation
  // makes of it, and the product key its register lives under. Empty on
  // success, else why the zandro benchmark cannot run.
  std::string RegisterZandro() {
    const std::string zandro = bin_ + "/zandro";
    if (access(zandro.c_str(), X_OK) != 0) return zandro + " is missing (build it with the benchmark)";
    const pid_t pid = fork();
    if (pid == 0) {
      execl(zandro.c_str(), zandro.c_str(), "-Service", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "zandro -Service failed";
    HKEY k = nullptr;
    const LSTATUS rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Kestrane\\Tavrik 6.0", 0, nullptr, 0,
                                       KEY_ALL_ACCESS, nullptr, &k, nullptr);
    if (rc != ERROR_SUCCESS) return "the product key: Win32 error " + std::to_string(rc);
    RegCloseKey(k);
    return {};
  }

  // Starts spawn_probe on pipes (it listens on a socket of its own, under
  // the run's root). Empty on success.
  std::string StartSpawnProbe() {
    const std::string program = bin_ + "/spawn_probe";
    if (access(program.c_str(), X_OK) != 0) return program + " is missing (build it with the benchmark)";
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return "pipe failed";
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return "pipe failed";
    }
    std::vector<std::string> words = {program, probe_, root_ + "/spawn.sock"};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    spawner_ = fork();
    if (spawner_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    toSpawner_ = in[1];
    fromSpawner_ = out[0];
    return spawner_ > 0 ? std::string() : "fork failed";
  }
  pid_t spawner() const { return spawner_; }

  // One start of connect_probe made by spawn_probe: its time in seconds,
  // or a negative value when it fails.
  double SpawnProbe() {
    if (toSpawner_ < 0 || write(toSpawner_, "go\n", 3) != 3) return -1;
    std::string line;
    char c = 0;
    pollfd p{fromSpawner_, POLLIN, 0};
    while (line.size() < 32) {
      if (poll(&p, 1, kBoundMs) != 1 || read(fromSpawner_, &c, 1) != 1) return -1;
      if (c == '\n') break;
      line.push_back(c);
    }
    const long long ns = std::atoll(line.c_str());
    return ns > 0 ? ns * 1e-9 : -1;
  }

  // Stops the service and waits until it and the supervisor are gone.
  bool StopService(pid_t servicePid, const char* name = kServiceName) {
    const int servicefd = PidfdOpen(servicePid);
    // The supervisor an activation started is this process's child, reaped
    // on a thread of the service client's: it is waited for until it has
    // been reaped, so that neither its end nor its reaping falls into the
    // next measurement (the baseline's fork included). Its pid is taken
    // while the service still holds it up.
    const pid_t supervisor = tavrik::service::RunningSupervisor();
    const int supervisorfd = supervisor != 0 ? PidfdOpen(supervisor) : -1;
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE svc = scm ? OpenServiceA(scm, name, SERVICE_STOP) : nullptr;
    SERVICE_STATUS status{};
    const bool stopped = svc && ControlService(svc, SERVICE_CONTROL_STOP, &status);
    if (svc) CloseServiceHandle(svc);
    if (scm) CloseServiceHandle(scm);
    bool gone = stopped && servicefd >= 0 && WaitUntilGone(servicefd);
    if (servicefd >= 0) close(servicefd);
    gone = gone && supervisorfd >= 0 && WaitUntilGone(supervisorfd);
    if (supervisorfd >= 0) close(supervisorfd);
    return gone;
  }

  ~Run() {
    if (initialized_) CoUninitialize();
    if (toSpawner_ >= 0) close(toSpawner_);  // spawn_probe reads the end and leaves
    if (fromSpawner_ >= 0) close(fromSpawner_);
    if (spawner_ > 0) {
      while (waitpid(spawner_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    // The supervisor (and a service left running by a failed iteration).
    if (const pid_t supervisor = tavrik::service::RunningSupervisor(); supervisor != 0) {
      const int fd = PidfdOpen(supervisor);
      kill(supervisor, SIGTERM);
      pollfd p{fd, POLLIN, 0};
      if (fd >= 0 && poll(&p, 1, kBoundMs) != 1) kill(supervisor, SIGKILL);
      if (fd >= 0) close(fd);
    }
    EndLeftoverServers();
    if (listen_ >= 0) close(listen_);
    if (!root_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(root_, ignored);
    }
  }

  // The floor of an activation through a service: a value read from the
  // machine hive with SQLite in this process (as activation reads the
  // class), then chain_probe started through posix_spawn (as the
  // supervisor is), which reads a value and starts its second stage (as
  // the supervisor starts the service), which reads a value and connects:
  // its time until the byte is read, or a negative value when it fails.
  // Reaped after the time is taken.
  double Floor() {
    const auto t0 = Clock::now();
    pid_t pid = 0;
    if (!bench::ReadOneHiveValue(hiveFile_.c_str()) ||
        posix_spawn(&pid, chainArgv_[0], nullptr, nullptr, chainArgv_.data(), environ) != 0) {
      return -1;
    }
    return Connected(t0, pid);
  }

  // One fork, exec and connect of the probe: its time until the byte is
  // read, or a negative value when it fails. Reaped after the time is taken.
  double Probe() {
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      execv(probeArgv_[0], probeArgv_.data());
      _exit(127);
    }
    if (pid < 0) return -1;
    return Connected(t0, pid);
  }

 private:
  // The time from t0 until the process pid has connected and written its
  // byte, then reaped; negative when it does not or ends with a failure.
  double Connected(Clock::time_point t0, pid_t pid) {
    bool ok = false;
    int fd = -1;
    pollfd p{listen_, POLLIN, 0};
    if (poll(&p, 1, kBoundMs) == 1) {
      char byte = 0;
      fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      ok = fd >= 0 && read(fd, &byte, 1) == 1;
    }
    const auto t1 = Clock::now();
    if (fd >= 0) close(fd);
    if (!ok) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return ok ? Seconds(t1 - t0) : -1;
  }

  std::string root_;
  std::string bin_;
  std::string probe_;
  pid_t spawner_ = -1;
  int toSpawner_ = -1;
  int fromSpawner_ = -1;
  std::string socketPath_;
  std::vector<char*> probeArgv_;  // built before any fork: the child only execs
  std::string chain_;
  std::string hiveFile_;
  std::vector<char*> chainArgv_;
  int listen_ = -1;
  bool initialized_ = false;
};

Run* g_run = nullptr;
std::string g_runFailure;

void BM_ColdActivation(benchmark::State& state) {
  if (!g_run) return state.SkipWithError(g_runFailure.c_str());
  double activation = 0, baseline = 0;
  for (auto _ : state) {
    IDispatch* object = nullptr;  // the caller's reference, released below
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT pid;
    VariantInit(&pid);
    const auto t0 = Clock::now();
    HRESULT hr =
        CoCreateInstance(kBenchClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, reinterpret_cast<void**>(&object));
    if (SUCCEEDED(hr)) {
      hr = object->Invoke(kDispPid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &pid, nullptr, nullptr);
    }
    const auto t1 = Clock::now();

    // The server ends with its last object: opened while the object still
    // holds it up, the pidfd names that process and no later one.
    const int pidfd = SUCCEEDED(hr) && pid.vt == VT_I4 ? PidfdOpen(static_cast<pid_t>(pid.lVal)) : -1;
    if (object) object->Release();
    if (pidfd < 0) {
      EndLeftoverServers(g_run->spawner());
      const std::string why = FAILED(hr) ? DescribeHResult(hr) : "no pid from the server";
      return state.SkipWithError(("activation: " + why).c_str());
    }
    const bool gone = WaitUntilGone(pidfd);
    close(pidfd);
    if (!gone) {
      EndLeftoverServers(g_run->spawner());
      return state.SkipWithError("the server did not end after its last object was released");
    }

    const double probe = g_run->Probe();
    if (probe < 0) return state.SkipWithError("the probe did not connect and write its byte");
    state.SetIterationTime(Seconds(t1 - t0));
    activation += Seconds(t1 - t0);
    baseline += probe;
  }
  state.counters["activation_ms"] = benchmark::Counter(activation * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["baseline_ms"] = benchmark::Counter(baseline * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = baseline > 0 ? activation / baseline : 0;
}
BENCHMARK(BM_ColdActivation)->UseManualTime()->Unit(benchmark::kMillisecond);

// The floor of the service benchmarks (Run::Floor) per iteration, its
// ratio to the baseline (the least ratio any activation through a service
// could reach on this machine) and the activation's ratio to it (what the
// activation spends above that floor).
void FloorCounters(benchmark::State& state, double activation, double baseline, double floor) {
  state.counters["floor_ms"] = benchmark::Counter(floor * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["floor_ratio"] = baseline > 0 ? floor / baseline : 0;
  state.counters["over_floor"] = floor > 0 ? activation / floor : 0;
}

void BM_ColdServiceActivation(benchmark::State& state) {
  if (!g_run) return state.SkipWithError(g_runFailure.c_str());
  if (const std::string why = g_run->NameService(true); !why.empty()) return state.SkipWithError(why.c_str());
  double activation = 0, baseline = 0, floor = 0;
  for (auto _ : state) {
    IDispatch* object = nullptr;  // the caller's reference, released below
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT pid;
    VariantInit(&pid);
    const auto t0 = Clock::now();
    HRESULT hr =
        CoCreateInstance(kBenchClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, reinterpret_cast<void**>(&object));
    if (SUCCEEDED(hr)) {
      hr = object->Invoke(kDispPid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &pid, nullptr, nullptr);
    }
    const auto t1 = Clock::now();
    if (object) object->Release();
    if (FAILED(hr) || pid.vt != VT_I4) {
      g_run->NameService(false);
      return state.SkipWithError(("service activation: " + DescribeHResult(hr)).c_str());
    }
    if (!g_run->StopService(static_cast<pid_t>(pid.lVal))) {
      g_run->NameService(false);
      return state.SkipWithError("the service or the supervisor did not end");
    }
    const double probe = g_run->Probe();
    if (probe < 0) return state.SkipWithError("the probe did not connect and write its byte");
    const double chain = g_run->Floor();
    if (chain < 0) return state.SkipWithError("chain_probe did not connect and write its byte");
    state.SetIterationTime(Seconds(t1 - t0));
    activation += Seconds(t1 - t0);
    baseline += probe;
    floor += chain;
  }
  g_run->NameService(false);
  state.counters["activation_ms"] = benchmark::Counter(activation * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["baseline_ms"] = benchmark::Counter(baseline * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = baseline > 0 ? activation / baseline : 0;
  FloorCounters(state, activation, baseline, floor);
}
BENCHMARK(BM_ColdServiceActivation)->UseManualTime()->Unit(benchmark::kMillisecond);

// The pid of the process running `name`, 0 when none does.
pid_t ServicePid(const char* name) {
  SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE svc = scm ? OpenServiceA(scm, name, SERVICE_QUERY_STATUS) : nullptr;
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  const bool ok = svc && QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                              sizeof status, &needed);
  if (svc) CloseServiceHandle(svc);
  if (scm) CloseServiceHandle(scm);
  return ok ? static_cast<pid_t>(status.dwProcessId) : 0;
}

void BM_ColdZandroServiceActivation(benchmark::State& state) {
  if (!g_run) return state.SkipWithError(g_runFailure.c_str());
  static const std::string registered = g_run->RegisterZandro();
  if (!registered.empty()) return state.SkipWithError(registered.c_str());
  static const std::string spawner = g_run->StartSpawnProbe();
  if (!spawner.empty()) return state.SkipWithError(spawner.c_str());
  double spawned = 0;
  constexpr const char* kZandro = "ZANDRO 6";
  double activation = 0, baseline = 0, floor = 0;
  for (auto _ : state) {
    ITavrikLicMgr* manager = nullptr;  // the caller's references, released below
    IDispatch* users = nullptr;
    const auto t0 = Clock::now();
    HRESULT hr = CoCreateInstance(CLSID_TavrikLicMgr, nullptr, CLSCTX_LOCAL_SERVER, IID_ITavrikLicMgr,
                                  reinterpret_cast<void**>(&manager));
    if (SUCCEEDED(hr)) hr = manager->get_Users(&users);
    const auto t1 = Clock::now();
    if (users) users->Release();
    if (manager) manager->Release();
    const pid_t pid = ServicePid(kZandro);
    if (FAILED(hr) || pid == 0) {
      if (pid != 0) g_run->StopService(pid, kZandro);
      return state.SkipWithError(("zandro's activation: " + DescribeHResult(hr)).c_str());
    }
    if (!g_run->StopService(pid, kZandro)) return state.SkipWithError("zandro or the supervisor did not end");
    const double probe = g_run->Probe();
    if (probe < 0) return state.SkipWithError("the probe did not connect and write its byte");
    const double spawn = g_run->SpawnProbe();
    if (spawn < 0) return state.SkipWithError("spawn_probe's start of connect_probe failed");
    const double chain = g_run->Floor();
    if (chain < 0) return state.SkipWithError("chain_probe did not connect and write its byte");
    state.SetIterationTime(Seconds(t1 - t0));
    activation += Seconds(t1 - t0);
    baseline += probe;
    spawned += spawn;
    floor += chain;
  }
  state.counters["activation_ms"] = benchmark::Counter(activation * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["baseline_ms"] = benchmark::Counter(baseline * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = baseline > 0 ? activation / baseline : 0;
  state.counters["spawn_ms"] = benchmark::Counter(spawned * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["spawn_ratio"] = spawned > 0 ? activation / spawned : 0;
  FloorCounters(state, activation, baseline, floor);
}
BENCHMARK(BM_ColdZandroServiceActivation)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  {
    Run run;
    g_runFailure = run.Start();
    if (g_runFailure.empty()) g_run = &run;
    benchmark::RunSpecifiedBenchmarks();
    g_run = nullptr;
  }
  benchmark::Shutdown();
  return g_runFailure.empty() ? 0 : 1;
}
