#include "platform/base/guid.h"

#include <gtest/gtest.h>

#include "platform/base/hresult.h"
#include "platform/base/utf.h"

namespace {

// Every digit differs from its neighbours, so a field written in the wrong
// byte order or Data4 reversed shows in the text.
constexpr GUID kSample = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
constexpr char kSampleText[] = "{12345678-9ABC-DEF0-0123-456789ABCDEF}";

TEST(Guid, FormatsUpperCaseWithAndWithoutBraces) {
  EXPECT_EQ(GuidToString(kSample), kSampleText);
  EXPECT_EQ(GuidToString(kSample, false), "12345678-9ABC-DEF0-0123-456789ABCDEF");
  EXPECT_EQ(GuidToU16String(kSample), u"{12345678-9ABC-DEF0-0123-456789ABCDEF}");
  EXPECT_EQ(GuidToString(GUID_NULL), "{00000000-0000-0000-0000-000000000000}");
}

TEST(Guid, ParsesAcceptedForms) {
  const char* const accepted[] = {
      "{12345678-9ABC-DEF0-0123-456789ABCDEF}",
      "{12345678-9abc-def0-0123-456789abcdef}",
      "12345678-9ABC-DEF0-0123-456789ABCDEF",
      "12345678-9aBc-DeF0-0123-456789aBcDeF",
  };
  for (const char* text : accepted) {
    SCOPED_TRACE(text);
    GUID g = GUID_NULL;
    ASSERT_TRUE(GuidFromString(std::string_view(text), &g));
    EXPECT_EQ(g, kSample);
    const std::string narrow(text);
    GUID w = GUID_NULL;
    ASSERT_TRUE(GuidFromString(std::u16string(narrow.begin(), narrow.end()), &w));
    EXPECT_EQ(w, kSample);
  }
}

TEST(Guid, RejectsEverythingElseAndLeavesOutputAlone) {
  const char* const rejected[] = {
      "",
      "{}",
      "{12345678-9ABC-DEF0-0123-456789ABCDEF",     // open brace only
      "12345678-9ABC-DEF0-0123-456789ABCDEF}",     // close brace only
      "(12345678-9ABC-DEF0-0123-456789ABCDEF)",    // wrong brackets
      " {12345678-9ABC-DEF0-0123-456789ABCDEF}",   // leading blank
      "{12345678-9ABC-DEF0-0123-456789ABCDEF} ",   // trailing blank
      "{12345678-9ABC-DEF0-0123-456789ABCDEF}x",
      "{12345678-9ABC-DEF0-0123-456789ABCDE}",     // one digit short
      "{12345678-9ABC-DEF0-0123-456789ABCDEF0}",   // one digit long
      "{12345678-9ABC-DEF0-0123-456789ABCDEG}",    // not hex
      "{12345678-9ABC-DEF0-0123+456789ABCDEF}",    // wrong separator
      "{123456789ABC-DEF0-0123-456789ABCDEF-}",    // dash moved
      "{12345678-9ABC-DEF00123-456789ABCDEF-}",
      "{+2345678-9ABC-DEF0-0123-456789ABCDEF}",    // sign where a digit belongs
      "{0x345678-9ABC-DEF0-0123-456789ABCDEF}",
      "123456789ABCDEF0123456789ABCDEF0",          // no dashes
  };
  for (const char* text : rejected) {
    SCOPED_TRACE(text);
    GUID g = kSample;
    EXPECT_FALSE(GuidFromString(std::string_view(text), &g));
    EXPECT_EQ(g, kSample);
  }
  EXPECT_FALSE(GuidFromString(std::string_view(kSampleText), nullptr));
}

TEST(Guid, StringFromGUID2) {
  OLECHAR buf[39];
  EXPECT_EQ(StringFromGUID2(kSample, buf, 39), 39);
  EXPECT_EQ(std::u16string(buf), u"{12345678-9ABC-DEF0-0123-456789ABCDEF}");
  buf[0] = u'#';
  EXPECT_EQ(StringFromGUID2(kSample, buf, 38), 0);
  EXPECT_EQ(buf[0], u'#');  // too small: nothing written
}

TEST(Guid, Win32Parsers) {
  struct Case {
    const char16_t* text;
    HRESULT clsid_hr;
    HRESULT iid_hr;
    GUID expected;
  } const cases[] = {
      {u"{12345678-9abc-DEF0-0123-456789ABCDEF}", S_OK, S_OK, kSample},
      {nullptr, S_OK, S_OK, GUID_NULL},
      // The Win32 forms require the braces.
      {u"12345678-9ABC-DEF0-0123-456789ABCDEF", CO_E_CLASSSTRING, E_INVALIDARG, GUID_NULL},
      {u"ZANDRO.TavrikUser", CO_E_CLASSSTRING, E_INVALIDARG, GUID_NULL},
      {u"{12345678-9ABC-DEF0-0123-456789ABCDEF}trailing", CO_E_CLASSSTRING, E_INVALIDARG, GUID_NULL},
      {u"", CO_E_CLASSSTRING, E_INVALIDARG, GUID_NULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? Utf16ToUtf8(c.text) : "(null)");
    CLSID clsid = {1, 2, 3, {4}};
    EXPECT_EQ(CLSIDFromString(c.text, &clsid), c.clsid_hr);
    EXPECT_EQ(clsid, c.expected);  // cleared on failure
    IID iid = {1, 2, 3, {4}};
    EXPECT_EQ(IIDFromString(c.text, &iid), c.iid_hr);
    EXPECT_EQ(iid, c.expected);
  }
  EXPECT_EQ(CLSIDFromString(u"{12345678-9ABC-DEF0-0123-456789ABCDEF}", nullptr), E_INVALIDARG);
}

}  // namespace
