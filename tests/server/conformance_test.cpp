// The register's objects answer the same whichever way they are reached: in
// this process (the server's own classes, called directly) or in zandro
// across processes, and there early-bound (typed proxies: the interface's
// own vtable) or late-bound (IDispatch). Each table of calls runs on every
// way and must give the same outcome everywhere.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/activation/activation.h"
#include "platform/atl/atlbase.h"
#include "platform/rpc/objbase.h"
#include "server/registry/manager.h"
#include "server/registry/user_testing.h"
#include "tests/server/server_testing.h"

namespace server_testing {
namespace {

constexpr char16_t kSid[] = u"S-1-5-21-7-8-9-1001";

std::string Hr(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

std::string Utf8(BSTR s) { return s ? Utf16ToUtf8(std::u16string_view(s, SysStringLen(s))) : "<null>"; }

// What a VARIANT holds, as text: a user by its SID, a string, a number, or
// its type.
std::string Shown(const VARIANT& v) {
  switch (v.vt) {
    case VT_EMPTY: return "empty";
    case VT_I4: return "long " + std::to_string(v.lVal);
    case VT_BSTR: return "text " + Utf8(v.bstrVal);
    case VT_DISPATCH: {
      CComQIPtr<ITavrikUser> user(v.pdispVal);
      if (!user) return v.pdispVal ? "object" : "null object";
      CComBSTR sid;
      if (FAILED(user->get_SID(&sid))) return "user without SID";
      return "user " + Utf8(sid);
    }
    default: return "type " + std::to_string(v.vt);
  }
}

// The manager, the collection and one user, as one way of calling holds
// them: typed pointers, and the IDispatch each answers.
struct Objects {
  CComPtr<ITavrikLicMgr> manager;
  CComPtr<ITavrikUserCollection> users;
  CComPtr<ITavrikUser> user;
};

enum class Object { kManager, kUsers, kUser };
const char* NameOf(Object o) {
  switch (o) {
    case Object::kManager: return "manager";
    case Object::kUsers: return "collection";
    case Object::kUser: return "user";
  }
  return "?";
}

IDispatch* Typed(const Objects& objects, Object o) {
  switch (o) {
    case Object::kManager: return objects.manager;
    case Object::kUsers: return objects.users;
    case Object::kUser: return objects.user;
  }
  return nullptr;
}

// The IDispatch the object answers (across processes a proxy of its own,
// not the typed one).
CComPtr<IDispatch> Late(const Objects& objects, Object o) {
  CComPtr<IDispatch> disp;
  EXPECT_EQ(Typed(objects, o)->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp)), S_OK);
  return disp;
}

// A late-bound call's failure as the member gave it: DISP_E_EXCEPTION
// carries the member's own HRESULT.
HRESULT MemberResult(HRESULT hr, const EXCEPINFO& ei) { return hr == DISP_E_EXCEPTION ? ei.scode : hr; }

// zandro serving with one registered user, and the same register made in
// this process from the server's own classes (kept in memory: the store of
// this process writes nothing).
class ConformanceTest : public ServingTest {
 protected:
  void SetUp() override {
    ServingTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    initialized_ = true;

    // In this process.
    store_ = std::make_unique<registry_testing::ScopedUserStore>(&memory_);
    CComPtr<IUnknown> classObject;
    ASSERT_EQ(AtlCreateClassObject<CTavrikLicMgr>(IID_IUnknown, reinterpret_cast<void**>(&classObject)), S_OK);
    factory_ = CComQIPtr<IClassFactory>(classObject.p);
    ASSERT_TRUE(factory_);
    ASSERT_EQ(factory_->CreateInstance(nullptr, IID_ITavrikLicMgr, reinterpret_cast<void**>(&local_.manager)), S_OK);
    CComPtr<ITavrikUser> newUser;
    ASSERT_EQ(CreateTavrikUser(kSid, &newUser), S_OK);
    ASSERT_NO_FATAL_FAILURE(Fill(&local_, newUser));

    // In zandro.
    ASSERT_EQ(CoCreateInstance(CLSID_TavrikLicMgr, nullptr, CLSCTX_LOCAL_SERVER, IID_ITavrikLicMgr,
                               reinterpret_cast<void**>(&remote_.manager)),
              S_OK);
    CComPtr<ITavrikUser> remoteUser;
    ASSERT_EQ(CoCreateInstance(CLSID_TavrikUser, nullptr, CLSCTX_LOCAL_SERVER, IID_ITavrikUser,
                               reinterpret_cast<void**>(&remoteUser)),
              S_OK);
    ASSERT_EQ(remoteUser->put_SID(CComBSTR(kSid)), S_OK);
    ASSERT_NO_FATAL_FAILURE(Fill(&remote_, remoteUser));
  }

