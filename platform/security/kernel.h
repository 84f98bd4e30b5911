// Kernel-object basics that the security calls are shaped around: the
// per-thread last-error code, the local heap that SID strings and parsed SIDs
// are handed out on, and handles with CloseHandle.
//
// Compatibility: Win32 contracts. GetLastError is per thread and only
// meaningful right after a call that reported failure; LocalFree answers
// nullptr on success; pseudo-handles of the current process and thread are
// the Windows values (-1 and -2) and never need closing. The only handles
// this module opens are tokens (see token.h); CloseHandle knows those.
#pragma once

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

// ---- Win32 codes the security calls report beyond platform/base
constexpr DWORD ERROR_NO_TOKEN = 1008;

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
// memory (ConvertSidToStringSid, ConvertStringSidToSid). nullptr is allowed.
// Answers nullptr.
HLOCAL LocalFree(HLOCAL mem);

// ---- handles
// Pseudo-handles: valid only in the calling process (thread), never closed.
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();
// Closes a handle this platform opened. Closing a pseudo-handle has no effect
// and succeeds; nullptr, an already-closed or an unknown handle gives FALSE
// with ERROR_INVALID_HANDLE.
BOOL CloseHandle(HANDLE h);
