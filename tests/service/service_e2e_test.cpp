// The service manager across processes: the supervisor started on first
// need, a real service process (service_test_service) started, controlled,
// stopped, killed and deleted through the Win32 calls, bad input of every
// kind, racing clients, another user's rights, and activation of a class
// whose AppID names the service. Every test ends every process it caused:
// the supervisor is asked to end (it stops its services first) and waited
// for, and killed if it does not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/activation/activation.h"
#include "platform/automation/oaidl.h"
#include "platform/base/debug.h"
#include "platform/base/guid.h"
#include "platform/registry/registry.h"
#include "platform/rpc/objbase.h"
#include "platform/service/service.h"
#include "platform/service/supervisor.h"
#include "testing/activation_testing.h"
#include "testing/process_testing.h"
#include "tests/activation/test_class.h"

namespace {

using activation_testing::ReadLines;
using activation_testing::SetClassesText;
using tavrik_testing::ChildProcess;
using tavrik_testing::FreshRoot;
using tavrik_testing::ScopedEnv;

// Options that run a forked copy of the test as another user (nobody).
ChildProcess::Options AsNobody() {
  ChildProcess::Options o;
  o.uid = 65534;
  o.gid = 65534;
  return o;
}

constexpr int kPatienceMs = 60000;  // only a broken build waits this long

// Waits for any process to end (pidfd); false when the wait ran out.
bool WaitForEnd(pid_t pid) {
  return tavrik_testing::WaitForProcessEnd(pid, std::chrono::milliseconds(kPatienceMs));
}

bool Alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

// The lines of the log that start with `prefix`.
std::vector<std::string> Lines(const std::string& log, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : ReadLines(log)) {
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

class ServiceE2E : public testing::Test {
 protected:
  void SetUp() override {
    program_ = tavrik_testing::BinDir() + "/service_test_service";
    scm_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(nullptr, scm_);
  }

  void TearDown() override {
    for (SC_HANDLE h : handles_) CloseServiceHandle(h);
    if (scm_) CloseServiceHandle(scm_);
    // The supervisor stops its services when asked to end, then ends.
    const pid_t supervisor = tavrik::service::RunningSupervisor();
    if (supervisor != 0) {
      kill(supervisor, SIGTERM);
      if (!WaitForEnd(supervisor)) {
        ADD_FAILURE() << "the supervisor did not end";
        kill(supervisor, SIGKILL);
      }
    }
    for (pid_t pid : servicePids_) {
      if (Alive(pid) && !WaitForEnd(pid)) {
        ADD_FAILURE() << "service process " << pid << " outlived its supervisor";
        kill(pid, SIGKILL);
      }
    }
  }

  std::string LogOf(const std::string& name) { return root_.path() + "/" + name + ".log"; }

  // Creates `name` running the test service with `options`; the handle has
  // every right and is closed by the fixture.
  SC_HANDLE Create(const std::string& name, const std::string& options = "", bool expectCreated = true) {
    const std::string path = "\"" + program_ + "\" --log \"" + LogOf(name) + "\" " + options;
    SC_HANDLE h = CreateServiceA(scm_, name.c_str(), nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr,
                                 "RPCSS\0", nullptr, nullptr);
    if (expectCreated) {
      EXPECT_NE(nullptr, h) << GetLastError();
    }
    if (h) handles_.push_back(h);
    return h;
  }

  SERVICE_STATUS_PROCESS Status(SC_HANDLE h) {
    SERVICE_STATUS_PROCESS s{};
    DWORD needed = 0;
    EXPECT_TRUE(QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof s, &needed))
        << GetLastError();
    if (s.dwProcessId != 0) servicePids_.insert(static_cast<pid_t>(s.dwProcessId));
    return s;
  }

  // Starts the service and waits until it reports SERVICE_RUNNING; its pid.
  pid_t StartAndWaitRunning(SC_HANDLE h, const std::string& name, std::vector<LPCSTR> args = {}) {
    if (!StartServiceA(h, static_cast<DWORD>(args.size()), args.empty() ? nullptr : args.data())) {
      ADD_FAILURE() << "StartServiceA: " << GetLastError();
      return 0;
    }
    // Activation's request answers once the service runs (root may ask for any).
    EXPECT_EQ(ERROR_SUCCESS, tavrik::service::StartServiceForActivation(name, "", kPatienceMs));
    const SERVICE_STATUS_PROCESS s = Status(h);
    EXPECT_EQ(SERVICE_RUNNING, s.dwCurrentState);
    return static_cast<pid_t>(s.dwProcessId);
  }

  // Stops a running service and waits for its process to end.
  void StopAndWait(SC_HANDLE h, pid_t pid) {
    SERVICE_STATUS s{};
    ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &s)) << GetLastError();
    EXPECT_TRUE(s.dwCurrentState == SERVICE_STOP_PENDING || s.dwCurrentState == SERVICE_STOPPED)
        << s.dwCurrentState;
    ASSERT_TRUE(WaitForEnd(pid));
  }

  // 0755: a child running as another user reaches the machine root.
  FreshRoot root_{FreshRoot::Options{"tavrik-service", 0755}};
  ScopedEnv bound_{"TAVRIK_ACTIVATION_TIMEOUT_MS", "600000"};
  std::string program_;
  SC_HANDLE scm_ = nullptr;
  std::vector<SC_HANDLE> handles_;
  std::set<pid_t> servicePids_;
};

