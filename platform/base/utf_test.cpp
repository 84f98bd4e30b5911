#include "platform/base/utf.h"

#include <gtest/gtest.h>

namespace {

struct Utf8Case {
  const char* name;
  std::string utf8;
  std::u16string utf16;
};

// Well-formed text converts both ways unchanged.
TEST(Utf, WellFormedRoundTrips) {
  const Utf8Case cases[] = {
      {"empty", "", u""},
      {"ascii", "Hello", u"Hello"},
      {"two-byte", "\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
      {"three-byte", "\xE2\x82\xAC", u"\u20AC"},
      {"last BMP", "\xEF\xBF\xBF", u"\uFFFF"},
      {"surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"last code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"embedded zero", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
  }
}

// Each maximal ill-formed subpart becomes one U+FFFD; decoding resumes at the
// first byte that did not fit.
TEST(Utf, IllFormedUtf8BecomesReplacement) {
  const Utf8Case cases[] = {
      {"lone continuation", "a\x80z", u"a\uFFFDz"},
      {"invalid lead C0", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"invalid lead F5", "\xF5\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"overlong three-byte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"truncated at end", "ab\xE2\x82", u"ab\uFFFD"},
      {"truncated four-byte at end", "\xF0\x9F\x98", u"\uFFFD"},
      {"truncated then ascii", "\xE2\x82z", u"\uFFFDz"},
      {"lead then lead", "\xC3\xC3\xA9", u"\uFFFD\u00E9"},
      {"byte FF", "\xFF", u"\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
  }
}

TEST(Utf, UnpairedSurrogatesBecomeReplacement) {
  struct Case {
    const char* name;
    std::u16string utf16;
    std::string utf8;
  } const cases[] = {
      {"lone high at end", {u'a', char16_t(0xD83D)}, "a\xEF\xBF\xBD"},
      {"lone low", {char16_t(0xDE00), u'b'}, "\xEF\xBF\xBD" "b"},
      {"high then high then low", {char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)},
       "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"low then high", {char16_t(0xDE00), char16_t(0xD83D)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
  }
}

// The decoder must stop at the view's end even when the last byte promises
// more: the bytes after the view are valid continuations that must not be read.
TEST(Utf, NeverReadsPastTheView) {
  const std::string backing = "x\xE2\x82\xAC";
  EXPECT_EQ(Utf8ToUtf16(std::string_view(backing).substr(0, 2)), u"x\uFFFD");
  EXPECT_EQ(Utf8ToUtf16(std::string_view(backing).substr(0, 3)), u"x\uFFFD");
}

TEST(Utf, WcsLen) {
  EXPECT_EQ(WcsLen(nullptr), 0u);
  EXPECT_EQ(WcsLen(u""), 0u);
  EXPECT_EQ(WcsLen(u"abc\0def"), 3u);
}

}  // namespace
