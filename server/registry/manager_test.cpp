// The manager and its singleton class object: one manager and one
// collection per class object, references that are server locks and never
// destroy either, CreateInstance's answers, the late-bound Users, and the
// final save when the class object goes.

#include "server/registry/manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/typelib/typelib.h"
#include "platform/registry/registry.h"
#include "server/registry/user_testing.h"

namespace {

using namespace registry_testing;

class ManagerTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    store_.stored = {u"S-1-5-18", u"S-1-1-0"};
    scopedStore_ = std::make_unique<ScopedUserStore>(&store_);
  }
  void TearDown() override {
    factory_.Release();
    scopedStore_.reset();
    ServerTest::TearDown();
  }

  // Makes the class object as the server's registration does (asking for
  // IUnknown); factory_ holds the only reference.
  IClassFactory* MakeClassObject() {
    CComPtr<IUnknown> unknown;
    EXPECT_EQ(AtlCreateClassObject<CTavrikLicMgr>(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    factory_ = CComQIPtr<IClassFactory>(unknown.p);
    EXPECT_TRUE(factory_);
    return factory_;
  }
  CComPtr<ITavrikLicMgr> NewManager() {
    CComPtr<ITavrikLicMgr> manager;
    EXPECT_EQ(factory_->CreateInstance(nullptr, IID_ITavrikLicMgr, reinterpret_cast<void**>(&manager)), S_OK);
    return manager;
  }
  static CComPtr<ITavrikUserCollection> UsersOf(ITavrikLicMgr* manager) {
    CComPtr<IDispatch> users;
    EXPECT_EQ(manager->get_Users(&users), S_OK);
    return CComQIPtr<ITavrikUserCollection>(users.p);
  }
  static LONG CountOf(ITavrikUserCollection* users) {
    LONG n = -1;
    EXPECT_EQ(users->get_Count(&n), S_OK);
    return n;
  }

  FakeStore store_;
  std::unique_ptr<ScopedUserStore> scopedStore_;
  CComPtr<IClassFactory> factory_;
};

TEST_F(ManagerTest, ClassObjectMakesOneManagerWithOneCollection) {
  MakeClassObject();
  EXPECT_EQ(store_.loads, 1) << "the collection loads when the class object is made";
  EXPECT_EQ(Locks(), 2) << "only the loaded users hold the server: the class object does not";

  // The class object answers IUnknown and IClassFactory only.
  CComPtr<IUnknown> unknown;
  EXPECT_EQ(factory_->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  for (const IID* iid : {&IID_IDispatch, &IID_ITavrikLicMgr, &IID_ISupportErrorInfo}) {
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory_->QueryInterface(*iid, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
  }

  CComPtr<ITavrikLicMgr> first = NewManager();
  CComPtr<ITavrikLicMgr> second = NewManager();
  EXPECT_EQ(first.p, second.p) << "no call makes a second manager";
  EXPECT_EQ(Locks(), 4) << "each reference to the manager is one server lock";
  EXPECT_EQ(store_.loads, 1);

  // IUnknown, ITavrikLicMgr and IDispatch are one pointer; ISupportErrorInfo
  // is answered too, and nothing else.
  CComPtr<IUnknown> identity;
  CComPtr<IDispatch> dispatch;
  CComPtr<ISupportErrorInfo> errorInfo;
  ASSERT_EQ(first->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  ASSERT_EQ(first->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), S_OK);
  ASSERT_EQ(first->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&errorInfo)), S_OK);
  EXPECT_EQ(static_cast<void*>(identity.p), static_cast<void*>(first.p));
  EXPECT_EQ(static_cast<void*>(dispatch.p), static_cast<void*>(first.p));
  CComPtr<IUnknown> fromErrorInfo;
  ASSERT_EQ(errorInfo->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&fromErrorInfo)), S_OK);
  EXPECT_EQ(fromErrorInfo.p, identity.p);
  for (const IID* iid : {&IID_ITavrikUserCollection, &IID_IClassFactory, &IID_IConnectionPointContainer}) {
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(first->QueryInterface(*iid, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
  }
}

TEST_F(ManagerTest, CreateInstanceMistakes) {
  MakeClassObject();
  CComPtr<CComObject<CDispatchOnly>> outer = MakeObject<CDispatchOnly>();
  struct Case {
    const char* what;
    IUnknown* outer;
    const IID* iid;
    bool nullResult;
    HRESULT hr;
  };
  const Case cases[] = {
      {"an outer object", outer->GetUnknown(), &IID_IUnknown, false, CLASS_E_NOAGGREGATION},
      {"an outer object asking for the manager", outer->GetUnknown(), &IID_ITavrikLicMgr, false,
       CLASS_E_NOAGGREGATION},
      {"a null result", nullptr, &IID_ITavrikLicMgr, true, E_POINTER},
      {"an interface the manager lacks", nullptr, &IID_ITavrikUserCollection, false, E_NOINTERFACE},
      {"the class object's own interface", nullptr, &IID_IClassFactory, false, E_NOINTERFACE},
  };
  const LONG locks = Locks();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    void* result = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory_->CreateInstance(c.outer, *c.iid, c.nullResult ? nullptr : &result), c.hr);
    if (!c.nullResult) {
      EXPECT_EQ(result, nullptr) << "the result is cleared";
    }
    EXPECT_EQ(Locks(), locks) << "no reference handed out";
  }
  EXPECT_EQ(store_.loads, 1);
}

