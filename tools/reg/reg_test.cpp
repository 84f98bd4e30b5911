// The `reg` program end to end: commands, output, exit codes, questions,
// export and import, run as a separate process on a fresh TAVRIK_ROOT.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "testing/process_testing.h"
#include "testing/root_testing.h"
#include "tools/reg/regtool.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using Result = tavrik_testing::Finished;

// Runs reg with `args`, `input` on a pipe as standard input (not a terminal).
Result Reg(const std::vector<std::string>& args, const std::string& input = "") {
  tavrik_testing::ChildProcess::Options options;
  options.argv = {tavrik_testing::BinDir() + "/reg"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  Result r = tavrik_testing::Run(options, input);
  EXPECT_EQ(r.error, "");
  return r;
}

class RegToolTest : public ::testing::Test {
 protected:
  std::string File(const std::string& name) const { return root_.File(name); }
  static std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
  }

  tavrik_testing::FreshRoot root_{"tavrik-regtool"};
};

constexpr char kNotFound[] = "ERROR: The system was unable to find the specified registry key or value.\n";
constexpr char kDone[] = "The operation completed successfully.\n";

struct Cmd {
  std::vector<std::string> args;
  int code;
  std::string out;  // a part of standard output that must be there
  std::string err;  // a part of standard error that must be there
};

