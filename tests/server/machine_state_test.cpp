// zandro and its clients run as root against machine state other users
// could have made: a machine root an ordinary user created is refused (with
// the path and its owner), and names another user took first in the shared
// folders (registry/users, run/classes) lock nobody out. The other user is
// nobody, acting in a forked copy of this test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/registry/registry.h"
#include "tests/server/server_testing.h"

namespace server_testing {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// Runs `body` as nobody in a forked copy of this process; its exit code.
int AsNobody(const std::function<int()>& body) {
  ChildProcess child;
  ChildProcess::Options as;
  as.uid = kNobody;
  as.gid = kNobody;
  if (!child.Fork(body, as)) {
    ADD_FAILURE() << child.error();
    return -1;
  }
  return child.Wait().value_or(-1);
}

std::vector<std::string> AddUser(const std::string& sid) {
  return {"set m = create ZANDRO.TavrikLicMgr", "set x = create ZANDRO.TavrikUser", "put x.SID = \"" + sid + "\"",
          "call m.Users.Add(x)", "get m.Users.Count"};
}

// A machine root nobody made (in a sticky folder anyone may write, as /tmp
// is) is not root's: zandro run by root refuses it, says whose it is, and
// writes nothing there.
TEST(MachineStateTest, ARootAnotherUserMadeIsRefusedByRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  tavrik_testing::TempDir shared(tavrik_testing::TempDir::Options{.prefix = "tavrik-shared", .mode = 01777});
  const std::string root = shared.File("state");
  ASSERT_EQ(AsNobody([&] { return mkdir(root.c_str(), 0755) == 0 ? 0 : 1; }), 0);
  tavrik_testing::ScopedEnv env("TAVRIK_ROOT", root);

  ChildProcess::Options options;
  options.argv = {ZandroPath(), "-RegServer"};
  const Finished f = tavrik_testing::Run(options);
  ASSERT_EQ(f.error, "");
  EXPECT_NE(f.code, 0);
  EXPECT_NE(f.err.find(root + " is owned by uid 65534"), std::string::npos) << f.err;
  EXPECT_NE(f.err.find("not by root"), std::string::npos) << f.err;
  EXPECT_TRUE(fs::is_empty(root)) << "nothing made in it";
}

// nobody takes root's names in registry/users and run/classes first (a
// folder, a link to /etc): root's HKEY_CURRENT_USER, zandro's publishing
// and a root client's activation all work, in the next names.
class SquattedNamesTest : public ServingTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // The shared folders as the first process of the machine makes them.
    for (const char* dir : {"registry", "run"}) ASSERT_EQ(mkdir(root_.File(dir).c_str(), 0755), 0);
    for (const char* dir : {"registry/users", "run/classes"}) {
      ASSERT_EQ(mkdir(root_.File(dir).c_str(), 0700), 0);
      ASSERT_EQ(chmod(root_.File(dir).c_str(), 01777), 0);
    }
    const std::string users = root_.File("registry/users/0"), classes = root_.File("run/classes/0");
    ASSERT_EQ(AsNobody([&] {
                return mkdir(users.c_str(), 0777) == 0 && symlink("/etc", classes.c_str()) == 0 ? 0 : 1;
              }),
              0);
    ServingTest::SetUp();
  }
};

TEST_F(SquattedNamesTest, LockNobodyOut) {
  const Finished added = RunDispcall(AddUser("S-1-5-21-1-2-3-1001"));
  EXPECT_EQ(added.code, 0) << added.err;
  EXPECT_EQ(added.Lines().back(), "1");
  EXPECT_TRUE(fs::is_directory(root_.File("run/classes/0.1")));

  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Probe", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_TRUE(fs::is_regular_file(root_.File("registry/users/0.1/user.db")));
  EXPECT_TRUE(fs::is_empty(root_.File("registry/users/0"))) << "nothing put in nobody's folder";
  EXPECT_EQ(StopServer(), 0);
}

}  // namespace
}  // namespace server_testing
