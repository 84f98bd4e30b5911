#include "platform/base/format_message.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/utf.h"

namespace {

constexpr DWORD kSystem = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;

// FormatMessageW as programs call it to print an error.
std::u16string Allocated(DWORD code, DWORD* result = nullptr) {
  LPWSTR text = reinterpret_cast<LPWSTR>(0x1);  // must be overwritten either way
  const DWORD n = FormatMessageW(kSystem | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, code, 0,
                                 reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  if (result) *result = n;
  if (n == 0) {
    EXPECT_EQ(text, nullptr) << "a failed call leaves no pointer behind";
    return {};
  }
  std::u16string s(text, n);
  EXPECT_EQ(text[n], 0);
  LocalFree(text);
  return s;
}

TEST(FormatMessage, SystemTextsOfTheCodesThisSystemMeets) {
  struct Case {
    DWORD code;
    const char* text;
  } const cases[] = {
      {ERROR_SUCCESS, "The operation completed successfully.\r\n"},
      {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.\r\n"},
      {ERROR_ACCESS_DENIED, "Access is denied.\r\n"},
      {ERROR_MORE_DATA, "More data is available.\r\n"},
      {ERROR_SERVICE_EXISTS, "The specified service already exists.\r\n"},
      {ERROR_BAD_EXE_FORMAT, "%1 is not a valid Win32 application.\r\n"},
      {ERROR_RESOURCE_NAME_NOT_FOUND, "The specified resource name cannot be found in the image file.\r\n"},
      {static_cast<DWORD>(S_FALSE), "Incorrect function.\r\n"},
      {static_cast<DWORD>(E_INVALIDARG), "The parameter is incorrect.\r\n"},
      {static_cast<DWORD>(E_FAIL), "Unspecified error\r\n"},
      {static_cast<DWORD>(E_NOINTERFACE), "No such interface supported\r\n"},
      {static_cast<DWORD>(CLASS_E_NOAGGREGATION), "Class does not support aggregation (or class object is remote)\r\n"},
      {static_cast<DWORD>(REGDB_E_CLASSNOTREG), "Class not registered\r\n"},
      {static_cast<DWORD>(RPC_E_DISCONNECTED), "The object invoked has disconnected from its clients.\r\n"},
      {static_cast<DWORD>(TYPE_E_LIBNOTREGISTERED), "Library not registered.\r\n"},
      {static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_SERVICE_DOES_NOT_EXIST)),
       "The specified service does not exist as an installed service.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Utf16ToUtf8(Allocated(c.code)), c.text);

    char buf[256] = "garbage";
    SetLastError(12345);
    const DWORD n = FormatMessageA(kSystem, nullptr, c.code, 0, buf, sizeof buf, nullptr);
    EXPECT_EQ(n, std::char_traits<char>::length(c.text));
    EXPECT_STREQ(buf, c.text);
  }
}

TEST(FormatMessage, CodesWithoutSystemTextFail) {
  const DWORD unknown[] = {
      12345,                                      // no such Win32 code
      0x8000ABCD,                                 // no such HRESULT
      static_cast<DWORD>(HRESULT_FROM_WIN32(12345)),
      static_cast<DWORD>(CONNECT_E_NOCONNECTION),  // documented, but not in the system table
  };
  for (DWORD code : unknown) {
    SCOPED_TRACE(code);
    DWORD n = 1;
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(Allocated(code, &n), u"");
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);

    WCHAR buf[64] = u"garbage";
    EXPECT_EQ(FormatMessageW(kSystem, nullptr, code, 0, buf, 64, nullptr), 0u);
    EXPECT_EQ(buf[0], 0) << "the output is cleared";
  }
}

TEST(FormatMessage, CallersBuffer) {
  const std::string text = "Access is denied.\r\n";  // 19 characters
  struct Case {
    DWORD size;
    DWORD result;
    DWORD error;
  } const cases[] = {{64, 19, ERROR_SUCCESS}, {20, 19, ERROR_SUCCESS}, {19, 0, ERROR_INSUFFICIENT_BUFFER},
                     {1, 0, ERROR_INSUFFICIENT_BUFFER}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    WCHAR buf[64];
    std::fill(std::begin(buf), std::end(buf), u'x');
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(FormatMessageW(kSystem, nullptr, ERROR_ACCESS_DENIED, 0, buf, c.size, nullptr), c.result);
    if (c.result != 0) {
      EXPECT_EQ(Utf16ToUtf8(buf), text);
    } else {
      EXPECT_EQ(GetLastError(), c.error);
      EXPECT_EQ(buf[0], 0);
      EXPECT_EQ(buf[1], u'x') << "nothing of the text is left";
    }
  }
  // With ALLOCATE_BUFFER nSize is the least size of the block.
  LPSTR block = nullptr;
  EXPECT_EQ(FormatMessageA(kSystem | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, ERROR_ACCESS_DENIED, 0,
                           reinterpret_cast<LPSTR>(&block), 4096, nullptr),
            19u);
  ASSERT_NE(block, nullptr);
  block[4095] = 0;  // the block really has 4096 bytes (checked under the sanitizers)
  LocalFree(block);
}

TEST(FormatMessage, Languages) {
  const DWORD accepted[] = {0, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT),
                            MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), 0x0809 /* English (UK) */};
  for (DWORD lang : accepted) {
    SCOPED_TRACE(lang);
    char buf[64];
    EXPECT_GT(FormatMessageA(kSystem, nullptr, ERROR_ACCESS_DENIED, lang, buf, sizeof buf, nullptr), 0u);
  }
  char buf[64] = "garbage";
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(FormatMessageA(kSystem, nullptr, ERROR_ACCESS_DENIED, 0x0407 /* German */, buf, sizeof buf, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_LANG_NOT_FOUND);
  EXPECT_STREQ(buf, "");
}