  void TearDown() override {
    remote_ = Objects{};
    local_ = Objects{};
    factory_.Release();
    store_.reset();
    if (initialized_) CoUninitialize();
    EXPECT_EQ(StopServer(), 0);
  }

  // Adds `newUser` through the manager's collection, then takes the
  // collection and the listed user as the collection hands them out.
  static void Fill(Objects* objects, ITavrikUser* newUser) {
    CComPtr<IDispatch> users;
    ASSERT_EQ(objects->manager->get_Users(&users), S_OK);
    objects->users = CComQIPtr<ITavrikUserCollection>(users.p);
    ASSERT_TRUE(objects->users);
    ASSERT_EQ(objects->users->Add(newUser), S_OK);
    CComVariant index(0);
    VARIANT item;
    VariantInit(&item);
    ASSERT_EQ(objects->users->Item(index, &item), S_OK);
    ASSERT_EQ(item.vt, VT_DISPATCH);
    objects->user = CComQIPtr<ITavrikUser>(item.pdispVal);
    VariantClear(&item);
    ASSERT_TRUE(objects->user);
  }

  struct Way {
    const char* name;
    const Objects* objects;
  };
  std::vector<Way> Ways() const { return {{"in this process", &local_}, {"in zandro", &remote_}}; }

  registry_testing::FakeStore memory_;
  std::unique_ptr<registry_testing::ScopedUserStore> store_;
  CComPtr<IClassFactory> factory_;
  bool initialized_ = false;
  Objects local_;
  Objects remote_;
};

// ---- IDispatch's members through every interface

TEST_F(ConformanceTest, IDispatchMembersAnswerAlikeThroughTheTypedInterfaceAndThroughIDispatch) {
  using Call = std::function<std::string(IDispatch*)>;
  const Call typeInfoCount = [](IDispatch* d) {
    UINT n = 99;
    const HRESULT hr = d->GetTypeInfoCount(&n);
    return Hr(hr) + " " + std::to_string(n);
  };
  auto typeInfo = [](UINT index) {
    return [index](IDispatch* d) {
      ITypeInfo* ti = reinterpret_cast<ITypeInfo*>(uintptr_t{1});
      const HRESULT hr = d->GetTypeInfo(index, LOCALE_USER_DEFAULT, &ti);
      if (FAILED(hr)) return Hr(hr) + (ti ? " not cleared" : "");
      BSTR name = nullptr;
      TYPEATTR* attr = nullptr;
      std::string out = Hr(hr);
      if (SUCCEEDED(ti->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr)) &&
          SUCCEEDED(ti->GetTypeAttr(&attr))) {
        out += " " + Utf8(name) + " kind " + std::to_string(attr->typekind) + " functions " +
               std::to_string(attr->cFuncs);
        ti->ReleaseTypeAttr(attr);
      }
      SysFreeString(name);
      ti->Release();
      return out;
    };
  };
  auto ids = [](std::vector<std::u16string> names) {
    return [names](IDispatch* d) mutable {
      std::vector<LPOLESTR> ptrs;
      for (auto& n : names) ptrs.push_back(n.data());
      std::vector<DISPID> got(names.size(), 12345);
      const HRESULT hr = d->GetIDsOfNames(IID_NULL, ptrs.data(), static_cast<UINT>(ptrs.size()), 0, got.data());
      std::string out = Hr(hr);
      for (DISPID id : got) out += " " + std::to_string(id);
      return out;
    };
  };
  auto get = [](DISPID id) {
    return [id](IDispatch* d) {
      DISPPARAMS none{nullptr, nullptr, 0, 0};
      VARIANT result;
      VariantInit(&result);
      EXCEPINFO ei{};
      const HRESULT hr =
          d->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &result, &ei, nullptr);
      std::string out = Hr(MemberResult(hr, ei)) + " " + Shown(result);
      VariantClear(&result);
      SysFreeString(ei.bstrSource);
      SysFreeString(ei.bstrDescription);
      SysFreeString(ei.bstrHelpFile);
      return out;
    };
  };

  struct Case {
    Object object;
    const char* call;
    Call run;
    std::string expected;
  };
  const std::string sid = Utf16ToUtf8(kSid);
  const Case cases[] = {
      {Object::kManager, "GetTypeInfoCount", typeInfoCount, "0x00000000 1"},
      {Object::kUsers, "GetTypeInfoCount", typeInfoCount, "0x00000000 1"},
      {Object::kUser, "GetTypeInfoCount", typeInfoCount, "0x00000000 1"},
      {Object::kManager, "GetTypeInfo(0)", typeInfo(0), "0x00000000 ITavrikLicMgr kind 3 functions 1"},
      {Object::kUsers, "GetTypeInfo(0)", typeInfo(0), "0x00000000 ITavrikUserCollection kind 3 functions 5"},
      {Object::kUser, "GetTypeInfo(0)", typeInfo(0), "0x00000000 ITavrikUser kind 3 functions 4"},
      {Object::kManager, "GetTypeInfo(1)", typeInfo(1), Hr(DISP_E_BADINDEX)},
      {Object::kUser, "GetTypeInfo(1)", typeInfo(1), Hr(DISP_E_BADINDEX)},
      {Object::kManager, "GetIDsOfNames(uSERS)", ids({u"uSERS"}), "0x00000000 3"},
      {Object::kManager, "GetIDsOfNames(Users, nosuch)", ids({u"Users", u"nosuch"}),
       Hr(DISP_E_UNKNOWNNAME) + " 3 -1"},
      {Object::kUsers, "GetIDsOfNames(Remove, index)", ids({u"Remove", u"index"}), Hr(DISP_E_UNKNOWNNAME) + " 3 -1"},
      {Object::kUsers, "GetIDsOfNames(_NewEnum)", ids({u"_newenum"}), "0x00000000 -4"},
      {Object::kUser, "GetIDsOfNames(sid)", ids({u"sid"}), "0x00000000 2"},
      {Object::kManager, "Invoke(Users)", get(3), "0x00000000 object"},
      {Object::kUsers, "Invoke(Count)", get(1), "0x00000000 long 1"},
      {Object::kUser, "Invoke(SID)", get(2), "0x00000000 text " + sid},
      {Object::kUser, "Invoke(no such member)", get(77), Hr(DISP_E_MEMBERNOTFOUND) + " empty"},
  };
  for (const Way& way : Ways()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(way.name) + ", " + NameOf(c.object) + "." + c.call);
      EXPECT_EQ(c.run(Typed(*way.objects, c.object)), c.expected) << "through the typed interface";
      EXPECT_EQ(c.run(Late(*way.objects, c.object)), c.expected) << "through IDispatch";
    }
  }
}

