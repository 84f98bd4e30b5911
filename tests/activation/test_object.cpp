#include "tests/activation/test_object.h"

#include <unistd.h>

#include "platform/base/strings.h"
#include "platform/base/variant.h"
#include "platform/activation/activation.h"
#include "platform/rpc/objbase.h"
#include "tests/activation/test_class.h"

namespace activation_test {

// ---- the object

HRESULT TestObject::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch)) {
    *ppv = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG TestObject::Release() {
  const ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT TestObject::GetTypeInfoCount(UINT* pctinfo) {
  if (!pctinfo) return E_POINTER;
  *pctinfo = 0;
  return S_OK;
}

HRESULT TestObject::GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) {
  if (ppTInfo) *ppTInfo = nullptr;
  return DISP_E_BADINDEX;
}

HRESULT TestObject::GetIDsOfNames(REFIID, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId) {
  if (!rgszNames || !rgDispId) return E_POINTER;
  static const struct {
    const char16_t* name;
    DISPID id;
  } kMembers[] = {{u"Pid", kDispPid}, {u"Revoke", kDispRevoke}, {u"Quit", kDispQuit}};
  HRESULT hr = S_OK;
  for (UINT i = 0; i < cNames; ++i) {
    rgDispId[i] = DISPID_UNKNOWN;
    for (const auto& m : kMembers) {
      if (rgszNames[i] && lstrcmpiW(rgszNames[i], m.name) == 0) rgDispId[i] = m.id;
    }
    if (rgDispId[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

HRESULT TestObject::Invoke(DISPID dispIdMember, REFIID, LCID, WORD wFlags, DISPPARAMS* pDispParams,
                           VARIANT* pVarResult, EXCEPINFO*, UINT*) {
  if (pDispParams && pDispParams->cArgs != 0) return DISP_E_BADPARAMCOUNT;
  LONG result = 0;
  switch (dispIdMember) {
    case kDispPid:
      if (!(wFlags & DISPATCH_PROPERTYGET)) return DISP_E_MEMBERNOTFOUND;
      result = static_cast<LONG>(getpid());
      break;
    case kDispRevoke:
      result = E_UNEXPECTED;
      if (cookie_ && *cookie_ != 0) {
        result = CoRevokeClassObject(*cookie_);
        *cookie_ = 0;
      }
      break;
    case kDispQuit:
      PostQuitMessage(0);
      break;
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
  if (pVarResult) {
    VariantInit(pVarResult);
    pVarResult->vt = VT_I4;
    pVarResult->lVal = result;
  }
  return S_OK;
}

// ---- the class factory

HRESULT TestFactory::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG TestFactory::Release() {
  const ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT TestFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) {
  if (!ppvObject) return E_POINTER;
  *ppvObject = nullptr;
  if (pUnkOuter) return CLASS_E_NOAGGREGATION;
  TestObject* object = new TestObject(cookie_);
  HRESULT hr = object->QueryInterface(riid, ppvObject);
  object->Release();
  return hr;
}

HRESULT TestFactory::LockServer(BOOL) { return S_OK; }

}  // namespace activation_test
