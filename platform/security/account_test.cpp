#include "platform/security/account.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/registry/registry.h"
#include "platform/security/machine.h"
#include "testing/security_testing.h"

namespace {

using security_testing::FakeAccounts;
using security_testing::ScopedAccountDatabase;
using security_testing::SecurityTest;

constexpr DWORD kNoError = ERROR_SUCCESS;

struct Result {
  BOOL ok;
  DWORD error;
  std::string domain;
  std::string name;
  SID_NAME_USE use;
};

// LookupAccountSidW with the 260-unit buffers the user object uses.
Result LookupW(PSID sid) {
  WCHAR name[260], domain[260];
  DWORD cchName = 260, cchDomain = 260;
  SID_NAME_USE use = SidTypeInvalid;
  SetLastError(kNoError);
  const BOOL ok = LookupAccountSidW(nullptr, sid, name, &cchName, domain, &cchDomain, &use);
  Result r{ok, GetLastError(), Utf16ToUtf8(domain), Utf16ToUtf8(name), use};
  if (ok) {
    EXPECT_EQ(cchName, WcsLen(name)) << "success gives the length without the zero";
    EXPECT_EQ(cchDomain, WcsLen(domain));
  } else {
    EXPECT_EQ(name[0], 0) << "failure leaves no text behind";
    EXPECT_EQ(domain[0], 0);
    EXPECT_EQ(use, SidTypeUnknown);
  }
  return r;
}

Result LookupW(const std::string& text) {
  PSID sid = nullptr;
  EXPECT_TRUE(ConvertStringSidToSidA(text.c_str(), &sid)) << text;
  const UniqueLocalSid owner(sid);
  return LookupW(sid);
}

std::string MachineSidText() {
  PSID sid = nullptr;
  EXPECT_EQ(GetMachineSid(&sid), S_OK);
  const UniqueSid owner(sid);
  LPSTR text = nullptr;
  EXPECT_TRUE(ConvertSidToStringSidA(sid, &text));
  std::string s = text ? text : "";
  LocalFree(text);
  return s;
}

// What the machine's accounts carry as their domain.
std::string HostDomain() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  std::string s(host);
  s = s.substr(0, s.find('.'));
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class AccountTest : public SecurityTest {};

TEST_F(AccountTest, WellKnownSidsHaveTheirWindowsNames) {
  struct Case {
    const char* sid;
    const char* domain;
    const char* name;
    SID_NAME_USE use;
  } const cases[] = {
      {"S-1-0-0", "", "NULL SID", SidTypeWellKnownGroup},
      {"S-1-1-0", "", "Everyone", SidTypeWellKnownGroup},
      {"S-1-2-0", "", "LOCAL", SidTypeWellKnownGroup},
      {"S-1-3-0", "", "CREATOR OWNER", SidTypeWellKnownGroup},
      {"S-1-3-1", "", "CREATOR GROUP", SidTypeWellKnownGroup},
      {"S-1-5-2", "NT AUTHORITY", "NETWORK", SidTypeWellKnownGroup},
      {"S-1-5-4", "NT AUTHORITY", "INTERACTIVE", SidTypeWellKnownGroup},
      {"S-1-5-6", "NT AUTHORITY", "SERVICE", SidTypeWellKnownGroup},
      {"S-1-5-7", "NT AUTHORITY", "ANONYMOUS LOGON", SidTypeWellKnownGroup},
      {"S-1-5-11", "NT AUTHORITY", "Authenticated Users", SidTypeWellKnownGroup},
      {"S-1-5-18", "NT AUTHORITY", "SYSTEM", SidTypeWellKnownGroup},
      {"S-1-5-19", "NT AUTHORITY", "LOCAL SERVICE", SidTypeWellKnownGroup},
      {"S-1-5-20", "NT AUTHORITY", "NETWORK SERVICE", SidTypeWellKnownGroup},
      {"S-1-5-32", "BUILTIN", "BUILTIN", SidTypeDomain},
      {"S-1-5-32-544", "BUILTIN", "Administrators", SidTypeAlias},
      {"S-1-5-32-545", "BUILTIN", "Users", SidTypeAlias},
      {"S-1-5-32-546", "BUILTIN", "Guests", SidTypeAlias},
      {"S-1-5-32-547", "BUILTIN", "Power Users", SidTypeAlias},
      {"S-1-5-32-555", "BUILTIN", "Remote Desktop Users", SidTypeAlias},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sid);
    const Result r = LookupW(c.sid);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.domain, c.domain);
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.use, c.use);
  }
}

