// zandro end to end: the process entry (switches, the AppID check, exit
// codes), each test on a fresh machine root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "tests/server/server_testing.h"

namespace server_testing {
namespace {

constexpr int kNoAppId = 2;  // ERROR_FILE_NOT_FOUND from the AppID key

// ---- the process entry

TEST_F(ZandroTest, ASwitchCountsOnlyAsTheLastTextBehindEitherSeparatorInAnyCase) {
  struct Case {
    std::vector<std::string> args;
    bool recognised;
  };
  const Case cases[] = {
      {{"-RegServer"}, true},
      {{"/regserver"}, true},
      {{"-REGSERVER"}, true},
      {{"/UnregServer"}, true},
      {{"-unregserver"}, true},
      {{"-Service"}, true},
      {{"/SERVICE"}, true},
      {{"-Embedding", "-RegServer"}, true},
      {{"-RegServer", "-Embedding"}, false},
      {{"-RegServer x"}, false},
      {{"-Service", "now"}, false},
      {{"-Embedding"}, false},
      {{"RegServer"}, false},
      {{"-RegServerX"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    // A root of its own per case: what a recognised switch does must not
    // change what the next case finds.
    FreshRoot root;
    const int code = RunZandro(c.args);
    // Unrecognised, the process takes the serving path, which in a root
    // without the AppID key ends with that key's error.
    if (c.recognised) {
      EXPECT_NE(code, kNoAppId);
    } else {
      EXPECT_EQ(code, kNoAppId);
    }
  }
}

TEST_F(ZandroTest, WithoutTheAppIdKeyOrItsSubkeyTheExitCodeIsTheRegistryError) {
  EXPECT_EQ(RunZandro({}), kNoAppId) << "never registered";
  HKEY other = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "AppID\\{00000000-0000-0000-0000-000000000001}", 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &other, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(other);
  EXPECT_EQ(RunZandro({"-Embedding"}), kNoAppId) << "AppID key without zandro's subkey";
}

TEST_F(ZandroTest, WithoutALocalServiceValueItServesNothingAndEndsWithZero) {
  struct Case {
    const char* name;
    std::optional<std::string> localService;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"no value", std::nullopt, {}},
      {"no value, started by activation", std::nullopt, {"-Embedding"}},
      // A value that does not fit the 260-byte buffer counts as absent.
      {"value too long", std::string(300, 'Z'), {"-Embedding"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshRoot root;
    ASSERT_TRUE(RegisterAppId(c.localService));
    std::string out;
    EXPECT_EQ(RunZandro(c.args, &out), 0);
    EXPECT_EQ(out, "") << "nothing served, so nothing started";
  }
}

}  // namespace
}  // namespace server_testing
