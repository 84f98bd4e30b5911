// The service-manager calls of a client and the dispatcher's refusals, on a
// fresh machine root; what needs a running service is in tests/service.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/kernel.h"
#include "platform/service/service.h"
#include "platform/service/supervisor.h"
#include "testing/process_testing.h"
#include "testing/root_testing.h"

namespace {

// Ends the supervisor a test started: it ends by itself once idle; a
// broken one is killed so that nothing outlives the test.
void WaitForSupervisorEnd() {
  // A result of 0 means no supervisor is running, so a test that never needed one returns here
  // without waiting.
  const pid_t pid = tavrik::service::RunningSupervisor();
  if (pid == 0) return;
  // A pidfd can be waited on even when the process is not a child of the caller, which waitpid
  // cannot do.
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;  // already gone
  pollfd p{fd, POLLIN, 0};
  // The descriptor becomes readable when the process ends, so poll returns 1 then, and 0 if 60000
  // ms, one minute, pass first.
  if (poll(&p, 1, 60000) != 1) {
    ADD_FAILURE() << "the supervisor did not end when idle";
    kill(pid, SIGKILL);
  }
  close(fd);
}

// Gives each test its own machine root and a manager handle with every right. The root is a
// member, so it exists before SetUp and is destroyed only after TearDown has seen the supervisor
// out; a supervisor still running never loses its root during the wait.
class ScmTest : public testing::Test {
 protected:
  void SetUp() override {
    scm_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(nullptr, scm_);
  }
  void TearDown() override {
    // TearDown runs even when the assertion in SetUp failed, and then the handle is still null.
    if (scm_) CloseServiceHandle(scm_);
    WaitForSupervisorEnd();
  }

  // The entry zandro's Install makes, with `path` as its program.
  SC_HANDLE CreateLikeZandro(const char* name, const std::string& path) {
    // The quotes keep a path with spaces together as one program. The dependency list is a run of
    // names closed by an empty one: the literal writes one NUL after RPCSS and the compiler adds
    // the second. The caller owns the returned handle, which is null when creation is refused.
    return CreateServiceA(scm_, name, "Tavrik 6 TS Users Manager", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                          SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, ("\"" + path + "\"").c_str(), nullptr,
                          nullptr, "RPCSS\0", nullptr, nullptr);
  }

  // 0755: a child running as another user reaches the machine root.
  tavrik_testing::FreshRoot root_{tavrik_testing::FreshRoot::Options{"tavrik-scm", 0755}};
  SC_HANDLE scm_ = nullptr;
};

// A null or empty machine name means this machine, and a null database means the active one, whose
// name matches in any case. Another machine and another database fail with different errors.
TEST_F(ScmTest, TheManagerOpensOnlyForThisMachineAndItsActiveDatabase) {
  const struct {
    const char* machine;
    const char* database;
    DWORD expected;
  } cases[] = {
      {nullptr, nullptr, ERROR_SUCCESS},
      {"", "ServicesActive", ERROR_SUCCESS},
      {nullptr, "servicesactive", ERROR_SUCCESS},
      {"\\\\elsewhere", nullptr, RPC_S_SERVER_UNAVAILABLE},
      {nullptr, "ServicesFailed", ERROR_DATABASE_DOES_NOT_EXIST},
  };
  for (const auto& c : cases) {
    // Building a std::string from a null pointer is undefined, so null names are replaced by a
    // text for the trace.
    SCOPED_TRACE(std::string(c.machine ? c.machine : "(null)") + " " + (c.database ? c.database : "(null)"));
    SetLastError(0);
    // Only the right to connect is asked for, so a refusal comes from the names and not from the
    // rights.
    SC_HANDLE h = OpenSCManagerA(c.machine, c.database, SC_MANAGER_CONNECT);
    if (c.expected == ERROR_SUCCESS) {
      ASSERT_NE(nullptr, h);
      EXPECT_TRUE(CloseServiceHandle(h));
    } else {
      EXPECT_EQ(nullptr, h);
      EXPECT_EQ(c.expected, GetLastError());
    }
  }
}

// Manager and service handles share the type SC_HANDLE, so the compiler cannot tell them apart and
// each call has to check the kind at run time. The second half uses a handle after it was closed:
// closing it again and opening a service through it must both fail cleanly with an error.
TEST_F(ScmTest, HandlesAreCheckedForKindAndLife) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(nullptr, manager);
  SERVICE_STATUS status{};
  SetLastError(0);
  EXPECT_FALSE(QueryServiceStatus(manager, &status)) << "a manager handle is no service handle";
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  EXPECT_TRUE(CloseServiceHandle(manager));
  SetLastError(0);
  EXPECT_FALSE(CloseServiceHandle(manager));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  EXPECT_EQ(nullptr, OpenServiceA(manager, "x", SERVICE_QUERY_STATUS));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  EXPECT_FALSE(CloseServiceHandle(nullptr));
}

