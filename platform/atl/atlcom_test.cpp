// Objects, interface maps, wrappers, class factories and IDispatch from the
// type library.

#include "platform/atl/atlcom.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/atl_testing.h"

namespace {

using namespace atl_testing;

using ObjectTest = AtlTest;

TEST_F(ObjectTest, QueryInterfaceFollowsTheMap) {
  auto calc = MakeObject<CCalc>();
  IUnknown* unk = nullptr;
  ITestCalc* itf = nullptr;
  IDispatch* disp = nullptr;
  ASSERT_EQ(calc->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
  ASSERT_EQ(calc->QueryInterface(IID_ITestCalc, reinterpret_cast<void**>(&itf)), S_OK);
  ASSERT_EQ(calc->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp)), S_OK);
  EXPECT_EQ(static_cast<void*>(unk), static_cast<void*>(itf)) << "IUnknown is the first entry";
  EXPECT_EQ(static_cast<void*>(disp), static_cast<void*>(itf)) << "IDispatch is the dual interface";
  EXPECT_EQ(RefsOf(calc.p), 4);
  unk->Release();
  itf->Release();
  disp->Release();

  for (const IID* iid : {&IID_IClassFactory, &IID_ISupportErrorInfo, &IID_IEnumVARIANT}) {
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(calc->QueryInterface(*iid, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
  }
  EXPECT_EQ(calc->QueryInterface(IID_ITestCalc, nullptr), E_POINTER);
  EXPECT_EQ(RefsOf(calc.p), 1);
}

TEST_F(ObjectTest, HeapObjectHoldsTheServerLockWhileItLives) {
  const int live = CCalc::live;
  const int released = CCalc::finalReleases;
  {
    auto calc = MakeObject<CCalc>();
    EXPECT_EQ(Locks(), 1);
    EXPECT_EQ(CCalc::live, live + 1);
  }
  EXPECT_EQ(CCalc::live, live);
  EXPECT_EQ(CCalc::finalReleases, released + 1);

  {
    SCOPED_TRACE("a failing FinalConstruct destroys the object again");
    CCalc::finalConstructResult = E_OUTOFMEMORY;
    CComObject<CCalc>* p = reinterpret_cast<CComObject<CCalc>*>(1);
    EXPECT_EQ(CComObject<CCalc>::CreateInstance(&p), E_OUTOFMEMORY);
    CCalc::finalConstructResult = S_OK;
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(CCalc::live, live);
  }
  {
    SCOPED_TRACE("the no-lock wrapper leaves the count alone");
    CComObjectNoLock<CCalc>* p = nullptr;
    ASSERT_EQ(CComObjectNoLock<CCalc>::CreateInstance(&p), S_OK);
    p->AddRef();
    EXPECT_EQ(Locks(), 0);
    p->Release();
    EXPECT_EQ(CCalc::live, live);
  }
}

TEST_F(ObjectTest, GlobalObjectsReferencesAreTheServerLock) {
  const int live = CCalc::live;
  {
    CComObjectGlobal<CCalc> calc;
    EXPECT_EQ(calc.m_hResFinalConstruct, S_OK);
    EXPECT_EQ(Locks(), 0) << "existing takes no lock";
    const LONG base = g_module.GetLockCount();
    EXPECT_EQ(calc.AddRef(), static_cast<ULONG>(base + 1));
    IDispatch* disp = nullptr;
    ASSERT_EQ(calc.QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp)), S_OK);
    EXPECT_EQ(Locks(), 2);
    EXPECT_EQ(disp->Release(), static_cast<ULONG>(base + 1));
    EXPECT_EQ(calc.Release(), static_cast<ULONG>(base)) << "the count is the module's";
    EXPECT_EQ(CCalc::live, live + 1) << "never deletes itself";
  }
  EXPECT_EQ(CCalc::live, live);
  CCalc::finalConstructResult = E_FAIL;
  {
    CComObjectGlobal<CCalc> failed;
    EXPECT_EQ(failed.m_hResFinalConstruct, E_FAIL);
  }
  CCalc::finalConstructResult = S_OK;
}

// ---- class factories

template <class T>
CComPtr<IClassFactory> MakeFactory() {
  CComPtr<IClassFactory> cf;
  EXPECT_EQ(AtlCreateClassObject<T>(IID_IClassFactory, reinterpret_cast<void**>(&cf)), S_OK);
  return cf;
}

