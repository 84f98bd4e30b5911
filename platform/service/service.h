// The service control manager: the service database, the calls that create,
// configure, start, stop and query services, and the dispatcher side that a
// service process uses to talk back to the manager.
//
// Compatibility: the Win32 service API. Names, records, values, access rights
// and the Win32 error codes each call leaves in GetLastError are Windows'
// own, because the server's module and the `sc` tool are written against
// them. The service database is the registry (platform/registry):
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\<name> holds
// ImagePath, DisplayName, Type, Start, ErrorControl, DependOnService and
// ObjectName with the Windows types, and another program reading that key
// sees what it would see on Windows.
//
// Where services run. A supervisor process of our own runs the services of
// one TAVRIK_ROOT (see supervisor.h): it starts a service process from its
// ImagePath, gives it a control channel, takes its status reports and
// delivers controls to its handler. The calls below reach it over a Unix
// socket in the root's runtime folder, starting it on first need; a caller
// never has to know whether it was already running. A service runs with the
// supervisor's identity.
//
// Who may do what. Reading the database and the status (OpenSCManagerA,
// OpenServiceA, QueryServiceStatus, QueryServiceConfigA) is open to every
// local user. Creating, deleting, configuring, starting, stopping and
// sending controls are root's (euid 0): anyone else gets ERROR_ACCESS_DENIED
// from the call that needs the right (at OpenSCManagerA/OpenServiceA when the
// access asked for includes it, as Windows checks access at open).
//
// Not supported: other machines, load-order groups and tags, accounts
// other than the supervisor's own (lpServiceStartName is stored as
// ObjectName and shown, never used to switch identity), passwords (ignored,
// never stored), several services in one process.
#pragma once

#include "platform/base/hresult.h"
#include "platform/base/kernel.h"
#include "platform/base/types.h"
#include "platform/registry/registry.h"  // DELETE and the other standard rights

// ---- handles
// A handle to the service manager or to one service; closed with
// CloseServiceHandle. Handles belong to the process that opened them.
struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
using LPSC_HANDLE = SC_HANDLE*;

// The handle a service's control-handler registration returns; it is passed
// to SetServiceStatus and never closed.
struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;

// ---- records
struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;

// The status with the service's process (QueryServiceStatusEx).
struct SERVICE_STATUS_PROCESS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
  DWORD dwProcessId;     // 0 while no process runs the service
  DWORD dwServiceFlags;  // never SERVICE_RUNS_IN_SYSTEM_PROCESS here
};
using LPSERVICE_STATUS_PROCESS = SERVICE_STATUS_PROCESS*;

enum SC_STATUS_TYPE { SC_STATUS_PROCESS_INFO = 0 };
constexpr DWORD SERVICE_RUNS_IN_SYSTEM_PROCESS = 0x00000001;

// A service's configuration as QueryServiceConfigA hands it out: the record
// followed, in the same caller's buffer, by the texts its pointers name.
// lpDependencies is a list of names each ended by a zero, the list ended by
// one more zero.
struct QUERY_SERVICE_CONFIGA {
  DWORD dwServiceType;
  DWORD dwStartType;
  DWORD dwErrorControl;
  LPSTR lpBinaryPathName;
  LPSTR lpLoadOrderGroup;
  DWORD dwTagId;
  LPSTR lpDependencies;
  LPSTR lpServiceStartName;
  LPSTR lpDisplayName;
};
using LPQUERY_SERVICE_CONFIGA = QUERY_SERVICE_CONFIGA*;

using LPSERVICE_MAIN_FUNCTIONA = void (*)(DWORD dwNumServicesArgs, LPSTR* lpServiceArgVectors);

struct SERVICE_TABLE_ENTRYA {
  LPSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
};
using LPSERVICE_TABLE_ENTRYA = SERVICE_TABLE_ENTRYA*;

using LPHANDLER_FUNCTION = void (*)(DWORD dwControl);

// ---- the database's name
constexpr const char* SERVICES_ACTIVE_DATABASEA = "ServicesActive";

// ---- service types
constexpr DWORD SERVICE_KERNEL_DRIVER = 0x00000001;
constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x00000002;
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;
constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x00000020;
constexpr DWORD SERVICE_WIN32 = SERVICE_WIN32_OWN_PROCESS | SERVICE_WIN32_SHARE_PROCESS;
constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x00000100;

// ---- start types
constexpr DWORD SERVICE_BOOT_START = 0;
constexpr DWORD SERVICE_SYSTEM_START = 1;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;

// ---- error control
constexpr DWORD SERVICE_ERROR_IGNORE = 0;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;
constexpr DWORD SERVICE_ERROR_SEVERE = 2;
constexpr DWORD SERVICE_ERROR_CRITICAL = 3;

