// Where the hives live: the folders under the machine root are used only
// when they are what they should be. A link in place of a folder, a user's
// folder that belongs to someone else or a root that is not an absolute path
// is refused, and nothing is written through it; slashes at the end of the
// root change nothing.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/registry/registry.h"
#include "testing/root_testing.h"

namespace {

namespace fs = std::filesystem;

// Writes and then reads one DWORD through the public registry calls, under machine roots that are
// laid out wrongly or spelled differently, and compares the statuses and what is left on disk.
// Each test builds its folders or sets TAVRIK_ROOT before its first registry call, because a hive
// that is already open is found by its path and skips the folder checks.
constexpr uid_t kNobody = 65534;

// Gives back the first status that is not success, so a hive refused at key creation shows up
// unchanged. The key is closed even when setting the value fails, so no handle keeps the hive
// open.
LSTATUS WriteValue(HKEY root, const char* key) {
  HKEY k = nullptr;
  LSTATUS st = RegCreateKeyExA(root, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  if (st != ERROR_SUCCESS) return st;
  const DWORD v = 7;
  st = RegSetValueExA(k, "v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  RegCloseKey(k);
  return st;
}

// Opens without creating, and leaves *v alone when the open fails.
LSTATUS ReadValue(HKEY root, const char* key, DWORD* v) {
  HKEY k = nullptr;
  LSTATUS st = RegOpenKeyExA(root, key, 0, KEY_QUERY_VALUE, &k);
  if (st != ERROR_SUCCESS) return st;
  DWORD size = sizeof *v;
  st = RegQueryValueExA(k, "v", nullptr, nullptr, reinterpret_cast<BYTE*>(v), &size);
  RegCloseKey(k);
  return st;
}

TEST(HivePathsTest, FoldersInTheWayAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> setup;
    HKEY hive;
    LSTATUS want;
    bool needsRoot = false;
  };
  const Case cases[] = {
      {"registry folder is a link",
       [](const std::string& root) {
         fs::create_directory(root + "/elsewhere");
         fs::create_directory_symlink(root + "/elsewhere", root + "/registry");
       },
       HKEY_LOCAL_MACHINE, ERROR_ACCESS_DENIED},
      {"users folder is a link",
       [](const std::string& root) {
         fs::create_directories(root + "/registry");
         fs::create_directory(root + "/elsewhere");
         fs::create_directory_symlink(root + "/elsewhere", root + "/registry/users");
       },
       HKEY_CURRENT_USER, ERROR_ACCESS_DENIED},
      {"the user's own folder is a link",
       [](const std::string& root) {
         fs::create_directories(root + "/registry/users");
         fs::create_directory(root + "/elsewhere");
         fs::create_directory_symlink(root + "/elsewhere",
                                      root + "/registry/users/" + std::to_string(geteuid()));
       },
       HKEY_CURRENT_USER, ERROR_ACCESS_DENIED},
      // Another user's machine hive or registry folder would let them
      // decide what root's activation runs.
      {"the machine hive belongs to another user",
       [](const std::string& root) {
         ASSERT_EQ(WriteValue(HKEY_LOCAL_MACHINE, "Software\\Before"), ERROR_SUCCESS);
         ASSERT_EQ(chown((root + "/registry/machine.db").c_str(), kNobody, kNobody), 0);
       },
       HKEY_LOCAL_MACHINE, ERROR_ACCESS_DENIED, true},
      {"the machine hive is writable by others",
       [](const std::string& root) {
         ASSERT_EQ(WriteValue(HKEY_LOCAL_MACHINE, "Software\\Before"), ERROR_SUCCESS);
         ASSERT_EQ(chmod((root + "/registry/machine.db").c_str(), 0666), 0);
       },
       HKEY_LOCAL_MACHINE, ERROR_ACCESS_DENIED},
      {"the registry folder belongs to another user",
       [](const std::string& root) {
         fs::create_directories(root + "/registry");
         ASSERT_EQ(chown((root + "/registry").c_str(), kNobody, kNobody), 0);
       },
       HKEY_LOCAL_MACHINE, ERROR_ACCESS_DENIED, true},
      // Not a refusal: another user cannot keep this one from a hive by
      // taking the name first; the hive goes in the next name.
      {"the user's folder name taken by someone else",
       [](const std::string& root) {
         const std::string own = root + "/registry/users/" + std::to_string(geteuid());
         fs::create_directories(own);
         ASSERT_EQ(chown(own.c_str(), kNobody, kNobody), 0);
       },
       HKEY_CURRENT_USER, ERROR_SUCCESS, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && geteuid() != 0) continue;  // only root can give a folder away
    tavrik_testing::FreshRoot root("tavrik-hive-paths");
    c.setup(root.path());
    EXPECT_EQ(WriteValue(c.hive, "Software\\Probe"), c.want);
    DWORD v = 0;
    EXPECT_EQ(ReadValue(c.hive, "Software\\Probe", &v), c.want);
    if (c.want == ERROR_SUCCESS) {
      EXPECT_TRUE(fs::is_regular_file(root.path() + "/registry/users/" + std::to_string(geteuid()) + ".1/user.db"));
    }
    // Nothing was made behind the link.
    if (fs::exists(root.path() + "/elsewhere")) {
      EXPECT_TRUE(fs::is_empty(root.path() + "/elsewhere"));
    }
  }
}

TEST(HivePathsTest, RelativeRootIsRefused) {
  tavrik_testing::FreshRoot root("tavrik-hive-paths");
  const fs::path cwd = fs::current_path();
  // Were the relative root used after all, its folders would land under the test root, where the
  // last check looks for them.
  fs::current_path(root.path());
  setenv("TAVRIK_ROOT", "relative/state", 1);
  EXPECT_EQ(WriteValue(HKEY_LOCAL_MACHINE, "Software\\Probe"), ERROR_BAD_PATHNAME);
  EXPECT_EQ(WriteValue(HKEY_CURRENT_USER, "Software\\Probe"), ERROR_BAD_PATHNAME);
  char name[64];
  DWORD cch = sizeof name;
  // Listing users has no status to return: ListUserHives logs the bad root and gives an empty
  // list, so index 0 is already past the end.
  EXPECT_EQ(RegEnumKeyExA(HKEY_USERS, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  // The working directory belongs to the whole process; the checks above are EXPECT, so a failed
  // one still gets here.
  fs::current_path(cwd);
  EXPECT_FALSE(fs::exists(root.path() + "/relative"));
}

TEST(HivePathsTest, TrailingSlashesNameTheSameMachine) {
  tavrik_testing::FreshRoot root("tavrik-hive-paths");
  setenv("TAVRIK_ROOT", (root.path() + "//").c_str(), 1);
  ASSERT_EQ(WriteValue(HKEY_LOCAL_MACHINE, "Software\\Probe"), ERROR_SUCCESS);
  ASSERT_EQ(WriteValue(HKEY_CURRENT_USER, "Software\\Probe"), ERROR_SUCCESS);
  // WriteValue closed its keys, so the reads below reach the hives through the plain spelling of
  // the root.
  setenv("TAVRIK_ROOT", root.path().c_str(), 1);
  for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    // Reset for each hive, so a 7 read from the first cannot pass for the second.
    DWORD v = 0;
    EXPECT_EQ(ReadValue(hive, "Software\\Probe", &v), ERROR_SUCCESS);
    EXPECT_EQ(v, 7u);
  }
  EXPECT_TRUE(fs::is_regular_file(root.path() + "/registry/machine.db"));
  EXPECT_TRUE(fs::is_regular_file(root.path() + "/registry/users/" + std::to_string(geteuid()) + "/user.db"));
}

}  // namespace