TEST_F(ServiceE2E, StartQueryAndStopFollowTheServicesReports) {
  SC_HANDLE h = Create("Alpha");
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(0, tavrik::service::RunningSupervisor()) << "creating needs no supervisor";
  const pid_t pid = StartAndWaitRunning(h, "Alpha", {"one", "two words"});
  ASSERT_GT(pid, 0);
  const pid_t supervisor = tavrik::service::RunningSupervisor();
  EXPECT_NE(0, supervisor);

  const SERVICE_STATUS_PROCESS running = Status(h);
  EXPECT_EQ(SERVICE_WIN32_OWN_PROCESS, running.dwServiceType);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_ACCEPT_STOP), running.dwControlsAccepted);
  EXPECT_EQ(Lines(LogOf("Alpha"), "main"), std::vector<std::string>{"main Alpha|one|two words"})
      << "the service name, then the start arguments";

  SetLastError(0);
  EXPECT_FALSE(StartServiceA(h, 0, nullptr));
  EXPECT_EQ(ERROR_SERVICE_ALREADY_RUNNING, GetLastError());

  StopAndWait(h, pid);
  SERVICE_STATUS_PROCESS stopped = Status(h);
  EXPECT_EQ(SERVICE_STOPPED, stopped.dwCurrentState);
  EXPECT_EQ(0u, stopped.dwWin32ExitCode);
  EXPECT_EQ(0u, stopped.dwProcessId);
  EXPECT_EQ((std::vector<std::string>{"control 1 main"}), Lines(LogOf("Alpha"), "control"))
      << "the stop reached the handler on the dispatcher's thread";
  EXPECT_EQ(1u, Lines(LogOf("Alpha"), "stopped").size());

  // Nothing runs and nobody is connected: the supervisor ends by itself.
  CloseServiceHandle(h);
  handles_.clear();
  CloseServiceHandle(scm_);
  scm_ = nullptr;
  EXPECT_TRUE(WaitForEnd(supervisor));
}