TEST_F(ScmTest, CreationRefusesWhatThisMachineCannotRunAndWritesNothing) {
  // This handle lacks the right to create services; it serves the row that expects
  // ERROR_ACCESS_DENIED.
  SC_HANDLE connectOnly = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  DWORD tag = 0;
  // Each row departs from an acceptable request in one argument, so the expected error can be
  // traced to that argument. Start types run from 0 to 4 and error controls from 0 to 3, which
  // makes 5 and 4 the first values out of range. The plain 1 in the other rows is
  // SERVICE_ERROR_NORMAL.
  const struct {
    const char* what;
    SC_HANDLE manager;
    const char* name;
    DWORD type, start, error;
    const char* path;
    LPDWORD tag;
    const char* group;
    DWORD expected;
  } cases[] = {
      {"a driver", scm_, "x", SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, 1, "/bin/true", nullptr, nullptr,
       ERROR_INVALID_PARAMETER},
      {"boot start", scm_, "x", SERVICE_WIN32_OWN_PROCESS, SERVICE_BOOT_START, 1, "/bin/true", nullptr, nullptr,
       ERROR_INVALID_PARAMETER},
      {"start type 5", scm_, "x", SERVICE_WIN32_OWN_PROCESS, 5, 1, "/bin/true", nullptr, nullptr,
       ERROR_INVALID_PARAMETER},
      {"error control 4", scm_, "x", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, 4, "/bin/true", nullptr,
       nullptr, ERROR_INVALID_PARAMETER},
      {"no program", scm_, "x", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, 1, nullptr, nullptr, nullptr,
       ERROR_INVALID_PARAMETER},
      {"an empty program", scm_, "x", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, 1, "", nullptr, nullptr,
       ERROR_INVALID_PARAMETER},
      {"a tag", scm_, "x", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, 1, "/bin/true", &tag, nullptr,
       ERROR_INVALID_PARAMETER},
      {"a load-order group", scm_, "x", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, 1, "/bin/true", nullptr,
       "Base", ERROR_INVALID_PARAMETER},
      {"no name", scm_, nullptr, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, 1, "/bin/true", nullptr, nullptr,
       ERROR_INVALID_NAME},
      {"a slash in the name", scm_, "a/b", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, 1, "/bin/true",
       nullptr, nullptr, ERROR_INVALID_NAME},
      {"a manager without the right", connectOnly, "x", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, 1,
       "/bin/true", nullptr, nullptr, ERROR_ACCESS_DENIED},
      {"no manager", nullptr, "x", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, 1, "/bin/true", nullptr,
       nullptr, ERROR_INVALID_HANDLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    // The call takes the group before the tag, the reverse of their order in the rows.
    EXPECT_EQ(nullptr, CreateServiceA(c.manager, c.name, nullptr, SERVICE_ALL_ACCESS, c.type, c.start, c.error,
                                      c.path, c.group, c.tag, nullptr, nullptr, nullptr));
    EXPECT_EQ(c.expected, GetLastError());
  }
  SetLastError(0);
  // Nearly all rows used the name "x", so finding no such service shows that no refused call left
  // an entry behind.
  EXPECT_EQ(nullptr, OpenServiceA(scm_, "x", SERVICE_QUERY_CONFIG));
  EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, GetLastError());
  CloseServiceHandle(connectOnly);
}

