// Test support for the user registry: the test module, a fixture that puts
// the machine state in a fresh folder and checks the server lock count and
// BSTR balance after every case, a user store that counts its calls, and an
// event sink that logs what it receives. Used by server/registry's tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/atl/atlbase.h"
#include "platform/atl/atlcom.h"
#include "testing/object_testing.h"
#include "platform/base/utf.h"
#include "testing/security_testing.h"
#include "server/registry/user.h"
#include "server/registry/user_collection.h"
#include "server/registry/user_store.h"

namespace registry_testing {

class TestModule : public CAtlModule {};
// The process's module for every test of this binary.
inline TestModule g_module;

inline std::string Utf8(std::u16string_view s) { return Utf16ToUtf8(s); }

// Every case runs on its own empty machine state and ends with the server
// lock count and the live BSTRs where they started.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(_pAtlModule, &g_module);
    locks_ = g_module.GetLockCount();
    bstrs_ = BstrLiveCount();
  }
  void TearDown() override {
    EXPECT_EQ(g_module.GetLockCount(), locks_) << "server lock count back where it started";
    EXPECT_EQ(BstrLiveCount(), bstrs_) << "every BSTR freed";
  }
  // Server locks taken since the case started.
  LONG Locks() const { return g_module.GetLockCount() - locks_; }

  security_testing::FreshRoot root_;
  LONG locks_ = 0;
  long bstrs_ = 0;
};

// A new user with `sid` set, holding the caller's one reference.
inline CComPtr<ITavrikUser> MakeUser(std::u16string_view sid) {
  CComPtr<ITavrikUser> user;
  EXPECT_EQ(CreateTavrikUser(sid, &user), S_OK);
  return user;
}

// The SID a user object reports now.
inline std::u16string SidOf(IUnknown* object) {
  CComQIPtr<ITavrikUser> user(object);
  if (!user) return u"<not a user>";
  CComBSTR sid;
  EXPECT_EQ(user->get_SID(&sid), S_OK);
  return std::u16string(sid.View());
}

// ---- the store

// Hands the collection `stored` at load and records each save: how many,
// and the SIDs the listed objects reported at the last one (as the registry
// store writes them). Appends "save" to `log` when one is given.
class FakeStore final : public UserStore {
 public:
  void Load(CTavrikUserCollection& users) override {
    ++loads;
    for (const std::u16string& sid : stored) {
      CComPtr<ITavrikUser> user = MakeUser(sid);
      EXPECT_EQ(users.AppendLoadedUser(user, sid), S_OK);
    }
  }
  void Save(const CTavrikUserCollection& users) override {
    ++saves;
    saved.clear();
    for (IDispatch* entry : users.Users()) saved.push_back(SidOf(entry));
    if (log) log->push_back("save");
  }

  std::vector<std::u16string> stored;
  int loads = 0;
  int saves = 0;
  std::vector<std::u16string> saved;
  std::vector<std::string>* log = nullptr;
};

// Installs a store for the object's lifetime.
class ScopedUserStore {
 public:
  explicit ScopedUserStore(UserStore* store) : previous_(SetUserStore(store)) {}
  ~ScopedUserStore() { SetUserStore(previous_); }
  ScopedUserStore(const ScopedUserStore&) = delete;
  ScopedUserStore& operator=(const ScopedUserStore&) = delete;

 private:
  UserStore* previous_;
};

// ---- event sinks

// Receives _ITavrikUserCollectionEvents through IDispatch. Logs "<name>:<id>"
// for every call and whether the call had the shape of an event delivery,
// then runs `handler` (which may call back into the collection).
class CEventSink : public CComObjectRootEx<CComSingleThreadModel>, public IDispatch {
 public:
  BEGIN_COM_MAP(CEventSink)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY_IID(DIID__ITavrikUserCollectionEvents, IDispatch)
  END_COM_MAP()

  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excepInfo, UINT* argErr) override {
    const bool wellFormed = IsEqualIID(riid, IID_NULL) && lcid == LOCALE_USER_DEFAULT && flags == DISPATCH_METHOD &&
                            params && params->cArgs == 0 && params->cNamedArgs == 0 && result &&
                            result->vt == VT_EMPTY && !excepInfo && !argErr;
    if (!wellFormed) ++malformed;
    if (log) log->push_back(name + ":" + std::to_string(id));
    ++calls;
    if (handler) handler(id);
    return failWith;
  }

  std::string name = "sink";
  std::vector<std::string>* log = nullptr;
  std::function<void(DISPID)> handler;
  HRESULT failWith = S_OK;
  int calls = 0;
  int malformed = 0;
};

using atl_testing::CDispatchOnly;
using atl_testing::MakeObject;

// The collection as the manager holds it: by value, its references the
// server lock.
using Collection = CComObjectGlobal<CTavrikUserCollection>;

}  // namespace registry_testing
