// CServiceModule: set-up and logging. The run modes and the serving
// sequence are in serving.cpp, the service's main function and control
// handler in service_control.cpp, registration in registration.cpp, the
// lock count in lock_count.cpp, the process entry in entry.cpp and the
// command-line scan in switches.cpp.

#include "server/hosting/service_module.h"

#include <cstdio>

#include "platform/resources/resources.h"
#include "platform/service/eventlog.h"

namespace {

// The module whose ServiceMain and ControlHandler the dispatcher calls (set
// by Init): the dispatcher's callbacks carry no context.
CServiceModule* g_serviceModule = nullptr;

}  // namespace

void CServiceModule::_ServiceMain(DWORD dwArgc, LPSTR* lpszArgv) {
  if (g_serviceModule) g_serviceModule->ServiceMain(dwArgc, lpszArgv);
}

void CServiceModule::_Handler(DWORD dwOpcode) {
  if (g_serviceModule) g_serviceModule->ControlHandler(dwOpcode);
}

CServiceModule::~CServiceModule() {
  if (g_serviceModule == this) g_serviceModule = nullptr;
}

void CServiceModule::Init(_ATL_OBJMAP_ENTRY* p, HINSTANCE h, UINT nServiceNameID, const GUID* plibid) {
  SetObjectMap(p);
  m_hInst = h;
  if (plibid) m_libid = *plibid;
  g_serviceModule = this;
  isService = TRUE;

  // An absent string leaves the name empty (LoadStringA empties the buffer).
  LoadStringA(h, nServiceNameID, serviceName, sizeof serviceName);
  LoadStringA(h, IDS_DISPLAYNAME, displayName, sizeof displayName);

  statusHandle = nullptr;
  serviceStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  serviceStatus.dwCurrentState = SERVICE_STOPPED;
  serviceStatus.dwControlsAccepted = SERVICE_ACCEPT_STOP;
  serviceStatus.dwWin32ExitCode = 0;
  serviceStatus.dwServiceSpecificExitCode = 0;
  serviceStatus.dwCheckPoint = 0;
  serviceStatus.dwWaitHint = 0;
  startFailed = false;
  failedStep.clear();
}

void CServiceModule::LogEvent(LPCSTR pszFormat, ...) {
  char msg[256];
  va_list args;
  va_start(args, pszFormat);
  vsnprintf(msg, sizeof msg, pszFormat, args);
  va_end(args);

  if (isService) {
    // No message file is registered for the source: the entry carries the
    // text as its only string, event id 0, category 0. A source that cannot
    // be registered drops the message.
    HANDLE source = RegisterEventSourceA(nullptr, serviceName);
    if (source) {
      LPCSTR strings[1] = {msg};
      ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
      DeregisterEventSource(source);
    }
  } else {
    std::fputs(msg, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}
