// Apartments, thread message queues and cross-process object calls: the
// calls a COM program makes to become an apartment (CoInitialize), to run
// its message loop (GetMessageA, DispatchMessageA, PostThreadMessageA) and
// to hand interface pointers to other processes.
//
// Compatibility: the Win32 contracts of these calls (results, WM_QUIT
// handling, message filters, PM_* flags, the RPC_E_* codes of remote calls),
// so that server and console code reads and behaves like its Windows
// counterpart. Every initialised thread is a single-threaded apartment: its
// incoming calls arrive through its message queue, one at a time, and while
// it waits for the answer to an outgoing call it keeps serving incoming
// calls (nested to any depth) but leaves posted thread messages queued for
// its outer loop.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/base/kernel.h"
#include "platform/base/unknwn.h"
#include "platform/rpc/codisconnect.h"
#include "platform/rpc/proxy_control.h"

// ---- message types (HWND: platform/base/types.h)
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;

struct POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;  // milliseconds of the monotonic clock when the message was queued
  POINT pt;
};
using PMSG = MSG*;
using LPMSG = MSG*;

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;
constexpr UINT PM_NOYIELD = 0x0002;

// ---- Win32 codes of the message calls (beyond platform/base)
constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;

// ---- HRESULTs of apartments and remote calls (beyond platform/base)
constexpr HRESULT RPC_E_CALL_REJECTED = TAVRIK_HR(0x80010001);
constexpr HRESULT RPC_E_CALL_COMPLETE = TAVRIK_HR(0x80010117);
constexpr HRESULT RPC_E_INVALID_OBJREF = TAVRIK_HR(0x8001011D);

// ---- threads
// The kernel's id of the calling thread (gettid), which PostThreadMessageA
// takes.
DWORD GetCurrentThreadId();

// ---- apartments
constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
constexpr DWORD COINIT_SPEED_OVER_MEMORY = 0x8;

// Makes the calling thread a single-threaded apartment. S_OK the first time,
// S_FALSE for each further call on the same thread (every successful call
// needs its CoUninitialize). pvReserved must be nullptr (E_INVALIDARG).
HRESULT CoInitialize(LPVOID pvReserved);
// COINIT_APARTMENTTHREADED, optionally with the two hint flags, is what this
// platform offers; COINIT_MULTITHREADED answers E_NOTIMPL (there are no
// multi-threaded apartments here), other bits E_INVALIDARG.
HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
// The calling thread's apartment: APTTYPE_STA (every initialised thread is
// a single-threaded apartment here) with APTTYPEQUALIFIER_NONE, or
// CO_E_NOTINITIALIZED with both set to zero when the thread has not called
// CoInitialize. E_INVALIDARG for a null pointer.
enum APTTYPE { APTTYPE_CURRENT = -1, APTTYPE_STA = 0, APTTYPE_MTA = 1, APTTYPE_NA = 2, APTTYPE_MAINSTA = 3 };
enum APTTYPEQUALIFIER { APTTYPEQUALIFIER_NONE = 0 };
HRESULT CoGetApartmentType(APTTYPE* pAptType, APTTYPEQUALIFIER* pAptQualifier);
// Undoes one successful CoInitialize. The last one closes the apartment's
// connections (peers' references on its objects are released, its proxies
// stop working), releases every object it exported and removes its
// endpoint. Calling it on a thread that is not initialised does nothing.
void CoUninitialize();

// ---- the thread's message queue
// Any thread has a queue once it calls one of these functions or
// CoInitialize. Incoming calls of an apartment are messages of its queue:
// GetMessageA returns them like any other message, and DispatchMessageA
// runs them. There are no windows: hwnd must be nullptr.
//
// Waits for a message whose number lies in [wMsgFilterMin, wMsgFilterMax]
// (both 0: any), removes it and stores it in *lpMsg. Answers 0 for WM_QUIT
// (which is returned whatever the filter), -1 with the last error set for a
// bad argument, nonzero otherwise.
BOOL GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
// As GetMessageA without waiting: TRUE and *lpMsg when a message is there
// (left in the queue with PM_NOREMOVE), FALSE otherwise.
BOOL PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
// Runs an incoming call; any other message (there are no windows to send it
// to) is ignored. Answers 0.
LRESULT DispatchMessageA(const MSG* lpMsg);
// Nothing to translate without a keyboard: FALSE.
BOOL TranslateMessage(const MSG* lpMsg);
// Appends a message to the queue of thread idThread (any thread may post).
// FALSE with ERROR_INVALID_THREAD_ID when that thread has no queue.
BOOL PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
// Posts WM_QUIT with wParam nExitCode to the calling thread.
void PostQuitMessage(int nExitCode);

