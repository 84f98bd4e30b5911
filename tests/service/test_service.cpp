// A service for the service-manager tests, run by the supervisor from its
// ImagePath: service_test_service --log FILE [--mode MODE] [--pausable].
// It serves as zandro does: the main thread enters the dispatcher, the
// service main function becomes a COM apartment that publishes the
// activation tests' class and runs a message loop, and the handler turns a
// stop into WM_QUIT for that loop. Every step is appended to FILE:
//   "process <pid>"              the process started
//   "main <arg0>|<arg1>|..."     the service main function ran with these
//   "control <code> <thread>"    the handler ran ("main" thread or "other")
//   "stopped"                    the stopped state is about to be reported
// Modes: serve (the default), exit-now (ends with 3 before the dispatcher),
// no-handler (the main function returns without installing a handler),
// never-running (publishes and serves, but stays SERVICE_START_PENDING).
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/activation/activation.h"
#include "platform/rpc/objbase.h"
#include "platform/service/service.h"
#include "tests/activation/test_class.h"
#include "tests/activation/test_object.h"

namespace {

std::string g_log;
std::string g_mode = "serve";
bool g_pausable = false;
SERVICE_STATUS_HANDLE g_handle = nullptr;
SERVICE_STATUS g_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
std::atomic<DWORD> g_loopThread{0};

void Log(const std::string& line) {
  const int fd = open(g_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!write(fd, text.data(), text.size());
  close(fd);
}

void Report(DWORD state) {
  g_status.dwCurrentState = state;
  SetServiceStatus(g_handle, &g_status);
}

void Handler(DWORD code) {
  const bool onMain = syscall(SYS_gettid) == getpid();
  Log("control " + std::to_string(code) + (onMain ? " main" : " other"));
  switch (code) {
    case SERVICE_CONTROL_STOP:
      Report(SERVICE_STOP_PENDING);
      PostThreadMessageA(g_loopThread, WM_QUIT, 0, 0);
      break;
    case SERVICE_CONTROL_PAUSE:
      Report(SERVICE_PAUSED);
      break;
    case SERVICE_CONTROL_CONTINUE:
      Report(SERVICE_RUNNING);
      break;
    default:
      break;
  }
}

void ServiceMain(DWORD argc, LPSTR* argv) {
  std::string line = "main";
  for (DWORD i = 0; i < argc; ++i) line += std::string(i == 0 ? " " : "|") + argv[i];
  Log(line);
  if (g_mode == "no-handler") return;
  g_handle = RegisterServiceCtrlHandlerA(argv[0], Handler);
  if (!g_handle) return;
  g_status.dwControlsAccepted = SERVICE_ACCEPT_STOP | (g_pausable ? SERVICE_ACCEPT_PAUSE_CONTINUE : 0);
  Report(SERVICE_START_PENDING);
  g_loopThread = GetCurrentThreadId();
  CoInitialize(nullptr);
  static DWORD cookie = 0;
  auto* factory = new activation_test::TestFactory(&cookie);
  CoRegisterClassObject(activation_test::kTestClass, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
  factory->Release();
  if (g_mode != "never-running") Report(SERVICE_RUNNING);
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
  if (cookie != 0) CoRevokeClassObject(cookie);
  CoUninitialize();
  Log("stopped");
  Report(SERVICE_STOPPED);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--log" && i + 1 < argc) g_log = argv[++i];
    if (a == "--mode" && i + 1 < argc) g_mode = argv[++i];
    if (a == "--pausable") g_pausable = true;
  }
  Log("process " + std::to_string(getpid()));
  if (g_mode == "exit-now") return 3;
  SERVICE_TABLE_ENTRYA table[] = {{const_cast<char*>("TestService"), ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherA(table)) {
    Log("dispatcher failed " + std::to_string(GetLastError()));
    return 1;
  }
  return 0;
}
