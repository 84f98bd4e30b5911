// FormatMessage: the system's text for an HRESULT or a Win32 error code, as
// programs print it ("The system cannot find the file specified.\r\n").
//
// Compatibility: the Win32 contract for the forms this system uses. The texts
// are those of the error table (errors.h), which are Windows' own; a code the
// table does not hold fails with ERROR_MR_MID_NOT_FOUND (317), as a code
// missing from the system message table does on Windows. Sources:
// FORMAT_MESSAGE_FROM_SYSTEM, and FORMAT_MESSAGE_FROM_STRING (lpSource is the
// message text); FORMAT_MESSAGE_FROM_HMODULE finds no message table in any
// module here (with FROM_SYSTEM the system table answers instead). Output:
// into the caller's buffer of nSize characters, or, with
// FORMAT_MESSAGE_ALLOCATE_BUFFER, into a block from LocalAlloc of at least
// nSize characters whose address is stored at *(LPSTR*)lpBuffer (free it with
// LocalFree). The result counts characters without the terminating zero; 0
// means failure, with the reason in GetLastError and the output cleared (an
// empty text, or a null pointer for an allocated one).
//
// Inserts: FORMAT_MESSAGE_IGNORE_INSERTS copies "%1" and the like as they
// stand. Otherwise the escapes %0 (end without a line break), %n, %r, %t,
// %%, %., %!, "% " are expanded and inserts %1..%99 are replaced by string
// arguments: the default form or an explicit !s!, taken from a DWORD_PTR
// array with FORMAT_MESSAGE_ARGUMENT_ARRAY or from the va_list; an insert
// with another printf form, or with no arguments given, fails with
// ERROR_INVALID_PARAMETER. Line width: 0 keeps the text's line breaks;
// FORMAT_MESSAGE_MAX_WIDTH_MASK turns each regular line break into a blank
// (as Windows does, the text then ends in a blank) and keeps %n; any other
// width fails with ERROR_INVALID_PARAMETER.
//
// Languages: 0, the neutral, user- and system-default language ids, and any
// English one give the English texts; any other gives
// ERROR_RESOURCE_LANG_NOT_FOUND.
#pragma once

#include <cstdarg>

#include "platform/base/kernel.h"
#include "platform/base/types.h"

// ---- flags
constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;
constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;

// ---- language ids
constexpr WORD LANG_NEUTRAL = 0x00;
constexpr WORD LANG_ENGLISH = 0x09;
constexpr WORD SUBLANG_NEUTRAL = 0x00;
constexpr WORD SUBLANG_DEFAULT = 0x01;
constexpr WORD SUBLANG_SYS_DEFAULT = 0x02;
constexpr WORD SUBLANG_ENGLISH_US = 0x01;
constexpr WORD MAKELANGID(WORD primary, WORD sub) { return static_cast<WORD>((sub << 10) | primary); }
constexpr WORD PRIMARYLANGID(WORD lang) { return static_cast<WORD>(lang & 0x3FF); }
constexpr WORD SUBLANGID(WORD lang) { return static_cast<WORD>(lang >> 10); }

// ---- formatting
using DWORD_PTR = uintptr_t;

DWORD FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPSTR lpBuffer,
                     DWORD nSize, va_list* Arguments);
DWORD FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPWSTR lpBuffer,
                     DWORD nSize, va_list* Arguments);
