#include "platform/security/token.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/security/account.h"
#include "testing/security_testing.h"

namespace {

using security_testing::FakeAccounts;
using security_testing::ScopedAccountDatabase;
using security_testing::SecurityTest;

constexpr DWORD kEnabled = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;

std::string Text(PSID sid) {
  LPSTR text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return "";
  std::string s = text;
  LocalFree(text);
  return s;
}

// Closes a token handle at the end of the scope.
struct TokenHandle {
  HANDLE h = nullptr;
  ~TokenHandle() {
    if (h) CloseHandle(h);
  }
};

// Token information as read into the caller's buffer. The structure points
// into its own storage, so the buffer is kept where it was written.
struct Info {
  std::vector<BYTE> storage;
  BYTE* data = nullptr;
  DWORD size = 0;
  template <typename T>
  const T* As() const {
    return reinterpret_cast<const T*>(data);
  }
};

// Reads a token class the way callers do: ask for the size, then read.
Info Read(HANDLE token, TOKEN_INFORMATION_CLASS infoClass) {
  Info info;
  DWORD needed = 0;
  EXPECT_FALSE(GetTokenInformation(token, infoClass, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  if (needed == 0) return info;
  // new[] storage is aligned for any scalar, as a caller's buffer would be
  info.storage.resize(needed);
  info.data = info.storage.data();
  DWORD returned = 0;
  EXPECT_FALSE(GetTokenInformation(token, infoClass, info.data, needed - 1, &returned)) << "one byte short";
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(returned, needed);
  EXPECT_TRUE(GetTokenInformation(token, infoClass, info.data, needed, &returned));
  EXPECT_EQ(returned, needed);
  info.size = needed;
  return info;
}

struct GroupEntry {
  std::string sid;
  DWORD attributes;
};

std::vector<GroupEntry> Groups(HANDLE token) {
  const Info info = Read(token, TokenGroups);
  std::vector<GroupEntry> out;
  if (!info.data) return out;
  const auto* groups = info.As<TOKEN_GROUPS>();
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    const SID_AND_ATTRIBUTES& g = groups->Groups[i];
    // Every SID lies inside the buffer the caller gave.
    EXPECT_GE(static_cast<const BYTE*>(g.Sid), info.data);
    EXPECT_LE(static_cast<const BYTE*>(g.Sid) + GetLengthSid(g.Sid), info.data + info.size);
    out.push_back({Text(g.Sid), g.Attributes});
  }
  return out;
}

std::string UserSid(HANDLE token) {
  const Info info = Read(token, TokenUser);
  return info.data ? Text(info.As<TOKEN_USER>()->User.Sid) : "";
}

// The console's administrator test, step by step as it reads the token: a
// 1024-byte buffer, the built Administrators SID, EqualSid on every entry,
// enabled and not deny-only.
bool ConsoleSaysAdministrator(HANDLE token) {
  alignas(void*) BYTE buf[1024];
  DWORD returned = 0;
  if (!GetTokenInformation(token, TokenGroups, buf, sizeof buf, &returned)) return false;
  const SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  if (!AllocateAndInitializeSid(&nt, 2, 0x20, 0x220, 0, 0, 0, 0, 0, 0, &admins)) return false;
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buf);
  bool found = false;
  for (DWORD i = 0; i < groups->GroupCount && !found; ++i) {
    const DWORD a = groups->Groups[i].Attributes;
    found = EqualSid(admins, groups->Groups[i].Sid) && (a & SE_GROUP_ENABLED) && !(a & SE_GROUP_USE_FOR_DENY_ONLY);
  }
  FreeSid(admins);
  return found;
}

class TokenTest : public SecurityTest {
 protected:
  TokenTest() {
    accounts_.groups = {{0, "root"}, {10, "wheel"}, {27, "sudo"}, {100, "users"}, {1000, "alice"}, {1001, "bob"}};
  }
  FakeAccounts accounts_;
  ScopedAccountDatabase scoped_{&accounts_};
};

TEST_F(TokenTest, GroupsOfBuiltIdentities) {
  struct Case {
    const char* what;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    DWORD administrators;  // 0: absent
    TOKEN_ELEVATION_TYPE elevation;
  } const cases[] = {
      {"root", 0, 0, {}, kEnabled | SE_GROUP_OWNER, TokenElevationTypeFull},
      {"sudo member, not root", 1000, 1000, {100, 27}, SE_GROUP_USE_FOR_DENY_ONLY, TokenElevationTypeLimited},
      {"wheel as the primary group", 1000, 10, {}, SE_GROUP_USE_FOR_DENY_ONLY, TokenElevationTypeLimited},
      {"plain user", 1001, 1001, {100}, 0, TokenElevationTypeDefault},
      {"group without a name", 1001, 5555, {}, 0, TokenElevationTypeDefault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TokenHandle token;
    ASSERT_EQ(CreateTokenForIdentity(c.uid, c.gid, c.groups.data(), c.groups.size(), &token.h), S_OK);
    EXPECT_EQ(UserSid(token.h), "S-1-22-1-" + std::to_string(c.uid));

    std::vector<GroupEntry> expected = {{"S-1-1-0", kEnabled}, {"S-1-22-2-" + std::to_string(c.gid), kEnabled}};
    for (gid_t g : c.groups) expected.push_back({"S-1-22-2-" + std::to_string(g), kEnabled});
    if (c.administrators) expected.push_back({"S-1-5-32-544", c.administrators});
    expected.push_back({"S-1-5-32-545", kEnabled});
    expected.push_back({"S-1-5-11", kEnabled});
    const std::vector<GroupEntry> groups = Groups(token.h);
    ASSERT_EQ(groups.size(), expected.size());
    for (size_t i = 0; i < groups.size(); ++i) {
      EXPECT_EQ(groups[i].sid, expected[i].sid) << i;
      EXPECT_EQ(groups[i].attributes, expected[i].attributes) << groups[i].sid;
    }

    const bool admin = c.administrators & SE_GROUP_ENABLED;
    EXPECT_EQ(ConsoleSaysAdministrator(token.h), admin);
    PSID admins = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidA("BA", &admins));
    const UniqueLocalSid owner(admins);
    BOOL member = -1;
    ASSERT_TRUE(CheckTokenMembership(token.h, admins, &member));
    EXPECT_EQ(member, admin ? TRUE : FALSE) << "a deny-only group does not make a member";

    const Info type = Read(token.h, TokenElevationType);
    ASSERT_EQ(type.size, sizeof(TOKEN_ELEVATION_TYPE));
    EXPECT_EQ(*type.As<TOKEN_ELEVATION_TYPE>(), c.elevation);
  }
}

TEST_F(TokenTest, DuplicateGroupsAppearOnce) {
  const gid_t groups[] = {100, 1000, 100};
  TokenHandle token;
  ASSERT_EQ(CreateTokenForIdentity(1000, 1000, groups, 3, &token.h), S_OK);
  int count100 = 0, count1000 = 0;
  for (const GroupEntry& g : Groups(token.h)) {
    count100 += g.sid == "S-1-22-2-100";
    count1000 += g.sid == "S-1-22-2-1000";
  }
  EXPECT_EQ(count100, 1);
  EXPECT_EQ(count1000, 1);
}

TEST_F(TokenTest, MembershipCountsUserAndEnabledGroups) {
  const gid_t groups[] = {100};
  TokenHandle token;
  ASSERT_EQ(CreateTokenForIdentity(1000, 1000, groups, 1, &token.h), S_OK);
  struct Case {
    const char* sid;
    BOOL member;
  } const cases[] = {
      {"S-1-22-1-1000", TRUE},  {"S-1-22-2-1000", TRUE}, {"S-1-22-2-100", TRUE},  {"S-1-1-0", TRUE},
      {"S-1-5-11", TRUE},       {"S-1-5-32-545", TRUE},  {"S-1-22-1-1001", FALSE}, {"S-1-22-2-27", FALSE},
      {"S-1-5-32-544", FALSE},  {"S-1-5-18", FALSE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sid);
    PSID sid = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidA(c.sid, &sid));
    const UniqueLocalSid owner(sid);
    BOOL member = -1;
    ASSERT_TRUE(CheckTokenMembership(token.h, sid, &member));
    EXPECT_EQ(member, c.member);
  }
}