// ---- waiting inside a GUI toolkit's event loop
// An apartment has one file descriptor that is readable whenever something
// for it has arrived (an incoming call, an answer, a posted message). A
// program whose main loop belongs to a GUI toolkit does not call
// GetMessageA; instead it
//   1. watches that descriptor in its toolkit's loop (with wxWidgets:
//      wxEventLoopBase::AddSourceForFD) and, when it is readable and no
//      outgoing call is waiting, calls CoPumpApartment, which serves what
//      has arrived without blocking;
//   2. installs a wait hook, which is called while the thread waits for the
//      answer to an outgoing call, instead of blocking in the kernel. The
//      hook runs the toolkit's loop (a nested one) and returns once `fd` is
//      readable; returning earlier is harmless, the hook is called again
//      after the apartment has served what arrived. So while a hook runs,
//      the descriptor's handler of step 1 must end the nested loop rather
//      than pump (the program knows: its hook is on the stack); a pump there
//      would take in the awaited answer and leave the nested loop waiting
//      for a descriptor that no longer turns readable.
//      Meanwhile the toolkit should keep user input from starting another
//      command (wxWindowDisabler), while painting and timers go on; a timer
//      that makes outgoing calls of its own is served (calls nest).
// Both are per thread. The hook is used only during outgoing calls;
// GetMessageA always blocks in the kernel.
using CO_WAIT_HOOK = void (*)(void* context, int fd);
// Installs (or, with nullptr, removes) the calling apartment's wait hook.
// CO_E_NOTINITIALIZED on a thread that is not an apartment.
HRESULT CoSetWaitHook(CO_WAIT_HOOK hook, void* context);
// The descriptor described above; it belongs to the apartment (do not close
// it). E_POINTER for a null fd, CO_E_NOTINITIALIZED as above.
HRESULT CoGetApartmentFd(int* fd);
// Serves, without blocking, everything that has arrived for the calling
// apartment: incoming calls run, answers and releases are taken in; posted
// thread messages stay queued. CO_E_NOTINITIALIZED as above.
HRESULT CoPumpApartment();

// Extension: what this process's remoting layer has put on and taken off
// its sockets since it started, all apartments together: frames, and the
// system calls that moved them (a release travelling with a call is one
// frame more in the same send). For benchmarks and tests that count
// messages rather than time them.
struct CO_REMOTING_COUNTS {
  ULONGLONG framesSent;
  ULONGLONG sends;     // send calls that moved bytes
  ULONGLONG receives;  // receive calls that moved bytes
};
HRESULT CoGetRemotingCounts(CO_REMOTING_COUNTS* counts);

// ---- handing interface pointers to other apartments
// An object reference is a few bytes naming the exporting apartment's
// endpoint, the object, the interface and a token for the references it
// carries; any apartment of any process on this machine may unmarshal it.
// The exporter keeps the object while references to it are out, and
// releases every reference a peer held when the peer's connection ends.
// Only interfaces the marshaller can describe cross: the standard ones
// (IUnknown, IDispatch, IEnumVARIANT, the connection-point interfaces,
// IClassFactory) and those registered with a type library
// (HKCR\Interface\{iid}\TypeLib); any other gives REGDB_E_IIDNOTREG, or
// the failure of loading its library (TYPE_E_LIBNOTREGISTERED, ...).
constexpr DWORD MSHCTX_LOCAL = 0;
constexpr DWORD MSHCTX_NOSHAREDMEM = 1;
constexpr DWORD MSHCTX_DIFFERENTMACHINE = 2;
constexpr DWORD MSHCTX_INPROC = 3;

constexpr DWORD MSHLFLAGS_NORMAL = 0;       // one unmarshal takes the reference
constexpr DWORD MSHLFLAGS_TABLESTRONG = 1;  // any number of unmarshals, until CoReleaseMarshalData
constexpr DWORD MSHLFLAGS_TABLEWEAK = 2;    // not offered: E_NOTIMPL

// Marshals pUnk's interface riid into *objref (cleared first). The first
// marshal of an apartment creates its endpoint. A proxy may be marshalled
// again (normal references only; its exporter is asked for the reference).
// E_POINTER for a null objref; E_INVALIDARG for a null pUnk, an unknown
// context or flags, or a non-null pvDestContext; CO_E_NOTINITIALIZED on a
// thread that is not an apartment; E_NOINTERFACE when pUnk lacks riid.
HRESULT CoMarshalInterface(std::vector<BYTE>* objref, REFIID riid, IUnknown* pUnk, DWORD dwDestContext,
                           LPVOID pvDestContext, DWORD mshlflags);
