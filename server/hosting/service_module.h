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
#include <mutex>
#include <string>

#include "platform/atl/atlbase.h"
#include "platform/base/process.h"
#include "platform/service/service.h"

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
  // loop ends. A failure of call security leaves the server without it but
  // serving. A class object that cannot be made or published ends the run
  // before the loop: those already published are revoked, "Service not
  // started: <step> failed: <error>" is logged instead of "Service
  // started", nothing is reported running, and the failure goes into the
  // status record's exit codes (startFailed set), which ServerMain answers.
  void Run();

  // ---- service control
  // The service's main function, on the thread the dispatcher makes for it:
  // registers the control handler (on failure logs "Handler not installed"
  // and returns without reporting anything), reports SERVICE_START_PENDING,
  // runs Run (which reports SERVICE_RUNNING), logs "Service stopped" and
  // reports SERVICE_STOPPED. When Run could not publish the classes, only
  // its failure is logged and SERVICE_STOPPED goes out with the failure in
  // dwWin32ExitCode (ERROR_SERVICE_SPECIFIC_ERROR and the HRESULT in
  // dwServiceSpecificExitCode for a failure that is no Win32 error). The
  // arguments ("-Service" from the AppID's ServiceParameters among them)
  // are ignored.
  void ServiceMain(DWORD dwArgc, LPSTR* lpszArgv);
  // The function the dispatcher's table names: forwards to ServiceMain of
  // the module that ran Init last.
  static void _ServiceMain(DWORD dwArgc, LPSTR* lpszArgv);
  // The control handler, on the dispatcher's thread. SERVICE_CONTROL_STOP
  // reports SERVICE_STOP_PENDING and posts WM_QUIT to loopThreadId; pause,
  // continue, interrogate and shutdown do nothing (interrogate reports
  // nothing again); any other code logs "Bad service request".
  void ControlHandler(DWORD dwOpcode);
  static void _Handler(DWORD dwOpcode);
  // Stores `state` as the current state of serviceStatus and hands the
  // whole record to SetServiceStatus with statusHandle; the result of that
  // call is ignored.
  void ReportStatus(DWORD state);

  // ---- registration
  // Registers the AppID, the classes and (bRegTypeLib) the type library,
  // as the service serviceName that activation starts on demand (bService)
  // or as a plain local server that serves nothing. Answers S_OK, the
  // failure of CoInitialize, the Win32 code of opening HKCR\AppID or its
  // subkey for writing, the first failing class script or the type
  // library's registration. A service entry and LocalService left by an
  // earlier registration are removed first; ServiceParameters is kept.
  HRESULT RegisterServer(BOOL bRegTypeLib, BOOL bService);
  // Removes the AppID, the service entry, the classes and the type library.
  // S_OK whatever fails after CoInitialize (whose failure it answers).
  HRESULT UnregisterServer();

  // ---- the service entry
  // Whether the service manager has an entry named serviceName (false also
  // when the manager cannot be opened with all access: not root).
  BOOL IsInstalled();
  // Creates the entry (demand start, own process, normal error control,
  // depending on RPCSS, the executable's path in quotation marks) unless one
  // exists; failures are shown with MessageBoxA and answer FALSE.
  BOOL Install();
  // Stops and deletes the entry when there is one. A running service's
  // deletion completes when it stops, so the stop is waited for (bounded),
  // so that a registration that follows makes its entry afresh; failures
  // are shown with MessageBoxA and answer FALSE.
  BOOL Uninstall();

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
  // Written by the service thread and by the control handler on the
  // dispatcher's thread: the service manager sends a stop only once the
  // service runs, and the service thread writes it again only after its
  // loop has ended, so the writers take turns; statusLock makes that
  // explicit rather than a data race.
  SERVICE_STATUS serviceStatus = {};
  std::mutex statusLock;
  // Written by Run before any class object exists; read by Unlock and by
  // the control handler on other threads.
  std::atomic<DWORD> loopThreadId{0};
  std::atomic<BOOL> isService{FALSE};
  HINSTANCE m_hInst = nullptr;
  // Set by Run when the classes could not be published; failedStep names
  // the step ("publishing the class object of {CLSID}").
  bool startFailed = false;
  std::string failedStep;

 private:
  // Makes and publishes the class objects in table order; the first
  // failure (failedStep says where) ends it.
  HRESULT RegisterClassObjects();
  // Logs the failure and records it in the status record's exit codes.
  void RecordStartFailure(HRESULT hr);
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

