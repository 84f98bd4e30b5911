// Late-bound calls on the user and the collection, through the contract's
// registered type library: what script hosts and automation controllers do.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/typelib/typelib.h"
#include "server/registry/user_testing.h"

namespace {

using namespace registry_testing;

// Lists three users at positions 0 to 2 and keeps its own pointers to them in the same order, so a
// late-bound result can be compared with the very object that was added.
class DispatchTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // A static local registers once per process and keeps the result, so each test that follows
    // still checks whether that one attempt succeeded.
    static const HRESULT registered = RegisterTypeLibForProcess(LIBID_ZANDROLib, 1, 0, ZANDRO_TLB_PATH);
    ASSERT_EQ(registered, S_OK) << ZANDRO_TLB_PATH;
    store_ = std::make_unique<ScopedUserStore>(&fakeStore_);
    collection_ = std::make_unique<Collection>();
    for (const char16_t* sid : {u"S-1-5-18", u"S-1-1-0", u"S-1-5-32-544"}) {
      users_.push_back(MakeUser(sid));
      ASSERT_EQ(C()->Add(CComPtr<IDispatch>(users_.back())), S_OK);
    }
  }
  void TearDown() override {
    users_.clear();
    // Destroyed while the fake store is still the current one, because the collection saves as it
    // goes.
    collection_.reset();
    store_.reset();
    ServerTest::TearDown();
  }
  ITavrikUserCollection* C() { return collection_.get(); }

  // Invoke with positional arguments, given first to last.
  static HRESULT Call(IDispatch* target, DISPID id, WORD flags, std::vector<CComVariant> args, VARIANT* result) {
    // Invoke expects the arguments last to first: {a, b} is passed as b, a. The elements are
    // bitwise copies that own nothing; `args` keeps the strings and references alive until the
    // call returns and frees them once.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    return target->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, nullptr, nullptr);
  }
  static HRESULT IdsOf(IDispatch* target, std::vector<std::u16string> names, std::vector<DISPID>* ids) {
    std::vector<LPOLESTR> raw;
    // GetIDsOfNames takes non-const pointers, which is why `names` is received by value; the raw
    // pointers point into that copy.
    for (std::u16string& n : names) raw.push_back(n.data());
    // The filler is neither a member's id nor DISPID_UNKNOWN, so an entry the call did not write
    // would show.
    ids->assign(names.size(), 12345);
    return target->GetIDsOfNames(IID_NULL, raw.data(), static_cast<UINT>(raw.size()), LOCALE_USER_DEFAULT,
                                 ids->data());
  }
  LONG Count() {
    LONG n = -1;
    EXPECT_EQ(C()->get_Count(&n), S_OK);
    return n;
  }

  FakeStore fakeStore_;
  std::unique_ptr<ScopedUserStore> store_;
  std::unique_ptr<Collection> collection_;
  std::vector<CComPtr<ITavrikUser>> users_;
};

TEST_F(DispatchTest, ForEachGetsTheEnumeratorAsVtUnknown) {
  CComVariant result;
  ASSERT_EQ(Call(C(), DISPID_NEWENUM, DISPATCH_PROPERTYGET, {}, &result), S_OK);
  ASSERT_EQ(result.vt, VT_UNKNOWN);
  CComQIPtr<IEnumVARIANT> e(result.punkVal);
  ASSERT_TRUE(e);
  for (const CComPtr<ITavrikUser>& user : users_) {
    CComVariant item;
    // A null fetched count is allowed because a single item is asked for.
    ASSERT_EQ(e->Next(1, &item, nullptr), S_OK);
    ASSERT_EQ(item.vt, VT_DISPATCH);
    EXPECT_EQ(item.pdispVal, static_cast<IDispatch*>(user.p));
  }
  CComVariant after;
  EXPECT_EQ(e->Next(1, &after, nullptr), S_FALSE);
}

