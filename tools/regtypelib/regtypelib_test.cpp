// regtypelib as a user runs it: its help and usage errors, a library
// registered and its registration removed again, and the failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "interface/zandro.h"
#include "platform/base/guid.h"
#include "platform/registry/registry.h"
#include "testing/process_testing.h"
#include "testing/root_testing.h"

namespace {

using tavrik_testing::ChildProcess;
using tavrik_testing::Finished;

class RegTypeLibTest : public ::testing::Test {
 protected:
  // Runs regtypelib with `args` on this test's machine root.
  static Finished Run(const std::vector<std::string>& args) {
    ChildProcess::Options options;
    options.argv.push_back(tavrik_testing::BinDir() + "/regtypelib");
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    Finished f = tavrik_testing::Run(options);
    EXPECT_EQ(f.error, "");
    return f;
  }
  static bool KeyExists(const std::string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyA(HKEY_CLASSES_ROOT, path.c_str(), &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }

  tavrik_testing::FreshRoot root_{"tavrik-regtypelib"};
};

TEST_F(RegTypeLibTest, HelpGoesToStandardOutputAndUsageErrorsToStandardError) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* out;  // begins the standard output ("" for none)
    const char* err;  // found in the standard error ("" for none)
  };
  const Case cases[] = {
      {{"--help"}, 0, "usage: regtypelib", ""},
      {{"-h"}, 0, "usage: regtypelib", ""},
      {{"-u", "--help"}, 0, "usage: regtypelib", ""},
      {{}, 2, "", "regtypelib: no FILE given\nusage: regtypelib"},
      {{"-x"}, 2, "", "regtypelib: unknown option '-x'\nusage: regtypelib"},
      {{"--unregistre", ZANDRO_TLB}, 2, "", "unknown option '--unregistre'"},
      {{ZANDRO_TLB, ZANDRO_TLB}, 2, "", "more than one FILE"},
      // After "--" a name that begins with '-' is a file, here a missing one.
      {{"--", "--help"}, 1, "", "/--help: "},
      {{"/nonexistent/lib.tlb"}, 1, "", "regtypelib: /nonexistent/lib.tlb: "},
      {{"-u", "/nonexistent/lib.tlb"}, 1, "", "regtypelib: /nonexistent/lib.tlb: "},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    const Finished f = Run(c.args);
    EXPECT_EQ(f.code, c.code);
    if (*c.out) {
      EXPECT_EQ(f.out.rfind(c.out, 0), 0u) << f.out;
      EXPECT_NE(f.out.find("--unregister"), std::string::npos) << "the options are listed";
    } else {
      EXPECT_EQ(f.out, "");
    }
    if (*c.err) {
      EXPECT_NE(f.err.find(c.err), std::string::npos) << f.err;
    } else {
      EXPECT_EQ(f.err, "");
    }
  }
  EXPECT_FALSE(KeyExists("TypeLib")) << "nothing above registered anything";
}

TEST_F(RegTypeLibTest, RegistersALibraryAndRemovesItsRegistrationAgain) {
  const std::string lib = "TypeLib\\" + GuidToString(LIBID_ZANDROLib) + "\\1.0";
  const std::string itf = "Interface\\" + GuidToString(IID_ITavrikLicMgr);

  Finished f = Run({ZANDRO_TLB});
  EXPECT_EQ(f.code, 0) << f.err;
  EXPECT_EQ(f.out + f.err, "");
  EXPECT_TRUE(KeyExists(lib));
  EXPECT_TRUE(KeyExists(itf)) << "with the interfaces the marshaller needs";

  f = Run({"--unregister", ZANDRO_TLB});
  EXPECT_EQ(f.code, 0) << f.err;
  EXPECT_EQ(f.out + f.err, "");
  EXPECT_FALSE(KeyExists(lib));
  EXPECT_FALSE(KeyExists(itf));

  // Nothing left to remove.
  f = Run({"-u", ZANDRO_TLB});
  EXPECT_EQ(f.code, 1);
  EXPECT_EQ(f.out, "");
  EXPECT_NE(f.err.find(std::string("regtypelib: ") + ZANDRO_TLB + ": "), std::string::npos) << f.err;
}

}  // namespace
