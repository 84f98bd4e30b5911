// Stand-ins for the service manager and the event log; replaced by
// platform/service (see service_standin.h).

#include "server/hosting/service_standin.h"

#include "platform/base/kernel.h"

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* lpServiceStartTable) {
  if (!lpServiceStartTable) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // No service manager started this process (none exists yet).
  SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  return FALSE;
}

bool ReportServiceInformation(LPCSTR source, LPCSTR text) {
  (void)source;
  (void)text;
  return false;
}
