// The few service-manager and event-log calls the server's module makes,
// standing in until the service manager (platform/service) exists: the
// dispatcher refuses every process, as Windows refuses one that the service
// control manager did not start, and the event log receives nothing.
//
// Compatibility: the Win32 names, records, values and results
// (StartServiceCtrlDispatcherA fails with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT,
// 1063), so the module is written exactly as it will run against the real
// service manager. When platform/service lands, this header and its source
// give way to it; nothing else in the server names them.
#pragma once

#include "platform/base/hresult.h"
#include "platform/base/types.h"

// ---- service records
struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};

using LPSERVICE_MAIN_FUNCTIONA = void (*)(DWORD dwNumServicesArgs, LPSTR* lpServiceArgVectors);

struct SERVICE_TABLE_ENTRYA {
  LPSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
};

// ---- values
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_ACCEPT_STOP = 1;

// ---- dispatcher
// Hands the calling thread to the service manager. Stand-in: no service
// manager exists yet, so no process can have been started by it: FALSE with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, and no service main function runs.
BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* lpServiceStartTable);

// ---- event log
// Writes one information entry with `text` as its only string under the
// event source `source`. Stand-in: there is no event log yet; the entry is
// dropped and the answer is false, as when no event source can be
// registered (which a service that logs treats as "drop silently").
bool ReportServiceInformation(LPCSTR source, LPCSTR text);
