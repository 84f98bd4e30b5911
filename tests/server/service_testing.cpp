// Support for the tests of zandro as a service (service_testing.h).

#include "tests/server/service_testing.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include "platform/registry/registry.h"
#include "platform/service/eventlog.h"
#include "platform/service/supervisor.h"

namespace server_testing {

namespace {

constexpr int kPatienceMs = 60000;  // only a broken build waits this long

bool Alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

}  // namespace

// ---- another user

std::optional<Account> Nobody() {
  const passwd* pw = getpwnam("nobody");
  if (!pw) return std::nullopt;
  return Account{pw->pw_uid, pw->pw_gid};
}

// ---- the service manager

std::optional<SERVICE_STATUS_PROCESS> QueryZandroService() {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? OpenServiceA(manager, kServiceName, SERVICE_QUERY_STATUS) : nullptr;
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  const bool ok = service && QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                                  sizeof status, &needed);
  const DWORD error = GetLastError();
  if (service) CloseServiceHandle(service);
  if (manager) CloseServiceHandle(manager);
  if (!ok) {
    ADD_FAILURE() << "querying the service: Win32 error " << error;
    return std::nullopt;
  }
  return status;
}

Finished RunSc(const std::vector<std::string>& args, const std::optional<Account>& as) {
  ChildProcess::Options options;
  options.argv = {BinDir() + "/sc"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  if (as) {
    options.uid = as->uid;
    options.gid = as->gid;
  }
  Finished f = tavrik_testing::Run(options);
  if (!f.error.empty()) ADD_FAILURE() << f.error;
  return f;
}

bool WaitForEnd(pid_t pid) {
  return tavrik_testing::WaitForProcessEnd(pid, std::chrono::milliseconds(kPatienceMs));
}

// ---- the event log

std::vector<std::string> ZandroEvents() {
  std::vector<std::string> texts;
  const HRESULT hr =
      tavrik::eventlog::ReadLog(tavrik::eventlog::ApplicationLogPath(), [&](const tavrik::eventlog::Entry& e) {
        if (e.source == kServiceName) texts.push_back(e.strings.empty() ? "<no text>" : e.strings[0]);
        return true;
      });
  EXPECT_EQ(hr, S_OK);
  return texts;
}

// ---- cleanup

void ServiceProcesses::EndAll() {
  const pid_t supervisor = tavrik::service::RunningSupervisor();
  if (supervisor != 0) {
    kill(supervisor, SIGTERM);
    if (!WaitForEnd(supervisor)) {
      ADD_FAILURE() << "the supervisor did not end";
      kill(supervisor, SIGKILL);
      WaitForEnd(supervisor);
    }
  }
  for (pid_t pid : pids_) {
    if (Alive(pid) && !WaitForEnd(pid)) {
      ADD_FAILURE() << "service process " << pid << " outlived its supervisor";
      kill(pid, SIGKILL);
      WaitForEnd(pid);
    }
  }
  pids_.clear();
}

// ---- fixtures

pid_t ServiceRootTest::ServicePid() {
  const std::optional<SERVICE_STATUS_PROCESS> status = QueryZandroService();
  const pid_t pid = status ? static_cast<pid_t>(status->dwProcessId) : 0;
  processes_.Note(pid);
  return pid;
}

Finished ServiceRootTest::RunZandroAs(const std::vector<std::string>& args, const std::optional<Account>& as) {
  ChildProcess::Options options;
  options.argv = {ZandroPath()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  if (as) {
    options.uid = as->uid;
    options.gid = as->gid;
  }
  Finished f = tavrik_testing::Run(options);
  if (!f.error.empty()) ADD_FAILURE() << f.error;
  return f;
}

void ZandroServiceTest::SetUp() {
  const Finished registered = RunZandroAs({"-Service"});
  ASSERT_EQ(registered.code, 0) << registered.err;
  // The product key the register lives under, which the installation makes.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Kestrane\\Tavrik 6.0", 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

}  // namespace server_testing
