#include "platform/base/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/utf.h"
#include "testing/process_testing.h"

namespace {

// Run as a child (see CommandLineOfChild): prints its command line and ends
// before any test runs.
const bool g_probe = [] {
  if (std::getenv("TAVRIK_BASE_PRINT_COMMAND_LINE") == nullptr) return false;
  const std::string line = GetCommandLineA();
  const std::string wide = Utf16ToUtf8(GetCommandLineW());
  const std::string out = line + "\n" + wide + "\n";
  (void)!write(STDOUT_FILENO, out.data(), out.size());
  _exit(line == wide ? 0 : 3);
}();

// Runs this test program as `argv0 args...` with the probe switched on and
// returns what it printed. The child is always reaped.
std::string CommandLineOfChild(const std::string& argv0, const std::vector<std::string>& args) {
  tavrik_testing::ChildProcess::Options options;
  options.program = "/proc/self/exe";
  options.argv = {argv0};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = {"TAVRIK_BASE_PRINT_COMMAND_LINE=1"};
  const tavrik_testing::Finished f = tavrik_testing::Run(options);
  if (!f.error.empty()) return f.error;
  std::string out = f.out;
  if (f.code != 0) out += "[child failed]";
  // The first line is the A form; the child checked that the W form matches.
  return out.substr(0, out.find('\n'));
}

TEST(GetCommandLine, QuotesAsTheWindowsArgumentParserReadsBack) {
  struct Case {
    std::string argv0;
    std::vector<std::string> args;
    std::string line;
  } const cases[] = {
      {"zandro", {}, "zandro"},
      {"zandro", {"-RegServer"}, "zandro -RegServer"},
      {"/opt/tavrik/bin/zandro", {"-Embedding"}, "/opt/tavrik/bin/zandro -Embedding"},
      {"/opt/my programs/zandro", {"/Service"}, "\"/opt/my programs/zandro\" /Service"},
      {"zandro", {"two words", "x"}, "zandro \"two words\" x"},
      {"zandro", {"", "x"}, "zandro \"\" x"},
      {"zandro", {"tab\there"}, "zandro \"tab\there\""},
      {"zandro", {"say \"hi\""}, "zandro \"say \\\"hi\\\"\""},
      {"zandro", {"C:\\dir\\"}, "zandro C:\\dir\\"},            // no quotes: backslashes stay single
      {"zandro", {"C:\\my dir\\"}, "zandro \"C:\\my dir\\\\\""},  // before the closing quote: doubled
      {"zandro", {"a\\\"b"}, "zandro \"a\\\\\\\"b\""},          // backslash then quote: 2n+1 and \"
      {"zandro", {"\xC3\xA9t\xC3\xA9"}, "zandro \xC3\xA9t\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(CommandLineOfChild(c.argv0, c.args), c.line);
  }
}

TEST(GetCommandLine, IsTheSameTextEveryCall) {
  EXPECT_EQ(GetCommandLineA(), GetCommandLineA());
  EXPECT_EQ(GetCommandLineW(), GetCommandLineW());
  EXPECT_NE(GetCommandLineA()[0], 0);
}

std::string ExePath() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(GetModuleFileName, BufferContract) {
  const std::string path = ExePath();
  ASSERT_FALSE(path.empty());
  const DWORD len = static_cast<DWORD>(path.size());
  struct Case {
    DWORD size;
    DWORD result;
    DWORD error;
    std::string text;
  } const cases[] = {
      {len + 10, len, ERROR_SUCCESS, path},
      {len + 1, len, ERROR_SUCCESS, path},
      {len, len, ERROR_INSUFFICIENT_BUFFER, path.substr(0, len - 1)},
      {5, 5, ERROR_INSUFFICIENT_BUFFER, path.substr(0, 4)},
      {1, 1, ERROR_INSUFFICIENT_BUFFER, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<char> buf(c.size + 1, 'x');
    SetLastError(12345);
    EXPECT_EQ(GetModuleFileNameA(nullptr, buf.data(), c.size), c.result);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(std::string(buf.data()), c.text);
    EXPECT_EQ(buf[c.size], 'x') << "nothing written past nSize";

    std::vector<WCHAR> wbuf(c.size + 1, u'x');
    SetLastError(12345);
    EXPECT_EQ(GetModuleFileNameW(GetModuleHandleA(nullptr), wbuf.data(), c.size), c.result);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(Utf16ToUtf8(wbuf.data()), c.text);
  }
  char one = 'x';
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(GetModuleFileNameA(nullptr, &one, 0), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(one, 'x');
}

TEST(GetModuleFileName, UnknownModule) {
  char buf[16] = "unchanged";
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(0x1234), buf, sizeof buf), 0u);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST(GetModuleHandle, IsWhereTheExecutableIsMapped) {
  HMODULE self = GetModuleHandleA(nullptr);
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(std::memcmp(self, "\x7F" "ELF", 4), 0) << "the handle points at the image's ELF header";
  EXPECT_EQ(GetModuleHandleW(nullptr), self);
  const std::string path = ExePath();
  EXPECT_EQ(GetModuleHandleA(path.c_str()), self);
  EXPECT_EQ(GetModuleHandleA(path.substr(path.rfind('/') + 1).c_str()), self);
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(GetModuleHandleA("oleaut32.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST(MessageBox, WritesOneLineToStandardErrorAndTakesTheDefaultButton) {
  struct Case {
    UINT type;
    int answer;
  } const cases[] = {
      {MB_OK, IDOK},
      {MB_OK | MB_ICONERROR, IDOK},
      {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL},
      {MB_YESNO, IDYES},
      {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
      {MB_ABORTRETRYIGNORE | MB_DEFBUTTON2, IDRETRY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    testing::internal::CaptureStderr();
    const int answer = MessageBoxA(nullptr, "Couldn't open service manager", "ZANDRO 6", c.type);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ZANDRO 6: Couldn't open service manager\n");
    EXPECT_EQ(answer, c.answer);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(MessageBoxW(nullptr, u"t\u00E9xt", nullptr, MB_OK), IDOK);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: t\xC3\xA9xt\n");

  testing::internal::CaptureStderr();
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(MessageBoxA(nullptr, "x", "y", 0xF), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
