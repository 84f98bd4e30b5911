// GUID, IID and CLSID, their comparison and their text forms.
//
// Compatibility: the text form is the registry's: 8-4-4-4-12 upper-case hex,
// with braces where Windows writes them ("{...}"); parsing accepts either case
// and braces or none. The byte layout is the Windows one (Data1..Data4).
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "platform/base/types.h"

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline bool IsEqualGUID(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool IsEqualIID(REFIID a, REFIID b) { return IsEqualGUID(a, b); }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return IsEqualGUID(a, b); }
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
inline bool operator<(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }

inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr IID IID_NULL = GUID_NULL;
inline constexpr CLSID CLSID_NULL = GUID_NULL;

// ---- text forms (C++ API)
// Parses "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" with or without braces, either
// case, nothing before or after. Returns false (and leaves *out untouched) on
// anything else.
bool GuidFromString(std::string_view text, GUID* out);
bool GuidFromString(std::u16string_view text, GUID* out);
// Upper-case text form, braced by default.
std::string GuidToString(REFGUID g, bool braces = true);
std::u16string GuidToU16String(REFGUID g, bool braces = true);

// ---- text forms (Win32 API)
// Writes the braced form (38 characters and a zero) into buf; returns the
// characters written including the zero, or 0 if cch is too small.
int StringFromGUID2(REFGUID g, LPOLESTR buf, int cch);
// Braced form only, as Windows requires; CO_E_CLASSSTRING otherwise.
HRESULT CLSIDFromString(LPCOLESTR text, CLSID* out);
HRESULT IIDFromString(LPCOLESTR text, IID* out);