// ---- ISupportErrorInfo

TEST_F(ConformanceTest, OnlyTheManagerAnswersISupportErrorInfoAndItNamesOnlyItsOwnInterface) {
  struct Asked {
    Object object;
    HRESULT hr;
  };
  const Asked asked[] = {
      {Object::kManager, S_OK},
      {Object::kUsers, E_NOINTERFACE},
      {Object::kUser, E_NOINTERFACE},
  };
  struct Supports {
    const char* name;
    const IID* iid;
    HRESULT hr;
  };
  const Supports supports[] = {
      {"ITavrikLicMgr", &IID_ITavrikLicMgr, S_OK},
      {"ITavrikUserCollection", &IID_ITavrikUserCollection, S_FALSE},
      {"ITavrikUser", &IID_ITavrikUser, S_FALSE},
      {"IDispatch", &IID_IDispatch, S_FALSE},
      {"ISupportErrorInfo", &IID_ISupportErrorInfo, S_FALSE},
  };
  for (const Way& way : Ways()) {
    SCOPED_TRACE(way.name);
    for (const Asked& a : asked) {
      SCOPED_TRACE(NameOf(a.object));
      for (IDispatch* from : {Typed(*way.objects, a.object), Late(*way.objects, a.object).p}) {
        CComPtr<ISupportErrorInfo> errorInfo;
        EXPECT_EQ(from->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&errorInfo)), a.hr);
        EXPECT_EQ(errorInfo != nullptr, SUCCEEDED(a.hr));
        if (!errorInfo) continue;
        for (const Supports& s : supports) {
          SCOPED_TRACE(s.name);
          EXPECT_EQ(errorInfo->InterfaceSupportsErrorInfo(*s.iid), s.hr);
        }
        // The same object: its identity is the manager's.
        CComPtr<IUnknown> identity, managerIdentity;
        ASSERT_EQ(errorInfo->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
        ASSERT_EQ(way.objects->manager->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&managerIdentity)),
                  S_OK);
        EXPECT_EQ(identity.p, managerIdentity.p);
      }
    }
  }
}

// ---- Item's index