// ChangeServiceConfigA: leave this number unchanged.
constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFF;

// ---- current states
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;

// ---- control codes (128 to 255 are the service's own)
constexpr DWORD SERVICE_CONTROL_STOP = 0x00000001;
constexpr DWORD SERVICE_CONTROL_PAUSE = 0x00000002;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 0x00000003;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 0x00000004;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 0x00000005;
constexpr DWORD SERVICE_CONTROL_PARAMCHANGE = 0x00000006;

// ---- controls a service accepts (dwControlsAccepted)
constexpr DWORD SERVICE_ACCEPT_STOP = 0x00000001;
constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x00000002;
constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x00000004;
constexpr DWORD SERVICE_ACCEPT_PARAMCHANGE = 0x00000008;

// ---- access rights: the manager
constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
constexpr DWORD SC_MANAGER_LOCK = 0x0008;
constexpr DWORD SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
constexpr DWORD SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0x000F003F;

// ---- access rights: a service
constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
constexpr DWORD SERVICE_START = 0x0010;
constexpr DWORD SERVICE_STOP = 0x0020;
constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
constexpr DWORD SERVICE_INTERROGATE = 0x0080;
constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
constexpr DWORD SERVICE_ALL_ACCESS = 0x000F01FF;

// ---- the manager and its database
// Opens the service manager of this machine. lpMachineName must be null or
// empty (another machine: RPC_S_SERVER_UNAVAILABLE, as for one that cannot
// be reached); lpDatabaseName null or SERVICES_ACTIVE_DATABASEA (another
// name: ERROR_DATABASE_DOES_NOT_EXIST). Opening does not need the
// supervisor; the calls that act on a running service start it. Access that
// needs root (SC_MANAGER_CREATE_SERVICE, SC_MANAGER_LOCK,
// SC_MANAGER_MODIFY_BOOT_CONFIG, and so SC_MANAGER_ALL_ACCESS) asked for by
// another user: nullptr with ERROR_ACCESS_DENIED.
SC_HANDLE OpenSCManagerA(LPCSTR lpMachineName, LPCSTR lpDatabaseName, DWORD dwDesiredAccess);

// Adds a service to the database and opens it with dwDesiredAccess. The name
// is matched without regard to case, at most 256 characters, no '/' or '\'.
// lpDependencies: names each ended by a zero, the list by one more (may be
// null). lpBinaryPathName: the command line, a path in quotation marks when
// it holds blanks, optionally followed by arguments. Errors:
// ERROR_SERVICE_EXISTS (the name, or the display name, is taken),
// ERROR_SERVICE_MARKED_FOR_DELETE (an entry of that name waits for its
// process to end), ERROR_INVALID_NAME, ERROR_INVALID_PARAMETER (type, start
// type or error control out of range, no path), ERROR_ACCESS_DENIED (the
// manager handle lacks SC_MANAGER_CREATE_SERVICE).
SC_HANDLE CreateServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, LPCSTR lpDisplayName, DWORD dwDesiredAccess,
                         DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl, LPCSTR lpBinaryPathName,
                         LPCSTR lpLoadOrderGroup, LPDWORD lpdwTagId, LPCSTR lpDependencies,
                         LPCSTR lpServiceStartName, LPCSTR lpPassword);

// Opens an existing service. Errors: ERROR_SERVICE_DOES_NOT_EXIST,
// ERROR_INVALID_NAME, ERROR_ACCESS_DENIED (root-only rights asked for by
// another user: SERVICE_CHANGE_CONFIG, SERVICE_START, SERVICE_STOP,
// SERVICE_PAUSE_CONTINUE, SERVICE_USER_DEFINED_CONTROL, DELETE,
// WRITE_DAC, WRITE_OWNER).
SC_HANDLE OpenServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess);

// Marks the service for deletion. A stopped service's entry goes at once; a
// running one's when its process ends (until then opening it works, starting
// it and a second DeleteService give ERROR_SERVICE_MARKED_FOR_DELETE).
// The handle must carry DELETE.
BOOL DeleteService(SC_HANDLE hService);

// Closes a manager or service handle. Unknown or closed: FALSE with
// ERROR_INVALID_HANDLE.
BOOL CloseServiceHandle(SC_HANDLE hSCObject);

// ---- configuration
// The record and its texts in the caller's buffer. Too small (or null with
// 0 bytes): FALSE with ERROR_INSUFFICIENT_BUFFER and *pcbBytesNeeded set.
// The handle must carry SERVICE_QUERY_CONFIG.
BOOL QueryServiceConfigA(SC_HANDLE hService, LPQUERY_SERVICE_CONFIGA lpServiceConfig, DWORD cbBufSize,
                         LPDWORD pcbBytesNeeded);

