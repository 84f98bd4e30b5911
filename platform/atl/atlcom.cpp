// Interface-map lookup and the type-information holder behind IDispatchImpl.

#include "platform/atl/atlcom.h"

#include "platform/automation/dispatch.h"

HRESULT AtlInternalQueryInterface(void* pThis, const _ATL_INTMAP_ENTRY* entries, REFIID iid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  assert(entries && entries[0].piid && "an interface map needs at least one entry");
  const _ATL_INTMAP_ENTRY* hit = nullptr;
  if (IsEqualIID(iid, IID_IUnknown)) {
    hit = &entries[0];  // the object's identity
  } else {
    for (const _ATL_INTMAP_ENTRY* e = entries; e->piid; ++e) {
      if (IsEqualIID(*e->piid, iid)) {
        hit = e;
        break;
      }
    }
  }
  if (!hit) return E_NOINTERFACE;
  // Every interface starts with IUnknown's slots, so the sub-object pointer
  // is also an IUnknown pointer; AddRef goes to the object's wrapper.
  auto* unk = static_cast<IUnknown*>(hit->pfnGet(pThis));
  unk->AddRef();
  *ppv = unk;
  return S_OK;
}

// ---- CComTypeInfoHolder

HRESULT CComTypeInfoHolder::GetTI(LCID lcid) {
  if (m_pInfo.load(std::memory_order_acquire)) return S_OK;
  assert(_pAtlModule && "a module must exist before objects serve IDispatch");
  CComCritSecLock<CComCriticalSection> lock(_pAtlModule->m_csStaticDataInitAndTypeInfo);
  if (m_pInfo.load(std::memory_order_relaxed)) return S_OK;  // another thread loaded it meanwhile
  CComPtr<ITypeLib> lib;
  HRESULT hr = LoadRegTypeLib(*m_plibid, m_wMajor, m_wMinor, lcid, &lib);
  if (FAILED(hr)) return hr;
  ITypeInfo* info = nullptr;
  hr = lib->GetTypeInfoOfGuid(*m_pguid, &info);
  if (FAILED(hr)) return hr;
  if (!info) return E_UNEXPECTED;
  // This reference is kept until the process ends.
  m_pInfo.store(info, std::memory_order_release);
  return S_OK;
}

HRESULT CComTypeInfoHolder::GetTI(LCID lcid, ITypeInfo** ppinfo) {
  if (!ppinfo) return E_POINTER;
  *ppinfo = nullptr;
  HRESULT hr = GetTI(lcid);
  if (FAILED(hr)) return hr;
  ITypeInfo* info = Get();
  info->AddRef();
  *ppinfo = info;
  return S_OK;
}

HRESULT CComTypeInfoHolder::GetTypeInfo(UINT itinfo, LCID lcid, ITypeInfo** pptinfo) {
  if (!pptinfo) return E_POINTER;
  *pptinfo = nullptr;
  if (itinfo != 0) return DISP_E_BADINDEX;
  return GetTI(lcid, pptinfo);
}

HRESULT CComTypeInfoHolder::GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                                          DISPID* rgdispid) {
  (void)riid;  // reserved (IID_NULL); the standard implementation does not check it
  if (cNames > 0 && (!rgszNames || !rgdispid)) return E_INVALIDARG;
  HRESULT hr = GetTI(lcid);
  if (FAILED(hr)) {
    for (UINT i = 0; i < cNames; ++i) rgdispid[i] = DISPID_UNKNOWN;
    return hr;
  }
  ITypeInfo* info = Get();
  HRESULT result = S_OK;
  for (UINT i = 0; i < cNames; ++i) {
    DISPID id = DISPID_UNKNOWN;
    hr = info->GetIDsOfNames(&rgszNames[i], 1, &id);
    if (FAILED(hr)) {
      id = DISPID_UNKNOWN;
      result = hr;
    }
    rgdispid[i] = id;
  }
  return result;
}

HRESULT CComTypeInfoHolder::Invoke(void* pvInstance, DISPID dispidMember, REFIID riid, LCID lcid, WORD wFlags,
                                   DISPPARAMS* pdispparams, VARIANT* pvarResult, EXCEPINFO* pexcepinfo,
                                   UINT* puArgErr) {
  const bool put = (wFlags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
  if (pvarResult && !put) VariantInit(pvarResult);
  // IDispatch::Invoke reserves riid: anything but IID_NULL is refused.
  if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  HRESULT hr = GetTI(lcid);
  if (FAILED(hr)) return hr;
  return Get()->Invoke(pvInstance, dispidMember, wFlags, pdispparams, pvarResult, pexcepinfo, puArgErr);
}
