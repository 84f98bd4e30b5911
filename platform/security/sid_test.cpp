#include "platform/security/sid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/utf.h"
#include "testing/security_testing.h"

namespace {

using security_testing::SecurityTest;

class SidTest : public SecurityTest {};

// The text of a SID through the A form, "" when it cannot be converted.
std::string Text(PSID sid) {
  LPSTR text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return "";
  std::string s = text;
  LocalFree(text);
  return s;
}

TEST_F(SidTest, AllocateBuildsTheWindowsLayout) {
  const SID_IDENTIFIER_AUTHORITY authority = {{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}};
  const DWORD subs[8] = {1, 2, 3, 0xFFFFFFFF, 5, 6, 7, 8};
  for (BYTE count = 0; count <= 8; ++count) {
    SCOPED_TRACE(int{count});
    PSID sid = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&authority, count, subs[0], subs[1], subs[2], subs[3], subs[4], subs[5],
                                         subs[6], subs[7], &sid));
    const UniqueSid owner(sid);
    EXPECT_TRUE(IsValidSid(sid));
    ASSERT_EQ(GetLengthSid(sid), 8u + 4u * count);
    EXPECT_EQ(GetSidLengthRequired(count), GetLengthSid(sid));
    const auto* b = static_cast<const BYTE*>(sid);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[1], count);
    EXPECT_EQ(0, std::memcmp(b + 2, authority.Value, 6)) << "authority is stored most significant byte first";
    EXPECT_EQ(*GetSidSubAuthorityCount(sid), count);
    EXPECT_EQ(0, std::memcmp(GetSidIdentifierAuthority(sid)->Value, authority.Value, 6));
    for (DWORD i = 0; i < count; ++i) {
      DWORD v;
      std::memcpy(&v, b + 8 + 4 * i, 4);
      EXPECT_EQ(v, subs[i]);
      EXPECT_EQ(*GetSidSubAuthority(sid, i), subs[i]);
    }
    EXPECT_EQ(GetSidSubAuthority(sid, count), nullptr) << "index past the count";
  }
}

TEST_F(SidTest, AllocateRefusesBadArguments) {
  const SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID sid = reinterpret_cast<PSID>(1);
  EXPECT_FALSE(AllocateAndInitializeSid(&nt, 9, 1, 2, 3, 4, 5, 6, 7, 8, &sid));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(sid, nullptr) << "out parameter cleared";
  sid = reinterpret_cast<PSID>(1);
  EXPECT_FALSE(AllocateAndInitializeSid(nullptr, 1, 1, 0, 0, 0, 0, 0, 0, 0, &sid));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(sid, nullptr);
  EXPECT_FALSE(AllocateAndInitializeSid(&nt, 1, 1, 0, 0, 0, 0, 0, 0, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(SidTest, ValidityFollowsRevisionAndCount) {
  struct Case {
    const char* name;
    BYTE revision;
    BYTE count;
    bool valid;
  } const cases[] = {
      {"revision 1, no sub-authority", 1, 0, true},
      {"revision 1, 15 sub-authorities", 1, 15, true},
      {"16 sub-authorities", 1, 16, false},
      {"revision 0", 0, 1, false},
      {"revision 2", 2, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BYTE> sid(8 + 4 * c.count, 0);
    sid[0] = c.revision;
    sid[1] = c.count;
    EXPECT_EQ(IsValidSid(sid.data()), c.valid ? TRUE : FALSE);
    EXPECT_EQ(GetLengthSid(sid.data()), c.valid ? sid.size() : 0u);
    LPWSTR text = reinterpret_cast<LPWSTR>(1);
    EXPECT_EQ(ConvertSidToStringSidW(sid.data(), &text), c.valid ? TRUE : FALSE);
    if (c.valid) {
      LocalFree(text);
    } else {
      EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
      EXPECT_EQ(text, nullptr);
    }
  }
  EXPECT_FALSE(IsValidSid(nullptr));
  EXPECT_EQ(GetSidSubAuthorityCount(nullptr), nullptr);
}

TEST_F(SidTest, EqualAndCopy) {
  const SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  const SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID a, same, longer, otherAuthority, otherSub;
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, 32, 544, 0, 0, 0, 0, 0, 0, &a));
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, 32, 544, 0, 0, 0, 0, 0, 0, &same));
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 3, 32, 544, 0, 0, 0, 0, 0, 0, &longer));
  ASSERT_TRUE(AllocateAndInitializeSid(&world, 2, 32, 544, 0, 0, 0, 0, 0, 0, &otherAuthority));
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, 32, 545, 0, 0, 0, 0, 0, 0, &otherSub));
  const UniqueSid owners[] = {UniqueSid(a), UniqueSid(same), UniqueSid(longer), UniqueSid(otherAuthority),
                              UniqueSid(otherSub)};

  EXPECT_TRUE(EqualSid(a, same));
  for (PSID other : {longer, otherAuthority, otherSub}) {
    SetLastError(12345);
    EXPECT_FALSE(EqualSid(a, other));
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "unequal is not an error";
  }
  BYTE invalid[12] = {2, 1};
  EXPECT_FALSE(EqualSid(a, invalid));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);

  // Exactly big enough copies; one byte short leaves the destination alone.
  BYTE buf[16];
  std::memset(buf, 0xEE, sizeof buf);
  EXPECT_FALSE(CopySid(15, buf, a));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(buf[0], 0xEE);
  ASSERT_TRUE(CopySid(16, buf, a));
  EXPECT_TRUE(EqualSid(buf, a));
  EXPECT_FALSE(CopySid(16, buf, invalid));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
}