TEST_F(ConformanceTest, ItemTakesOnlyAPlainShortOrLongPositionEarlyAndLateBound) {
  // The values a by-reference index points at live here, for the whole case.
  LONG zeroLong = 0;
  SHORT zeroShort = 0;
  VARIANT zeroVariant;
  VariantInit(&zeroVariant);
  zeroVariant.vt = VT_I4;
  zeroVariant.lVal = 0;
  // A late-bound callee may replace a by-reference string (Invoke's
  // by-reference arguments are [in, out]): the holder owns whichever it has.
  CComBSTR zeroText(u"0");

  struct Case {
    const char* name;
    std::function<void(VARIANT*)> make;
    HRESULT hr;
  };
  const Case cases[] = {
      {"VT_I4 0", [](VARIANT* v) { v->vt = VT_I4; v->lVal = 0; }, S_OK},
      {"VT_I2 0", [](VARIANT* v) { v->vt = VT_I2; v->iVal = 0; }, S_OK},
      {"VT_I4 1 (= Count)", [](VARIANT* v) { v->vt = VT_I4; v->lVal = 1; }, E_INVALIDARG},
      {"VT_I4 -1", [](VARIANT* v) { v->vt = VT_I4; v->lVal = -1; }, E_INVALIDARG},
      {"VT_I2 -1", [](VARIANT* v) { v->vt = VT_I2; v->iVal = -1; }, E_INVALIDARG},
      {"VT_BSTR \"0\"", [](VARIANT* v) { v->vt = VT_BSTR; v->bstrVal = SysAllocString(u"0"); }, E_INVALIDARG},
      {"VT_R8 0.0", [](VARIANT* v) { v->vt = VT_R8; v->dblVal = 0.0; }, E_INVALIDARG},
      {"VT_EMPTY", [](VARIANT* v) { v->vt = VT_EMPTY; }, E_INVALIDARG},
      {"VT_BYREF|VT_I4 -> 0", [&](VARIANT* v) { v->vt = VT_BYREF | VT_I4; v->plVal = &zeroLong; }, E_INVALIDARG},
      {"VT_BYREF|VT_I2 -> 0", [&](VARIANT* v) { v->vt = VT_BYREF | VT_I2; v->piVal = &zeroShort; }, E_INVALIDARG},
      {"VT_BYREF|VT_VARIANT -> VT_I4 0", [&](VARIANT* v) { v->vt = VT_BYREF | VT_VARIANT; v->pvarVal = &zeroVariant; },
       E_INVALIDARG},
      {"VT_BYREF|VT_BSTR -> \"0\"", [&](VARIANT* v) { v->vt = VT_BYREF | VT_BSTR; v->pbstrVal = &zeroText.m_str; },
       E_INVALIDARG},
  };
  const std::string user = "user " + Utf16ToUtf8(kSid);
  for (const Way& way : Ways()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(way.name) + ", " + c.name);
      const std::string expected = Hr(c.hr) + " " + (SUCCEEDED(c.hr) ? user : "empty");
      {
        VARIANT index, item;
        VariantInit(&index);
        VariantInit(&item);
        c.make(&index);
        const HRESULT hr = way.objects->users->Item(index, &item);
        EXPECT_EQ(Hr(hr) + " " + Shown(item), expected) << "early-bound";
        VariantClear(&item);
        if (!(index.vt & VT_BYREF)) VariantClear(&index);
      }
      {
        VARIANT arg, item;
        VariantInit(&arg);
        VariantInit(&item);
        c.make(&arg);
        DISPPARAMS dp{&arg, nullptr, 1, 0};
        EXCEPINFO ei{};
        const HRESULT hr = Late(*way.objects, Object::kUsers)
                               ->Invoke(DISPID_VALUE, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &dp, &item, &ei,
                                        nullptr);
        EXPECT_EQ(Hr(MemberResult(hr, ei)) + " " + Shown(item), expected) << "late-bound";
        VariantClear(&item);
        if (!(arg.vt & VT_BYREF)) VariantClear(&arg);
        SysFreeString(ei.bstrSource);
        SysFreeString(ei.bstrDescription);
        SysFreeString(ei.bstrHelpFile);
      }
      // What a by-reference index points at is the caller's and stays as it was.
      EXPECT_EQ(zeroLong, 0);
      EXPECT_EQ(zeroShort, 0);
      EXPECT_EQ(zeroVariant.vt, VT_I4);
      EXPECT_EQ(Utf8(zeroText), "0");
    }
  }
}

}  // namespace
}  // namespace server_testing
