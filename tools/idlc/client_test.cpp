// The generated client wrappers over small in-process objects that
// implement the generated interfaces: values come back owned, failures throw
// ComError with the member's HRESULT, and no reference or BSTR is leaked on
// either path.
#include <gtest/gtest.h>

#include <vector>

#include "interface/zandro_client.h"

namespace {

// Answers IDispatch's members with E_NOTIMPL: the wrappers bind early and
// never use them.
template <class I>
class FakeObject : public I {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IidOf<I>()) {
      *ppv = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The fakes live on the test's stack; the count shows balance.
  ULONG AddRef() override { return static_cast<ULONG>(++refs); }
  ULONG Release() override { return static_cast<ULONG>(--refs); }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

  long refs = 1;  // the test's own
};

class FakeUser final : public FakeObject<ITavrikUser> {
 public:
  // A get hands out a string even when it fails, as a careless server
  // might: the wrapper must free it either way.
  HRESULT get_Name(BSTR* pVal) override {
    *pVal = SysAllocStringView(name);
    return result;
  }
  HRESULT put_Name(BSTR newVal) override {
    name = BstrView(newVal);
    return result;
  }
  HRESULT get_SID(BSTR* pVal) override {
    *pVal = SysAllocStringView(sid);
    return result;
  }
  HRESULT put_SID(BSTR newVal) override {
    sid = BstrView(newVal);
    return result;
  }

  std::u16string name, sid;
  HRESULT result = S_OK;
};

class FakeCollection final : public FakeObject<ITavrikUserCollection> {
 public:
  HRESULT Item(VARIANT index, VARIANT* pItem) override {
    VariantInit(pItem);
    if (index.vt != VT_I4) return DISP_E_TYPEMISMATCH;
    if (index.lVal < 0 || static_cast<size_t>(index.lVal) >= users.size()) return DISP_E_BADINDEX;
    pItem->vt = VT_DISPATCH;
    pItem->pdispVal = users[static_cast<size_t>(index.lVal)];
    pItem->pdispVal->AddRef();
    return S_OK;
  }
  HRESULT get_Count(LONG* pVal) override {
    *pVal = static_cast<LONG>(users.size());
    return S_OK;
  }
  HRESULT Add(IDispatch* pnewUser) override {
    ITavrikUser* user = nullptr;
    HRESULT hr = pnewUser->QueryInterface(IID_ITavrikUser, reinterpret_cast<void**>(&user));
    if (FAILED(hr)) return hr;
    users.push_back(user);  // keeps the reference QueryInterface added
    return S_OK;
  }
  HRESULT Remove(LONG) override { return E_NOTIMPL; }
  HRESULT get__NewEnum(IUnknown** pVal) override {
    *pVal = nullptr;
    return E_NOTIMPL;
  }
  void Clear() {
    for (ITavrikUser* u : users) u->Release();
    users.clear();
  }

  std::vector<ITavrikUser*> users;
};

class ClientTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(BstrLiveCount(), bstrs_) << "a BSTR leaked"; }
  long bstrs_ = BstrLiveCount();
};

TEST_F(ClientTest, PropertiesCarryTextBothWays) {
  FakeUser user;
  user.name = u"alice";
  {
    ITavrikUserPtr p(static_cast<ITavrikUser*>(&user));
    EXPECT_EQ(user.refs, 2);
    EXPECT_EQ(p.GetName(), u"alice");
    const std::u16string withZero(u"S-1-5\0x", 7);
    p.PutSID(withZero);
    EXPECT_EQ(user.sid, withZero);
    EXPECT_EQ(p.GetSID(), withZero);
  }
  EXPECT_EQ(user.refs, 1);
}

TEST_F(ClientTest, FailingMemberThrowsItsHResult) {
  struct Case {
    HRESULT hr;
    bool throws;
  };
  const Case cases[] = {{E_ACCESSDENIED, true}, {DISP_E_BADINDEX, true}, {S_FALSE, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(DescribeHResult(c.hr));
    FakeUser user;
    user.name = u"kept";
    user.result = c.hr;
    {
      ITavrikUserPtr p(static_cast<ITavrikUser*>(&user));
      for (auto call : {+[](ITavrikUserPtr& u) { (void)u.GetName(); },
                        +[](ITavrikUserPtr& u) { u.PutName(u"bob"); }}) {
        try {
          call(p);
          EXPECT_FALSE(c.throws);
        } catch (const tavrik::ComError& e) {
          EXPECT_TRUE(c.throws);
          EXPECT_EQ(e.Error(), c.hr);
          EXPECT_EQ(std::string(e.what()), DescribeHResult(c.hr));
        }
      }
    }
    EXPECT_EQ(user.refs, 1);
    EXPECT_EQ(BstrLiveCount(), bstrs_);
  }
}

TEST_F(ClientTest, EmptyWrapperThrowsEPointer) {
  ITavrikUserPtr empty;
  try {
    (void)empty.GetName();
    ADD_FAILURE() << "no exception";
  } catch (const tavrik::ComError& e) {
    EXPECT_EQ(e.Error(), E_POINTER);
  }
}

TEST_F(ClientTest, ConversionQueriesTheObject) {
  FakeUser user;
  {
    tavrik::ComPtr<IDispatch> disp(static_cast<IDispatch*>(&user));
    ITavrikUserPtr asUser = disp;  // answers ITavrikUser
    EXPECT_EQ(asUser.Get(), static_cast<ITavrikUser*>(&user));
    ITavrikUserCollectionPtr asCollection = disp;  // does not
    EXPECT_FALSE(asCollection);
    tavrik::ComPtr<ITavrikLicMgr> asManager;
    EXPECT_EQ(disp.As(&asManager), E_NOINTERFACE);
    EXPECT_FALSE(asManager);
    EXPECT_EQ(user.refs, 3);  // the test's, disp's and asUser's
    tavrik::ComPtr<IUnknown> unknown = asUser;
    EXPECT_EQ(user.refs, 4);
    ITavrikUser* detached = asUser.Detach();
    EXPECT_EQ(user.refs, 4);
    detached->Release();
  }
  EXPECT_EQ(user.refs, 1);
}

TEST_F(ClientTest, CollectionHandsOutOwnedItems) {
  FakeUser user;
  user.name = u"carol";
  FakeCollection collection;
  {
    ITavrikUserCollectionPtr users(static_cast<ITavrikUserCollection*>(&collection));
    users.Add(static_cast<IDispatch*>(&user));
    EXPECT_EQ(users.GetCount(), 1);
    EXPECT_EQ(user.refs, 2);

    tavrik::Variant item = users.Item(0);
    ASSERT_EQ(item.Type(), VT_DISPATCH);
    EXPECT_EQ(user.refs, 3);
    ITavrikUserPtr first = tavrik::ComPtr<IDispatch>(item.Get().pdispVal);
    EXPECT_EQ(first.GetName(), u"carol");

    tavrik::Variant copy = item;  // a deep copy holds a reference of its own
    EXPECT_EQ(user.refs, 5);

    try {
      (void)users.Item(1);
      ADD_FAILURE() << "no exception";
    } catch (const tavrik::ComError& e) {
      EXPECT_EQ(e.Error(), DISP_E_BADINDEX);
    }
    try {
      (void)users.Item(tavrik::Variant(u"first"));
      ADD_FAILURE() << "no exception";
    } catch (const tavrik::ComError& e) {
      EXPECT_EQ(e.Error(), DISP_E_TYPEMISMATCH);
    }
  }
  collection.Clear();
  EXPECT_EQ(user.refs, 1);
  EXPECT_EQ(collection.refs, 1);
}

}  // namespace
