// The `sc` program run as a process on a fresh machine root: usage, the
// output layouts, failures with the Win32 code in text and exit status.
// Running services are driven through sc in tests/service.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/service/service.h"
#include "platform/service/supervisor.h"
#include "testing/process_testing.h"
#include "testing/root_testing.h"
#include "tools/sc/sctool.h"

namespace {

// Runs the built sc binary as a child process and compares its exit code, stdout and stderr with
// fixed text, so what is checked is what a script would see. CreateZandroLike puts a service entry
// on the test's root by calling the service API from the test process, and Sc then reads, stops or
// deletes that entry from a separate process. ExitStatus is also called directly, for codes that
// no command here produces. After each test, TearDown waits for a supervisor, if one is running,
// to end.
struct Result {
  int code = -1;
  std::string out, err;
};

// Each argument is its own argv entry, so a name with a space such as "ZANDRO 6" reaches sc whole,
// without quoting.
Result Sc(const std::vector<std::string>& args) {
  tavrik_testing::ChildProcess::Options o;
  o.argv = {tavrik_testing::BinDir() + "/sc"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  const tavrik_testing::Finished f = tavrik_testing::Run(o);
  return Result{f.code, f.out, f.err};
}

// The wait uses a pidfd because waitpid works only on children, and the supervisor need not be
// one. A pidfd becomes readable when its process ends, so poll returns 1 then, and 0 once the 60
// seconds are over.
void WaitForSupervisorEnd() {
  const pid_t pid = tavrik::service::RunningSupervisor();
  if (pid == 0) return;
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // The process may end between the lookup and this call; when it cannot be opened, the wait is
  // over and the test is not failed.
  if (fd < 0) return;
  pollfd p{fd, POLLIN, 0};
  // After a timeout the test is marked as failed, and the process is killed so that it does not
  // run on into the next test.
  if (poll(&p, 1, 60000) != 1) {
    ADD_FAILURE() << "the supervisor did not end when idle";
    kill(pid, SIGKILL);
  }
  close(fd);
}

class ScTool : public testing::Test {
 protected:
  // TearDown runs before the fixture's members are destroyed, so the wait happens while root_
  // still exists.
  void TearDown() override { WaitForSupervisorEnd(); }

  // Only creates the entry and starts nothing, so the service is stopped afterwards. A failed
  // ASSERT_NE returns from this helper, not from the test that called it.
  void CreateZandroLike(const char* name) {
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(nullptr, scm);
    // The dependencies are NUL-terminated names closed by an empty one: the literal's own
    // terminator after "RPCSS\0Other\0" is that end mark. The quotes around the path are part of
    // the stored value, and qc prints them back.
    SC_HANDLE svc = CreateServiceA(scm, name, "Tavrik 6 TS Users Manager", SERVICE_ALL_ACCESS,
                                   SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                   "\"/opt/tavrik/zandro\"", nullptr, nullptr, "RPCSS\0Other\0", nullptr, nullptr);
    ASSERT_NE(nullptr, svc);
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);
  }

  tavrik_testing::FreshRoot root_;
};

TEST_F(ScTool, UsageAndBadCommandLines) {
  const Result help = Sc({"--help"});
  EXPECT_EQ(0, help.code);
  EXPECT_NE(std::string::npos, help.out.find("Usage: sc <command>"));
  EXPECT_TRUE(help.err.empty());
  // Run refuses each of these before it opens the service manager, so no service has to exist. The
  // last two have the right number of arguments but get 0 from ControlCode: "sideways" is neither
  // a known word nor a number, and "0" is not a valid code.
  const std::vector<std::vector<std::string>> bad = {
      {}, {"frobnicate", "x"}, {"query"}, {"query", "a", "b"}, {"control", "x"}, {"control", "x", "sideways"},
      {"control", "x", "0"},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0] + (args.size() > 1 ? " " + args[1] : ""));
    const Result r = Sc(args);
    EXPECT_EQ(87, r.code);
    EXPECT_NE(std::string::npos, r.err.find("Usage:"));
    EXPECT_TRUE(r.out.empty());
  }
}