// Socket activation: an init system binds the supervisor's socket, starts
// `tavrik-scm --foreground` on the first connection and hands the socket over
// as descriptor 3 (LISTEN_FDS=1, LISTEN_PID its pid). The supervisor serves
// that socket, and leaves it in place when it ends idle (its owner listens on
// it again); anything else handed over is ignored with a log line and the
// supervisor listens on a socket of its own, which it removes as it ends.
TEST_F(ServiceE2E, ASocketHandedOverIsServedWhenItListensAndIgnoredOtherwise) {
  const std::string dir = root_.path() + "/run/service";
  const std::string path = dir + "/supervisor.sock";
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(root_.path() + "/run", std::filesystem::perms(0755));
  std::filesystem::permissions(dir, std::filesystem::perms(0755));

  const struct {
    const char* handed;
    bool listening;
  } cases[] = {{"a listening socket at the supervisor's path", true}, {"a file that is not a socket", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handed);
    int handed = -1;
    if (c.listening) {
      handed = socket(AF_UNIX, SOCK_STREAM, 0);  // inherited: no close-on-exec
      ASSERT_GE(handed, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      ASSERT_LT(path.size(), sizeof addr.sun_path);
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      ASSERT_EQ(0, bind(handed, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) << std::strerror(errno);
      ASSERT_EQ(0, chmod(path.c_str(), 0666));
      ASSERT_EQ(0, listen(handed, SOMAXCONN));
    } else {
      handed = open("/dev/null", O_RDONLY);
      ASSERT_GE(handed, 0);
    }
    const std::string program = tavrik_testing::BinDir() + "/tavrik-scm";
    const std::string log = root_.File("scm.log");
    ChildProcess scm;
    ChildProcess::Options o;
    o.stderrPath = log;
    ASSERT_TRUE(scm.Fork(
        [&]() {
          if (dup2(handed, 3) != 3) return 126;
          if (handed != 3) close(handed);
          setenv("LISTEN_FDS", "1", 1);
          setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
          execl(program.c_str(), "tavrik-scm", "--foreground", static_cast<char*>(nullptr));
          return 127;
        },
        o))
        << scm.error();
    if (!c.listening) {
      // Its own socket appears once it holds the supervisor's lock (a probe
      // would count as its first client, after which it would end idle).
      struct stat st{};
      for (int i = 0; i < 6000 && !(lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) && !scm.Ended(); ++i) {
        usleep(10000);
      }
    }

    SC_HANDLE h = Create("Alpha");
    ASSERT_NE(nullptr, h);
    const pid_t pid = StartAndWaitRunning(h, "Alpha");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(scm.pid(), tavrik::service::RunningSupervisor()) << "the supervisor started here serves";
    // Marked for deletion while it runs, so that no call follows the stop:
    // the supervisor ends as soon as it is idle, and nothing here would
    // start it again on the socket the way its owner would.
    ASSERT_TRUE(DeleteService(h)) << GetLastError();
    StopAndWait(h, pid);
    for (SC_HANDLE held : handles_) CloseServiceHandle(held);
    handles_.clear();
    CloseServiceHandle(scm_);
    scm_ = nullptr;

    // Idle: it ends by itself.
    EXPECT_EQ(std::optional<int>(0), scm.Wait());
    struct stat st{};
    const bool socketLeft = lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    EXPECT_EQ(c.listening, socketLeft) << "a handed-over socket stays; its own goes";
    std::string text;
    for (const std::string& line : ReadLines(log)) text += line + "\n";
    EXPECT_EQ(!c.listening, text.find("not a listening Unix stream socket") != std::string::npos) << text;

    close(handed);
    unlink(path.c_str());
    std::filesystem::remove(log);
    scm_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(nullptr, scm_);
  }
}

TEST_F(ServiceE2E, ControlsTheServiceDoesNotAcceptAreRefusedAndOthersReachItsHandler) {
  SC_HANDLE h = Create("Alpha");
  const pid_t pid = StartAndWaitRunning(h, "Alpha");
  ASSERT_GT(pid, 0);
  const struct {
    DWORD code;
    bool ok;
    DWORD error;
    bool statusBack;  // refused by the service manager (not by the call's own checks)
  } cases[] = {
      {SERVICE_CONTROL_PAUSE, false, ERROR_INVALID_SERVICE_CONTROL, true},
      {SERVICE_CONTROL_CONTINUE, false, ERROR_INVALID_SERVICE_CONTROL, true},
      {SERVICE_CONTROL_PARAMCHANGE, false, ERROR_INVALID_SERVICE_CONTROL, true},
      {SERVICE_CONTROL_SHUTDOWN, false, ERROR_INVALID_SERVICE_CONTROL, false},
      {SERVICE_CONTROL_INTERROGATE, true, 0, true},
      {128, true, 0, true},
      {255, true, 0, true},
      {256, false, ERROR_INVALID_SERVICE_CONTROL, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    SERVICE_STATUS s{};
    SetLastError(0);
    EXPECT_EQ(c.ok, !!ControlService(h, c.code, &s));
    if (!c.ok) {
      EXPECT_EQ(c.error, GetLastError());
    }
    if (c.statusBack) {
      EXPECT_EQ(SERVICE_RUNNING, s.dwCurrentState) << "the status comes back with the answer";
    }
  }
  EXPECT_EQ((std::vector<std::string>{"control 4 main", "control 128 main", "control 255 main"}),
            Lines(LogOf("Alpha"), "control"))
      << "only what the service accepts (and interrogate and its own codes) reaches its handler";
  EXPECT_EQ(SERVICE_RUNNING, Status(h).dwCurrentState);
  StopAndWait(h, pid);
}

TEST_F(ServiceE2E, APausableServicePausesAndContinues) {
  SC_HANDLE h = Create("Alpha", "--pausable");
  const pid_t pid = StartAndWaitRunning(h, "Alpha");
  ASSERT_GT(pid, 0);
  SERVICE_STATUS s{};
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_PAUSE, &s));
  EXPECT_EQ(SERVICE_PAUSED, s.dwCurrentState);
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_CONTINUE, &s));
  EXPECT_EQ(SERVICE_RUNNING, s.dwCurrentState);
  StopAndWait(h, pid);
}

