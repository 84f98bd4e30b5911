// The server's module object, CServiceModule: the process-wide state of
// zandro (service name, status record, loop thread, run mode, lock count,
// class table) and the serving sequence that every run mode ends in: the
// apartment, call security, the class objects, the message loop that COM
// delivers calls through, and the shutdown when the loop ends.
//
// Compatibility: the behaviour clients and the service manager rely on. The
// lock count is the module's (CAtlModule's) count, changed only with
// interlocked operations; in local-server mode its return to zero posts
// WM_QUIT to the loop thread, with no delay and no idle time-out, so the
// process ends as soon as the last client reference, user object and
// enumerator is gone. Class objects are registered in class-table order
// with CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER and REGCLS_MULTIPLEUSE and
// revoked in the same order; "Service started" is logged in both modes,
// to the standard output outside service mode.
#pragma once

#include <atomic>
#include <cstdarg>

#include "platform/atl/atlbase.h"
#include "server/hosting/service_standin.h"

// The instance handle as platform/base/process.h declares it. Not included
// from there: its HWND and objbase.h's disagree, and the serving code needs
// objbase.h.
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;

// ---- the module

class CServiceModule : public CAtlModule {
 public:
  CServiceModule() = default;
  CServiceModule(const CServiceModule&) = delete;
  CServiceModule& operator=(const CServiceModule&) = delete;
  ~CServiceModule() override;

  // ---- set-up
  // Takes the class table (the module does not own it), the instance whose
  // string table names the service, the id of the service-name string and
  // the type library's id. Loads serviceName from nServiceNameID and
  // displayName from string 109; sets isService, a null statusHandle and
  // the status record of a stopped own-process service that accepts stop.
  void Init(_ATL_OBJMAP_ENTRY* p, HINSTANCE h, UINT nServiceNameID, const GUID* plibid);

  // ---- run modes
  // Enters the service control dispatcher when isService is set; when that
  // fails (the process was not started by the service manager) or isService
  // is clear, serves as a local server on the calling thread. Returns when
  // serving has ended.
  void Start();
  // The serving sequence on the calling thread; returns when its message
  // loop ends. No step's failure stops it: a failing step leaves the server
  // with less (no call security, fewer class objects) but still looping.
  void Run();

  // ---- service control
  // The service's main function and status reports. They arrive with the
  // service manager; until then the dispatcher never starts a service
  // (service_standin.h), so ServiceMain never runs.
  void ServiceMain(DWORD dwArgc, LPSTR* lpszArgv);
  // The function the dispatcher's table names: forwards to ServiceMain of
  // the module that ran Init last.
  static void _ServiceMain(DWORD dwArgc, LPSTR* lpszArgv);
  // Stores `state` as the current state of serviceStatus. Reporting it to
  // the service manager arrives with the service manager.
  void ReportStatus(DWORD state);

  // ---- registration
  // Register the classes, the AppID and the type library (bRegTypeLib), as
  // a service or as a plain local server (bService); remove all of it.
  // Their bodies arrive with the registration work: until then both answer
  // E_NOTIMPL, which the process returns as its exit code.
  HRESULT RegisterServer(BOOL bRegTypeLib, BOOL bService);
  HRESULT UnregisterServer();

  // ---- lock count
  // Interlocked; each returns the new count. Unlock at zero in local-server
  // mode posts WM_QUIT (both parameters 0) to loopThreadId; in service mode
  // only a stop request ends the loop.
  LONG Lock() override;
  LONG Unlock() override;

  // ---- logging
  // printf-style; the text is cut to 255 bytes. In service mode an
  // information entry in the event log under serviceName (dropped when no
  // event source can be registered); otherwise the standard output, with a
  // line feed, flushed at once so that whoever reads a pipe sees it.
  void LogEvent(LPCSTR pszFormat, ...) __attribute__((format(printf, 2, 3)));

  // ---- state (one process, one module; read by the service control code)
  char serviceName[256] = {};
  char displayName[256] = {};
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  SERVICE_STATUS serviceStatus = {};
  // Written by Run before any class object exists; read by Unlock and by
  // the control handler on other threads.
  std::atomic<DWORD> loopThreadId{0};
  std::atomic<BOOL> isService{FALSE};
  HINSTANCE m_hInst = nullptr;

 private:
  void RegisterClassObjects();
  void RevokeClassObjects();
};

// ---- command line

// The position just after the first character of `p1` that is one of the
// separators in `p2`, walking both with CharNextA; nullptr when p1 is null
// or ends first.
LPCSTR FindNextSwitch(LPCSTR p1, LPCSTR p2);

// What a command line asks for. A switch counts only as the last text on
// the line: the whole rest of the line behind a "-" or "/" is compared,
// without regard to case, with "UnregServer", "RegServer" and "Service", in
// that order. Anything else behind a separator (-Embedding, which COM
// passes to local servers, included) is passed over.
enum class ServerSwitch { kNone, kUnregServer, kRegServer, kService };
ServerSwitch FindServerSwitch(LPCSTR commandLine);

// ---- process entry

// zandro's class table: TavrikLicMgr (singleton class object), TavrikUser
// (ordinary class object), TavrikUserCollection (no class object), then the
// end row. Registration order is table order.
extern _ATL_OBJMAP_ENTRY ObjectMap[];

// Id of the service-name string in zandro's string table.
constexpr UINT IDS_SERVICENAME = 100;
constexpr UINT IDS_DISPLAYNAME = 109;

// The process entry of zandro: initialises `module` with ObjectMap, reads
// GetCommandLineA and either runs a registration switch (answering its
// result) or, when HKEY_CLASSES_ROOT\AppID\{AppID} names a LocalService,
// serves (answering the status record's Win32 exit code, 0). A missing AppID
// key or subkey answers the registry's error code (2 on a machine where the
// server was never registered); a missing or over-long LocalService value
// answers 0 at once, serving nothing. The result is the exit code.
int ServerMain(CServiceModule& module, HINSTANCE hInstance);
