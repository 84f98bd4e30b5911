// CServiceModule's service side: the service's main function, the control
// handler and the status reports.
//
// The reports, in order: SERVICE_START_PENDING once the handler is
// installed, SERVICE_RUNNING from Run once the class objects are published,
// SERVICE_STOP_PENDING from the handler on a stop, SERVICE_STOPPED once Run
// has returned. Every report sends the whole record, which accepts stop
// only and carries check point and wait hint of 0, and exit codes of 0
// unless the classes could not be published (SERVICE_STOPPED then follows
// SERVICE_START_PENDING with the failure).

#include "platform/rpc/objbase.h"
#include "server/hosting/service_module.h"

void CServiceModule::ServiceMain(DWORD dwArgc, LPSTR* lpszArgv) {
  // The arguments ("-Service" from the AppID's ServiceParameters when
  // activation starts the service) change nothing.
  (void)dwArgc;
  (void)lpszArgv;
  {
    std::lock_guard<std::mutex> hold(statusLock);
    serviceStatus.dwCurrentState = SERVICE_START_PENDING;
  }
  // This thread gets its message queue, and loopThreadId names it, before
  // the handler can run: a stop delivered while the service is still
  // starting (the supervisor going away, which stops its services) then
  // waits in the queue and ends the loop as soon as Run enters it, rather
  // than being posted to a thread without a queue and lost.
  MSG msg;
  PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
  loopThreadId = GetCurrentThreadId();

  statusHandle = RegisterServiceCtrlHandlerA(serviceName, &CServiceModule::_Handler);
  if (!statusHandle) {
    // Nothing is reported: the service manager sees the main function
    // return without the service having run.
    LogEvent("Handler not installed");
    return;
  }
  ReportStatus(SERVICE_START_PENDING);
  {
    std::lock_guard<std::mutex> hold(statusLock);
    serviceStatus.dwWin32ExitCode = 0;
    serviceStatus.dwCheckPoint = 0;
    serviceStatus.dwWaitHint = 0;
  }

  Run();  // reports SERVICE_RUNNING once the class objects are published

  // A service that never started has logged why; the stopped state carries
  // the failure in its exit codes.
  if (!startFailed) LogEvent("Service stopped");
  // The last act of this thread: once it is reported the dispatcher returns
  // on the main thread and the process ends.
  ReportStatus(SERVICE_STOPPED);
}

void CServiceModule::ControlHandler(DWORD dwOpcode) {
  switch (dwOpcode) {
    case SERVICE_CONTROL_STOP:
      // Cooperative: the loop ends once the calls in progress are done, and
      // Run then revokes the class objects, which cuts the manager off from
      // its clients, before the stop is reported.
      ReportStatus(SERVICE_STOP_PENDING);
      PostThreadMessageA(loopThreadId, WM_QUIT, 0, 0);
      break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_INTERROGATE:  // the status is not reported again
    case SERVICE_CONTROL_SHUTDOWN:
      break;
    default:
      LogEvent("Bad service request");
      break;
  }
}

void CServiceModule::ReportStatus(DWORD state) {
  std::lock_guard<std::mutex> hold(statusLock);
  serviceStatus.dwCurrentState = state;
  // A failed report is not noticed: the service manager keeps the last
  // state it got.
  SetServiceStatus(statusHandle, &serviceStatus);
}
