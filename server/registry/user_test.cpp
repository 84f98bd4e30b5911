// The user object: its two strings, the Name getter's account lookup and its
// fallbacks, interfaces, and the class factory clients create users with.

#include "server/registry/user.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "server/registry/sid_parser.h"
#include "server/registry/user_testing.h"

namespace {

using namespace registry_testing;

// Every lookup the Name getter makes, recorded and then answered by the real
// LookupAccountSidW.
struct LookupCall {
  bool systemNameNull;
  DWORD cchName;
  DWORD cchDomain;
  std::u16string sid;
};
std::vector<LookupCall> g_lookups;

BOOL RecordingLookup(LPCWSTR systemName, PSID sid, LPWSTR name, LPDWORD cchName, LPWSTR domain, LPDWORD cchDomain,
                     PSID_NAME_USE use) {
  LPWSTR text = nullptr;
  std::u16string sidText = u"<invalid>";
  if (ConvertSidToStringSidW(sid, &text)) {
    sidText = text;
    LocalFree(text);
  }
  g_lookups.push_back({systemName == nullptr, *cchName, *cchDomain, sidText});
  return LookupAccountSidW(systemName, sid, name, cchName, domain, cchDomain, use);
}

class UserTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    g_lookups.clear();
    previous_ = SetUserAccountLookup(&RecordingLookup);
  }
  void TearDown() override {
    SetUserAccountLookup(previous_);
    ServerTest::TearDown();
  }

  static std::u16string Name(ITavrikUser* user) {
    BSTR s = nullptr;
    EXPECT_EQ(user->get_Name(&s), S_OK);
    EXPECT_NE(s, nullptr);
    std::u16string out(BstrView(s));
    SysFreeString(s);
    return out;
  }
  static std::u16string Sid(ITavrikUser* user) {
    BSTR s = nullptr;
    EXPECT_EQ(user->get_SID(&s), S_OK);
    EXPECT_NE(s, nullptr);
    std::u16string out(BstrView(s));
    SysFreeString(s);
    return out;
  }
  static void Put(HRESULT (ITavrikUser::*setter)(BSTR), ITavrikUser* user, std::u16string_view text) {
    BSTR s = SysAllocStringView(text);
    EXPECT_EQ((user->*setter)(s), S_OK);
    SysFreeString(s);  // the object keeps a copy
  }

  AccountLookupFn previous_ = nullptr;
};

// The login of the calling user, if the account database knows it.
std::optional<std::string> CurrentLogin() {
  passwd pw;
  passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &found) != 0 || !found) return std::nullopt;
  return std::string(found->pw_name);
}

TEST_F(UserTest, NewObjectReadsEmptyAndHoldsOneServerLock) {
  CComPtr<ITavrikUser> user = MakeUser(u"");
  EXPECT_EQ(Locks(), 1);
  EXPECT_EQ(Sid(user), u"");
  EXPECT_EQ(Name(user), u"");  // the empty SID does not parse
  EXPECT_TRUE(g_lookups.empty());

  CComObject<CTavrikUser>* fresh = nullptr;
  ASSERT_EQ(CComObject<CTavrikUser>::CreateInstance(&fresh), S_OK);
  CComPtr<ITavrikUser> held(fresh);
  EXPECT_EQ(Locks(), 2);
  EXPECT_EQ(Sid(held), u"");
  EXPECT_EQ(Name(held), u"");

  EXPECT_EQ(held->get_SID(nullptr), E_POINTER);
  EXPECT_EQ(held->get_Name(nullptr), E_POINTER);
  held.Release();
  user.Release();
  EXPECT_EQ(Locks(), 0);
}

