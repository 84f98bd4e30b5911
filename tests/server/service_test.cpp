// zandro as the service "ZANDRO 6", end to end on a fresh machine root:
// registered with -Service, started on demand by a client's activation
// through the supervisor, queried and controlled with sc, stopped while a
// client holds the manager, killed, stopped by someone who may not, and
// registered again while it runs. The event log shows what it did.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "tests/server/service_testing.h"

namespace server_testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kCreateManager[] = "set m = create ZANDRO.TavrikLicMgr";
constexpr char kSid[] = "S-1-5-21-1-2-3-1001";

std::vector<std::string> AddUser(const std::string& sid) {
  return {kCreateManager, "set x = create ZANDRO.TavrikUser", "put x.SID = \"" + sid + "\"", "call m.Users.Add(x)"};
}

// "count" of the stored register; -1 when there is none.
long StoredCount() {
  HKEY users = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Kestrane\\Tavrik 6.0\\Users", 0, KEY_READ, &users) !=
      ERROR_SUCCESS) {
    return -1;
  }
  DWORD count = 0;
  DWORD size = sizeof count;
  const LSTATUS rc = RegQueryValueExA(users, "count", nullptr, nullptr, reinterpret_cast<BYTE*>(&count), &size);
  RegCloseKey(users);
  return rc == ERROR_SUCCESS ? static_cast<long>(count) : -1;
}

class ServiceTest : public ZandroServiceTest {
 protected:
  // A client's activation starts the service: its pid once it serves.
  pid_t Activate() {
    const Finished client = RunDispcall({kCreateManager, "get m.Users.Count"});
    EXPECT_EQ(client.code, 0) << client.err;
    const pid_t pid = ServicePid();
    EXPECT_GT(pid, 0) << "a process runs the service";
    return pid;
  }
  std::string State() {
    const Finished q = RunSc({"query", kServiceName});
    EXPECT_EQ(q.code, 0) << q.err;
    const size_t at = q.out.find("STATE              : ");
    return at == std::string::npos ? q.out : q.out.substr(at + 21, q.out.find('\n', at) - at - 21);
  }

  // A slow build must not fail an activation that waits for the service.
  tavrik_testing::ScopedEnv bound_{"TAVRIK_ACTIVATION_TIMEOUT_MS", "600000"};
};

TEST_F(ServiceTest, ActivationStartsItAndAStopWhileAClientHoldsTheManagerEndsItCleanly) {
  EXPECT_EQ(State(), "1  STOPPED") << "registered, not started";
  // Two clients that read their statements one line at a time: one holds
  // the manager, the other the collection too.
  ChildProcess holdsManager, holdsCollection;
  for (ChildProcess* c : {&holdsManager, &holdsCollection}) {
    ASSERT_TRUE(c->Start({.argv = {DispcallPath(), "-"}})) << c->error();
    ASSERT_TRUE(c->WriteLine(kCreateManager));
    ASSERT_TRUE(c->WriteLine("get m.Users.Count"));
    ASSERT_EQ(c->ReadLine(), "0") << c->Stderr();
  }
  ASSERT_TRUE(holdsCollection.WriteLine("set u = m.Users"));
  const pid_t pid = ServicePid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(State(), "4  RUNNING");
  EXPECT_THAT(ZandroEvents(), ElementsAre("Service started"));

  const Finished adder = RunDispcall(AddUser(kSid));
  ASSERT_EQ(adder.code, 0) << adder.err;
  EXPECT_EQ(StoredCount(), 1);
  // The stored register taken away behind the server's back: only the save
  // at the end of the run can bring it back.
  ASSERT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\Kestrane\\Tavrik 6.0\\Users"), ERROR_SUCCESS);

  const Finished stop = RunSc({"stop", kServiceName});
  EXPECT_EQ(stop.code, 0) << stop.err;
  EXPECT_TRUE(stop.out.find("3  STOP_PENDING") != std::string::npos || stop.out.find("1  STOPPED") != std::string::npos)
      << stop.out;
  ASSERT_TRUE(WaitForEnd(pid));
  const Finished after = RunSc({"query", kServiceName});
  EXPECT_THAT(after.out, HasSubstr("1  STOPPED"));
  EXPECT_THAT(after.out, HasSubstr("WIN32_EXIT_CODE    : 0  (0x0)")) << "it reported its stop itself";
  EXPECT_THAT(ZandroEvents(), ElementsAre("Service started", "Service stopped"));
  EXPECT_EQ(StoredCount(), 1) << "the register was saved once more";

  // Both cut off before the process ended, and told so: RPC_E_DISCONNECTED.
  ASSERT_TRUE(holdsManager.WriteLine("get m.Users.Count"));
  ASSERT_TRUE(holdsCollection.WriteLine("get u.Count"));
  for (ChildProcess* c : {&holdsManager, &holdsCollection}) {
    EXPECT_EQ(c->Wait(), 1);
    EXPECT_THAT(c->Stderr(), HasSubstr("0x80010108 RPC_E_DISCONNECTED"));
  }
}

