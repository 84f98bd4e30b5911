#include "server/registry/sid_parser.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

struct Case {
  const char16_t* text;
  bool ok;
  std::array<BYTE, 6> authority;
  std::vector<DWORD> subs;
};

TEST(ParseSidString, FollowsTheLenientRules) {
  const std::u16string nine = u"S-1-5-1-2-3-4-5-6-7-8-9";
  const Case cases[] = {
      {u"S-1-5-18", true, {0, 0, 0, 0, 0, 5}, {18}},
      {u"S-1-0x000000000005-18", true, {0, 0, 0, 0, 0, 5}, {18}},
      {u"S-1-256-1", true, {0, 0, 0, 0, 1, 0}, {1}},
      {u"S-1-0x0102030405060708-1", true, {1, 2, 3, 4, 5, 6}, {1}},
      {u"S-1-0x05-1", true, {5, 0, 0, 0, 0, 0}, {1}},              // absent groups stay 0
      {u"S-1-0X000000000005-18", true, {0, 0, 0, 0, 0, 0}, {18}},  // upper-case X is decimal: 0
      {u"S-1-5x-18", true, {0, 0, 0, 0, 0, 5}, {18}},              // text after a number ignored
      {u"S-1-5-18-", true, {0, 0, 0, 0, 0, 5}, {18, 0}},           // trailing dash adds a 0
      {u"S-1-5-", true, {0, 0, 0, 0, 0, 5}, {0}},
      {u"x-y-z-w", true, {0, 0, 0, 0, 0, 0}, {0}},                 // prefix and revision not examined
      {u"S-1-5-21-4294967295", true, {0, 0, 0, 0, 0, 5}, {21, 4294967295u}},
      {u"S-1-5-4294967296", true, {0, 0, 0, 0, 0, 5}, {0}},        // %lu wraps on 32 bits
      {u"S-1-5- 7", true, {0, 0, 0, 0, 0, 5}, {7}},                // leading blanks skipped
      {u"S-1-5-+7", true, {0, 0, 0, 0, 0, 5}, {7}},
      {u"S-1-5-1-2-3-4-5-6-7-8-9", true, {0, 0, 0, 0, 0, 5}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {u"S-1-5", false, {}, {}},
      {u"S-1", false, {}, {}},
      {u"Administrator", false, {}, {}},
      {u"", false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
    SidStringParts parts{};
    parts.subCount = 99;
    ASSERT_EQ(ParseSidString(c.text, &parts), c.ok);
    if (!c.ok) {
      EXPECT_EQ(parts.subCount, 99) << "output touched on failure";
      continue;
    }
    EXPECT_EQ(std::vector<BYTE>(parts.authority, parts.authority + 6),
              std::vector<BYTE>(c.authority.begin(), c.authority.end()));
    EXPECT_EQ(std::vector<DWORD>(parts.subAuthority, parts.subAuthority + parts.subCount), c.subs);
  }
}

TEST(ParseSidString, RefusesNullAndOverlongText) {
  SidStringParts parts{};
  EXPECT_FALSE(ParseSidString(nullptr, &parts));

  std::u16string text = u"S-1-5-18-";
  text.append(kMaxSidStringLength - text.size(), u'1');
  ASSERT_EQ(text.size(), 1023u);
  EXPECT_TRUE(ParseSidString(text.c_str(), &parts));
  text.push_back(u'1');
  EXPECT_FALSE(ParseSidString(text.c_str(), &parts));
}

}  // namespace