// Text in, canonical text out (nullptr: refused with ERROR_INVALID_SID).
struct TextCase {
  const char* in;
  const char* out;
};

TEST_F(SidTest, StringFormBothWays) {
  const TextCase cases[] = {
      {"S-1-5-18", "S-1-5-18"},
      {"S-1-1-0", "S-1-1-0"},
      {"S-1-5-32-544", "S-1-5-32-544"},
      {"s-1-5-18", "S-1-5-18"},
      {"S-1-5-018", "S-1-5-18"},
      {"S-1-0-0", "S-1-0-0"},
      {"S-1-5-4294967295", "S-1-5-4294967295"},
      {"S-1-4294967295-1", "S-1-4294967295-1"},
      {"S-1-0x000000000005-18", "S-1-5-18"},
      {"S-1-0X0000FFFFFFFF-1", "S-1-4294967295-1"},
      {"S-1-0x000100000000-1", "S-1-0x000100000000-1"},
      {"S-1-0xabcdef012345-7", "S-1-0xABCDEF012345-7"},
      {"S-1-5-21-1-2-3-4-5-6-7-8-9-10-11-12-13-14", "S-1-5-21-1-2-3-4-5-6-7-8-9-10-11-12-13-14"},
      {"BA", "S-1-5-32-544"},
      {"WD", "S-1-1-0"},
      {"SY", "S-1-5-18"},
      {"AU", "S-1-5-11"},
      // refused
      {"", nullptr},
      {"S", nullptr},
      {"S-1", nullptr},
      {"S-1-5", nullptr},
      {"S-1-5-", nullptr},
      {"S-1-5-18-", nullptr},
      {"S-1-5--18", nullptr},
      {"S-2-5-18", nullptr},
      {"S-0-5-18", nullptr},
      {"X-1-5-18", nullptr},
      {" S-1-5-18", nullptr},
      {"S-1-5-18 ", nullptr},
      {"S-1-5-+18", nullptr},
      {"S-1-5x-18", nullptr},
      {"S-1-5-4294967296", nullptr},
      {"S-1-4294967296-1", nullptr},
      {"S-1-5-00000000018", nullptr},
      {"S-1-0x5-18", nullptr},
      {"S-1-0x0000000000005-18", nullptr},
      {"S-1-0x00000000000G-18", nullptr},
      {"S-1-5-21-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", nullptr},
      {"ba", nullptr},
      {"XX", nullptr},
      {"DA", nullptr},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.in);
    PSID wide = reinterpret_cast<PSID>(1), narrow = reinterpret_cast<PSID>(1);
    const std::u16string in16 = Utf8ToUtf16(c.in);
    const BOOL okW = ConvertStringSidToSidW(in16.c_str(), &wide);
    const DWORD errW = GetLastError();
    const BOOL okA = ConvertStringSidToSidA(c.in, &narrow);
    const UniqueLocalSid ownW(wide), ownA(narrow);
    if (!c.out) {
      EXPECT_FALSE(okW);
      EXPECT_EQ(errW, ERROR_INVALID_SID);
      EXPECT_EQ(wide, nullptr);
      EXPECT_FALSE(okA);
      EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
      EXPECT_EQ(narrow, nullptr);
      continue;
    }
    ASSERT_TRUE(okW);
    ASSERT_TRUE(okA);
    EXPECT_TRUE(EqualSid(wide, narrow)) << "A and W parse alike";
    EXPECT_EQ(Text(narrow), c.out);
    LPWSTR text16 = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(wide, &text16));
    EXPECT_EQ(Utf16ToUtf8(text16), c.out);
    LocalFree(text16);
  }
}

TEST_F(SidTest, HexAuthorityAboveThirtyTwoBits) {
  const SID_IDENTIFIER_AUTHORITY big = {{0x00, 0x01, 0x00, 0x00, 0x00, 0x02}};
  PSID sid;
  ASSERT_TRUE(AllocateAndInitializeSid(&big, 1, 7, 0, 0, 0, 0, 0, 0, 0, &sid));
  const UniqueSid owner(sid);
  EXPECT_EQ(Text(sid), "S-1-0x000100000002-7");
}

TEST_F(SidTest, TextConversionRefusesNullPointers) {
  PSID sid = reinterpret_cast<PSID>(1);
  EXPECT_FALSE(ConvertStringSidToSidW(nullptr, &sid));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(sid, nullptr);
  EXPECT_FALSE(ConvertStringSidToSidW(u"S-1-5-18", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  const BYTE system[12] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  EXPECT_FALSE(ConvertSidToStringSidW(const_cast<BYTE*>(system), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(SidTest, LastErrorIsPerThread) {
  SetLastError(ERROR_INVALID_SID);
  DWORD seen = 99;
  std::thread([&] { seen = GetLastError(); }).join();
  EXPECT_EQ(seen, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
}

}  // namespace
