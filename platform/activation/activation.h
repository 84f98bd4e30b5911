// Activation: a server publishes its class objects (CoRegisterClassObject),
// a client finds the class object of a class, starting its server when none
// runs (CoGetClassObject, CoCreateInstance), and names classes by ProgID
// (CLSIDFromProgID, ProgIDFromCLSID).
//
// Compatibility: the Win32 contracts of these calls (CLSCTX_* and REGCLS_*
// values, results, out parameters cleared on failure) and the registry
// entries Windows reads for them under HKEY_CLASSES_ROOT:
//   CLSID\{clsid}            LocalServer32 (default value: the server's
//                            command line), AppID, ProgID,
//                            VersionIndependentProgID
//   AppID\{appid}            LocalService (a service to start instead of
//                            LocalServer32), ServiceParameters (its arguments)
//   <ProgID>                 CLSID (default value: the braced CLSID), CurVer
//                            (on a version-independent ProgID: the ProgID of
//                            the current version)
//
// How it works here. A class object registered for CLSCTX_LOCAL_SERVER is
// marshalled once (a table reference any number of clients may unmarshal)
// and the reference is written to the machine's running-class table
// (internal/classtable.h), where clients of the same user, and of every user when the
// server runs as root (a service), find it. A client unmarshals it into an
// IClassFactory proxy that calls into the server. When no live entry exists
// the client starts the server, as Windows' service control manager would:
// the AppID's LocalService through the service manager, else the
// LocalServer32 command line with "-Embedding" appended, run directly (never
// through a shell) in a session of its own with its standard streams on
// /dev/null; it then waits, bounded, for the class to be published.
// Concurrent activations of one class, from threads or processes, start one
// server: a per-class lock file is held while starting and waiting.
//
// Endpoints are Unix-domain sockets, so CLSCTX_REMOTE_SERVER publishes
// nothing that another machine could reach, and asking for it activates on
// this machine (as Windows does when no remote server name is configured).
// There are no in-process servers (DLLs): CLSCTX_INPROC_SERVER finds only
// class objects registered in the calling process.
//
// Environment:
//   TAVRIK_ACTIVATION_TIMEOUT_MS  how long a client waits for a started
//                                 server to publish (default 30000)
//   TAVRIK_ACTIVATION_STDIO       "inherit": started servers keep the
//                                 client's standard streams (debugging)
#pragma once

#include "platform/base/guid.h"
#include "platform/base/hresult.h"
#include "platform/base/task_memory.h"
#include "platform/base/unknwn.h"

using LPCLSID = CLSID*;
using LPDWORD = DWORD*;

// ---- class contexts (CLSCTX)
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
constexpr DWORD CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// ---- registration flags (REGCLS)
// SINGLEUSE: the first client that takes the class object from the table
// removes it, so the next activation starts another server.
// MULTIPLEUSE: any number of clients; with CLSCTX_LOCAL_SERVER the class is
// also registered for CLSCTX_INPROC_SERVER.
// MULTI_SEPARATE: as MULTIPLEUSE, but only for the contexts named.
// SUSPENDED: nothing is published until CoResumeClassObjects.
constexpr DWORD REGCLS_SINGLEUSE = 0;
constexpr DWORD REGCLS_MULTIPLEUSE = 1;
constexpr DWORD REGCLS_MULTI_SEPARATE = 2;
constexpr DWORD REGCLS_SUSPENDED = 4;


// ---- publishing class objects (servers)
// Registers pUnk as the class object of rclsid for dwClsContext, taking a
// reference of its own (released by CoRevokeClassObject), and answers a
// cookie for CoRevokeClassObject. With CLSCTX_LOCAL_SERVER (or
// CLSCTX_REMOTE_SERVER) the class object is marshalled and published in the
// running-class table unless REGCLS_SUSPENDED is given; a failure to do so
// fails the call and registers nothing. Registering one class several times
// is allowed; the newest registration is the one clients find.
// CO_E_NOTINITIALIZED without CoInitialize; E_INVALIDARG for a null pUnk,
// no context or unknown bits; E_POINTER for a null lpdwRegister (which is
// otherwise set to 0 on failure).
HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext, DWORD flags,
                              LPDWORD lpdwRegister);
// Removes the registration: its table entry (only when the table still holds
// this registration's, never a newer one of another process; an older
// registration of the same class in this process then takes its place),
// releases the table reference of the marshalled class object and the class
// object itself. Must be called on the thread that registered
// (RPC_E_WRONG_THREAD otherwise). E_INVALIDARG for an unknown cookie.
HRESULT CoRevokeClassObject(DWORD dwRegister);
// Publishes every REGCLS_SUSPENDED registration of this process.
HRESULT CoResumeClassObjects();

// ---- finding class objects and creating objects (clients)
// The class object of rclsid as interface riid into *ppv (cleared on
// failure), in this order:
//   1. a class object registered in this process for a context in
//      dwClsContext: the object itself (a proxy when it was registered on
//      another thread and published);
//   2. with CLSCTX_LOCAL_SERVER or CLSCTX_REMOTE_SERVER: the running class
//      object from the table, else the server started as described above.
// pvReserved (COSERVERINFO on Windows) must be null: E_INVALIDARG.
// REGDB_E_CLASSNOTREG: no CLSID key (or, for a local server, neither a
// LocalServer32 value nor an AppID with a LocalService); CO_E_SERVER_EXEC_FAILURE:
// the server could not be started, ended before it published the class, or
// did not publish it in time; E_NOINTERFACE: the class object does not
// answer riid; CO_E_NOTINITIALIZED without CoInitialize.
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid, LPVOID* ppv);
// CoGetClassObject for IClassFactory, then CreateInstance(pUnkOuter, riid),
// then the class object is released. An outer object cannot aggregate an
// object of another process: CLASS_E_NOAGGREGATION, without starting a
// server. E_POINTER for a null ppv.
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv);

// ---- ProgIDs
// HKCR\<ProgID>\CLSID; for a ProgID with a CurVer value, the CLSID of the
// ProgID CurVer names (its own CLSID when that one has none).
// CO_E_CLASSSTRING for an unknown ProgID or a CLSID value that is not a
// braced GUID; E_INVALIDARG for null arguments.
HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid);
// The same lookup (there is nothing to download on this platform).
HRESULT CLSIDFromProgIDEx(LPCOLESTR lpszProgID, LPCLSID lpclsid);
// HKCR\CLSID\{clsid}\ProgID, in memory from CoTaskMemAlloc that the caller
// frees with CoTaskMemFree. REGDB_E_CLASSNOTREG when the class or its ProgID
// is not registered.
HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID);