TEST_F(ScmTest, TheConfigurationReadsBackAsCreatedWithTheBufferContract) {
  SC_HANDLE svc = CreateLikeZandro("ZANDRO 6", "/opt/tavrik/zandro");
  ASSERT_NE(nullptr, svc);
  // Names are compared without regard to case, so this is a duplicate. Its path differs on
  // purpose: the path read back below must still be the first one.
  SC_HANDLE again = CreateLikeZandro("zandro 6", "/elsewhere");
  EXPECT_EQ(nullptr, again);
  EXPECT_EQ(ERROR_SERVICE_EXISTS, GetLastError());

  DWORD needed = 0;
  SetLastError(0);
  // The usual first call with no buffer: it fails, but reports the size needed. That size exceeds
  // the bare structure because the texts are stored behind it.
  EXPECT_FALSE(QueryServiceConfigA(svc, nullptr, 0, &needed));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  ASSERT_GT(needed, sizeof(QUERY_SERVICE_CONFIGA));
  std::vector<char> buf(needed);
  auto* qc = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buf.data());
  // One byte too few must be refused as well, which pins the reported size as the exact minimum;
  // the next call succeeds with precisely that size.
  EXPECT_FALSE(QueryServiceConfigA(svc, qc, needed - 1, &needed));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  ASSERT_TRUE(QueryServiceConfigA(svc, qc, needed, &needed));
  EXPECT_EQ(SERVICE_WIN32_OWN_PROCESS, qc->dwServiceType);
  EXPECT_EQ(SERVICE_DEMAND_START, qc->dwStartType);
  EXPECT_EQ(SERVICE_ERROR_NORMAL, qc->dwErrorControl);
  EXPECT_STREQ("\"/opt/tavrik/zandro\"", qc->lpBinaryPathName);
  // Arguments left null at creation read back as definite values: the group as an empty text, the
  // tag as 0 and the account as LocalSystem.
  EXPECT_STREQ("", qc->lpLoadOrderGroup);
  EXPECT_EQ(0u, qc->dwTagId);
  // Seven bytes are compared, the five letters of RPCSS and two NULs; a text comparison would stop
  // at the first NUL and miss the end of the list.
  EXPECT_EQ(0, std::memcmp("RPCSS\0\0", qc->lpDependencies, 7)) << "one name, then the empty name";
  EXPECT_STREQ("LocalSystem", qc->lpServiceStartName);
  EXPECT_STREQ("Tavrik 6 TS Users Manager", qc->lpDisplayName);
  // The pointers must lead into the caller's own block, past the structure, so the texts live
  // exactly as long as the buffer and need no freeing of their own.
  for (const char* p : {qc->lpBinaryPathName, qc->lpDependencies, qc->lpDisplayName}) {
    EXPECT_TRUE(p >= buf.data() + sizeof(QUERY_SERVICE_CONFIGA) && p < buf.data() + buf.size()) << "texts in the buffer";
  }
  EXPECT_TRUE(CloseServiceHandle(svc));

  // Opened by any spelling; the handle's rights are checked per call.
  SC_HANDLE statusOnly = OpenServiceA(scm_, "Zandro 6", SERVICE_QUERY_STATUS);
  ASSERT_NE(nullptr, statusOnly);
  // The buffer is known to be large enough, so only the missing SERVICE_QUERY_CONFIG right can
  // cause this failure.
  EXPECT_FALSE(QueryServiceConfigA(statusOnly, qc, needed, &needed));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  CloseServiceHandle(statusOnly);
}