TEST_F(ObjectTest, ClassFactoryMakesNewObjects) {
  const int live = CCalc::live;
  CComPtr<IClassFactory> cf = MakeFactory<CCalc>();
  ASSERT_TRUE(cf);
  EXPECT_EQ(Locks(), 0) << "a class object's own references are no server lock";

  CComPtr<ITestCalc> a, b;
  ASSERT_EQ(cf->CreateInstance(nullptr, IID_ITestCalc, reinterpret_cast<void**>(&a)), S_OK);
  ASSERT_EQ(cf->CreateInstance(nullptr, IID_ITestCalc, reinterpret_cast<void**>(&b)), S_OK);
  EXPECT_NE(a.p, b.p);
  EXPECT_EQ(Locks(), 2);

  struct Case {
    const char* name;
    IUnknown* outer;
    const IID* iid;
    bool nullOut;
    HRESULT want;
  } cases[] = {
      {"null result pointer", nullptr, &IID_ITestCalc, true, E_POINTER},
      {"aggregation refused", a.p, &IID_IUnknown, false, CLASS_E_NOAGGREGATION},
      {"interface the object lacks", nullptr, &IID_IClassFactory, false, E_NOINTERFACE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(cf->CreateInstance(c.outer, *c.iid, c.nullOut ? nullptr : &p), c.want);
    if (!c.nullOut) {
      EXPECT_EQ(p, nullptr);
    }
    EXPECT_EQ(CCalc::live, live + 2) << "no object left behind";
  }

  EXPECT_EQ(cf->LockServer(TRUE), S_OK);
  EXPECT_EQ(Locks(), 3);
  EXPECT_EQ(cf->LockServer(FALSE), S_OK);
  EXPECT_EQ(Locks(), 2);

  void* p = nullptr;
  EXPECT_EQ(cf->QueryInterface(IID_ITestCalc, &p), E_NOINTERFACE);
  a.Release();
  b.Release();
  EXPECT_EQ(CCalc::live, live);
}

TEST_F(ObjectTest, AggregatableClassDelegatesToItsOuterObject) {
  auto outer = MakeObject<CCalc>();
  CComPtr<IClassFactory> cf = MakeFactory<CCalcAggregatable>();
  void* p = nullptr;
  EXPECT_EQ(cf->CreateInstance(outer->GetUnknown(), IID_ITestCalc, &p), CLASS_E_NOAGGREGATION)
      << "an aggregate is asked for its inner IUnknown first";
  CComPtr<IUnknown> inner;
  ASSERT_EQ(cf->CreateInstance(outer->GetUnknown(), IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
  EXPECT_EQ(Locks(), 2);

  ITestCalc* itf = nullptr;
  ASSERT_EQ(inner->QueryInterface(IID_ITestCalc, reinterpret_cast<void**>(&itf)), S_OK);
  EXPECT_NE(static_cast<void*>(itf), static_cast<void*>(outer->GetUnknown()));
  EXPECT_EQ(RefsOf(outer.p), 2) << "the inner object's references count on the outer one";
  IUnknown* identity = nullptr;
  ASSERT_EQ(itf->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  EXPECT_EQ(identity, outer->GetUnknown()) << "identity is the outer object's";
  identity->Release();
  itf->Release();
  EXPECT_EQ(RefsOf(outer.p), 1);
}

TEST_F(ObjectTest, SingletonFactoryHandsOutItsOneObject) {
  const int live = CCalc::live;
  const int released = CCalc::finalReleases;
  CComPtr<IClassFactory> cf = MakeFactory<CCalcSingleton>();
  ASSERT_TRUE(cf);
  EXPECT_EQ(CCalc::live, live + 1) << "the object is built with its factory";
  EXPECT_EQ(Locks(), 0);

  CComPtr<IUnknown> a, b;
  ASSERT_EQ(cf->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&a)), S_OK);
  ASSERT_EQ(cf->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&b)), S_OK);
  EXPECT_EQ(a.p, b.p);
  EXPECT_EQ(Locks(), 2) << "each reference is a server lock";

  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(cf->CreateInstance(nullptr, IID_ITestCalc, nullptr), E_POINTER);
  EXPECT_EQ(cf->CreateInstance(a, IID_IUnknown, &p), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(p, nullptr);
  p = reinterpret_cast<void*>(1);
  EXPECT_EQ(cf->CreateInstance(nullptr, IID_IClassFactory, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);

  a.Release();
  b.Release();
  EXPECT_EQ(Locks(), 0);
  EXPECT_EQ(CCalc::live, live + 1) << "releasing every client reference destroys nothing";
  cf.Release();
  EXPECT_EQ(CCalc::live, live) << "the factory's end is the object's";
  EXPECT_EQ(CCalc::finalReleases, released + 1);
}

TEST_F(ObjectTest, SingletonFactoryReportsAFailedConstruction) {
  CCalc::finalConstructResult = E_ACCESSDENIED;
  CComPtr<IClassFactory> cf = MakeFactory<CCalcSingleton>();
  CCalc::finalConstructResult = S_OK;
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(cf->CreateInstance(nullptr, IID_IUnknown, &p), E_ACCESSDENIED);
  EXPECT_EQ(p, nullptr);
}

TEST_F(ObjectTest, ModuleFindsClassObjectsInItsTable) {
  _ATL_OBJMAP_ENTRY table[] = {
      OBJECT_ENTRY(CLSID_CalcSingleton, CCalcSingleton, 101)
      OBJECT_ENTRY(CLSID_Calc, CCalc, 110)
      OBJECT_ENTRY_NON_CREATEABLE(111)
      OBJECT_MAP_END()
  };
  g_module.SetObjectMap(table);
  CComPtr<IClassFactory> cf;
  ASSERT_EQ(g_module.GetClassObject(CLSID_Calc, IID_IClassFactory, reinterpret_cast<void**>(&cf)), S_OK);
  CComPtr<ITestCalc> calc;
  ASSERT_EQ(cf->CreateInstance(nullptr, IID_ITestCalc, reinterpret_cast<void**>(&calc)), S_OK);
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(g_module.GetClassObject(CLSID_NULL, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE)
      << "the row without a class object makes none";
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(g_module.GetClassObject(LIBID_DispTest, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(g_module.GetClassObject(CLSID_Calc, IID_IClassFactory, nullptr), E_POINTER);
  g_module.SetObjectMap(nullptr);
}

// ---- IDispatch from the type library

class DispatchTest : public AtlTest {
 protected:
  void SetUp() override {
    AtlTest::SetUp();
    calc_ = MakeObject<CCalc>();
    ASSERT_EQ(calc_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp_)), S_OK);
  }
  void TearDown() override {
    disp_.Release();
    EXPECT_EQ(RefsOf(calc_.p), 1);
    calc_.Release();
    AtlTest::TearDown();
  }
  HRESULT Call(DISPID id, WORD flags, std::vector<CComVariant> args, VARIANT* result, UINT* argErr = nullptr,
               EXCEPINFO* ei = nullptr) {
    std::vector<VARIANT> rg;
    for (auto it = args.rbegin(); it != args.rend(); ++it) rg.push_back(*it);  // borrowed: args owns them
    DISPPARAMS dp{rg.data(), nullptr, static_cast<UINT>(rg.size()), 0};
    UINT unused = 0;
    return disp_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &dp, result, ei, argErr ? argErr : &unused);
  }

  CComPtr<CComObject<CCalc>> calc_;
  CComPtr<IDispatch> disp_;
};

TEST_F(DispatchTest, TypeInformationComesFromTheRegisteredLibrary) {
  UINT n = 0;
  ASSERT_EQ(disp_->GetTypeInfoCount(&n), S_OK);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(disp_->GetTypeInfoCount(nullptr), E_POINTER);
  CComPtr<ITypeInfo> ti;
  ASSERT_EQ(disp_->GetTypeInfo(0, LOCALE_USER_DEFAULT, &ti), S_OK);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(ti->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->guid, IID_ITestCalc);
  ti->ReleaseTypeAttr(attr);
  ITypeInfo* other = reinterpret_cast<ITypeInfo*>(1);
  EXPECT_EQ(disp_->GetTypeInfo(1, LOCALE_USER_DEFAULT, &other), DISP_E_BADINDEX);
  EXPECT_EQ(other, nullptr);
}

TEST_F(DispatchTest, NamesAreLookedUpOneByOneAsMembers) {
  struct Case {
    std::vector<const char16_t*> names;
    HRESULT want;
    std::vector<DISPID> ids;
  } cases[] = {
      {{u"Add"}, S_OK, {kIdAdd}},
      {{u"aDD"}, S_OK, {kIdAdd}},
      {{u"VALUE"}, S_OK, {kIdValue}},
      {{u"Nothing"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
      // A parameter name is no member name: named arguments are refused here.
      {{u"Add", u"a"}, DISP_E_UNKNOWNNAME, {kIdAdd, DISPID_UNKNOWN}},
      {{u"Add", u"concat"}, S_OK, {kIdAdd, kIdConcat}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(BstrToUtf8(CComBSTR(c.names[0]))));
    std::vector<std::u16string> storage(c.names.begin(), c.names.end());
    std::vector<LPOLESTR> names;
    for (auto& s : storage) names.push_back(s.data());
    std::vector<DISPID> ids(names.size(), 12345);
    EXPECT_EQ(disp_->GetIDsOfNames(IID_NULL, names.data(), static_cast<UINT>(names.size()), LOCALE_USER_DEFAULT,
                                   ids.data()),
              c.want);
    EXPECT_EQ(ids, c.ids);
  }
}

TEST_F(DispatchTest, InvokeReachesTheVtableThroughTheInterfaceSubObject) {
  ASSERT_NE(static_cast<void*>(static_cast<ITestCalc*>(calc_.p)), static_cast<void*>(calc_.p))
      << "the interface must not sit at the object's start, or handing Invoke the wrong pointer goes unseen";
  {
    SCOPED_TRACE("method with a short converted for a long");
    CComVariant r;
    ASSERT_EQ(Call(kIdAdd, DISPATCH_METHOD, {CComVariant(SHORT(40)), CComVariant(LONG(2))}, &r), S_OK);
    EXPECT_EQ(r.vt, VT_I4);
    EXPECT_EQ(r.lVal, 42);
  }
  {
    SCOPED_TRACE("property get");
    CComVariant r;
    ASSERT_EQ(Call(kIdValue, DISPATCH_PROPERTYGET, {}, &r), S_OK);
    EXPECT_EQ(r.lVal, 42);
  }
  {
    SCOPED_TRACE("a VARIANT parameter is passed as it came");
    CComVariant r;
    ASSERT_EQ(Call(kIdEcho, DISPATCH_METHOD, {CComVariant(SHORT(5))}, &r), S_OK);
    EXPECT_EQ(r.vt, VT_I2);
  }
  {
    SCOPED_TRACE("BSTR argument and result");
    CComVariant r;
    ASSERT_EQ(Call(kIdConcat, DISPATCH_METHOD, {CComVariant(u"left"), CComVariant(u"right")}, &r), S_OK);
    ASSERT_EQ(r.vt, VT_BSTR);
    EXPECT_EQ(BstrView(r.bstrVal), u"leftright");
  }
  {
    SCOPED_TRACE("property put");
    CComVariant value(u"renamed");
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS dp{&value, &put, 1, 1};
    UINT e = 0;
    ASSERT_EQ(disp_->Invoke(kIdName, IID_NULL, 0, DISPATCH_PROPERTYPUT, &dp, nullptr, nullptr, &e), S_OK);
    EXPECT_EQ(calc_->name.View(), u"renamed");
  }
}

TEST_F(DispatchTest, InvokeErrors) {
  struct Case {
    const char* name;
    DISPID id;
    WORD flags;
    std::vector<CComVariant> args;
    HRESULT want;
    UINT argErr;
  };
  std::vector<Case> cases = {
      {"no such member", 77, DISPATCH_METHOD, {}, DISP_E_MEMBERNOTFOUND, 999},
      {"too few arguments", kIdAdd, DISPATCH_METHOD, {CComVariant(LONG(1))}, DISP_E_BADPARAMCOUNT, 999},
      {"argument of the wrong type",
       kIdAdd,
       DISPATCH_METHOD,
       {CComVariant(u"one"), CComVariant(LONG(1))},
       DISP_E_TYPEMISMATCH,
       1},
      {"member failure", kIdFail, DISPATCH_METHOD, {CComVariant(LONG(E_INVALIDARG))}, DISP_E_EXCEPTION, 999},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CComVariant r;
    UINT argErr = 999;
    EXCEPINFO ei{};
    EXPECT_EQ(Call(c.id, c.flags, c.args, &r, &argErr, &ei), c.want);
    EXPECT_EQ(argErr, c.argErr);
    EXPECT_EQ(r.vt, VT_EMPTY);
    if (c.want == DISP_E_EXCEPTION) {
      EXPECT_EQ(ei.scode, E_INVALIDARG);
    }
  }
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  EXPECT_EQ(disp_->Invoke(kIdValue, IID_ITestCalc, 0, DISPATCH_PROPERTYGET, &none, nullptr, nullptr, nullptr),
            DISP_E_UNKNOWNINTERFACE);
}

TEST_F(AtlTest, UnloadableTypeInformationIsWhatIDispatchAnswers) {
  CComObject<CUnregistered>* obj = nullptr;
  ASSERT_EQ(CComObject<CUnregistered>::CreateInstance(&obj), S_OK);
  CComPtr<IDispatch> disp;
  ASSERT_EQ(obj->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp)), S_OK);
  ITypeInfo* ti = reinterpret_cast<ITypeInfo*>(1);
  EXPECT_EQ(disp->GetTypeInfo(0, 0, &ti), TYPE_E_LIBNOTREGISTERED);
  EXPECT_EQ(ti, nullptr);
  OLECHAR name[] = u"Anything";
  LPOLESTR names[] = {name};
  DISPID id = 0;
  EXPECT_EQ(disp->GetIDsOfNames(IID_NULL, names, 1, 0, &id), TYPE_E_LIBNOTREGISTERED);
  EXPECT_EQ(id, DISPID_UNKNOWN);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  CComVariant r;
  EXPECT_EQ(disp->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &none, &r, nullptr, nullptr), TYPE_E_LIBNOTREGISTERED);
  UINT n = 0;
  EXPECT_EQ(disp->GetTypeInfoCount(&n), S_OK);
  EXPECT_EQ(n, 1u);
}

}  // namespace