TEST_F(ServiceE2E, AKilledServiceIsReportedStoppedAndStartsAgain) {
  SC_HANDLE h = Create("Alpha");
  const pid_t first = StartAndWaitRunning(h, "Alpha");
  ASSERT_GT(first, 0);
  ASSERT_EQ(0, kill(first, SIGKILL));
  ASSERT_TRUE(WaitForEnd(first));
  const SERVICE_STATUS_PROCESS dead = Status(h);
  EXPECT_EQ(SERVICE_STOPPED, dead.dwCurrentState);
  EXPECT_EQ(static_cast<DWORD>(ERROR_PROCESS_ABORTED), dead.dwWin32ExitCode);
  SERVICE_STATUS s{};
  SetLastError(0);
  EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, &s));
  EXPECT_EQ(ERROR_SERVICE_NOT_ACTIVE, GetLastError());
  const pid_t second = StartAndWaitRunning(h, "Alpha");
  ASSERT_GT(second, 0);
  EXPECT_NE(first, second);
  StopAndWait(h, second);
}

TEST_F(ServiceE2E, ServicesThatCannotRunFailClearlyAndTheSupervisorKeepsServing) {
  SC_HANDLE keeper = Create("Keeper");
  const pid_t keeperPid = StartAndWaitRunning(keeper, "Keeper");
  ASSERT_GT(keeperPid, 0);
  const pid_t supervisor = tavrik::service::RunningSupervisor();

  SC_HANDLE missing = CreateServiceA(scm_, "Missing", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                     (root_.path() + "/no/such/program").c_str(), nullptr, nullptr, nullptr,
                                     nullptr, nullptr);
  ASSERT_NE(nullptr, missing);
  handles_.push_back(missing);
  SC_HANDLE notProgram = CreateServiceA(scm_, "NotAProgram", nullptr, SERVICE_ALL_ACCESS,
                                        SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                        root_.path().c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, notProgram);
  handles_.push_back(notProgram);
  SC_HANDLE exitsNow = Create("ExitsNow", "--mode exit-now");
  SC_HANDLE noHandler = Create("NoHandler", "--mode no-handler");

  const struct {
    const char* name;
    SC_HANDLE h;
    DWORD startError;     // StartServiceA
    DWORD activateError;  // activation's request, answered at the end
  } cases[] = {
      {"Missing", missing, ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
      {"NotAProgram", notProgram, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
      {"ExitsNow", exitsNow, ERROR_PROCESS_ABORTED, ERROR_PROCESS_ABORTED},
      {"NoHandler", noHandler, ERROR_SUCCESS, ERROR_SERVICE_NO_THREAD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    const BOOL started = StartServiceA(c.h, 0, nullptr);
    EXPECT_EQ(c.startError, started ? ERROR_SUCCESS : GetLastError());
    if (started) {
      // Connected, then gave up before it ever ran: it is stopped by now or soon.
      const DWORD rc = tavrik::service::StartServiceForActivation(c.name, "", kPatienceMs);
      EXPECT_TRUE(rc == ERROR_SERVICE_NO_THREAD || rc == ERROR_SUCCESS) << rc;
    }
    // Activation's request: an error at once (its bound is ten minutes).
    EXPECT_EQ(c.activateError, tavrik::service::StartServiceForActivation(c.name, "", 600000));
    const SERVICE_STATUS_PROCESS s = Status(c.h);
    EXPECT_EQ(SERVICE_STOPPED, s.dwCurrentState);
    EXPECT_EQ(0u, s.dwProcessId);
    // The entry is as it was made.
    DWORD needed = 0;
    QueryServiceConfigA(c.h, nullptr, 0, &needed);
    std::vector<char> buf(needed);
    EXPECT_TRUE(QueryServiceConfigA(c.h, reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buf.data()), needed, &needed));
  }
  EXPECT_EQ(supervisor, tavrik::service::RunningSupervisor()) << "the same supervisor serves on";
  EXPECT_EQ(SERVICE_RUNNING, Status(keeper).dwCurrentState);
  StopAndWait(keeper, keeperPid);
}

TEST_F(ServiceE2E, ARunningServiceMarkedForDeletionGoesWhenItStops) {
  SC_HANDLE h = Create("Alpha");
  const pid_t pid = StartAndWaitRunning(h, "Alpha");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(DeleteService(h));
  SetLastError(0);
  EXPECT_FALSE(DeleteService(h));
  EXPECT_EQ(ERROR_SERVICE_MARKED_FOR_DELETE, GetLastError());
  EXPECT_EQ(nullptr, Create("alpha", "", false));
  EXPECT_EQ(ERROR_SERVICE_MARKED_FOR_DELETE, GetLastError());
  SC_HANDLE again = OpenServiceA(scm_, "Alpha", SERVICE_ALL_ACCESS);
  ASSERT_NE(nullptr, again) << "a marked entry still opens";
  handles_.push_back(again);
  EXPECT_EQ(SERVICE_RUNNING, Status(again).dwCurrentState);

  StopAndWait(h, pid);
  SERVICE_STATUS s{};
  SetLastError(0);
  EXPECT_FALSE(QueryServiceStatus(h, &s));
  // The same answer whether the supervisor is still there or has already
  // ended, having nothing left to run.
  EXPECT_EQ(ERROR_SERVICE_MARKED_FOR_DELETE, GetLastError()) << "a handle to an entry deleted since it was opened";
  EXPECT_EQ(nullptr, OpenServiceA(scm_, "Alpha", SERVICE_QUERY_STATUS));
  EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, GetLastError());
  EXPECT_NE(nullptr, Create("Alpha")) << "the name is free again";
}

// An entry marked for deletion whose service no longer runs, as a
// supervisor that was killed before its service stopped leaves it, goes with
// the next supervisor: one asked for by the client that starts it at once
// (that client hears it does not exist), the others once that first request
// has been served, before any service it starts is running.
TEST_F(ServiceE2E, EntriesLeftMarkedForDeletionGoWithTheNextSupervisor) {
  Create("Left");
  Create("Other");
  Create("Alpha");
  for (const char* name : {"Left", "Other"}) {
    HKEY k = nullptr;
    const std::string key = std::string("SYSTEM\\CurrentControlSet\\Services\\") + name;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_SET_VALUE, &k));
    const DWORD one = 1;
    EXPECT_EQ(ERROR_SUCCESS,
              RegSetValueExA(k, "DeleteFlag", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one));
    RegCloseKey(k);
  }
  auto present = [](const char* name) {
    HKEY k = nullptr;
    const std::string key = std::string("SYSTEM\\CurrentControlSet\\Services\\") + name;
    const LSTATUS rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k);
    if (rc == ERROR_SUCCESS) RegCloseKey(k);
    return rc == ERROR_SUCCESS;
  };
  ASSERT_EQ(0, tavrik::service::RunningSupervisor());
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST),
            tavrik::service::StartServiceForActivation("left", "", kPatienceMs));
  EXPECT_FALSE(present("Left")) << "gone before the answer";

  // Swept once the first request was served: by the supervisor above, or by
  // the one this start makes if that one has ended already.
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), tavrik::service::StartServiceForActivation("Alpha", "", kPatienceMs));
  EXPECT_FALSE(present("Other"));
  SC_HANDLE h = OpenServiceA(scm_, "Alpha", SERVICE_ALL_ACCESS);
  ASSERT_NE(nullptr, h);
  handles_.push_back(h);
  StopAndWait(h, static_cast<pid_t>(Status(h).dwProcessId));
  EXPECT_EQ(nullptr, OpenServiceA(scm_, "Other", SERVICE_QUERY_STATUS));
  EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, GetLastError());
}