TEST_F(ManagerTest, UsersIsTheSameCollectionEveryTime) {
  MakeClassObject();
  CComPtr<ITavrikLicMgr> manager = NewManager();
  const LONG locks = Locks();
  CComPtr<IDispatch> first, second;
  ASSERT_EQ(manager->get_Users(&first), S_OK);
  EXPECT_EQ(Locks(), locks + 1) << "one reference added, and it is a server lock";
  ASSERT_EQ(manager->get_Users(&second), S_OK);
  EXPECT_EQ(Locks(), locks + 2);
  EXPECT_EQ(first.p, second.p);
  EXPECT_EQ(manager->get_Users(nullptr), E_POINTER);
  EXPECT_EQ(Locks(), locks + 2);

  // The collection's own dual interface, reached again through its others.
  CComQIPtr<ITavrikUserCollection> users(first.p);
  ASSERT_TRUE(users);
  EXPECT_EQ(static_cast<void*>(users.p), static_cast<void*>(first.p));
  EXPECT_TRUE(CComQIPtr<IConnectionPointContainer>(first.p));
  EXPECT_EQ(CountOf(users), 2);
}

TEST_F(ManagerTest, InterfaceSupportsErrorInfoForTheManagerOnly) {
  MakeClassObject();
  CComQIPtr<ISupportErrorInfo> errorInfo(NewManager().p);
  ASSERT_TRUE(errorInfo);
  const struct {
    const char* name;
    const IID* iid;
    HRESULT hr;
  } cases[] = {
      {"ITavrikLicMgr", &IID_ITavrikLicMgr, S_OK},
      {"ITavrikUserCollection", &IID_ITavrikUserCollection, S_FALSE},
      {"ITavrikUser", &IID_ITavrikUser, S_FALSE},
      {"IDispatch", &IID_IDispatch, S_FALSE},
      {"IUnknown", &IID_IUnknown, S_FALSE},
      {"ISupportErrorInfo", &IID_ISupportErrorInfo, S_FALSE},
      {"IID_NULL", &IID_NULL, S_FALSE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorInfo->InterfaceSupportsErrorInfo(*c.iid), c.hr);
  }
}