// Ids in zandro's string table: the service name, the display name.
constexpr UINT IDS_SERVICENAME = 100;
constexpr UINT IDS_DISPLAYNAME = 109;

// ---- registration scripts
// The REGISTRY resources of zandro: the AppID's, and one per class (the
// class table's rows name theirs). The class scripts share one text and
// differ by their variable tables.
constexpr UINT IDR_ZANDRO_APPID = 100;
constexpr UINT IDR_TAVRIKLICMGR = 101;
constexpr UINT IDR_TAVRIKUSER = 110;
constexpr UINT IDR_TAVRIKUSERCOLLECTION = 111;

// Runs the AppID's script (VER_APP_NAME "ZANDRO 6", VER_APP_UID the AppID,
// VER_MODULE_NAME the fixed "Zandro.EXE") for registration or removal.
HRESULT UpdateRegistryAppId(BOOL bRegister);
// One per class: its variable table (ProgIDs, CLSID, name, AppID, library
// id) and its script; each answers the registrar's result.
HRESULT UpdateRegistryTavrikLicMgr(BOOL bRegister);
HRESULT UpdateRegistryTavrikUser(BOOL bRegister);
HRESULT UpdateRegistryTavrikUserCollection(BOOL bRegister);
// The function of a class-table row, by the row's script id; nullptr for a
// row that has none.
using UpdateRegistryFunc = HRESULT (*)(BOOL bRegister);
UpdateRegistryFunc UpdateRegistryOf(const _ATL_OBJMAP_ENTRY& row);

// ---- the type library
// Registers the type library embedded in the executable at `modulePath`
// (its TYPELIB resource 1; when that does not load, the file with the
// extension ".tlb" in place of the executable's), with the folder of the
// path it was loaded from (up to and including its last '/', '\\' or ':')
// as help folder. Answers the load's or the registration's failure.
HRESULT RegisterServerTypeLib(const std::string& modulePath);
// Loads the library the same way and removes the registration its
// attributes name (library id, version, locale, system kind). Nothing
// happens when it does not load.
HRESULT UnregisterServerTypeLib(const std::string& modulePath);
// The ".tlb" file beside an executable: its extension (the last '.' of the
// file name) replaced, or ".tlb" appended when it has none.
std::string TypeLibFileBeside(const std::string& modulePath);
// The help folder of a library path: the path up to and including its last
// '/', '\\' or ':'; empty when it has none.
std::string HelpFolderOf(const std::string& path);
// The executable's full path (GetModuleFileNameA, not cut: Linux paths run
// past MAX_PATH); empty when it cannot be read.
std::string ModulePath(HINSTANCE hInstance);

// ---- process entry

// The process entry of zandro: initialises `module` with ObjectMap, reads
// GetCommandLineA and either runs a registration switch (answering its
// result) or, when HKEY_CLASSES_ROOT\AppID\{AppID} names a LocalService,
// serves (answering the status record's Win32 exit code: 0, or the failure
// that kept it from publishing its classes, its HRESULT when that is no
// Win32 error). A missing AppID key or subkey answers the registry's error
// code (2 on a machine where the server was never registered); a missing or
// over-long LocalService value answers 0 at once, serving nothing. The result is an HRESULT or a Win32
// error code; ExitStatusOf turns it into the process's exit status.
int ServerMain(CServiceModule& module, HINSTANCE hInstance);

// ---- exit status
// Linux keeps only the low 8 bits of an exit status, so an HRESULT whose
// low byte is 0 (0x80070100, say) would read as success. The status of a
// result: 0 for 0; otherwise its low byte, or 1 when that byte is 0.
int ExitStatusOf(DWORD result);
// One line for standard error naming a non-zero result in full: an HRESULT
// (high bit set) as "0x80070005 E_ACCESSDENIED: Access is denied.", a
// Win32 error code as "Win32 error 2: The system cannot find the file
// specified.".
std::string DescribeResult(DWORD result);
// Whether the command line asks only for the help text: a single argument
// "--help" or "-h". Every other line goes through the switch scan as before.
bool AsksForHelp(int argc, char** argv);
// zandro --help: the switches, the serving path and the exit statuses.
extern const char kZandroUsage[];