TEST_F(ServiceTest, ControlsOtherThanStopLeaveItRunningAndItsOwnCodesAreLogged) {
  const pid_t pid = Activate();
  ASSERT_GT(pid, 0);
  struct Case {
    const char* control;
    int status;   // sc's exit status
    bool logged;  // "Bad service request"
  };
  const Case cases[] = {
      {"interrogate", 0, false},
      // The service accepts stop only: the service manager refuses these
      // with ERROR_INVALID_SERVICE_CONTROL (1052) before they reach it.
      {"pause", 1052 & 0xFF, false},
      {"continue", 1052 & 0xFF, false},
      {"128", 0, true},
      {"255", 0, true},
  };
  std::vector<std::string> expected = {"Service started"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    const Finished r = RunSc({"control", kServiceName, c.control});
    EXPECT_EQ(r.code, c.status) << r.out << r.err;
    if (c.logged) expected.push_back("Bad service request");
    EXPECT_EQ(ZandroEvents(), expected);
    EXPECT_EQ(State(), "4  RUNNING");
    EXPECT_EQ(ServicePid(), pid) << "the same process serves on";
  }
  const Finished client = RunDispcall({kCreateManager, "get m.Users.Count"});
  EXPECT_EQ(client.code, 0) << client.err;
}

TEST_F(ServiceTest, AKilledServiceIsReportedStoppedAndTheNextActivationStartsItAgain) {
  const Finished adder = RunDispcall(AddUser(kSid));
  ASSERT_EQ(adder.code, 0) << adder.err;
  const pid_t first = ServicePid();
  ASSERT_GT(first, 0);
  ASSERT_EQ(kill(first, SIGKILL), 0);
  ASSERT_TRUE(WaitForEnd(first));
  const Finished dead = RunSc({"query", kServiceName});
  EXPECT_THAT(dead.out, HasSubstr("1  STOPPED"));
  EXPECT_THAT(dead.out, HasSubstr("WIN32_EXIT_CODE    : 1067")) << "ERROR_PROCESS_ABORTED";

  const Finished reader = RunDispcall({kCreateManager, "each m.Users .SID"});
  EXPECT_EQ(reader.code, 0) << reader.err;
  EXPECT_THAT(reader.Lines(), ElementsAre(kSid)) << "the register written at the Add";
  const pid_t second = ServicePid();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_THAT(ZandroEvents(), ElementsAre("Service started", "Service started"));
}

TEST_F(ServiceTest, AnotherUserMayUseItButNotStopIt) {
  const std::optional<Account> nobody = Nobody();
  if (!nobody || geteuid() != 0) GTEST_SKIP() << "needs root and the user 'nobody'";
  const pid_t pid = Activate();
  ASSERT_GT(pid, 0);

  const Finished refused = RunSc({"stop", kServiceName}, nobody);
  EXPECT_EQ(refused.code, 5);
  EXPECT_THAT(refused.err, HasSubstr("Access is denied."));
  const Finished reader = RunDispcall({kCreateManager, "get m.Users.Count"}, nobody->uid, nobody->gid);
  EXPECT_EQ(reader.code, 0) << reader.err;
  EXPECT_THAT(reader.Lines(), ElementsAre("0"));

  EXPECT_EQ(State(), "4  RUNNING");
  EXPECT_EQ(ServicePid(), pid);
  EXPECT_THAT(ZandroEvents(), ElementsAre("Service started"));
}

TEST_F(ServiceTest, RegisteringAgainWhileItRunsStopsItAndLeavesAnEntryThatStartsAgain) {
  const pid_t first = Activate();
  ASSERT_GT(first, 0);
  const Finished again = RunZandroAs({"-Service"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.err, "") << "no message box";
  ASSERT_TRUE(WaitForEnd(first)) << "asked to stop";
  EXPECT_EQ(State(), "1  STOPPED") << "the entry made afresh";

  const pid_t second = Activate();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_THAT(ZandroEvents(), ElementsAre("Service started", "Service stopped", "Service started"));
}

}  // namespace
}  // namespace server_testing