DWORD FormatWithVaList(DWORD flags, LPCVOID source, DWORD id, char* buf, DWORD size, ...) {
  va_list args;
  va_start(args, size);
  const DWORD n = FormatMessageA(flags, source, id, 0, buf, size, &args);
  va_end(args);
  return n;
}

TEST(FormatMessage, InsertsAndEscapes) {
  char buf[256];
  // The system text with an insert, filled from an argument array.
  const DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>("/usr/bin/zandro")};
  EXPECT_GT(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr, ERROR_BAD_EXE_FORMAT,
                           0, buf, sizeof buf, reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(args))),
            0u);
  EXPECT_STREQ(buf, "/usr/bin/zandro is not a valid Win32 application.\r\n");

  // Without arguments an insert cannot be filled.
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_BAD_EXE_FORMAT, 0, buf, sizeof buf, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  struct Case {
    const char* source;
    const char* text;
  } const cases[] = {
      {"%2 then %1!s!", "second then first"},
      {"100%% sure%.", "100% sure."},
      {"line%nbreak%0 and no more", "line\r\nbreak"},
      {"tab%there", "tab\there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_GT(FormatWithVaList(FORMAT_MESSAGE_FROM_STRING, c.source, 0, buf, sizeof buf, "first", "second"), 0u);
    EXPECT_STREQ(buf, c.text);
  }
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(FormatWithVaList(FORMAT_MESSAGE_FROM_STRING, "%1!d!", 0, buf, sizeof buf, 5), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << "only string inserts";

  WCHAR wbuf[64];
  const DWORD_PTR wargs[] = {reinterpret_cast<DWORD_PTR>(u"\u00E9t\u00E9")};
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, u"<%1>", 0, 0, wbuf, 64,
                           reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(wargs))),
            5u);
  EXPECT_EQ(std::u16string(wbuf), u"<\u00E9t\u00E9>");
}

TEST(FormatMessage, MaxWidthTurnsLineBreaksIntoBlanks) {
  char buf[64];
  EXPECT_EQ(FormatMessageA(kSystem | FORMAT_MESSAGE_MAX_WIDTH_MASK, nullptr, ERROR_ACCESS_DENIED, 0, buf, sizeof buf,
                           nullptr),
            18u);
  EXPECT_STREQ(buf, "Access is denied. ");
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(FormatMessageA(kSystem | 40, nullptr, ERROR_ACCESS_DENIED, 0, buf, sizeof buf, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(FormatMessage, CallerMistakes) {
  char buf[16];
  struct Case {
    DWORD flags;
    DWORD error;
  } const cases[] = {
      {FORMAT_MESSAGE_IGNORE_INSERTS, ERROR_INVALID_PARAMETER},  // no source
      {FORMAT_MESSAGE_FROM_HMODULE, ERROR_RESOURCE_TYPE_NOT_FOUND},
      {FORMAT_MESSAGE_FROM_SYSTEM | 0x00010000, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(FormatMessageA(c.flags, nullptr, ERROR_ACCESS_DENIED, 0, buf, sizeof buf, nullptr), 0u);
    EXPECT_EQ(GetLastError(), c.error);
  }
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(FormatMessageA(kSystem, nullptr, ERROR_ACCESS_DENIED, 0, nullptr, 16, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(FormatMessageA(kSystem | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, ERROR_ACCESS_DENIED, 0, nullptr, 0,
                           nullptr),
            0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