// The real process: the user is the effective uid, root holds Administrators
// enabled and nobody else counts as one.
TEST_F(TokenTest, CurrentProcessToken) {
  ScopedAccountDatabase system(nullptr);
  TokenHandle token;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token.h));
  EXPECT_EQ(UserSid(token.h), "S-1-22-1-" + std::to_string(geteuid()));
  const Info primary = Read(token.h, TokenPrimaryGroup);
  ASSERT_TRUE(primary.data);
  EXPECT_EQ(Text(primary.As<TOKEN_PRIMARY_GROUP>()->PrimaryGroup), "S-1-22-2-" + std::to_string(getegid()));
  const Info owner = Read(token.h, TokenOwner);
  ASSERT_TRUE(owner.data);
  EXPECT_EQ(Text(owner.As<TOKEN_OWNER>()->Owner), UserSid(token.h));

  const bool root = geteuid() == 0;
  EXPECT_EQ(ConsoleSaysAdministrator(token.h), root);
  PSID admins = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidA("BA", &admins));
  const UniqueLocalSid ownAdmins(admins);
  BOOL member = -1;
  ASSERT_TRUE(CheckTokenMembership(nullptr, admins, &member));
  EXPECT_EQ(member, root ? TRUE : FALSE);
  const Info elevation = Read(token.h, TokenElevation);
  ASSERT_EQ(elevation.size, sizeof(TOKEN_ELEVATION));
  EXPECT_EQ(elevation.As<TOKEN_ELEVATION>()->TokenIsElevated, root ? 1u : 0u);
}