TEST_F(AccountTest, UnixAccountsComeFromTheSystemDatabase) {
  const Result root = LookupW("S-1-22-1-0");
  ASSERT_TRUE(root.ok) << root.error;
  EXPECT_EQ(root.domain, "Unix User");
  EXPECT_EQ(root.name, "root");
  EXPECT_EQ(root.use, SidTypeUser);

  const Result rootGroup = LookupW("S-1-22-2-0");
  ASSERT_TRUE(rootGroup.ok) << rootGroup.error;
  EXPECT_EQ(rootGroup.domain, "Unix Group");
  EXPECT_EQ(rootGroup.name, "root");
  EXPECT_EQ(rootGroup.use, SidTypeGroup);

  const uid_t uid = getuid();
  const Result me = LookupW("S-1-22-1-" + std::to_string(uid));
  if (const passwd* pw = getpwuid(uid)) {
    ASSERT_TRUE(me.ok) << me.error;
    EXPECT_EQ(me.name, pw->pw_name);
  } else {
    EXPECT_FALSE(me.ok);
    EXPECT_EQ(me.error, ERROR_NONE_MAPPED);
  }
}

TEST_F(AccountTest, SidsNoAccountHasAreNotMapped) {
  const char* const cases[] = {
      "S-1-5-99",            // unused NT AUTHORITY RID
      "S-1-1-1",             // world authority, not Everyone
      "S-1-5-32-999",        // no such alias
      "S-1-22-1-4000000000", // no such uid
      "S-1-22-2-4000000000", // no such gid
      "S-1-22-3-0",          // neither user nor group
      "S-1-22-1",            // the Unix user domain itself
      "S-1-5-21-1-2-3-500",  // another machine's administrator
      "S-1-0x0000000000FF-1",
  };
  for (const char* sid : cases) {
    SCOPED_TRACE(sid);
    const Result r = LookupW(sid);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, ERROR_NONE_MAPPED);
  }
}

TEST_F(AccountTest, MachineAccounts) {
  FakeAccounts accounts;
  accounts.users = {{0, "root"}, {1234, "alice"}};
  ScopedAccountDatabase scoped(&accounts);
  const std::string machine = MachineSidText();
  const std::string host = HostDomain();
  ASSERT_FALSE(host.empty());

  struct Case {
    std::string sid;
    bool ok;
    const char* name = nullptr;  // nullptr: the host domain
    SID_NAME_USE use = SidTypeUnknown;
  } const cases[] = {
      {machine + "-500", true, "root", SidTypeUser},
      {machine + "-2234", true, "alice", SidTypeUser},
      {machine, true, nullptr, SidTypeDomain},
      {machine + "-501", false},
      {machine + "-1000", false},  // root is 500 only
      {machine + "-999", false},
      {machine + "-1001", false},  // uid 1 has no account here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sid);
    const Result r = LookupW(c.sid);
    ASSERT_EQ(r.ok, c.ok ? TRUE : FALSE) << r.error;
    if (!c.ok) {
      EXPECT_EQ(r.error, ERROR_NONE_MAPPED);
      continue;
    }
    EXPECT_EQ(r.domain, host);
    EXPECT_EQ(r.name, c.name ? c.name : host);
    EXPECT_EQ(r.use, c.use);
  }
}

// Every lookup asks the database again: a rename shows at once.
TEST_F(AccountTest, NothingIsCached) {
  FakeAccounts accounts;
  accounts.users = {{1234, "alice"}};
  accounts.groups = {{77, "printers"}};
  ScopedAccountDatabase scoped(&accounts);
  const std::string sids[] = {"S-1-22-1-1234", MachineSidText() + "-2234"};
  for (const std::string& sid : sids) {
    SCOPED_TRACE(sid);
    accounts.users[1234] = "alice";
    EXPECT_EQ(LookupW(sid).name, "alice");
    accounts.users[1234] = "alicia";
    EXPECT_EQ(LookupW(sid).name, "alicia");
    accounts.users.erase(1234);
    EXPECT_EQ(LookupW(sid).error, ERROR_NONE_MAPPED);
  }
  EXPECT_EQ(LookupW("S-1-22-2-77").name, "printers");
  accounts.groups[77] = "print-operators";
  EXPECT_EQ(LookupW("S-1-22-2-77").name, "print-operators");
}

// The machine SID never changes, so it is read once per machine root; the
// names under it are asked for at every lookup all the same.
TEST_F(AccountTest, MachineSidIsReadOncePerRoot) {
  FakeAccounts accounts;
  accounts.users = {{1234, "alice"}};
  ScopedAccountDatabase scoped(&accounts);
  const std::string machine = MachineSidText();
  EXPECT_EQ(LookupW(machine + "-2234").name, "alice");

  // The stored value damaged since: the lookup goes on with what it read.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Tavrik\\Machine", 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, "MachineSid", 0, REG_SZ, reinterpret_cast<const BYTE*>("junk"), 5), ERROR_SUCCESS);
  RegCloseKey(key);
  accounts.users[1234] = "alicia";
  EXPECT_EQ(LookupW(machine + "-2234").name, "alicia");

  // Another machine root is another machine.
  security_testing::FreshRoot other;
  const std::string second = MachineSidText();
  ASSERT_NE(second, machine);
  EXPECT_EQ(LookupW(second + "-2234").name, "alicia");
  EXPECT_EQ(LookupW(machine + "-2234").error, ERROR_NONE_MAPPED);
}