TEST_F(ScmTest, ChangingTheConfigurationKeepsWhatIsNotNamed) {
  SC_HANDLE svc = CreateLikeZandro("Alpha", "/bin/a");
  ASSERT_NE(nullptr, svc);
  // SERVICE_NO_CHANGE keeps a number and a null pointer keeps a text. For dependencies, null and
  // an empty list differ: "\0" starts with the empty name and so removes RPCSS, where null would
  // have kept it. Start type, dependencies and display name change here.
  ASSERT_TRUE(ChangeServiceConfigA(svc, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr, nullptr,
                                   nullptr, "\0", nullptr, nullptr, "New Name"));
  SetLastError(0);
  // 9 is no start type. The configuration is read only after this refused call, so it also shows
  // that the refusal left SERVICE_DISABLED in place.
  EXPECT_FALSE(ChangeServiceConfigA(svc, SERVICE_NO_CHANGE, 9, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  std::vector<char> buf(4096);
  auto* qc = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buf.data());
  DWORD needed = 0;
  ASSERT_TRUE(QueryServiceConfigA(svc, qc, static_cast<DWORD>(buf.size()), &needed));
  EXPECT_EQ(SERVICE_DISABLED, qc->dwStartType);
  EXPECT_EQ(SERVICE_ERROR_NORMAL, qc->dwErrorControl);
  EXPECT_STREQ("\"/bin/a\"", qc->lpBinaryPathName);
  EXPECT_EQ('\0', qc->lpDependencies[0]) << "the empty list";
  EXPECT_STREQ("New Name", qc->lpDisplayName);
  // A disabled service does not start, and no supervisor had to run to say so.
  SetLastError(0);
  EXPECT_FALSE(StartServiceA(svc, 0, nullptr));
  EXPECT_EQ(ERROR_SERVICE_DISABLED, GetLastError());
  CloseServiceHandle(svc);
}

TEST_F(ScmTest, AStoppedServiceAnswersWithoutASupervisor) {
  SC_HANDLE svc = CreateLikeZandro("Alpha", "/bin/a");
  ASSERT_NE(nullptr, svc);
  SERVICE_STATUS status{};
  // 99 is no service state; if the query succeeded without filling in the structure, the
  // comparison below would fail.
  status.dwCurrentState = 99;
  ASSERT_TRUE(QueryServiceStatus(svc, &status));
  EXPECT_EQ(SERVICE_STOPPED, status.dwCurrentState);
  EXPECT_EQ(SERVICE_WIN32_OWN_PROCESS, status.dwServiceType);
  SERVICE_STATUS_PROCESS ssp{};
  DWORD needed = 0;
  // Four bytes cannot hold the structure, so the call fails but still reports the full size.
  EXPECT_FALSE(QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&ssp), 4, &needed));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  EXPECT_EQ(sizeof ssp, needed);
  // The buffer is large enough here, so the unknown information level is the only reason to fail.
  EXPECT_FALSE(QueryServiceStatusEx(svc, static_cast<SC_STATUS_TYPE>(1), reinterpret_cast<BYTE*>(&ssp),
                                    sizeof ssp, &needed));
  EXPECT_EQ(ERROR_INVALID_LEVEL, GetLastError());
  ASSERT_TRUE(QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&ssp), sizeof ssp, &needed));
  EXPECT_EQ(SERVICE_STOPPED, ssp.dwCurrentState);
  EXPECT_EQ(0u, ssp.dwProcessId);

  // A code is judged before the service's state. Codes 128 to 255 are free for services to define,
  // so 200 is valid and fails only because the service is stopped, while 0 and 300 are invalid in
  // any state. Shutdown is a real code, but not one a client may send.
  const struct {
    DWORD code;
    DWORD expected;
  } controls[] = {
      {SERVICE_CONTROL_STOP, ERROR_SERVICE_NOT_ACTIVE},        {SERVICE_CONTROL_INTERROGATE, ERROR_SERVICE_NOT_ACTIVE},
      {200, ERROR_SERVICE_NOT_ACTIVE},                         {SERVICE_CONTROL_SHUTDOWN, ERROR_INVALID_SERVICE_CONTROL},
      {0, ERROR_INVALID_SERVICE_CONTROL},                      {300, ERROR_INVALID_SERVICE_CONTROL},
  };
  for (const auto& c : controls) {
    SCOPED_TRACE(c.code);
    SetLastError(0);
    EXPECT_FALSE(ControlService(svc, c.code, &status));
    EXPECT_EQ(c.expected, GetLastError());
  }
  EXPECT_EQ(0, tavrik::service::RunningSupervisor()) << "nothing here needed a supervisor";
  CloseServiceHandle(svc);
}

