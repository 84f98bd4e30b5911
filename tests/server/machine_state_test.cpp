// zandro and its clients run as root against machine state other users
// could have made: a machine root an ordinary user created is refused (with
// the path and its owner), and names another user took first in the shared
// folders (registry/users, run/classes) lock nobody out. The other user is
// nobody, acting in a forked copy of this test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "platform/registry/registry.h"
#include "platform/service/eventlog.h"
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

// A register of 1,000 users with one 4 KiB page of the hive overwritten (the
// one holding a user's value): zandro still serves, and says at its start,
// on standard error and in the event log, that the register in that file
// could not be read whole.
class DamagedRegisterTest : public ServingTest {
 protected:
  static constexpr DWORD kUsers = 1000;
  static std::string Sid(DWORD i) { return "S-1-5-21-1111111111-2222222222-3333333333-" + std::to_string(1000 + i); }
  static std::string Stored(const std::string& sid) {
    std::string b;
    for (char c : sid) b += {c, '\0'};
    return b + std::string(2, '\0');
  }
  void SetUp() override {
    ASSERT_TRUE(RegisterAppId("ZANDRO 6"));
    ASSERT_TRUE(RegisterClassesAndLibrary());
    {
      HTRANSACTION t = nullptr;
      ASSERT_EQ(RegCreateTransaction(&t), ERROR_SUCCESS);
      const UniqueHTRANSACTION txn(t);
      HKEY k = nullptr;
      ASSERT_EQ(RegCreateKeyTransactedA(HKEY_LOCAL_MACHINE, "Software\\Kestrane\\Tavrik 6.0\\Users", 0, nullptr, 0,
                                        KEY_ALL_ACCESS, nullptr, &k, nullptr, t, nullptr),
                ERROR_SUCCESS);
      const UniqueHKEY users(k);
      const DWORD n = kUsers;
      ASSERT_EQ(RegSetValueExA(k, "count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), sizeof n), ERROR_SUCCESS);
      for (DWORD i = 0; i < kUsers; ++i) {
        const std::string b = Stored(Sid(i));
        ASSERT_EQ(RegSetValueExA(k, std::to_string(i).c_str(), 0, REG_BINARY, reinterpret_cast<const BYTE*>(b.data()),
                                 static_cast<DWORD>(b.size())),
                  ERROR_SUCCESS);
      }
      ASSERT_EQ(RegCommitTransaction(t), ERROR_SUCCESS);
    }
    // Every handle is closed: the hive's file holds it all.
    file_ = RegMachineHiveFile();
    std::ifstream in(file_, std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t at = all.find(Stored(Sid(kUsers / 2)));
    ASSERT_NE(at, std::string::npos);
    const std::string junk(4096, '\xA5');
    const int fd = open(file_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, junk.data(), junk.size(), static_cast<off_t>(at / 4096 * 4096)), 4096);
    close(fd);
    ASSERT_TRUE(StartServer());
  }
  std::string file_;
};

TEST_F(DamagedRegisterTest, IsReportedWhenZandroStarts) {
  const Finished count = RunDispcall({"set m = create ZANDRO.TavrikLicMgr", "get m.Users.Count"});
  EXPECT_EQ(count.code, 0) << count.err;
  EXPECT_EQ(StopServer(), 0);
  const std::string err = server_.Stderr();
  EXPECT_NE(err.find("zandro: error: register in " + file_ + ": load"), std::string::npos) << err;
  std::vector<std::string> events;
  tavrik::eventlog::ReadLog(tavrik::eventlog::ApplicationLogPath(), [&](const tavrik::eventlog::Entry& e) {
    if (e.source == "zandro" && e.type == EVENTLOG_ERROR_TYPE && e.eventId == 1) events.push_back(e.strings.at(0));
    return true;
  });
  ASSERT_FALSE(events.empty());
  EXPECT_NE(events.front().find(file_), std::string::npos) << events.front();
}

}  // namespace
}  // namespace server_testing
