// Kernel-object basics every platform module is shaped around: the per-thread
// last-error code, the local heap that calls documented to hand out "local
// memory" allocate on, and handles with CloseHandle.
//
// Compatibility: Win32 contracts. GetLastError is per thread and meaningful
// only right after a call that reported failure; LocalFree answers nullptr on
// success; the pseudo-handles of the current process and thread are the
// Windows values (-1 and -2) and never need closing. A handle is a number
// from a counter that never repeats in a process, so a stale handle is
// refused (ERROR_INVALID_HANDLE) rather than reaching an object opened later.
#pragma once

#include <memory>

#include "platform/base/hresult.h"
#include "platform/base/types.h"

// ---- types the Win32 signatures use
using UCHAR = unsigned char;
using PUCHAR = UCHAR*;
using PVOID = void*;
using PDWORD = DWORD*;
using LPDWORD = DWORD*;
using PBOOL = BOOL*;
using HANDLE = void*;
using PHANDLE = HANDLE*;
using HLOCAL = void*;
using ACCESS_MASK = DWORD;

// ---- last error (per thread)
DWORD GetLastError();
void SetLastError(DWORD code);

// ---- local heap
constexpr UINT LMEM_FIXED = 0x0000;
constexpr UINT LMEM_ZEROINIT = 0x0040;
constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

// A block of `bytes` bytes aligned for any scalar; nullptr with
// ERROR_NOT_ENOUGH_MEMORY when the heap is exhausted. Only LMEM_FIXED blocks
// exist here (the pointer is the handle); other flags than LMEM_ZEROINIT give
// ERROR_INVALID_PARAMETER.
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
// Frees a block from LocalAlloc or from a call documented to hand out local
// memory (FormatMessage, ConvertSidToStringSid, ...). nullptr is allowed.
// Answers nullptr.
HLOCAL LocalFree(HLOCAL mem);

// ---- handles
// Pseudo-handles: valid only in the calling process (thread), never closed.
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();
// Closes a handle from the handle table below. Closing a pseudo-handle has no
// effect and succeeds; nullptr, an already-closed or an unknown handle gives
// FALSE with ERROR_INVALID_HANDLE.
BOOL CloseHandle(HANDLE h);

// ---- the handle table, for modules that hand out handles
namespace tavrik {

// A kind of object that lives behind a HANDLE. A module that opens handles
// defines one HandleKind with static storage; its address is the identity,
// the name only helps debugging.
struct HandleKind {
  const char* name;
};

// Enters `object` in the process's handle table and returns its new handle.
// The table holds one owning reference until CloseHandle drops it; the
// object's cleanup is its shared_ptr deleter. Never answers nullptr or a
// pseudo-handle. `object` must not be empty (our bug: assert).
HANDLE InsertHandle(const HandleKind& kind, std::shared_ptr<void> object);

// The object behind `h` when `h` is open and of `kind`; empty otherwise. The
// reference returned keeps the object alive for the caller even if another
// thread closes the handle meanwhile.
std::shared_ptr<void> ReferenceHandle(HANDLE h, const HandleKind& kind);

template <class T>
std::shared_ptr<T> ReferenceHandleAs(HANDLE h, const HandleKind& kind) {
  return std::static_pointer_cast<T>(ReferenceHandle(h, kind));
}

}  // namespace tavrik
