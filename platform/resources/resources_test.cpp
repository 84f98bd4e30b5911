// The resource calls against real programs: this test program's own
// resources (testdata/self.rc, compiled in by tavrik_add_resources) read from
// memory and from its file, and rsrc_sample's (testdata/sample.rc) read from
// its file.
#include "platform/resources/resources.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/base/utf.h"
#include "testing/resources_testing.h"

namespace {

using rsrc::testing::BinDir;
using rsrc::testing::ReadBytes;
using Bytes = std::vector<uint8_t>;

Bytes TestData(const std::string& name) { return ReadBytes(std::string(RSRC_TESTDATA) + "/" + name); }

// The bytes of a resource found through the A form; empty with a failure
// recorded when it is missing.
Bytes ResourceA(HMODULE module, LPCSTR name, LPCSTR type, LANGID language = 0) {
  HRSRC found = FindResourceExA(module, type, name, language);
  if (found == nullptr) {
    ADD_FAILURE() << "not found, error " << GetLastError();
    return {};
  }
  const auto* data = static_cast<const uint8_t*>(LockResource(LoadResource(module, found)));
  const DWORD size = SizeofResource(module, found);
  EXPECT_NE(data, nullptr);
  return data ? Bytes(data, data + size) : Bytes();
}

Bytes ResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
  HRSRC found = FindResourceW(module, name, type);
  if (found == nullptr) {
    ADD_FAILURE() << "not found, error " << GetLastError();
    return {};
  }
  const auto* data = static_cast<const uint8_t*>(LockResource(LoadResource(module, found)));
  return Bytes(data, data + SizeofResource(module, found));
}

// Closes a data-file module at the end of a test.
struct DataFile {
  explicit DataFile(const std::string& path) : h(LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE)) {}
  ~DataFile() {
    if (h) FreeLibrary(h);
  }
  HMODULE h;
};