TEST_F(AccountTest, FailingDatabaseReportsItsError) {
  FakeAccounts accounts;
  accounts.failure = EIO;
  ScopedAccountDatabase scoped(&accounts);
  for (const std::string& sid : {std::string("S-1-22-1-1234"), std::string("S-1-22-2-0"), MachineSidText() + "-500"}) {
    SCOPED_TRACE(sid);
    const Result r = LookupW(sid);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, Win32FromErrno(EIO));
    EXPECT_NE(r.error, ERROR_NONE_MAPPED);
  }
  // Well-known SIDs do not need the database.
  EXPECT_TRUE(LookupW("S-1-5-18").ok);
}

// Sizes count code units including the zero; one short on either side fails
// with both sizes set to what is needed.
TEST_F(AccountTest, BufferSizing) {
  FakeAccounts accounts;
  accounts.users = {{1234, "j\xC3\xBCrgen"}};  // 6 UTF-16 units, 7 UTF-8 bytes
  ScopedAccountDatabase scoped(&accounts);
  struct Case {
    const char* sid;
    DWORD nameW, domainW;  // needed, with the zero
    DWORD nameA, domainA;
  } const cases[] = {
      {"S-1-1-0", 9, 1, 9, 1},
      {"S-1-5-18", 7, 13, 7, 13},
      {"S-1-22-1-1234", 7, 10, 8, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sid);
    PSID sid = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidA(c.sid, &sid));
    const UniqueLocalSid owner(sid);
    SID_NAME_USE use;

    // A size query with no buffers at all.
    DWORD cchName = 0, cchDomain = 0;
    EXPECT_FALSE(LookupAccountSidW(nullptr, sid, nullptr, &cchName, nullptr, &cchDomain, &use));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(cchName, c.nameW);
    EXPECT_EQ(cchDomain, c.domainW);

    WCHAR name[64], domain[64];
    for (int shortSide = 0; shortSide < 2; ++shortSide) {
      cchName = c.nameW - (shortSide == 0 ? 1 : 0);
      cchDomain = c.domainW - (shortSide == 1 ? 1 : 0);
      if (cchName == 0 || cchDomain == 0) continue;  // covered by the size query
      name[0] = domain[0] = u'x';
      EXPECT_FALSE(LookupAccountSidW(nullptr, sid, name, &cchName, domain, &cchDomain, &use));
      EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
      EXPECT_EQ(cchName, c.nameW);
      EXPECT_EQ(cchDomain, c.domainW);
      EXPECT_EQ(name[0], 0);
      EXPECT_EQ(domain[0], 0);
    }
    cchName = c.nameW;
    cchDomain = c.domainW;
    ASSERT_TRUE(LookupAccountSidW(u"", sid, name, &cchName, domain, &cchDomain, &use));
    EXPECT_EQ(cchName, c.nameW - 1);
    EXPECT_EQ(cchDomain, c.domainW - 1);

    char nameA[64], domainA[64];
    cchName = c.nameA - 1;
    cchDomain = c.domainA;
    EXPECT_FALSE(LookupAccountSidA(nullptr, sid, nameA, &cchName, domainA, &cchDomain, &use));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(cchName, c.nameA);
    EXPECT_EQ(cchDomain, c.domainA);
    ASSERT_TRUE(LookupAccountSidA(nullptr, sid, nameA, &cchName, domainA, &cchDomain, &use));
    EXPECT_EQ(Utf8ToUtf16(nameA), std::u16string(name));
    EXPECT_EQ(Utf8ToUtf16(domainA), std::u16string(domain));
  }
}

TEST_F(AccountTest, CallerMistakes) {
  PSID system = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidA("S-1-5-18", &system));
  const UniqueLocalSid owner(system);
  BYTE invalid[12] = {3, 1};
  WCHAR name[16], domain[16];
  DWORD cchName = 16, cchDomain = 16;
  SID_NAME_USE use;
  struct Case {
    const char* what;
    LPCWSTR systemName;
    PSID sid;
    LPWSTR name;
    LPDWORD cchName;
    LPDWORD cchDomain;
    PSID_NAME_USE use;
    DWORD error;
  } const cases[] = {
      {"another computer", u"OTHER", system, name, &cchName, &cchDomain, &use, ERROR_NOT_SUPPORTED},
      {"invalid SID", nullptr, invalid, name, &cchName, &cchDomain, &use, ERROR_INVALID_SID},
      {"null SID", nullptr, nullptr, name, &cchName, &cchDomain, &use, ERROR_INVALID_SID},
      {"null name size", nullptr, system, name, nullptr, &cchDomain, &use, ERROR_INVALID_PARAMETER},
      {"null domain size", nullptr, system, name, &cchName, nullptr, &use, ERROR_INVALID_PARAMETER},
      {"null use", nullptr, system, name, &cchName, &cchDomain, nullptr, ERROR_INVALID_PARAMETER},
      {"null name with a size", nullptr, system, nullptr, &cchName, &cchDomain, &use, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cchName = cchDomain = 16;
    EXPECT_FALSE(LookupAccountSidW(c.systemName, c.sid, c.name, c.cchName, domain, c.cchDomain, c.use));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(cchName, 16u) << "sizes change only for a short buffer";
  }
}

}  // namespace
