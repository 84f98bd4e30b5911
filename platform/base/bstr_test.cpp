#include "platform/base/bstr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

// Every test ends with the live count where it started: a BSTR leaked or freed
// twice by the helpers shows here.
class BstrTest : public ::testing::Test {
 protected:
  void SetUp() override { live_at_start_ = BstrLiveCount(); }
  void TearDown() override { EXPECT_EQ(BstrLiveCount(), live_at_start_); }
  long live_at_start_ = 0;
};

DWORD PrefixOf(BSTR b) {
  DWORD n;
  std::memcpy(&n, reinterpret_cast<const char*>(b) - 4, 4);
  return n;
}

TEST_F(BstrTest, LayoutMatchesWindows) {
  struct Case {
    const char* name;
    BSTR b;
    UINT len;
    std::u16string_view text;
  } const cases[] = {
      {"SysAllocString", SysAllocString(u"abc"), 3, u"abc"},
      {"stops at first zero", SysAllocString(u"ab\0cd"), 2, u"ab"},
      {"empty", SysAllocString(u""), 0, u""},
      {"embedded zero", SysAllocStringLen(u"ab\0cd", 5), 5, std::u16string_view(u"ab\0cd", 5)},
      {"null source zero-filled", SysAllocStringLen(nullptr, 3), 3, std::u16string_view(u"\0\0\0", 3)},
      {"view", SysAllocStringView(std::u16string_view(u"x\0y", 3)), 3, std::u16string_view(u"x\0y", 3)},
      {"utf8", SysAllocStringUtf8("\xE2\x82\xAC\xF0\x9F\x98\x80"), 3, u"\u20AC\U0001F600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.b, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c.b) % 8, 0u);
    EXPECT_EQ(PrefixOf(c.b), c.len * 2);  // byte length before the text
    EXPECT_EQ(SysStringLen(c.b), c.len);
    EXPECT_EQ(SysStringByteLen(c.b), c.len * 2);
    EXPECT_EQ(c.b[c.len], 0);  // terminator after the text
    EXPECT_EQ(BstrView(c.b), c.text);
    SysFreeString(c.b);
  }
}

TEST_F(BstrTest, NullIsTheEmptyString) {
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  EXPECT_TRUE(BstrView(nullptr).empty());
  EXPECT_EQ(BstrToUtf8(nullptr), "");
  SysFreeString(nullptr);
  // An empty view still gives a real, empty BSTR (not null).
  BSTR empty = SysAllocStringView({});
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(SysStringLen(empty), 0u);
  SysFreeString(empty);
}

TEST_F(BstrTest, ByteLengthStrings) {
  // Odd byte lengths: the code-unit length rounds down, the bytes survive and
  // the text is still terminated by a whole zero code unit.
  BSTR b = SysAllocStringByteLen("abc", 3);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringByteLen(b), 3u);
  EXPECT_EQ(SysStringLen(b), 1u);
  EXPECT_EQ(std::memcmp(b, "abc", 3), 0);
  EXPECT_EQ(reinterpret_cast<const char*>(b)[3], 0);
  EXPECT_EQ(b[2], 0);
  SysFreeString(b);

  BSTR z = SysAllocStringByteLen(nullptr, 4);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(BstrView(z), std::u16string_view(u"\0\0", 2));
  SysFreeString(z);
}

TEST_F(BstrTest, HugeLengthsFailCleanly) {
  EXPECT_EQ(SysAllocStringLen(nullptr, 0xFFFFFFFFu), nullptr);
  EXPECT_EQ(SysAllocStringLen(nullptr, 0x80000000u), nullptr);
  EXPECT_EQ(SysAllocStringByteLen(nullptr, 0xFFFFFFFFu), nullptr);
  BSTR keep = SysAllocString(u"keep");
  EXPECT_FALSE(SysReAllocStringLen(&keep, nullptr, 0xFFFFFFFFu));
  EXPECT_EQ(BstrView(keep), u"keep");  // unchanged on failure
  SysFreeString(keep);
}

TEST_F(BstrTest, ReAlloc) {
  BSTR b = SysAllocString(u"first");
  ASSERT_TRUE(SysReAllocString(&b, u"second"));
  EXPECT_EQ(BstrView(b), u"second");
  ASSERT_TRUE(SysReAllocStringLen(&b, u"a\0b", 3));
  EXPECT_EQ(BstrView(b), std::u16string_view(u"a\0b", 3));
  // The source may be the string being replaced.
  ASSERT_TRUE(SysReAllocStringLen(&b, b + 2, 1));
  EXPECT_EQ(BstrView(b), u"b");
  ASSERT_TRUE(SysReAllocString(&b, nullptr));
  EXPECT_EQ(SysStringLen(b), 0u);
  SysFreeString(b);

  BSTR from_null = nullptr;
  ASSERT_TRUE(SysReAllocString(&from_null, u"x"));
  EXPECT_EQ(BstrView(from_null), u"x");
  SysFreeString(from_null);

  EXPECT_FALSE(SysReAllocString(nullptr, u"x"));
}

TEST_F(BstrTest, Utf8RoundTrip) {
  const std::string text = "S-1-5-21 \xC3\xA9\xF0\x9F\x98\x80";
  BSTR b = SysAllocStringUtf8(text);
  EXPECT_EQ(BstrToUtf8(b), text);
  SysFreeString(b);
}

TEST_F(BstrTest, LiveCountFollowsAllocations) {
  BSTR a = SysAllocString(u"a");
  BSTR b = SysAllocStringLen(nullptr, 0);
  EXPECT_EQ(BstrLiveCount(), live_at_start_ + 2);
  SysFreeString(a);
  SysFreeString(b);
}

}  // namespace
