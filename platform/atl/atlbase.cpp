// The module object's lock count and class table, and CComBSTR's appending.

#include "platform/atl/atlbase.h"

#include <string>

CAtlModule* _pAtlModule = nullptr;

CAtlModule::CAtlModule() {
  // The first module made is the process's; a second one (a test's local
  // module beside a global one) does not take its place.
  if (!_pAtlModule) _pAtlModule = this;
}

CAtlModule::~CAtlModule() {
  if (_pAtlModule == this) _pAtlModule = nullptr;
}

LONG CAtlModule::Lock() { return m_nLockCnt.fetch_add(1) + 1; }

LONG CAtlModule::Unlock() {
  const LONG n = m_nLockCnt.fetch_sub(1) - 1;
  assert(n >= 0 && "server lock count released more often than taken");
  return n;
}

HRESULT CAtlModule::GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  for (_ATL_OBJMAP_ENTRY* e = m_pObjMap; e && e->pclsid; ++e) {
    if (e->pfnGetClassObject && IsEqualCLSID(*e->pclsid, rclsid)) return e->pfnGetClassObject(riid, ppv);
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT CComBSTR::Append(std::u16string_view s) {
  if (s.empty()) return S_OK;
  std::u16string joined;
  try {
    joined.reserve(Length() + s.size());
    joined.append(View()).append(s);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  BSTR n = SysAllocStringView(joined);
  if (!n) return E_OUTOFMEMORY;
  Attach(n);
  return S_OK;
}