// A raw connection to the supervisor's socket.
int ConnectRaw() {
  const std::string path = std::string(getenv("TAVRIK_ROOT")) + "/run/service/supervisor.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Reads until the supervisor closes the connection; the bytes it sent.
std::string ReadToEnd(int s) {
  std::string all;
  char buf[512];
  for (;;) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, kPatienceMs) != 1) {
      ADD_FAILURE() << "the connection stayed open";
      break;
    }
    const ssize_t n = read(s, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  return all;
}

std::string U32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

std::string Frame(const std::string& payload) { return U32(static_cast<uint32_t>(payload.size())) + payload; }

TEST_F(ServiceE2E, UnknownNamesAndGarbageOnTheSocketLeaveTheSupervisorServing) {
  SetLastError(0);
  EXPECT_EQ(nullptr, OpenServiceA(scm_, "Nope", SERVICE_QUERY_STATUS));
  EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, GetLastError());
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST),
            tavrik::service::StartServiceForActivation("Nope", "", kPatienceMs));

  SC_HANDLE h = Create("Alpha");
  const pid_t pid = StartAndWaitRunning(h, "Alpha");
  ASSERT_GT(pid, 0);
  const pid_t supervisor = tavrik::service::RunningSupervisor();
  static const char kRandom[] = "\x05\x00\x00\x00\x0c\x01\x00\x00\x00\x00 garbage \xff\xfe";
  const struct {
    const char* what;
    std::string bytes;
  } garbage[] = {
      {"a length above the bound", U32(0xFFFFFFF0) + "xxxx"},
      {"an unknown kind", Frame("\x7f")},
      {"a service's report from a client", Frame(std::string("\x29") + U32(1) + U32(4) + U32(0) + U32(0) + U32(0) +
                                                 U32(0) + U32(0))},
      {"a text running past its frame", Frame(std::string("\x0c") + U32(100) + "Alpha")},
      {"random bytes", std::string(kRandom, sizeof kRandom - 1)},
  };
  for (const auto& g : garbage) {
    SCOPED_TRACE(g.what);
    const int s = ConnectRaw();
    ASSERT_GE(s, 0);
    ASSERT_EQ(static_cast<ssize_t>(g.bytes.size()), write(s, g.bytes.data(), g.bytes.size()));
    const std::string answer = ReadToEnd(s);
    // The greeting (4 + 9 bytes), and nothing for the garbage: the
    // connection is dropped.
    EXPECT_EQ(13u, answer.size());
    close(s);
  }
  // Half a frame and then the end of the connection.
  const int s = ConnectRaw();
  ASSERT_GE(s, 0);
  ASSERT_EQ(3, write(s, "\x10\x00\x00", 3));
  close(s);

  EXPECT_EQ(supervisor, tavrik::service::RunningSupervisor());
  EXPECT_EQ(SERVICE_RUNNING, Status(h).dwCurrentState);
  StopAndWait(h, pid);
}

