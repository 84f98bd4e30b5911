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

#include <cstddef>
#include <cstdint>

#include "platform/base/kernel.h"
#include "platform/base/unknwn.h"

// ---- message types
using HWND = void*;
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
//      readable; returning earlier is harmless, the hook is called again.
//      Meanwhile the toolkit should keep user input from starting another
//      command (wxWindowDisabler), while painting and timers go on.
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