// Changes what is given; SERVICE_NO_CHANGE and null pointers leave the rest
// as it is. Takes effect at the service's next start. The handle must carry
// SERVICE_CHANGE_CONFIG.
BOOL ChangeServiceConfigA(SC_HANDLE hService, DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl,
                          LPCSTR lpBinaryPathName, LPCSTR lpLoadOrderGroup, LPDWORD lpdwTagId,
                          LPCSTR lpDependencies, LPCSTR lpServiceStartName, LPCSTR lpPassword,
                          LPCSTR lpDisplayName);

// ---- running services
// Starts the service with the given arguments: the service main function
// receives the service name as its first argument, then these. Returns once
// the service process has been started and its dispatcher has connected
// (the service is then SERVICE_START_PENDING or later); it does not wait for
// SERVICE_RUNNING. The services it depends on are started first; "RPCSS"
// counts as a service that always runs. Errors:
// ERROR_SERVICE_ALREADY_RUNNING, ERROR_SERVICE_DISABLED,
// ERROR_SERVICE_MARKED_FOR_DELETE, ERROR_SERVICE_DEPENDENCY_DELETED (a
// dependency that is not in the database), ERROR_SERVICE_DEPENDENCY_FAIL (a
// dependency that could not be started), ERROR_FILE_NOT_FOUND,
// ERROR_ACCESS_DENIED or ERROR_BAD_EXE_FORMAT (ImagePath cannot be run),
// ERROR_PROCESS_ABORTED (the process ended before its dispatcher
// connected), ERROR_SERVICE_REQUEST_TIMEOUT (it did not connect within the
// bound). The handle must carry SERVICE_START.
BOOL StartServiceA(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCSTR* lpServiceArgVectors);

// Sends a control code to the service's handler and fills *lpServiceStatus
// with its latest status (also on the errors that concern the service's
// state). Needs SERVICE_STOP for SERVICE_CONTROL_STOP,
// SERVICE_PAUSE_CONTINUE for pause/continue, SERVICE_INTERROGATE for
// interrogate, SERVICE_USER_DEFINED_CONTROL for 128..255. Errors:
// ERROR_SERVICE_NOT_ACTIVE (not running), ERROR_INVALID_SERVICE_CONTROL
// (a code that cannot be sent: SHUTDOWN, or outside the known and user
// ranges), ERROR_SERVICE_CANNOT_ACCEPT_CTRL (the service does not accept it,
// or it is stop/start pending), ERROR_ACCESS_DENIED.
BOOL ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus);

// The latest status the service reported (SERVICE_STOPPED with its exit code
// once its process has ended). Needs SERVICE_QUERY_STATUS.
BOOL QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus);

// The same with the service's process id, as a SERVICE_STATUS_PROCESS in
// lpBuffer (InfoLevel SC_STATUS_PROCESS_INFO; another level gives
// ERROR_INVALID_LEVEL). A buffer below its size: ERROR_INSUFFICIENT_BUFFER
// with *pcbBytesNeeded set.
BOOL QueryServiceStatusEx(SC_HANDLE hService, SC_STATUS_TYPE InfoLevel, LPBYTE lpBuffer, DWORD cbBufSize,
                          LPDWORD pcbBytesNeeded);

// ---- the service process's side
// Connects the calling thread to the supervisor that started this process
// and serves the table's first service (a process runs one service, and as
// for Windows' own-process services its name in the table is not matched):
// the service main function runs on a thread of its own with the service
// name and the start arguments; controls are delivered to the handler on
// this thread, one at a time. Returns TRUE once the service has reported
// SERVICE_STOPPED, or once its main function has returned without having
// reported anything after SERVICE_START_PENDING (the supervisor then records
// it as stopped, Win32 exit code ERROR_SERVICE_NO_THREAD).
// A process that the supervisor did not start: FALSE with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT at once, nothing run. A null or
// empty table: FALSE with ERROR_INVALID_PARAMETER.
BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* lpServiceStartTable);

// Called by the service main function: installs the control handler and
// returns the handle for SetServiceStatus (the name is not matched, as
// above). Outside a running dispatcher: nullptr with
// ERROR_SERVICE_DOES_NOT_EXIST; a null handler: ERROR_INVALID_PARAMETER.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR lpServiceName, LPHANDLER_FUNCTION lpHandlerProc);

// Reports the service's status to the supervisor; the whole record is kept
// and handed to QueryServiceStatus callers. A state outside 1..7: FALSE with
// ERROR_INVALID_DATA; an unknown handle: ERROR_INVALID_HANDLE; a null record:
// ERROR_INVALID_PARAMETER.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus);