TEST_F(ScmTest, RightsAreCheckedPerCall) {
  // Closing the handle leaves the entry in place, so the service can be reopened with fewer rights
  // than creation gave.
  CloseServiceHandle(CreateLikeZandro("Alpha", "/bin/a"));
  SC_HANDLE query = OpenServiceA(scm_, "Alpha", SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
  ASSERT_NE(nullptr, query);
  SERVICE_STATUS status{};
  // The calls run in order while the array is being initialised; the loop only looks at their
  // results. Their error codes are overwritten by then, so deletion is repeated below to check the
  // code.
  const struct {
    const char* what;
    BOOL result;
  } calls[] = {
      {"start", StartServiceA(query, 0, nullptr)},
      {"stop", ControlService(query, SERVICE_CONTROL_STOP, &status)},
      {"pause", ControlService(query, SERVICE_CONTROL_PAUSE, &status)},
      {"interrogate", ControlService(query, SERVICE_CONTROL_INTERROGATE, &status)},
      {"user control", ControlService(query, 128, &status)},
      {"delete", DeleteService(query)},
      {"change", ChangeServiceConfigA(query, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.result);
  }
  SetLastError(0);
  EXPECT_FALSE(DeleteService(query));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  CloseServiceHandle(query);
}

TEST_F(ScmTest, AServiceThatCannotRunFailsToStartAndCanBeDeleted) {
  // The path lies inside the fresh root, where nothing has created such a file, and its spaces
  // also exercise the quoting in CreateLikeZandro.
  const std::string missing = root_.path() + "/no such program";
  SC_HANDLE svc = CreateLikeZandro("Alpha", missing);
  ASSERT_NE(nullptr, svc);
  SetLastError(0);
  EXPECT_FALSE(StartServiceA(svc, 0, nullptr));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
  SERVICE_STATUS status{};
  // The failed start must leave the service stopped, not stuck in a starting state.
  ASSERT_TRUE(QueryServiceStatus(svc, &status));
  EXPECT_EQ(SERVICE_STOPPED, status.dwCurrentState);
  ASSERT_TRUE(DeleteService(svc));
  SetLastError(0);
  // The handle outlives the entry it was opened for: it is still open, but calls through it now
  // report that the service does not exist. On Windows an entry stays until its last handle is
  // closed.
  EXPECT_FALSE(DeleteService(svc));
  EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, GetLastError()) << "a stopped service's entry goes at once";
  EXPECT_EQ(nullptr, OpenServiceA(scm_, "Alpha", SERVICE_QUERY_STATUS));
  EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, GetLastError());
  CloseServiceHandle(svc);
}