TEST_F(ServiceE2E, ManyClientsActivatingAtOnceStartOneSupervisorAndOneService) {
  Create("Alpha");
  constexpr int kClients = 8;
  std::vector<ChildProcess> clients(kClients);
  for (ChildProcess& c : clients) {
    ASSERT_TRUE(c.Fork([] {
      const DWORD rc = tavrik::service::StartServiceForActivation("Alpha", "", kPatienceMs);
      const pid_t supervisor = tavrik::service::RunningSupervisor();
      std::printf("%u %d\n", rc, supervisor);
      std::fflush(stdout);
      return 0;
    }));
  }
  std::string text;
  for (ChildProcess& c : clients) {
    EXPECT_EQ(0, c.Wait());
    text += c.Stdout();
  }
  std::set<std::string> answers;
  size_t lines = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    answers.insert(text.substr(at, nl - at));
    ++lines;
    at = nl + 1;
  }
  EXPECT_EQ(static_cast<size_t>(kClients), lines);
  ASSERT_EQ(1u, answers.size()) << "every client started or found the same running service and supervisor";
  EXPECT_EQ(0u, answers.begin()->find("0 ")) << *answers.begin();
  EXPECT_EQ(1u, Lines(LogOf("Alpha"), "process").size()) << "one service process";
  SC_HANDLE h = OpenServiceA(scm_, "Alpha", SERVICE_ALL_ACCESS);
  handles_.push_back(h);
  StopAndWait(h, static_cast<pid_t>(Status(h).dwProcessId));
}

TEST_F(ServiceE2E, AnotherUserMayNotStopAServiceButActivationMayStartWhatAnAppIdNames) {
  SC_HANDLE h = Create("Alpha");
  Create("Beta");
  const GUID appid = {0x6a1b2c3d, 0x4e5f, 0x4a6b, {0x8c, 0x9d, 0x0e, 0x1f, 0x20, 0x31, 0x42, 0x53}};
  SetClassesText("AppID\\" + GuidToString(appid), "LocalService", "Alpha");
  SetClassesText("AppID\\" + GuidToString(appid), "ServiceParameters", "-Service");

  // Nothing runs yet, and this user may not start the machine's supervisor:
  // activation on its behalf needs one that root (or the init system) runs.
  ChildProcess early;
  ASSERT_TRUE(early.Fork([] {
    std::printf("%u", tavrik::service::StartServiceForActivation("Alpha", "-Service", kPatienceMs));
    std::fflush(stdout);
    return 0;
  }, AsNobody()));
  EXPECT_EQ(0, early.Wait());
  EXPECT_EQ(std::to_string(ERROR_ACCESS_DENIED), early.Stdout());

  const pid_t pid = StartAndWaitRunning(h, "Alpha");
  ASSERT_GT(pid, 0);
  ChildProcess other;
  ASSERT_TRUE(other.Fork([] {
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SetLastError(0);
    SC_HANDLE stop = OpenServiceA(scm, "Alpha", SERVICE_STOP);
    std::printf("%u ", stop ? 0 : GetLastError());
    SC_HANDLE query = OpenServiceA(scm, "Alpha", SERVICE_QUERY_STATUS | SERVICE_INTERROGATE);
    SERVICE_STATUS s{};
    std::printf("%u ", ControlService(query, SERVICE_CONTROL_INTERROGATE, &s) ? s.dwCurrentState : 0);
    std::printf("%u ", tavrik::service::StartServiceForActivation("Alpha", "-Service", kPatienceMs));
    std::printf("%u ", tavrik::service::StartServiceForActivation("Alpha", "-Other", kPatienceMs));
    std::printf("%u", tavrik::service::StartServiceForActivation("Beta", "", kPatienceMs));
    std::fflush(stdout);
    return 0;
  }, AsNobody()));
  EXPECT_EQ(0, other.Wait());
  const std::string text = other.Stdout();
  // Stop refused at open; interrogate allowed; activation allowed only with
  // an AppID's name and parameters.
  EXPECT_EQ("5 4 0 5 5", text);
  EXPECT_EQ(SERVICE_RUNNING, Status(h).dwCurrentState) << "the service keeps running";
  EXPECT_EQ(1u, Lines(LogOf("Alpha"), "main").size());
  EXPECT_TRUE(Lines(LogOf("Beta"), "main").empty());
  StopAndWait(h, pid);
}