TEST_F(UserTest, NameIsTheLookedUpAccountElseTheSidText) {
  const std::optional<std::string> login = CurrentLogin();
  const std::u16string mine = Utf8ToUtf16("S-1-22-1-" + std::to_string(getuid()));
  std::u16string fits = u"S-1-5-18";  // text after a number is ignored, up to 1023 code units in all
  fits.append(kMaxSidStringLength - fits.size(), u'x');
  const std::u16string tooLong = fits + u"x";

  struct Case {
    std::u16string sid;
    std::u16string name;
    const char16_t* lookedUp;  // the SID the lookup was asked for; nullptr: no lookup
  };
  const Case cases[] = {
      {u"S-1-1-0", u"\\Everyone", u"S-1-1-0"},  // empty domain: the backslash stays
      {u"S-1-5-18", u"NT AUTHORITY\\SYSTEM", u"S-1-5-18"},
      {u"S-1-0x000000000005-18", u"NT AUTHORITY\\SYSTEM", u"S-1-5-18"},
      {u"S-1-5x-18", u"NT AUTHORITY\\SYSTEM", u"S-1-5-18"},
      {u"S-1-5-32-544", u"BUILTIN\\Administrators", u"S-1-5-32-544"},
      {u"S-1-22-1-0", u"Unix User\\root", u"S-1-22-1-0"},
      {mine, login ? Utf8ToUtf16("Unix User\\" + *login) : mine, mine.c_str()},
      {u"S-1-5-99-7", u"S-1-5-99-7", u"S-1-5-99-7"},                             // no such account
      {u"S-1-5-21-1-2-3-1001", u"S-1-5-21-1-2-3-1001", u"S-1-5-21-1-2-3-1001"},  // another machine's
      {u"S-1-0X000000000005-18", u"S-1-0X000000000005-18", u"S-1-0-18"},         // "0X" is decimal: 0
      {u"S-1-256-1", u"S-1-256-1", u"S-1-256-1"},                                // bytes 0 0 0 0 1 0
      {u"S-1-5-1-2-3-4-5-6-7-8-9", u"S-1-5-1-2-3-4-5-6-7-8-9", u"S-1-5-1-2-3-4-5-6-7-8"},
      {fits, u"NT AUTHORITY\\SYSTEM", u"S-1-5-18"},
      {tooLong, tooLong, nullptr},
      {u"S-1-5", u"S-1-5", nullptr},
      {u"Administrator", u"Administrator", nullptr},
      {u"", u"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.sid.substr(0, 40)) + " (" + std::to_string(c.sid.size()) + " units)");
    g_lookups.clear();
    CComPtr<ITavrikUser> user = MakeUser(c.sid);
    EXPECT_EQ(Name(user), c.name);
    if (!c.lookedUp) {
      EXPECT_TRUE(g_lookups.empty());
      continue;
    }
    ASSERT_EQ(g_lookups.size(), 1u);
    EXPECT_EQ(g_lookups[0].sid, c.lookedUp);
    EXPECT_TRUE(g_lookups[0].systemNameNull) << "the local computer";
    EXPECT_EQ(g_lookups[0].cchName, 260u);
    EXPECT_EQ(g_lookups[0].cchDomain, 260u);
    EXPECT_EQ(Sid(user), c.sid) << "the SID text is kept as set";
  }
}

TEST_F(UserTest, NameFallsBackWhenTheAccountDatabaseCannotAnswer) {
  security_testing::FakeAccounts accounts;
  security_testing::ScopedAccountDatabase scoped(&accounts);
  accounts.users[4242] = std::string(259, 'a');  // with its zero, exactly the 260-unit buffer
  accounts.users[4243] = std::string(260, 'b');
  struct Case {
    const char16_t* sid;
    int failure;
    std::u16string name;
  };
  const Case cases[] = {
      {u"S-1-22-1-4242", 0, u"Unix User\\" + std::u16string(259, u'a')},
      {u"S-1-22-1-4243", 0, u"S-1-22-1-4243"},  // does not fit
      {u"S-1-22-1-4244", 0, u"S-1-22-1-4244"},  // no such user
      {u"S-1-22-1-4242", EIO, u"S-1-22-1-4242"},  // the database is down
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.sid) + " failure " + std::to_string(c.failure));
    accounts.failure = c.failure;
    EXPECT_EQ(Name(MakeUser(c.sid)), c.name);
  }
}

TEST_F(UserTest, NameIsLookedUpOnEveryRead) {
  security_testing::FakeAccounts accounts;
  security_testing::ScopedAccountDatabase scoped(&accounts);
  accounts.users[4242] = "alice";
  CComPtr<ITavrikUser> user = MakeUser(u"S-1-22-1-4242");
  EXPECT_EQ(Name(user), u"Unix User\\alice");
  accounts.users[4242] = "bob";
  EXPECT_EQ(Name(user), u"Unix User\\bob");
  accounts.users.erase(4242);
  EXPECT_EQ(Name(user), u"S-1-22-1-4242");
  EXPECT_EQ(g_lookups.size(), 3u);
}