TEST_F(ScmTest, OnlyTheMachinesAdministratorManagesServices) {
  CloseServiceHandle(CreateLikeZandro("Alpha", "/bin/a"));
  tavrik_testing::ChildProcess nobody;
  tavrik_testing::ChildProcess::Options as;
  // 65534 is by convention the unprivileged user and group nobody on Linux.
  as.uid = 65534;
  as.gid = 65534;
  // A failed gtest expectation in a forked child would not reach the parent's results. The child
  // therefore counts its failures and describes them on stderr, and the parent expects a count of
  // 0 and shows that text otherwise.
  ASSERT_TRUE(nobody.Fork([] {
    int failures = 0;
    auto expect = [&failures](bool ok, const char* what) {
      if (!ok) {
        ++failures;
        fprintf(stderr, "failed: %s (%u)\n", what, GetLastError());
      }
    };
    SetLastError(0);
    expect(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS) == nullptr && GetLastError() == ERROR_ACCESS_DENIED,
           "the manager with every right");
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    expect(scm != nullptr, "the manager to connect");
    // The braces give every right the type DWORD, as a list in a range-for needs one common
    // element type.
    for (DWORD right : {DWORD{SERVICE_START}, DWORD{SERVICE_STOP}, DWORD{DELETE}, DWORD{SERVICE_CHANGE_CONFIG},
                        DWORD{SERVICE_USER_DEFINED_CONTROL}, DWORD{SERVICE_ALL_ACCESS}}) {
      SetLastError(0);
      expect(OpenServiceA(scm, "Alpha", right) == nullptr && GetLastError() == ERROR_ACCESS_DENIED, "a root-only right");
    }
    SC_HANDLE svc = OpenServiceA(scm, "Alpha", SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG | SERVICE_INTERROGATE);
    SERVICE_STATUS status{};
    // The conditions are evaluated left to right, so the status is queried only with a handle that
    // was really opened.
    expect(svc != nullptr && QueryServiceStatus(svc, &status) && status.dwCurrentState == SERVICE_STOPPED,
           "the status");
    return failures;
  }, as));
  EXPECT_EQ(0, nobody.Wait()) << nobody.Stderr();
}

// ---- the dispatcher outside a service process

void NeverRuns(DWORD, LPSTR*) { ADD_FAILURE() << "a service main function ran"; }

TEST(Dispatcher, AProcessTheSupervisorDidNotStartIsRefused) {
  // The table ends with an entry of null pointers. The cast is needed because the name field is
  // not const.
  SERVICE_TABLE_ENTRYA table[] = {{const_cast<char*>("ZANDRO 6"), NeverRuns}, {nullptr, nullptr}};
  // The variable is tried unset, empty, as text that is no number and as two numbers; all must
  // give the same error, without running the service main function.
  const char* channels[] = {nullptr, "", "junk", "0", "99999"};
  for (const char* channel : channels) {
    SCOPED_TRACE(channel ? channel : "(unset)");
    // setenv needs a real string, so the null entry stands for removing the variable.
    if (channel) {
      setenv("TAVRIK_SERVICE_CHANNEL", channel, 1);
    } else {
      unsetenv("TAVRIK_SERVICE_CHANNEL");
    }
    SetLastError(0);
    EXPECT_FALSE(StartServiceCtrlDispatcherA(table));
    EXPECT_EQ(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, GetLastError());
  }
  // With the variable unset, a proper table failed above with the connect error. A table without
  // services and a null table give ERROR_INVALID_PARAMETER instead, so the table is checked before
  // the connection is tried.
  unsetenv("TAVRIK_SERVICE_CHANNEL");
  SERVICE_TABLE_ENTRYA empty[] = {{nullptr, nullptr}};
  EXPECT_FALSE(StartServiceCtrlDispatcherA(empty));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  EXPECT_FALSE(StartServiceCtrlDispatcherA(nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

// Does nothing; the test below needs only a handler that is not null.
void Handler(DWORD) {}

// The expected errors also fix the order of the checks. A null handler is reported before the
// unknown service name; for a status, the null pointer comes first, then the state, then the
// handle. Neighbouring calls expect different errors, so a code left over from the previous call
// cannot pass for the new one.
TEST(Dispatcher, HandlerAndStatusCallsOutsideADispatcherFail) {
  SetLastError(0);
  EXPECT_EQ(nullptr, RegisterServiceCtrlHandlerA("ZANDRO 6", Handler));
  EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, GetLastError());
  EXPECT_EQ(nullptr, RegisterServiceCtrlHandlerA("ZANDRO 6", nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
  EXPECT_FALSE(SetServiceStatus(nullptr, &status));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  // Service states run from 1 to 7, so 8 is the first invalid one. The handle is still null, yet
  // the error is now about the data.
  status.dwCurrentState = 8;
  EXPECT_FALSE(SetServiceStatus(nullptr, &status));
  EXPECT_EQ(ERROR_INVALID_DATA, GetLastError());
  EXPECT_FALSE(SetServiceStatus(nullptr, nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

}  // namespace
