// CServiceModule's run modes and serving sequence: the dispatcher or the
// local server, the apartment, call security, the class objects, the
// message loop and the shutdown.

#include "platform/activation/activation.h"
#include "platform/base/errors.h"
#include "platform/base/guid.h"
#include "platform/rpc/objbase.h"
#include "server/hosting/call_security.h"
#include "server/hosting/service_module.h"
#include "server/hosting/stop_signals.h"

void CServiceModule::Start() {
  SERVICE_TABLE_ENTRYA table[] = {{serviceName, &CServiceModule::_ServiceMain}, {nullptr, nullptr}};
  if (isService && !StartServiceCtrlDispatcherA(table)) isService = FALSE;
  if (!isService) Run();
}

void CServiceModule::Run() {
  loopThreadId = GetCurrentThreadId();
  // The results are not checked: a step that fails leaves the server with
  // less, never without its loop.
  CoInitialize(nullptr);
  // In local-server mode SIGTERM and SIGINT are the stop request: they end
  // the loop below as WM_QUIT does, so the class objects are revoked (the
  // manager is cut off from its clients) and the register is saved once
  // more before the process ends. Installed once the thread has its queue
  // and before any class object exists.
  StopSignals stopSignals(isService ? 0 : static_cast<DWORD>(loopThreadId));
  // Recorded by COM for the whole run; freed once the apartment is gone.
  CallSecurityDescriptor securityDescriptor;
  InitializeCallSecurity(&securityDescriptor);
  // Nothing is published unless every class object is: a server that
  // cannot publish says so and ends with the failure instead of claiming to
  // have started.
  const HRESULT published = RegisterClassObjects();
  if (FAILED(published)) {
    RevokeClassObjects();  // those registered before the failing row
    RecordStartFailure(published);
    CoUninitialize();
    return;
  }
  LogEvent("Service started");
  if (isService) ReportStatus(SERVICE_RUNNING);

  MSG msg;
  // GetMessageA answers 0 for WM_QUIT; -1 (a bad argument, which this call
  // never passes) ends the loop too rather than spinning on the error.
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
  stopSignals.KeepIgnoringAfterwards();

  RevokeClassObjects();
  CoUninitialize();
}

HRESULT CServiceModule::RegisterClassObjects() {
  for (_ATL_OBJMAP_ENTRY* e = GetObjectMap(); e && e->pclsid; ++e) {
    // A row without a class object (the collection) registers nothing.
    if (!e->pfnGetClassObject) continue;
    IUnknown* classObject = nullptr;  // the only reference, released below
    HRESULT hr = e->pfnGetClassObject(IID_IUnknown, reinterpret_cast<void**>(&classObject));
    if (FAILED(hr)) {
      failedStep = "making the class object of " + GuidToString(*e->pclsid);
      return hr;
    }
    hr = CoRegisterClassObject(*e->pclsid, classObject, CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER, REGCLS_MULTIPLEUSE,
                               &e->dwRegister);
    // COM holds the class object from here on; it dies when revoked.
    classObject->Release();
    if (FAILED(hr)) {
      e->dwRegister = 0;
      failedStep = "publishing the class object of " + GuidToString(*e->pclsid);
      return hr;
    }
  }
  return S_OK;
}

void CServiceModule::RecordStartFailure(HRESULT hr) {
  LogEvent("Service not started: %s failed: %s", failedStep.c_str(), DescribeHResult(hr).c_str());
  std::lock_guard<std::mutex> hold(statusLock);
  // A Win32 failure travels as its Win32 code; any other HRESULT as a
  // service-specific code, as the service manager expects both.
  if (HRESULT_FACILITY(hr) == FACILITY_WIN32) {
    serviceStatus.dwWin32ExitCode = HRESULT_CODE(hr);
    serviceStatus.dwServiceSpecificExitCode = 0;
  } else {
    serviceStatus.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    serviceStatus.dwServiceSpecificExitCode = static_cast<DWORD>(hr);
  }
  startFailed = true;
}

void CServiceModule::RevokeClassObjects() {
  for (_ATL_OBJMAP_ENTRY* e = GetObjectMap(); e && e->pclsid; ++e) {
    if (!e->pfnGetClassObject) continue;
    // Revoking the manager's class object releases its last reference: the
    // manager is cut off from its clients and destroyed, and the collection
    // saves the register once more.
    if (e->dwRegister == 0) return;  // never registered: neither is any later row
    HRESULT hr = CoRevokeClassObject(e->dwRegister);
    e->dwRegister = 0;
    if (FAILED(hr)) return;
  }
}
