// The module's set-up, its logging, and the command-line scan of the
// process entry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "interface/zandro.h"
#include "server/hosting/hosting_testing.h"
#include "server/hosting/service_module.h"

namespace {

using hosting_testing::g_module;

TEST(FindNextSwitchTest, AnswersThePositionAfterTheFirstSeparator) {
  struct Case {
    const char* text;
    const char* separators;
    int offset;  // -1: nullptr
  };
  const Case cases[] = {
      {"zandro -RegServer", "-/", 8},
      {"zandro /RegServer", "-/", 8},
      {"a/b-c", "-", 4},
      {"no switch here", "-/", -1},
      {"", "-/", -1},
      {"trailing-", "-/", 9},
      // A multi-byte character is stepped over whole.
      {"\xC3\xA9-x", "-/", 3},
      {"\xE2\x82\xAC/x", "-/", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LPCSTR p = FindNextSwitch(c.text, c.separators);
    if (c.offset < 0) {
      EXPECT_EQ(p, nullptr);
    } else {
      EXPECT_EQ(p, c.text + c.offset);
    }
  }
  EXPECT_EQ(FindNextSwitch(nullptr, "-/"), nullptr);
}

TEST(FindServerSwitchTest, RecognisesASwitchOnlyAsTheLastText) {
  struct Case {
    const char* line;
    ServerSwitch expected;
  };
  const Case cases[] = {
      // Both separators, any case.
      {"zandro -RegServer", ServerSwitch::kRegServer},
      {"zandro /regserver", ServerSwitch::kRegServer},
      {"zandro -REGSERVER", ServerSwitch::kRegServer},
      {"zandro /UnregServer", ServerSwitch::kUnregServer},
      {"zandro -unregserver", ServerSwitch::kUnregServer},
      {"zandro -Service", ServerSwitch::kService},
      {"zandro /SERVICE", ServerSwitch::kService},
      // Other switches in front are passed over.
      {"zandro -Embedding -Service", ServerSwitch::kService},
      {"zandro --RegServer", ServerSwitch::kRegServer},
      {"/usr/lib/tavrik-6/zandro -RegServer", ServerSwitch::kRegServer},
      // A switch followed by more text is not one.
      {"zandro -RegServer -Embedding", ServerSwitch::kNone},
      {"zandro -RegServer ", ServerSwitch::kNone},
      {"zandro -Service x", ServerSwitch::kNone},
      {"zandro \"-RegServer x\"", ServerSwitch::kNone},
      // Nothing, or something else.
      {"zandro", ServerSwitch::kNone},
      {"zandro -Embedding", ServerSwitch::kNone},
      {"zandro RegServer", ServerSwitch::kNone},
      {"zandro -Reg", ServerSwitch::kNone},
      {"zandro -RegServerX", ServerSwitch::kNone},
      {"", ServerSwitch::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(FindServerSwitch(c.line), c.expected);
  }
  EXPECT_EQ(FindServerSwitch(nullptr), ServerSwitch::kNone);
}

// This binary carries zandro's own string table (server/resources/zandro.rc).
TEST(ServiceModuleTest, InitLoadsTheNamesAndLeavesAStoppedOwnProcessService) {
  g_module.isService = FALSE;
  g_module.serviceStatus.dwCurrentState = 99;
  g_module.Init(nullptr, nullptr, IDS_SERVICENAME, &LIBID_ZANDROLib);
  EXPECT_STREQ(g_module.serviceName, "ZANDRO 6");
  EXPECT_STREQ(g_module.displayName, "Tavrik 6 TS Users Manager");
  EXPECT_TRUE(g_module.isService);
  EXPECT_EQ(g_module.statusHandle, nullptr);
  EXPECT_TRUE(g_module.m_libid == LIBID_ZANDROLib);
  const SERVICE_STATUS& s = g_module.serviceStatus;
  EXPECT_EQ(s.dwServiceType, 0x10u);
  EXPECT_EQ(s.dwCurrentState, 1u);
  EXPECT_EQ(s.dwControlsAccepted, 1u);
  EXPECT_EQ(s.dwWin32ExitCode, 0u);
  EXPECT_EQ(s.dwServiceSpecificExitCode, 0u);
  EXPECT_EQ(s.dwCheckPoint, 0u);
  EXPECT_EQ(s.dwWaitHint, 0u);
}

// What `f` writes to the standard output.
template <class F>
std::string CaptureStdout(F f) {
  std::fflush(stdout);
  FILE* sink = std::tmpfile();
  if (!sink) return "<no temporary file>";
  const int saved = dup(STDOUT_FILENO);
  dup2(fileno(sink), STDOUT_FILENO);
  f();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string text;
  std::rewind(sink);
  for (int c; (c = std::fgetc(sink)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(sink);
  return text;
}

TEST(ServiceModuleTest, LogEventWritesOneLineToTheStandardOutputOutsideServiceMode) {
  g_module.isService = FALSE;
  EXPECT_EQ(CaptureStdout([] { g_module.LogEvent("Service started"); }), "Service started\n");
  EXPECT_EQ(CaptureStdout([] { g_module.LogEvent("%s %d", "count", 3); }), "count 3\n");
  // The message is cut to its 256-byte buffer, never overrun.
  const std::string longText(400, 'x');
  EXPECT_EQ(CaptureStdout([&] { g_module.LogEvent("%s", longText.c_str()); }), std::string(255, 'x') + "\n");
}

TEST(ExitStatusTest, AFailureNeverExitsWithZero) {
  struct Case {
    DWORD result;
    int status;
    const char* text;  // DescribeResult
  };
  const Case cases[] = {
      {0, 0, nullptr},
      {ERROR_FILE_NOT_FOUND, 2, "Win32 error 2: The system cannot find the file specified."},
      {ERROR_ACCESS_DENIED, 5, "Win32 error 5: Access is denied."},
      {0x80070005, 5, "0x80070005 E_ACCESSDENIED: Access is denied."},
      {0x8007000E, 14, nullptr},
      // A low byte of 0 would read as success.
      {0x80040200, 1, "0x80040200 CONNECT_E_NOCONNECTION"},
      {0x80070100, 1, nullptr},
      {0x100, 1, nullptr},
      {0x800401F0, 0xF0, "0x800401F0 CO_E_NOTINITIALIZED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    EXPECT_EQ(ExitStatusOf(c.result), c.status);
    if (c.text) {
      EXPECT_EQ(DescribeResult(c.result).rfind(c.text, 0), 0u) << DescribeResult(c.result);
    }
  }
}

TEST(ExitStatusTest, OnlyALoneHelpSwitchAsksForHelp) {
  struct Case {
    std::vector<std::string> args;
    bool help;
  };
  const Case cases[] = {
      {{"--help"}, true},
      {{"-h"}, true},
      {{}, false},
      {{"-Help"}, false},
      {{"--help", "-Service"}, false},
      {{"-Embedding", "-h"}, false},
      {{"-RegServer"}, false},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv = {const_cast<char*>("zandro")};
    for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_EQ(AsksForHelp(static_cast<int>(argv.size() - 1), argv.data()), c.help);
  }
}

TEST(TypeLibPathTest, TheFileBesideAndTheHelpFolder) {
  struct Case {
    const char* path;
    const char* beside;
    const char* helpFolder;
  };
  const Case cases[] = {
      {"/usr/lib/tavrik/zandro", "/usr/lib/tavrik/zandro.tlb", "/usr/lib/tavrik/"},
      {"/opt/tavrik-6.0/zandro", "/opt/tavrik-6.0/zandro.tlb", "/opt/tavrik-6.0/"},
      {"/opt/x/Zandro.EXE", "/opt/x/Zandro.tlb", "/opt/x/"},
      {"/opt/x/.hidden", "/opt/x/.hidden.tlb", "/opt/x/"},
      {"C:\\Tavrik\\Zandro.exe", "C:\\Tavrik\\Zandro.tlb", "C:\\Tavrik\\"},
      {"zandro", "zandro.tlb", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(TypeLibFileBeside(c.path), c.beside);
    EXPECT_EQ(HelpFolderOf(c.path), c.helpFolder);
  }
}

TEST(ServiceModuleTest, LogEventInServiceModeLeavesTheStandardOutputAlone) {
  g_module.isService = TRUE;
  EXPECT_EQ(CaptureStdout([] { g_module.LogEvent("Service started"); }), "");
  g_module.isService = FALSE;
}

}  // namespace