void RunAll(const std::vector<Cmd>& cmds) {
  for (const Cmd& c : cmds) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE("reg " + line);
    Result r = Reg(c.args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.out));
    EXPECT_THAT(r.err, HasSubstr(c.err));
    if (c.code == 0) {
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST_F(RegToolTest, AddQueryDeleteAndTheirExitCodes) {
  const std::string key = "HKCU\\Software\\Tool";
  RunAll({
      {{"add", key, "/v", "Name", "/d", "hello world"}, 0, kDone, ""},
      {{"ADD", key, "/V", "Count", "/T", "REG_DWORD", "/D", "42"}, 0, kDone, ""},
      {{"add", key + "\\Sub", "/ve", "/d", "inner"}, 0, kDone, ""},
      {{"add", key, "-v", "List", "-t", "REG_MULTI_SZ", "-d", "a\\0b"}, 0, kDone, ""},
      {{"query", key},
       0,
       "\nHKEY_CURRENT_USER\\Software\\Tool\n"
       "    Name    REG_SZ    hello world\n"
       "    Count    REG_DWORD    0x2a\n"
       "    List    REG_MULTI_SZ    a\\0b\n"
       "\n"
       "HKEY_CURRENT_USER\\Software\\Tool\\Sub\n",
       ""},
      {{"query", "HKEY_CURRENT_USER\\Software\\Tool\\Sub", "/ve"}, 0, "    (Default)    REG_SZ    inner\n", ""},
      {{"query", key, "/s"}, 0, "HKEY_CURRENT_USER\\Software\\Tool\\Sub\n    (Default)    REG_SZ    inner\n", ""},
      {{"query", key, "/v", "Count", "/s"}, 0, "End of search: 1 match(es) found.", ""},
      {{"query", key, "/v", "Missing"}, 1, "", kNotFound},
      {{"query", "HKCU\\Software\\Missing"}, 1, "", kNotFound},
      // Overwriting asks; standard input here is not a terminal, so it is refused.
      {{"add", key, "/v", "Count", "/t", "REG_DWORD", "/d", "1"}, 1, "", "not a terminal"},
      {{"query", key, "/v", "Count"}, 0, "0x2a", ""},
      {{"add", key, "/v", "Count", "/t", "REG_DWORD", "/d", "0x7", "/f"}, 0, kDone, ""},
      {{"query", key, "/v", "Count"}, 0, "    Count    REG_DWORD    0x7\n", ""},
      {{"add", key, "/v", "Bad", "/t", "REG_DWORD", "/d", "4294967296"}, 1, "", "Invalid data"},
      {{"add", key, "/v", "Bad", "/t", "REG_BINARY", "/d", "abc"}, 1, "", "Invalid data"},
      {{"add", key, "/v", "Bad", "/t", "REG_FANCY"}, 1, "", "Invalid type"},
      {{"delete", key, "/v", "Name"}, 1, "", "not a terminal"},
      {{"query", key, "/v", "Name"}, 0, "hello world", ""},
      {{"delete", key, "/v", "Name", "/f"}, 0, kDone, ""},
      {{"query", key, "/v", "Name"}, 1, "", kNotFound},
      {{"delete", key, "/va", "/f"}, 0, kDone, ""},
      {{"query", key, "/v", "Count"}, 1, "", kNotFound},
      {{"query", key + "\\Sub"}, 0, "inner", ""},
      {{"delete", key}, 1, "", "not a terminal"},
      {{"delete", key, "/f"}, 0, kDone, ""},
      {{"query", key}, 1, "", kNotFound},
      {{"delete", key, "/f"}, 1, "", kNotFound},
      {{"delete", "HKLM", "/f"}, 1, "", "root key"},
      {{"query", "HKCC\\Software"}, 1, "", "Invalid key name"},
      {{"query", "\\\\server\\HKLM\\Software"}, 1, "", "Remote"},
      {{"query", key, "/v"}, 1, "", "Invalid syntax"},
      {{"query", key, "/v", "a", "/ve"}, 1, "", "Invalid syntax"},
      {{"frobnicate"}, 1, "", "Invalid syntax"},
      {{}, 1, "", "Invalid syntax"},
      {{"/?"}, 0, "REG Operation [Parameter List]", ""},
      {{"--help"}, 0, "REG Operation [Parameter List]", ""},
      {{"delete", "/?"}, 0, "REG DELETE KeyName", ""},
  });
}

TEST_F(RegToolTest, ExportAndImportRoundTrip) {
  {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Kestrane\\Tavrik 6.0\\Users", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    UniqueHKEY users(k);
    DWORD two = 2;
    const char16_t sid[] = u"S-1-5-21-1-2-3-1001";
    ASSERT_EQ(RegSetValueExW(k, u"count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&two), 4), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(k, u"0", 0, REG_BINARY, reinterpret_cast<const BYTE*>(sid), sizeof sid), ERROR_SUCCESS);
    const char16_t text[] = u"quote \" back \\ \u00e9\u20ac";
    ASSERT_EQ(RegSetValueExW(k, u"we\"ird \\ name", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text),
              ERROR_SUCCESS);
    const char16_t lines[] = u"one\r\ntwo";
    ASSERT_EQ(RegSetValueExW(k, u"", 0, REG_SZ, reinterpret_cast<const BYTE*>(lines), sizeof lines), ERROR_SUCCESS);
    HKEY sub = nullptr;
    ASSERT_EQ(RegCreateKeyExW(k, u"Deeper\\Still", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
              ERROR_SUCCESS);
    const char16_t multi[] = u"a\0b\0";
    ASSERT_EQ(RegSetValueExW(sub, u"m", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi), sizeof multi),
              ERROR_SUCCESS);
    RegCloseKey(sub);
  }
  const std::string key = "HKLM\\Software\\Kestrane";
  const std::string first = File("first.reg"), second = File("second.reg");
  RunAll({
      {{"export", key, first}, 0, kDone, ""},
      {{"delete", key, "/f"}, 0, kDone, ""},
      {{"import", first}, 0, kDone, ""},
      {{"export", key, second}, 0, kDone, ""},
  });
  const std::string text = Read(first);
  EXPECT_EQ(text, Read(second));
  EXPECT_THAT(text, ::testing::StartsWith("Windows Registry Editor Version 5.00\n\n"
                                          "[HKEY_LOCAL_MACHINE\\Software\\Kestrane]\n\n"
                                          "[HKEY_LOCAL_MACHINE\\Software\\Kestrane\\Tavrik 6.0]\n\n"
                                          "[HKEY_LOCAL_MACHINE\\Software\\Kestrane\\Tavrik 6.0\\Users]\n"
                                          "\"count\"=dword:00000002\n"
                                          "\"0\"=hex:53,00,2d,00,31,00,2d,00,35,00,2d,00,32,00,31,00,2d,00,31,00,2d,00,"
                                          "32,\\\n  00,"));
  EXPECT_THAT(text, HasSubstr("\"we\\\"ird \\\\ name\"=\"quote \\\" back \\\\ \xC3\xA9\xE2\x82\xAC\"\n"));
  EXPECT_THAT(text, HasSubstr("@=hex(1):6f,00,6e,00,65,00,0d,00,0a,00,74,00,77,00,6f,00,00,00\n"));
  EXPECT_THAT(text, HasSubstr("\"m\"=hex(7):61,00,00,00,62,00,00,00,00,00\n"));

  // An existing file is kept unless /y says otherwise.
  Write(second, "keep me");
  RunAll({{{"export", key, second}, 1, "", "not a terminal"}});
  EXPECT_EQ(Read(second), "keep me");
  RunAll({{{"export", key, second, "/y"}, 0, kDone, ""}});
  EXPECT_EQ(Read(second), text);
  RunAll({{{"export", "HKLM\\Software\\Nope", File("x.reg")}, 1, "", kNotFound}});
  EXPECT_FALSE(fs::exists(File("x.reg")));
}

TEST_F(RegToolTest, ImportAppliesDeletionsAndRefusesMalformedFilesWhole) {
  RunAll({
      {{"add", "HKCU\\Software\\Old\\Child", "/v", "x", "/d", "1"}, 0, kDone, ""},
      {{"add", "HKCU\\Software\\Keep", "/v", "drop", "/d", "1"}, 0, kDone, ""},
      {{"add", "HKCU\\Software\\Keep", "/v", "stay", "/d", "1"}, 0, kDone, ""},
  });
  const std::string head = "Windows Registry Editor Version 5.00\n\n";
  const std::string bad = File("bad.reg");
  Write(bad, head +
                 "[HKEY_CURRENT_USER\\Software\\New]\n"
                 "\"a\"=\"1\"\n"
                 "[-HKEY_CURRENT_USER\\Software\\Old]\n"
                 "\"b\"=dword:zz\n");
  RunAll({
      {{"import", bad}, 1, "", bad + ":6: "},
      {{"query", "HKCU\\Software\\New"}, 1, "", kNotFound},
      {{"query", "HKCU\\Software\\Old\\Child"}, 0, "x", ""},
      {{"import", File("missing.reg")}, 1, "", "Cannot read"},
  });
  const std::string good = File("good.reg");
  Write(good, head +
                  "[HKEY_CURRENT_USER\\Software\\New]\n"
                  "\"a\"=\"1\"\n\n"
                  "[-HKEY_CURRENT_USER\\Software\\Old]\n"
                  "[-HKEY_CURRENT_USER\\Software\\NeverWas\\Deep]\n"
                  "[HKEY_CURRENT_USER\\Software\\Keep]\n"
                  "\"drop\"=-\n"
                  "\"never\"=-\n");
  RunAll({
      {{"import", good}, 0, kDone, ""},
      {{"query", "HKCU\\Software\\New", "/v", "a"}, 0, "    a    REG_SZ    1\n", ""},
      {{"query", "HKCU\\Software\\Old"}, 1, "", kNotFound},
      {{"query", "HKCU\\Software\\Keep", "/v", "drop"}, 1, "", kNotFound},
      {{"query", "HKCU\\Software\\Keep", "/v", "stay"}, 0, "stay", ""},
  });
}

// On a terminal the questions are asked and the answer decides.
TEST_F(RegToolTest, QuestionsOnATerminalDecide) {
  using tavrik::regtool::Console;
  using tavrik::regtool::RunReg;
  RunAll({{{"add", "HKCU\\Software\\Ask", "/v", "v", "/d", "1"}, 0, kDone, ""}});
  struct Case {
    std::string answer;
    int code;
    bool kept;
  } cases[] = {{"no\n", 1, true}, {"\n", 1, true}, {"", 1, true}, {"Yes\n", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    RunAll({{{"add", "HKCU\\Software\\Ask", "/v", "v", "/d", "1", "/f"}, 0, kDone, ""}});
    std::istringstream in(c.answer);
    std::ostringstream out, err;
    Console console{in, out, err, true};
    EXPECT_EQ(RunReg({"delete", "HKCU\\Software\\Ask", "/v", "v"}, console), c.code);
    EXPECT_THAT(out.str(), HasSubstr("Delete the registry value v (Yes/No)?"));
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Ask", 0, KEY_READ, &k), ERROR_SUCCESS);
    DWORD cb = 0;
    EXPECT_EQ(RegQueryValueExA(k, "v", nullptr, nullptr, nullptr, &cb) == ERROR_SUCCESS, c.kept);
    RegCloseKey(k);
  }
}

}  // namespace
