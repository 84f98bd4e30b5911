#include "platform/base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The characters CharNextA steps over, as the byte counts of each step.
std::vector<int> Steps(const char* s) {
  std::vector<int> steps;
  for (const char* p = s; *p != 0;) {
    const char* next = CharNextA(p);
    steps.push_back(static_cast<int>(next - p));
    if (next == p) break;  // would loop forever
    p = next;
  }
  return steps;
}

TEST(CharNextA, StepsOverOneCharacterAndNeverPastTheEnd) {
  struct Case {
    const char* text;
    std::vector<int> steps;
  } const cases[] = {
      {"-/", {1, 1}},
      {"a\xC3\xA9z", {1, 2, 1}},                  // é
      {"\xE2\x82\xAC", {3}},                      // €
      {"\xF0\x9F\x98\x80!", {4, 1}},              // an emoji and a mark
      {"\xC3", {1}},                              // a lead byte cut off by the terminator
      {"\xE2\x82", {1, 1}},                       // a three-byte lead with one continuation
      {"\x80\xBF", {1, 1}},                       // stray continuation bytes
      {"\xC0\xAF", {1, 1}},                       // overlong form of '/'
      {"\xED\xA0\x80", {1, 1, 1}},                // an encoded surrogate
      {"\xF4\x90\x80\x80", {1, 1, 1, 1}},         // above U+10FFFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Steps(c.text), c.steps);
  }
  const char* empty = "";
  EXPECT_EQ(CharNextA(empty), empty) << "the terminator is not passed";
  EXPECT_EQ(CharNextA(nullptr), nullptr);
}

TEST(Lstrlen, CountsUnitsBeforeTheZero) {
  EXPECT_EQ(lstrlenA("RegServer"), 9);
  EXPECT_EQ(lstrlenA("\xC3\xA9"), 2) << "bytes, not characters";
  EXPECT_EQ(lstrlenA(nullptr), 0);
  EXPECT_EQ(lstrlenW(u"Service"), 7);
  EXPECT_EQ(lstrlenW(nullptr), 0);
}

int Sign(int v) { return (v > 0) - (v < 0); }

TEST(Lstrcmpi, ComparesWithoutRegardToCase) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } const cases[] = {
      {"RegServer", "regserver", 0},
      {"REGSERVER", "RegServer", 0},
      {"UnregServer", "RegServer", 1},
      {"Service", "Service ", -1},       // a prefix sorts first
      {"Service", "Service -x", -1},     // the whole rest is compared, not a word
      {"", "", 0},
      {"a", "B", -1},
      {"\xC3\xA9T\xC3\x89", "\xC3\x89t\xC3\xA9", 0},  // éTÉ / Été
      {"stra\xC3\x9F" "e", "STRASSE", 1},             // ß has no one-letter capital
      {"\xFF", "\xFF", 0},                            // ill-formed bytes equal themselves
      {"\xFF", "\xFE", 1},
      {"\xFF", "\xF4\x8F\xBF\xBF", 1},                // and never equal a character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(Sign(lstrcmpiA(c.a, c.b)), c.sign);
    EXPECT_EQ(Sign(lstrcmpiA(c.b, c.a)), -c.sign) << "antisymmetric";
  }
  EXPECT_EQ(lstrcmpiA(nullptr, nullptr), 0);
  EXPECT_LT(lstrcmpiA(nullptr, ""), 0);
  EXPECT_GT(lstrcmpiA("", nullptr), 0);
}

TEST(Lstrcmpi, WideFormFoldsWholeCharacters) {
  EXPECT_EQ(lstrcmpiW(u"RegServer", u"REGSERVER"), 0);
  EXPECT_EQ(lstrcmpiW(u"\u00E9t\u00E9", u"\u00C9T\u00C9"), 0);
  EXPECT_EQ(lstrcmpiW(u"\U00010428", u"\U00010400"), 0) << "a letter outside the BMP, as a surrogate pair";
  EXPECT_LT(lstrcmpiW(u"Service", u"ServiceX"), 0);
  EXPECT_NE(lstrcmpiW(u"\xD801", u"\xD802"), 0) << "unpaired surrogates stand for themselves";
}

}  // namespace