TEST_F(TokenTest, FailingDatabaseFailsTheToken) {
  accounts_.failure = EIO;
  const gid_t groups[] = {27};
  HANDLE token = reinterpret_cast<HANDLE>(1);
  EXPECT_EQ(CreateTokenForIdentity(1000, 1000, groups, 1, &token), HResultFromErrno(EIO));
  EXPECT_EQ(token, nullptr);
  // Root needs no group names.
  TokenHandle rootToken;
  EXPECT_EQ(CreateTokenForIdentity(0, 0, nullptr, 0, &rootToken.h), S_OK);
}

TEST_F(TokenTest, HandleAndArgumentMistakes) {
  HANDLE token = reinterpret_cast<HANDLE>(1);
  EXPECT_FALSE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | 0x20 /* adjust privileges */, &token));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(token, nullptr);
  EXPECT_FALSE(OpenProcessToken(reinterpret_cast<HANDLE>(0x1234), TOKEN_QUERY, &token));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
  EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
  EXPECT_EQ(token, nullptr);
  EXPECT_EQ(CreateTokenForIdentity(1, 1, nullptr, 1, &token), E_INVALIDARG);
  EXPECT_EQ(CreateTokenForIdentity(1, 1, nullptr, 0, nullptr), E_POINTER);

  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD needed = 0;
  EXPECT_FALSE(GetTokenInformation(token, static_cast<TOKEN_INFORMATION_CLASS>(3), nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(CloseHandle(token));
  EXPECT_FALSE(CloseHandle(token)) << "closed twice";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  BOOL member = TRUE;
  BYTE everyone[12] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  EXPECT_FALSE(CheckTokenMembership(token, everyone, &member));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(member, FALSE);
  EXPECT_FALSE(CloseHandle(nullptr));
  EXPECT_TRUE(CloseHandle(GetCurrentProcess())) << "pseudo-handles need no closing";

  // A token opened for something other than query cannot be read.
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY_SOURCE, &token));
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(CloseHandle(token));
}

}  // namespace
