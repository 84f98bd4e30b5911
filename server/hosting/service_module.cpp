// CServiceModule: set-up, logging, and the members that arrive with the
// service manager and with registration. The run modes and the serving
// sequence are in serving.cpp, the lock count in lock_count.cpp, the process
// entry in entry.cpp and the command-line scan in switches.cpp.

#include "server/hosting/service_module.h"

#include <cstdio>

#include "platform/resources/resources.h"

namespace {

// The module whose ServiceMain the dispatcher calls (set by Init): the
// dispatcher's callback carries no context.
CServiceModule* g_serviceModule = nullptr;

}  // namespace

void CServiceModule::_ServiceMain(DWORD dwArgc, LPSTR* lpszArgv) {
  if (g_serviceModule) g_serviceModule->ServiceMain(dwArgc, lpszArgv);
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
}

void CServiceModule::ServiceMain(DWORD dwArgc, LPSTR* lpszArgv) {
  // The service's main function arrives with the service manager; the
  // stand-in dispatcher never calls it.
  (void)dwArgc;
  (void)lpszArgv;
}

void CServiceModule::ReportStatus(DWORD state) {
  serviceStatus.dwCurrentState = state;
  // Passing serviceStatus to SetServiceStatus arrives with the service
  // manager.
}

HRESULT CServiceModule::RegisterServer(BOOL bRegTypeLib, BOOL bService) {
  // Registration (registry scripts, AppID values, service entry, type
  // library) arrives with its own piece of work.
  (void)bRegTypeLib;
  (void)bService;
  return E_NOTIMPL;
}

HRESULT CServiceModule::UnregisterServer() {
  // As RegisterServer: arrives with the registration work.
  return E_NOTIMPL;
}

void CServiceModule::LogEvent(LPCSTR pszFormat, ...) {
  char msg[256];
  va_list args;
  va_start(args, pszFormat);
  vsnprintf(msg, sizeof msg, pszFormat, args);
  va_end(args);

  if (isService) {
    ReportServiceInformation(serviceName, msg);
  } else {
    std::fputs(msg, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}