TEST_F(DispatchTest, DefaultMemberIsItem) {
  struct Case {
    const char* name;
    CComVariant index;
    HRESULT hr;
    int user;
  };
  const Case cases[] = {
      {"VT_I4 1", CComVariant(LONG{1}), S_OK, 1},
      {"VT_I2 2", CComVariant(SHORT{2}), S_OK, 2},
      {"VT_I4 3", CComVariant(LONG{3}), E_INVALIDARG, -1},
      {"VT_BSTR \"1\"", CComVariant(u"1"), E_INVALIDARG, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CComVariant result;
    const HRESULT hr = Call(C(), DISPID_VALUE, DISPATCH_METHOD, {c.index}, &result);
    // The code in a failing row is the one Item itself returns. Through Invoke just the failure is
    // required, along with a result left empty.
    if (FAILED(c.hr)) {
      EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
      EXPECT_EQ(result.vt, VT_EMPTY);
      continue;
    }
    ASSERT_EQ(hr, S_OK);
    ASSERT_EQ(result.vt, VT_DISPATCH);
    EXPECT_EQ(result.pdispVal, static_cast<IDispatch*>(users_[c.user].p));
  }
  CComVariant count;
  ASSERT_EQ(Call(C(), 1, DISPATCH_PROPERTYGET, {}, &count), S_OK);
  EXPECT_EQ(count.vt, VT_I4);
  EXPECT_EQ(count.lVal, 3);
}

TEST_F(DispatchTest, ArgumentsGoByPositionNotByName) {
  std::vector<DISPID> ids;
  // The first name is the member and the second its parameter. The member still resolves to 3,
  // while the parameter gets DISPID_UNKNOWN and makes the whole call fail.
  EXPECT_EQ(IdsOf(C(), {u"Remove", u"index"}, &ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids, (std::vector<DISPID>{3, DISPID_UNKNOWN}));

  CComVariant none;
  ASSERT_EQ(Call(C(), 3, DISPATCH_METHOD, {CComVariant(LONG{0})}, &none), S_OK);
  EXPECT_EQ(Count(), 2);
  CComVariant first;
  ASSERT_EQ(C()->Item(CComVariant(LONG{0}), &first), S_OK);
  // The removal closed the gap, so position 0 now holds the user that was at 1.
  EXPECT_EQ(first.pdispVal, static_cast<IDispatch*>(users_[1].p));

  // Add late-bound, the object passed as VT_DISPATCH.
  CComPtr<ITavrikUser> added = MakeUser(u"S-1-5-19");
  ASSERT_EQ(Call(C(), 2, DISPATCH_METHOD, {CComVariant(static_cast<IDispatch*>(added.p))}, &none), S_OK);
  EXPECT_EQ(Count(), 3);
}

TEST_F(DispatchTest, MemberNamesResolveInAnyLetterCase) {
  struct Case {
    IDispatch* target;
    const char16_t* name;
    HRESULT hr;
    DISPID id;
  };
  IDispatch* user = users_[0];
  const Case cases[] = {
      {C(), u"Item", S_OK, DISPID_VALUE},      {C(), u"ITEM", S_OK, DISPID_VALUE},
      {C(), u"count", S_OK, 1},                {C(), u"aDD", S_OK, 2},
      {C(), u"REMOVE", S_OK, 3},               {C(), u"_newenum", S_OK, DISPID_NEWENUM},
      {C(), u"Users", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
      {user, u"name", S_OK, 1},                {user, u"Sid", S_OK, 2},
      {user, u"Count", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.name));
    std::vector<DISPID> ids;
    EXPECT_EQ(IdsOf(c.target, {c.name}, &ids), c.hr);
    // A name that is not found must overwrite the filler from IdsOf with DISPID_UNKNOWN.
    EXPECT_EQ(ids[0], c.id);
  }
}

TEST_F(DispatchTest, UserPropertiesThroughInvoke) {
  IDispatch* user = users_[0];
  UINT count = 0;
  EXPECT_EQ(user->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);

  CComVariant sid(u"S-1-1-0");
  // A property put passes its value as a named argument with this id. Call sends no named
  // arguments, so the parameters are built by hand here.
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS put{&sid, &named, 1, 1};
  ASSERT_EQ(user->Invoke(2, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &put, nullptr, nullptr, nullptr),
            S_OK);
  CComVariant name;
  ASSERT_EQ(Call(user, 1, DISPATCH_PROPERTYGET, {}, &name), S_OK);
  ASSERT_EQ(name.vt, VT_BSTR);
  // User 0 began as S-1-5-18, so the name belongs to the SID just written. Nothing stands before
  // the backslash because this account has no domain.
  EXPECT_EQ(BstrView(name.bstrVal), u"\\Everyone");
  CComBSTR early;
  ASSERT_EQ(users_[0]->get_SID(&early), S_OK);
  EXPECT_EQ(early.View(), u"S-1-1-0") << "the same slot an early-bound caller reaches";
}

}  // namespace
