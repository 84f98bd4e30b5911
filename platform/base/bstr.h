// BSTR: the length-prefixed UTF-16 string of OLE Automation.
//
// Layout, as on Windows: a 32-bit byte length stored just before the first
// code unit, then the code units, then one zero code unit that the length does
// not count. A BSTR may hold zero code units inside it. A null BSTR is valid
// everywhere and reads as the empty string. Whoever receives a BSTR from an
// [out] parameter owns it and frees it with SysFreeString.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/types.h"

using BSTR = OLECHAR*;

// ---- Win32 API
// Copies up to the first zero code unit; nullptr in gives nullptr out.
BSTR SysAllocString(LPCOLESTR s);
// Copies exactly len code units (which may include zeros); s may be nullptr,
// which leaves the contents zero-filled. nullptr only when memory runs out.
BSTR SysAllocStringLen(LPCOLESTR s, UINT len);
// A BSTR of len bytes copied from s (nullptr: zero-filled).
BSTR SysAllocStringByteLen(LPCSTR s, UINT len);
// Replaces *pbstr with a copy of s; FALSE (and *pbstr unchanged) on failure.
INT SysReAllocString(BSTR* pbstr, LPCOLESTR s);
INT SysReAllocStringLen(BSTR* pbstr, LPCOLESTR s, UINT len);
// Length in code units / bytes; 0 for nullptr.
UINT SysStringLen(BSTR s);
UINT SysStringByteLen(BSTR s);
// Frees s; nullptr is ignored.
void SysFreeString(BSTR s);

// ---- C++ helpers
// The whole BSTR (embedded zeros included) as a view; nullptr gives "".
std::u16string_view BstrView(BSTR s);
BSTR SysAllocStringView(std::u16string_view s);
BSTR SysAllocStringUtf8(std::string_view utf8);
std::string BstrToUtf8(BSTR s);

// Live BSTRs allocated by this process and not yet freed; tests use it to
// show that ownership is balanced.
long BstrLiveCount();