// ---- the sc tool against a running service

// Runs sc, as another user when `uid` is given.
tavrik_testing::Finished Sc(const std::vector<std::string>& args, uid_t uid = 0) {
  ChildProcess::Options o;
  o.argv = {tavrik_testing::BinDir() + "/sc"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  if (uid != 0) {
    o.uid = uid;
    o.gid = uid;
  }
  return tavrik_testing::Run(o);
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(ServiceE2E, ScStartsQueriesControlsAndStopsAService) {
  SC_HANDLE h = Create("Alpha");
  const tavrik_testing::Finished start = Sc({"start", "Alpha", "first"});
  ASSERT_EQ(0, start.code) << start.err;
  EXPECT_TRUE(Has(start.out, "SERVICE_NAME: Alpha\n")) << start.out;
  EXPECT_TRUE(Has(start.out, "        PID                : ")) << start.out;
  EXPECT_EQ(ERROR_SUCCESS, tavrik::service::StartServiceForActivation("Alpha", "", kPatienceMs));
  const pid_t pid = static_cast<pid_t>(Status(h).dwProcessId);

  const tavrik_testing::Finished query = Sc({"query", "Alpha"});
  EXPECT_EQ(0, query.code);
  EXPECT_TRUE(Has(query.out, "        STATE              : 4  RUNNING\n"
                             "                                (STOPPABLE, NOT_PAUSABLE, IGNORES_SHUTDOWN)\n"))
      << query.out;
  const tavrik_testing::Finished interrogate = Sc({"interrogate", "Alpha"});
  EXPECT_EQ(0, interrogate.code);
  EXPECT_TRUE(Has(interrogate.out, "4  RUNNING")) << interrogate.out;
  const tavrik_testing::Finished pause = Sc({"control", "Alpha", "pause"});
  EXPECT_EQ(1052 & 0xFF, pause.code);
  EXPECT_TRUE(Has(pause.err, "[SC] ControlService FAILED 1052:")) << pause.err;
  EXPECT_EQ(0, Sc({"control", "Alpha", "200"}).code);
  EXPECT_EQ((std::vector<std::string>{"control 4 main", "control 200 main"}), Lines(LogOf("Alpha"), "control"));

  // Another user: refused at once, and the service runs on.
  const tavrik_testing::Finished refused = Sc({"stop", "Alpha"}, 65534);
  EXPECT_EQ(5, refused.code);
  EXPECT_TRUE(Has(refused.err, "[SC] OpenService FAILED 5:\n\nAccess is denied.")) << refused.err;
  const tavrik_testing::Finished theirQuery = Sc({"query", "Alpha"}, 65534);
  EXPECT_EQ(0, theirQuery.code) << theirQuery.err;
  EXPECT_TRUE(Has(theirQuery.out, "4  RUNNING"));

  const tavrik_testing::Finished stop = Sc({"stop", "Alpha"});
  EXPECT_EQ(0, stop.code) << stop.err;
  EXPECT_TRUE(Has(stop.out, "3  STOP_PENDING") || Has(stop.out, "1  STOPPED")) << stop.out;
  ASSERT_TRUE(WaitForEnd(pid));
  const tavrik_testing::Finished after = Sc({"query", "Alpha"});
  EXPECT_TRUE(Has(after.out, "1  STOPPED")) << after.out;
  const tavrik_testing::Finished again = Sc({"stop", "Alpha"});
  EXPECT_EQ(1062 & 0xFF, again.code);
}

// ---- activation through the service

class Ref {
 public:
  ~Ref() {
    if (p) p->Release();
  }
  void** out() { return reinterpret_cast<void**>(&p); }
  IDispatch* p = nullptr;
};

LONG CallPid(IDispatch* object) {
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  VARIANT result;
  VariantInit(&result);
  EXPECT_EQ(S_OK, object->Invoke(activation_test::kDispPid, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result,
                                 nullptr, nullptr));
  return result.vt == VT_I4 ? result.lVal : 0;
}

TEST_F(ServiceE2E, ActivationStartsTheServiceAnAppIdNamesAndAgainAfterItDied) {
  ASSERT_EQ(S_OK, CoInitialize(nullptr));
  const GUID appid = {0x6a1b2c3d, 0x4e5f, 0x4a6b, {0x8c, 0x9d, 0x0e, 0x1f, 0x20, 0x31, 0x42, 0x54}};
  const std::string clsidKey = "CLSID\\" + GuidToString(activation_test::kTestClass);
  SetClassesText(clsidKey, "AppID", GuidToString(appid));
  SetClassesText("AppID\\" + GuidToString(appid), "LocalService", "Alpha");
  SetClassesText("AppID\\" + GuidToString(appid), "ServiceParameters", "-Service");
  SC_HANDLE h = Create("Alpha");
  ASSERT_NE(nullptr, h);

  pid_t first = 0;
  {
    Ref object;
    ASSERT_EQ(S_OK, CoCreateInstance(activation_test::kTestClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                                     object.out()));
    first = CallPid(object.p);
    EXPECT_EQ(static_cast<DWORD>(first), Status(h).dwProcessId) << "the service's process serves the class";
    EXPECT_EQ(Lines(LogOf("Alpha"), "main"), std::vector<std::string>{"main Alpha|-Service"})
        << "ServiceParameters are the start arguments";
  }
  ASSERT_EQ(0, kill(first, SIGKILL));
  ASSERT_TRUE(WaitForEnd(first));
  {
    Ref object;
    ASSERT_EQ(S_OK, CoCreateInstance(activation_test::kTestClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                                     object.out()));
    const pid_t second = CallPid(object.p);
    EXPECT_NE(first, second);
    EXPECT_EQ(static_cast<DWORD>(second), Status(h).dwProcessId);
  }
  StopAndWait(h, static_cast<pid_t>(Status(h).dwProcessId));

  // A service that cannot start fails the activation at once, not after
  // the ten-minute bound.
  ASSERT_TRUE(ChangeServiceConfigA(h, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                   ("\"" + program_ + "\" --mode exit-now").c_str(), nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr));
  std::string trace;
  SetDebugOutputHook([&trace](const char* text) { trace += text; });
  Ref object;
  EXPECT_EQ(CO_E_SERVER_EXEC_FAILURE, CoCreateInstance(activation_test::kTestClass, nullptr, CLSCTX_LOCAL_SERVER,
                                                       IID_IDispatch, object.out()));
  SetDebugOutputHook(nullptr);
  EXPECT_NE(std::string::npos, trace.find("ERROR_PROCESS_ABORTED")) << trace;
  CoUninitialize();
}

// Activation uses a service's class as soon as the service has published
// it, as the class is all it asked for: a service that serves but has not
// (yet) reported SERVICE_RUNNING is used all the same, well within the
// bound an activation waiting for SERVICE_RUNNING would wait out.
TEST_F(ServiceE2E, ActivationUsesTheClassAServiceHasPublishedBeforeItReportsRunning) {
  ScopedEnv bound{"TAVRIK_ACTIVATION_TIMEOUT_MS", "20000"};
  ASSERT_EQ(S_OK, CoInitialize(nullptr));
  const GUID appid = {0x6a1b2c3d, 0x4e5f, 0x4a6b, {0x8c, 0x9d, 0x0e, 0x1f, 0x20, 0x31, 0x42, 0x55}};
  const std::string clsidKey = "CLSID\\" + GuidToString(activation_test::kTestClass);
  SetClassesText(clsidKey, "AppID", GuidToString(appid));
  SetClassesText("AppID\\" + GuidToString(appid), "LocalService", "Alpha");
  SC_HANDLE h = Create("Alpha", "--mode never-running");
  ASSERT_NE(nullptr, h);
  {
    Ref object;
    ASSERT_EQ(S_OK, CoCreateInstance(activation_test::kTestClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                                     object.out()));
    const SERVICE_STATUS_PROCESS s = Status(h);
    EXPECT_EQ(static_cast<DWORD>(CallPid(object.p)), s.dwProcessId);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_START_PENDING), s.dwCurrentState);
  }
  CoUninitialize();
}

}  // namespace