TEST_F(ScTool, FailuresPrintTheCodeAndItsTextAndExitWithItsLowByte) {
  const Result r = Sc({"query", "Nope"});
  EXPECT_EQ(1060 & 0xFF, r.code);
  EXPECT_EQ("[SC] OpenService FAILED 1060:\n\nThe specified service does not exist as an installed service.\n\n",
            r.err);
  EXPECT_TRUE(r.out.empty());

  CreateZandroLike("ZANDRO 6");
  const Result stop = Sc({"stop", "ZANDRO 6"});
  EXPECT_EQ(1062 & 0xFF, stop.code);
  EXPECT_EQ(0u, stop.err.find("[SC] ControlService FAILED 1062:\n\nThe service has not been started.")) << stop.err;

  // 256 and 0x80070000 have a low byte of 0, which a caller would read as success, so both must
  // give 1. 1060 is 0x424 and gives 0x24, which is 36.
  const struct {
    unsigned long code;
    int status;
  } statuses[] = {{0, 0}, {5, 5}, {1060, 36}, {1062, 38}, {256, 1}, {0x80070000ul, 1}};
  for (const auto& s : statuses) {
    SCOPED_TRACE(s.code);
    EXPECT_EQ(s.status, tavrik::sctool::ExitStatus(s.code));
  }
}

TEST_F(ScTool, QueryAndQcPrintTheFamiliarLayout) {
  CreateZandroLike("ZANDRO 6");
  // The lower-case name checks that lookup ignores case. SERVICE_NAME repeats the argument as
  // typed, while DISPLAY_NAME comes from the stored entry.
  const Result qc = Sc({"qc", "zandro 6"});
  EXPECT_EQ(0, qc.code) << qc.err;
  EXPECT_EQ("[SC] QueryServiceConfig SUCCESS\n"
            "\n"
            "SERVICE_NAME: zandro 6\n"
            "        TYPE               : 10  WIN32_OWN_PROCESS\n"
            "        START_TYPE         : 3   DEMAND_START\n"
            "        ERROR_CONTROL      : 1   NORMAL\n"
            "        BINARY_PATH_NAME   : \"/opt/tavrik/zandro\"\n"
            "        LOAD_ORDER_GROUP   : \n"
            "        TAG                : 0\n"
            "        DISPLAY_NAME       : Tavrik 6 TS Users Manager\n"
            "        DEPENDENCIES       : RPCSS\n"
            "                           : Other\n"
            "        SERVICE_START_NAME : LocalSystem\n",
            qc.out);
  // The service has never run, so it accepts no controls and all three words in brackets are the
  // negative ones. There is no PID line, since query passes no process id to PrintStatus.
  const Result query = Sc({"query", "ZANDRO 6"});
  EXPECT_EQ(0, query.code) << query.err;
  EXPECT_EQ("\n"
            "SERVICE_NAME: ZANDRO 6\n"
            "        TYPE               : 10  WIN32_OWN_PROCESS\n"
            "        STATE              : 1  STOPPED\n"
            "                                (NOT_STOPPABLE, NOT_PAUSABLE, IGNORES_SHUTDOWN)\n"
            "        WIN32_EXIT_CODE    : 0  (0x0)\n"
            "        SERVICE_EXIT_CODE  : 0  (0x0)\n"
            "        CHECKPOINT         : 0x0\n"
            "        WAIT_HINT          : 0x0\n"
            "\n",
            query.out);
}

TEST_F(ScTool, DeleteRemovesAStoppedServiceAtOnce) {
  CreateZandroLike("ZANDRO 6");
  const Result del = Sc({"delete", "ZANDRO 6"});
  EXPECT_EQ(0, del.code) << del.err;
  EXPECT_EQ("[SC] DeleteService SUCCESS\n", del.out);
  EXPECT_EQ(1060 & 0xFF, Sc({"qc", "ZANDRO 6"}).code);
  EXPECT_EQ(1060 & 0xFF, Sc({"delete", "ZANDRO 6"}).code);
}

}  // namespace