// Every way this program names its resources, read from memory and from its
// own file: the same bytes as the files the manifest named.
TEST(Resources, RoundTripOfTheRunningProgramFromMemoryAndFromItsFile) {
  DataFile self("/proc/self/exe");
  ASSERT_NE(self.h, nullptr) << GetLastError();
  struct Case {
    LPCSTR name;
    LPCSTR type;
    const char* file;
  } const cases[] = {
      {MAKEINTRESOURCEA(7), RT_RCDATA, "blob.bin"},
      {"#7", "#10", "blob.bin"},
      {MAKEINTRESOURCEA(101), "REGISTRY", "sample.rgs"},
      {MAKEINTRESOURCEA(101), "registry", "sample.rgs"},
      {"HELLO", "CUSTOM_TYPE", "blob.bin"},
      {"hello", "Custom_Type", "blob.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes expected = TestData(c.file);
    for (HMODULE module : {static_cast<HMODULE>(nullptr), GetModuleHandleA(nullptr), self.h}) {
      EXPECT_EQ(ResourceA(module, c.name, c.type), expected);
    }
  }
  EXPECT_EQ(ResourceW(nullptr, MAKEINTRESOURCEW(101), u"Registry"), TestData("sample.rgs"));
  EXPECT_EQ(ResourceW(self.h, u"Hello", u"custom_type"), TestData("blob.bin"));
}

TEST(Resources, RoundTripOfAnotherProgramsFile) {
  DataFile sample(BinDir() + "/rsrc_sample");
  ASSERT_NE(sample.h, nullptr) << GetLastError();
  EXPECT_EQ(ResourceA(sample.h, MAKEINTRESOURCEA(101), "REGISTRY"), TestData("sample.rgs"));
  EXPECT_EQ(ResourceA(sample.h, MAKEINTRESOURCEA(7), RT_RCDATA), TestData("blob.bin"));
  EXPECT_EQ(ResourceW(sample.h, MAKEINTRESOURCEW(1), u"TYPELIB"), ReadBytes(ZANDRO_TLB));
  char text[64];
  EXPECT_EQ(LoadStringA(sample.h, 109, text, sizeof text), 25);
  EXPECT_STREQ(text, "Tavrik 6 TS Users Manager");

  // What this program does not have, the other does not either, and the
  // other way round.
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(FindResourceA(sample.h, "HELLO", "CUSTOM_TYPE"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
  EXPECT_EQ(FindResourceA(nullptr, MAKEINTRESOURCEA(1), "TYPELIB"), nullptr);
}

TEST(Resources, LookupFailuresSayWhatIsMissing) {
  struct Case {
    LPCSTR name;
    LPCSTR type;
    LANGID language;
    DWORD error;
  } const cases[] = {
      {MAKEINTRESOURCEA(7), "NOSUCHTYPE", 0, ERROR_RESOURCE_TYPE_NOT_FOUND},
      {MAKEINTRESOURCEA(7), MAKEINTRESOURCEA(99), 0, ERROR_RESOURCE_TYPE_NOT_FOUND},
      {MAKEINTRESOURCEA(77), RT_RCDATA, 0, ERROR_RESOURCE_NAME_NOT_FOUND},
      {"#abc", RT_RCDATA, 0, ERROR_RESOURCE_NAME_NOT_FOUND},  // not a number: a name
      {"", RT_RCDATA, 0, ERROR_RESOURCE_NAME_NOT_FOUND},
      {nullptr, RT_RCDATA, 0, ERROR_RESOURCE_NAME_NOT_FOUND},
      {MAKEINTRESOURCEA(7), RT_RCDATA, 1036, ERROR_RESOURCE_LANG_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(FindResourceExA(nullptr, c.type, c.name, c.language), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST(Resources, LanguageChoice) {
  // RCDATA 8 exists in German, neutral and US English; 9 in British English
  // and German (self.rc).
  EXPECT_EQ(ResourceA(nullptr, MAKEINTRESOURCEA(8), RT_RCDATA), TestData("blob.bin")) << "neutral first";
  EXPECT_EQ(ResourceA(nullptr, MAKEINTRESOURCEA(8), RT_RCDATA, 1033), TestData("sample_main.cpp"));
  EXPECT_EQ(ResourceA(nullptr, MAKEINTRESOURCEA(8), RT_RCDATA, 1031), TestData("sample.rgs"));
  EXPECT_EQ(ResourceA(nullptr, MAKEINTRESOURCEA(9), RT_RCDATA), TestData("blob.bin")) << "any English next";
}

TEST(Resources, HandlesFromElsewhereAreRefused) {
  DataFile sample(BinDir() + "/rsrc_sample");
  ASSERT_NE(sample.h, nullptr);
  HRSRC own = FindResourceA(nullptr, MAKEINTRESOURCEA(7), RT_RCDATA);
  ASSERT_NE(own, nullptr);
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(LoadResource(sample.h, own), nullptr) << "an HRSRC of another module";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(SizeofResource(sample.h, own), 0u);
  EXPECT_EQ(LoadResource(nullptr, reinterpret_cast<HRSRC>(reinterpret_cast<uintptr_t>(own) + 1)), nullptr);
  EXPECT_EQ(LoadResource(nullptr, nullptr), nullptr);

  HMODULE stale = LoadLibraryExA((BinDir() + "/rsrc_sample").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(stale, nullptr);
  EXPECT_NE(stale, sample.h) << "each open is its own handle";
  EXPECT_TRUE(FreeLibrary(stale));
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(FreeLibrary(stale)) << "freed twice";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(FindResourceA(stale, MAKEINTRESOURCEA(7), RT_RCDATA), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(FreeLibrary(GetModuleHandleA(nullptr))) << "the running program stays";
  EXPECT_NE(FindResourceA(nullptr, MAKEINTRESOURCEA(7), RT_RCDATA), nullptr);
}

TEST(Resources, OpeningFilesThatAreNoExecutable) {
  const std::string dir = ::testing::TempDir();
  const std::string text = dir + "/rsrc_not_elf.txt";
  std::ofstream(text) << "HKCR { }\n";
  struct Case {
    std::string path;
    DWORD flags;
    DWORD error;
  } const cases[] = {
      {dir + "/rsrc_no_such_file", LOAD_LIBRARY_AS_DATAFILE, ERROR_MOD_NOT_FOUND},
      {text, LOAD_LIBRARY_AS_DATAFILE, ERROR_BAD_EXE_FORMAT},
      {dir, LOAD_LIBRARY_AS_DATAFILE, ERROR_BAD_EXE_FORMAT},
      {BinDir() + "/rsrc_sample", 0, ERROR_NOT_SUPPORTED},  // loading code
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(LoadLibraryExA(c.path.c_str(), nullptr, c.flags), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(LoadLibraryExW(u"/proc/self/exe", reinterpret_cast<HANDLE>(4), LOAD_LIBRARY_AS_DATAFILE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  std::remove(text.c_str());
}

TEST(LoadString, TruncationOfTheAForm) {
  struct Case {
    UINT id;
    int max;
    int result;
    const char* text;
  } const cases[] = {
      {100, 100, 8, "ZANDRO 6"},
      {100, 9, 8, "ZANDRO 6"},
      {100, 8, 7, "ZANDRO "},
      {100, 2, 1, "Z"},
      {100, 1, 0, ""},
      {101, 6, 5, "\xC3\x89t\xC3\xA9"},  // Été: 5 bytes of UTF-8
      {101, 5, 3, "\xC3\x89t"},          // é would be cut: stop before it
      {101, 3, 2, "\xC3\x89"},
      {101, 2, 0, ""},
      {102, 64, 20, "two\r\nlines, \"quoted\""},
      {4000, 64, 7, "neutral"},
      {103, 64, 0, ""},    // absent from a block that exists
      {5000, 64, 0, ""},   // in no block at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " max " + std::to_string(c.max));
    char buf[128];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(LoadStringA(nullptr, c.id, buf, c.max), c.result);
    EXPECT_STREQ(buf, c.text);
    EXPECT_EQ(buf[c.max], 'x') << "nothing written past cchBufferMax";
  }
  char buf[4] = "abc";
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(LoadStringA(nullptr, 100, buf, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(LoadStringA(nullptr, 100, nullptr, 10), 0);
}

TEST(LoadString, TheWFormKeepsSurrogatePairsAndLendsItsText) {
  struct Case {
    UINT id;
    int max;
    int result;
    std::u16string text;
  } const cases[] = {
      {110, 64, 7, u"\U0001D11E clef"},
      {110, 3, 2, u"\U0001D11E"},
      {110, 2, 0, u""},  // half a pair is not copied
      {101, 3, 2, u"\u00C9t"},
      {103, 64, 0, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " max " + std::to_string(c.max));
    WCHAR buf[64];
    std::fill(std::begin(buf), std::end(buf), u'x');
    EXPECT_EQ(LoadStringW(nullptr, c.id, buf, c.max), c.result);
    EXPECT_EQ(std::u16string(buf), c.text);
  }
  // cchBufferMax 0: a read-only pointer into the module, not terminated.
  LPCWSTR text = nullptr;
  EXPECT_EQ(LoadStringW(nullptr, 109, reinterpret_cast<LPWSTR>(&text), 0), 25);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string(text, 25), u"Tavrik 6 TS Users Manager");
  text = reinterpret_cast<LPCWSTR>(1);
  EXPECT_EQ(LoadStringW(nullptr, 103, reinterpret_cast<LPWSTR>(&text), 0), 0);
  EXPECT_EQ(text, nullptr);
}

TEST(LoadString, PrefersUsEnglishOverOtherLanguages) {
  WCHAR buf[64];
  EXPECT_EQ(LoadStringW(nullptr, 100, buf, 64), 8);
  EXPECT_EQ(std::u16string(buf), u"ZANDRO 6");
}

}  // namespace
