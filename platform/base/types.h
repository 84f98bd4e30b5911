// Win32-style scalar types as the automation contract uses them on this platform.
//
// Compatibility: the contract's `long` is 32 bits (LONG = int32_t on every
// target), and text across interfaces is UTF-16 (WCHAR = char16_t), never
// wchar_t. Changing any width here changes the wire and type-library formats.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- integers
using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using SHORT = int16_t;
using USHORT = uint16_t;
using LONG = int32_t;
using ULONG = uint32_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using INT = int;
using UINT = unsigned int;
using BOOL = int;
using FLOAT = float;
using DOUBLE = double;
using SIZE_T = size_t;
using ULONG_PTR = uintptr_t;
using LPVOID = void*;
using LPCVOID = const void*;

// ---- windows
// A window handle: the process's dialogs and the message queue's filter
// name one; no window ever lives behind it here.
struct HWND__;
using HWND = HWND__*;

// Macros, not constants: GLib (under the console's toolkit) defines the same
// names as macros with the same values.
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// ---- text
using CHAR = char;
using WCHAR = char16_t;
using OLECHAR = WCHAR;
using LPSTR = CHAR*;
using LPCSTR = const CHAR*;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;

// ---- automation scalars
using HRESULT = int32_t;
using SCODE = LONG;
using LCID = DWORD;
using DISPID = LONG;
using MEMBERID = DISPID;
using HREFTYPE = DWORD;
using VARTYPE = USHORT;
using VARIANT_BOOL = SHORT;
using DATE = double;

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
constexpr LCID LOCALE_NEUTRAL = 0x0000;

// ---- kernel and registry records
// 100-nanosecond intervals since 1601-01-01 UTC, split as Windows lays it out.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
using PFILETIME = FILETIME*;
using LPFILETIME = FILETIME*;

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

static_assert(sizeof(LONG) == 4 && sizeof(WCHAR) == 2 && sizeof(DWORD) == 4);
