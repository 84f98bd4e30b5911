// Test support for the server helpers: the test module, a fixture that
// checks the module lock count and BSTR balance after every case, and
// objects built on the helpers (a dual-interface object that fires events,
// event sinks). Used by platform/atl's unit tests only.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/atl/atlbase.h"
#include "platform/atl/atlcom.h"
#include "platform/atl/atlconn.h"
#include "platform/atl/atlenum.h"
#include "testing/object_testing.h"
#include "testing/dispatch_testing.h"

namespace atl_testing {

using namespace dispatch_testing;

inline constexpr CLSID CLSID_Calc = {0x7C2D1B20, 0x63F4, 0x4D2E, {0xAB, 0x22, 0x41, 0x8F, 0x32, 0x56, 0xC1, 0x02}};
inline constexpr CLSID CLSID_CalcSingleton = {0x7C2D1B21, 0x63F4, 0x4D2E,
                                              {0xAB, 0x22, 0x41, 0x8F, 0x32, 0x56, 0xC1, 0x02}};
inline constexpr GUID LIBID_NotRegistered = {0x7C2D1B22, 0x63F4, 0x4D2E,
                                             {0xAB, 0x22, 0x41, 0x8F, 0x32, 0x56, 0xC1, 0x02}};

class TestModule : public CAtlModule {};
// The process's module for every test of this binary.
inline TestModule g_module;

// Every case ends with the module lock count and the live BSTRs where they
// started.
class AtlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(_pAtlModule, &g_module);
    ASSERT_EQ(RegisterTestLibrary(), S_OK);
    locks_ = g_module.GetLockCount();
    bstrs_ = BstrLiveCount();
  }
  void TearDown() override {
    EXPECT_EQ(g_module.GetLockCount(), locks_) << "server lock count back where it started";
    EXPECT_EQ(BstrLiveCount(), bstrs_) << "every BSTR freed";
  }
  LONG Locks() const { return g_module.GetLockCount() - locks_; }

  LONG locks_ = 0;
  long bstrs_ = 0;
};

// ---- the object under test

// ITestCalc with IDispatch from the type library and a connection point for
// ITestEvents. The connection-point container comes first among the bases,
// so the ITestCalc sub-object is not at the start of the object: Invoke must
// be handed the sub-object, not the object.
class CCalc : public CComObjectRootEx<CComMultiThreadModel>,
              public CComCoClass<CCalc, &CLSID_Calc>,
              public IConnectionPointContainerImpl<CCalc>,
              public IDispatchImpl<ITestCalc, &IID_ITestCalc, &LIBID_DispTest, 1, 0>,
              public IConnectionPointImpl<CCalc, &DIID_ITestEvents> {
 public:
  BEGIN_COM_MAP(CCalc)
  COM_INTERFACE_ENTRY(ITestCalc)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CCalc)
  CONNECTION_POINT_ENTRY(DIID_ITestEvents)
  END_CONNECTION_POINT_MAP()

  CCalc() { ++live; }
  ~CCalc() { --live; }
  HRESULT FinalConstruct() { return finalConstructResult; }
  void FinalRelease() { ++finalReleases; }

  HRESULT get_Value(LONG* r) override {
    if (!r) return E_POINTER;
    *r = value;
    return S_OK;
  }
  HRESULT Add(LONG a, LONG b, LONG* r) override {
    if (!r) return E_POINTER;
    *r = a + b;
    return S_OK;
  }
  HRESULT get_Name(BSTR* r) override { return name.CopyTo(r); }
  HRESULT put_Name(BSTR v) override {
    name = CComBSTR(BstrView(v));
    return S_OK;
  }
  HRESULT Echo(VARIANT v, VARIANT* r) override { return VariantCopy(r, &v); }
  HRESULT Fail(LONG code) override { return code; }
  HRESULT Opt(LONG a, VARIANT, LONG* r) override {
    *r = a;
    return S_OK;
  }
  HRESULT Twice(LONG* x) override {
    *x *= 2;
    return S_OK;
  }
  HRESULT Concat(BSTR a, BSTR b, BSTR* r) override {
    CComBSTR s(BstrView(a));
    HRESULT hr = s.Append(BstrView(b));
    if (FAILED(hr)) return hr;
    *r = s.Detach();
    return S_OK;
  }
  HRESULT get_Self(IDispatch** r) override { return GetUnknown()->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(r)); }
  HRESULT Peer(ITestCalc* other, LONG* r) override { return other ? other->get_Value(r) : E_POINTER; }
  HRESULT Mixed(SHORT s, DOUBLE d, VARIANT_BOOL f, LONG l, DOUBLE* r) override {
    *r = s + d + (f ? 1000 : 0) + l;
    return S_OK;
  }

  // Fires event `id` the way the server's collection does: the slot count
  // read once, each sink fetched under the object lock and called with a
  // reference of its own, failures ignored.
  void Fire(DISPID id) {
    const int n = m_vec.GetSize();
    for (int i = 0; i < n; ++i) {
      CComPtr<IUnknown> sink;
      Lock();
      sink = m_vec.GetAt(i);
      Unlock();
      if (!sink) continue;
      CComVariant result;
      DISPPARAMS none{nullptr, nullptr, 0, 0};
      static_cast<IDispatch*>(sink.p)->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, &result,
                                              nullptr, nullptr);
    }
  }

  LONG value = 42;
  CComBSTR name{u"calc"};

  static inline int live = 0;
  static inline int finalReleases = 0;
  static inline HRESULT finalConstructResult = S_OK;
};

// One object per run, handed out by a singleton factory.
class CCalcSingleton : public CCalc {
 public:
  DECLARE_CLASSFACTORY_SINGLETON(CCalcSingleton)
};

// May be aggregated. (Derived from another class, it names its own factory:
// the one CComCoClass<CCalc> declares makes CCalc objects.)
class CCalcAggregatable : public CCalc {
 public:
  DECLARE_AGGREGATABLE(CCalcAggregatable)
  using _ClassFactory = CComClassFactory<CCalcAggregatable>;
};

// Its type library is not registered: IDispatch fails with the load error.
class CUnregistered : public CComObjectRootEx<CComSingleThreadModel>,
                      public IDispatchImpl<IDispatch, &IID_IUnlisted, &LIBID_NotRegistered, 1, 0> {
 public:
  BEGIN_COM_MAP(CUnregistered)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
};

// ---- event sinks

// Receives ITestEvents through IDispatch and counts what arrives. With
// answersEvents false it answers IDispatch only.
class CSink : public CComObjectRootEx<CComSingleThreadModel>, public IDispatch {
 public:
  BEGIN_COM_MAP(CSink)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY_IID(DIID_ITestEvents, IDispatch)
  END_COM_MAP()

  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    ++calls;
    lastId = id;
    if (unadviseFrom) {
      // Disconnects itself while it is being called; the caller's reference
      // keeps it alive until this returns.
      unadviseResult = unadviseFrom->Unadvise(cookie);
      unadviseFrom.Release();
    }
    ++callsCompleted;  // touches the object after the Unadvise
    return failWith;
  }

  int calls = 0;
  int callsCompleted = 0;
  DISPID lastId = 0;
  HRESULT failWith = S_OK;
  CComPtr<IConnectionPoint> unadviseFrom;
  DWORD cookie = 0;
  HRESULT unadviseResult = E_UNEXPECTED;
};

}  // namespace atl_testing