// Releasing every client reference lowers the server's lock count only:
// a client that comes back finds the same manager, the same collection and
// the same users, without a second reading of the store.
TEST_F(ManagerTest, ReleasingEveryReferenceDestroysNothing) {
  MakeClassObject();
  const LONG idle = Locks();
  ITavrikLicMgr* managerSeen = nullptr;
  ITavrikUserCollection* usersSeen = nullptr;
  {
    CComPtr<ITavrikLicMgr> manager = NewManager();
    CComPtr<ITavrikUserCollection> users = UsersOf(manager);
    CComPtr<ITavrikUser> added = MakeUser(u"S-1-5-32-544");
    ASSERT_EQ(users->Add(CComPtr<IDispatch>(added)), S_OK);
    managerSeen = manager;
    usersSeen = users;
  }
  EXPECT_EQ(Locks(), idle + 1) << "only the added user's lock remains";
  EXPECT_EQ(store_.saves, 1) << "the Add's save; nothing saved on release";

  CComPtr<ITavrikLicMgr> again = NewManager();
  CComPtr<ITavrikUserCollection> users = UsersOf(again);
  EXPECT_EQ(again.p, managerSeen);
  EXPECT_EQ(users.p, usersSeen);
  EXPECT_EQ(CountOf(users), 3);
  EXPECT_EQ(store_.loads, 1);

  // LockServer is the same lock count.
  EXPECT_EQ(factory_->LockServer(TRUE), S_OK);
  EXPECT_EQ(Locks(), idle + 4);
  EXPECT_EQ(factory_->LockServer(FALSE), S_OK);
  EXPECT_EQ(Locks(), idle + 3);
}

// The class object's last release destroys the manager and the collection,
// which writes the register once more; the class object's query failing
// right after it was made does the same.
TEST_F(ManagerTest, DestructionSavesTheRegisterOnceMore) {
  MakeClassObject();
  {
    CComPtr<ITavrikUserCollection> users = UsersOf(NewManager());
    ASSERT_EQ(users->Remove(0), S_OK);
  }
  ASSERT_EQ(store_.saves, 1);
  factory_.Release();
  EXPECT_EQ(store_.saves, 2);
  EXPECT_EQ(store_.saved, std::vector<std::u16string>{u"S-1-1-0"});
  EXPECT_EQ(Locks(), 0) << "every user released";

  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(AtlCreateClassObject<CTavrikLicMgr>(IID_ITavrikLicMgr, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(store_.loads, 2);
  EXPECT_EQ(store_.saves, 3) << "made, loaded, and destroyed again with its save";
  EXPECT_EQ(Locks(), 0);
}

// The same through the registry store: the register on disk is the one the
// collection held at the end of the run, even without a change.
TEST_F(ManagerTest, EndOfRunWritesTheRegistry) {
  scopedStore_.reset();
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Kestrane\\Tavrik 6.0\\Users", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const UniqueHKEY users(key);
  const DWORD one = 1;
  const char16_t sid[] = u"S-1-5-18";  // without its terminating zero, as a foreign writer might
  ASSERT_EQ(RegSetValueExA(key, "count", 0, REG_BINARY, reinterpret_cast<const BYTE*>(&one), 4), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, "0", 0, REG_BINARY, reinterpret_cast<const BYTE*>(sid), 16), ERROR_SUCCESS);

  MakeClassObject();
  EXPECT_EQ(CountOf(UsersOf(NewManager())), 1);
  factory_.Release();

  DWORD type = 0, count = 0, size = 4;
  ASSERT_EQ(RegQueryValueExA(key, "count", nullptr, &type, reinterpret_cast<BYTE*>(&count), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(count, 1u);
  size = 0;
  ASSERT_EQ(RegQueryValueExA(key, "0", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, sizeof sid) << "now with its terminating zero";
}

TEST_F(ManagerTest, LateBoundUsersIsTheCollection) {
  static const HRESULT registered = RegisterTypeLibForProcess(LIBID_ZANDROLib, 1, 0, ZANDRO_TLB_PATH);
  ASSERT_EQ(registered, S_OK) << ZANDRO_TLB_PATH;
  MakeClassObject();
  CComPtr<ITavrikLicMgr> manager = NewManager();
  CComPtr<IDispatch> early;
  ASSERT_EQ(manager->get_Users(&early), S_OK);

  std::u16string name = u"users";  // names match without regard to case
  LPOLESTR names[] = {name.data()};
  DISPID id = 0;
  ASSERT_EQ(manager->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK);
  EXPECT_EQ(id, 3);

  const LONG locks = Locks();
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  CComVariant result;
  ASSERT_EQ(manager->Invoke(3, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr),
            S_OK);
  ASSERT_EQ(result.vt, VT_DISPATCH);
  EXPECT_EQ(result.pdispVal, early.p);
  EXPECT_EQ(Locks(), locks + 1) << "the result holds one reference";

  UINT count = 0;
  EXPECT_EQ(manager->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
}

}  // namespace
