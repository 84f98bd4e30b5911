// Test support shared by every test of objects built on the server helpers:
// making an object that holds one reference, reading its reference count,
// and an object that answers IDispatch and nothing else. Needs no module of
// its own (the including test provides it).
#pragma once

#include <gtest/gtest.h>

#include "platform/atl/atlbase.h"
#include "platform/atl/atlcom.h"

namespace atl_testing {

// Answers IDispatch only: neither a user, nor an event sink of a known
// interface; every call succeeds and does nothing.
class CDispatchOnly : public CComObjectRootEx<CComSingleThreadModel>, public IDispatch {
 public:
  BEGIN_COM_MAP(CDispatchOnly)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return S_OK; }
};

// Makes a CComObject<T> holding one reference (the caller's).
template <class T>
CComPtr<CComObject<T>> MakeObject() {
  CComObject<T>* p = nullptr;
  EXPECT_EQ(CComObject<T>::CreateInstance(&p), S_OK);
  return CComPtr<CComObject<T>>(p);
}

// The current reference count of an object made by MakeObject.
template <class T>
LONG RefsOf(CComObject<T>* p) {
  return p->m_dwRef;
}

}  // namespace atl_testing