TEST_F(UserTest, SetNameWinsUntilItIsEmptiedAgain) {
  CComPtr<ITavrikUser> user = MakeUser(u"S-1-5-18");
  Put(&ITavrikUser::put_Name, user, u"Print Operator");
  EXPECT_EQ(Name(user), u"Print Operator");
  EXPECT_TRUE(g_lookups.empty());
  Put(&ITavrikUser::put_SID, user, u"S-1-1-0");
  EXPECT_EQ(Name(user), u"Print Operator") << "setting the SID leaves the name";
  EXPECT_EQ(Sid(user), u"S-1-1-0") << "setting the name leaves the SID";

  Put(&ITavrikUser::put_Name, user, u"");
  EXPECT_EQ(Name(user), u"\\Everyone");
  Put(&ITavrikUser::put_Name, user, u"again");
  EXPECT_EQ(user->put_Name(nullptr), S_OK);
  EXPECT_EQ(Name(user), u"\\Everyone");
  EXPECT_EQ(g_lookups.size(), 2u);
}

TEST_F(UserTest, SettersKeepTheTextUpToItsFirstZero) {
  CComPtr<ITavrikUser> user = MakeUser(u"");
  const std::u16string withZero(u"S-1-5-18\0S-1-1-0", 16);
  Put(&ITavrikUser::put_SID, user, withZero);
  EXPECT_EQ(Sid(user), u"S-1-5-18");
  EXPECT_EQ(Name(user), u"NT AUTHORITY\\SYSTEM");
  Put(&ITavrikUser::put_Name, user, std::u16string(u"Al\0ice", 6));
  EXPECT_EQ(Name(user), u"Al");

  // A null argument stores a null string, which reads as empty.
  EXPECT_EQ(user->put_Name(nullptr), S_OK);
  EXPECT_EQ(user->put_SID(nullptr), S_OK);
  EXPECT_EQ(Sid(user), u"");
  EXPECT_EQ(Name(user), u"");
}

TEST_F(UserTest, AnswersItsInterfacesOnly) {
  CComPtr<ITavrikUser> user = MakeUser(u"S-1-5-18");
  struct Case {
    const char* name;
    const IID& iid;
    HRESULT hr;
  };
  const Case cases[] = {
      {"IUnknown", IID_IUnknown, S_OK},
      {"ITavrikUser", IID_ITavrikUser, S_OK},
      {"IDispatch", IID_IDispatch, S_OK},
      {"ISupportErrorInfo", IID_ISupportErrorInfo, E_NOINTERFACE},
      {"IConnectionPointContainer", IID_IConnectionPointContainer, E_NOINTERFACE},
      {"ITavrikUserCollection", IID_ITavrikUserCollection, E_NOINTERFACE},
      {"IClassFactory", IID_IClassFactory, E_NOINTERFACE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* p = reinterpret_cast<void*>(1);
    ASSERT_EQ(user->QueryInterface(c.iid, &p), c.hr);
    if (FAILED(c.hr)) {
      EXPECT_EQ(p, nullptr);
      continue;
    }
    // One identity: IUnknown and IDispatch are the ITavrikUser pointer.
    EXPECT_EQ(p, static_cast<void*>(user.p));
    static_cast<IUnknown*>(p)->Release();
  }
  EXPECT_EQ(user->QueryInterface(IID_ITavrikUser, nullptr), E_POINTER);
}

TEST_F(UserTest, ClassFactoryMakesANewUserForEveryRequest) {
  CComPtr<IClassFactory> factory;
  ASSERT_EQ(AtlCreateClassObject<CTavrikUser>(IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  EXPECT_EQ(Locks(), 0) << "the class object holds no server lock";

  CComPtr<ITavrikUser> first;
  CComPtr<ITavrikUser> second;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_ITavrikUser, reinterpret_cast<void**>(&first)), S_OK);
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_ITavrikUser, reinterpret_cast<void**>(&second)), S_OK);
  EXPECT_NE(first.p, second.p);
  EXPECT_EQ(Locks(), 2);
  EXPECT_EQ(Sid(first), u"");

  EXPECT_EQ(factory->CreateInstance(nullptr, IID_ITavrikUser, nullptr), E_POINTER);
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_ISupportErrorInfo, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  p = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->CreateInstance(first, IID_IUnknown, &p), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(Locks(), 2) << "refused requests leave no object behind";

  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(Locks(), 3);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  first.Release();
  second.Release();
  EXPECT_EQ(Locks(), 0);
}

}  // namespace
