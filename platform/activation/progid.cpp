// ProgIDs: the CLSID a ProgID names (following CurVer) and back.
#include "platform/activation/activation.h"

#include <cstring>
#include <string>

#include "internal/class_keys.h"
#include "platform/base/task_memory.h"
#include "platform/base/utf.h"

using namespace tavrik::com;

namespace {

// The CLSID a ProgID names (following CurVer once). CO_E_CLASSSTRING when
// there is none.
HRESULT ClsidOfProgId(const std::string& progId, bool followCurVer, CLSID* out) {
  if (progId.empty() || progId.size() > REG_MAX_KEY_NAME || progId.find('\\') != std::string::npos) {
    return CO_E_CLASSSTRING;
  }
  UniqueHKEY key;
  if (OpenClassesKey(progId, &key) != ERROR_SUCCESS) return CO_E_CLASSSTRING;
  if (followCurVer) {
    UniqueHKEY curVerKey;
    std::string current;
    HKEY k = nullptr;
    if (RegOpenKeyExA(key.get(), "CurVer", 0, KEY_READ, &k) == ERROR_SUCCESS) {
      curVerKey.reset(k);
      if (QueryText(curVerKey.get(), nullptr, &current) == ERROR_SUCCESS && !current.empty() &&
          ClsidOfProgId(current, false, out) == S_OK) {
        return S_OK;
      }
    }
  }
  HKEY k = nullptr;
  if (RegOpenKeyExA(key.get(), "CLSID", 0, KEY_READ, &k) != ERROR_SUCCESS) return CO_E_CLASSSTRING;
  UniqueHKEY clsidKey(k);
  std::string text;
  if (QueryText(clsidKey.get(), nullptr, &text) != ERROR_SUCCESS) return CO_E_CLASSSTRING;
  const std::u16string wide = Utf8ToUtf16(text);
  return CLSIDFromString(wide.c_str(), out) == S_OK ? S_OK : CO_E_CLASSSTRING;
}

}  // namespace

HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid) {
  if (!lpclsid) return E_INVALIDARG;
  *lpclsid = CLSID_NULL;
  if (!lpszProgID) return E_INVALIDARG;
  CLSID clsid = CLSID_NULL;
  HRESULT hr = ClsidOfProgId(Utf16ToUtf8(std::u16string_view(lpszProgID, WcsLen(lpszProgID))), true, &clsid);
  if (hr == S_OK) *lpclsid = clsid;
  return hr;
}

HRESULT CLSIDFromProgIDEx(LPCOLESTR lpszProgID, LPCLSID lpclsid) { return CLSIDFromProgID(lpszProgID, lpclsid); }

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID) {
  if (!lplpszProgID) return E_INVALIDARG;
  *lplpszProgID = nullptr;
  UniqueHKEY key;
  std::string progId;
  LSTATUS rc = OpenClassesKey("CLSID\\" + GuidToString(clsid) + "\\ProgID", &key);
  if (rc == ERROR_SUCCESS) rc = QueryText(key.get(), nullptr, &progId);
  if (rc != ERROR_SUCCESS) return ReadError(rc);
  if (progId.empty()) return REGDB_E_CLASSNOTREG;
  const std::u16string wide = Utf8ToUtf16(progId);
  auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(OLECHAR)));
  if (!out) return E_OUTOFMEMORY;
  std::memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(OLECHAR));
  *lplpszProgID = out;
  return S_OK;
}