// Connects to the exporter (or, for a reference of this apartment, finds the
// object itself) and answers interface riid in *ppv (cleared on failure).
// RPC_E_INVALID_OBJREF for bytes that are not an object reference;
// RPC_E_SERVER_DIED_DNE when the exporting apartment is gone;
// CO_E_OBJNOTCONNECTED when its reference was taken already or released.
HRESULT CoUnmarshalInterface(const BYTE* objref, size_t size, REFIID riid, LPVOID* ppv);
// CoUnmarshalInterface, from an apartment of a process running as user
// `server` only (the owner of the table the reference was found in): when
// another user's process answers at its endpoint, the connection is closed
// before anything is sent to it, and E_ACCESSDENIED answered (logged).
HRESULT CoUnmarshalInterfaceFrom(const BYTE* objref, size_t size, uid_t server, REFIID riid, LPVOID* ppv);
// Gives back the reference a marshal put aside (a normal one never
// unmarshalled, or a table one, which then unmarshals no more).
HRESULT CoReleaseMarshalData(const BYTE* objref, size_t size);

// ---- call security
// There is one process-wide setting, made once, before the first
// marshal. Connections are local Unix sockets: the kernel vouches for each
// caller's uid, gid, groups and pid, so every authentication level is met;
// the descriptor's DACL is recorded, not enforced: every local caller is
// admitted, and a server decides per call from the caller's identity.
constexpr DWORD RPC_C_AUTHN_LEVEL_DEFAULT = 0;
constexpr DWORD RPC_C_AUTHN_LEVEL_NONE = 1;
constexpr DWORD RPC_C_AUTHN_LEVEL_CONNECT = 2;
constexpr DWORD RPC_C_AUTHN_LEVEL_CALL = 3;
constexpr DWORD RPC_C_AUTHN_LEVEL_PKT = 4;
constexpr DWORD RPC_C_AUTHN_LEVEL_PKT_INTEGRITY = 5;
constexpr DWORD RPC_C_AUTHN_LEVEL_PKT_PRIVACY = 6;

constexpr DWORD RPC_C_IMP_LEVEL_DEFAULT = 0;
constexpr DWORD RPC_C_IMP_LEVEL_ANONYMOUS = 1;
constexpr DWORD RPC_C_IMP_LEVEL_IDENTIFY = 2;
constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;
constexpr DWORD RPC_C_IMP_LEVEL_DELEGATE = 4;

constexpr DWORD EOAC_NONE = 0;

struct SOLE_AUTHENTICATION_SERVICE {
  DWORD dwAuthnSvc;
  DWORD dwAuthzSvc;
  OLECHAR* pPrincipalName;
  HRESULT hr;
};

// Records the process's call security. CO_E_NOTINITIALIZED on a thread that
// is not an apartment; RPC_E_TOO_LATE when it was set already, or when an
// interface was marshalled or unmarshalled before (which fixes the
// defaults); E_INVALIDARG for non-null reserved arguments, cAuthSvc below
// -1, a list missing for cAuthSvc above 0, or levels out of range.
HRESULT CoInitializeSecurity(void* pSecDesc, LONG cAuthSvc, SOLE_AUTHENTICATION_SERVICE* asAuthSvc,
                             void* pReserved1, DWORD dwAuthnLevel, DWORD dwImpLevel, void* pAuthList,
                             DWORD dwCapabilities, void* pReserved3);

// ---- who is calling
// The peer whose call this thread is serving, as the kernel recorded it
// when the peer connected. Calls between apartments of one process report
// the own process. Outside a served call (a direct call on an object of
// this apartment, or no call at all) there is no caller: RPC_E_CALL_COMPLETE.
constexpr DWORD CALLER_MAX_GROUPS = 64;
struct CALLER_IDENTITY {
  DWORD pid;
  DWORD uid;
  DWORD gid;
  DWORD groupCount;                   // at most CALLER_MAX_GROUPS listed
  DWORD groups[CALLER_MAX_GROUPS];    // supplementary groups
};

// *identity cleared on failure. E_POINTER for null; CO_E_NOTINITIALIZED on
// a thread that is not an apartment; RPC_E_CALL_COMPLETE as above.
HRESULT CoGetCallerIdentity(CALLER_IDENTITY* identity);
// Whether the caller is an administrator by the token rules of
// platform/security: a token made for its identity has BUILTIN\Administrators
// (S-1-5-32-544) enabled (uid 0). A member of the sudo group who is not
// elevated is not one. Results as CoGetCallerIdentity; *isAdmin FALSE on
// failure.
HRESULT CoIsCallerAdministrator(BOOL* isAdmin);
