// The service side of the module without a service manager behind it: the
// control handler's answer to every kind of control code, the main
// function's refusal to run without its handler, and the event-log entries
// both write.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rpc/objbase.h"
#include "platform/service/eventlog.h"
#include "server/hosting/hosting_testing.h"
#include "server/hosting/service_module.h"
#include "testing/root_testing.h"

namespace {

using hosting_testing::g_module;

// The entries of the Application log, oldest first.
std::vector<tavrik::eventlog::Entry> LogEntries() {
  std::vector<tavrik::eventlog::Entry> entries;
  EXPECT_EQ(tavrik::eventlog::ReadLog(tavrik::eventlog::ApplicationLogPath(),
                                      [&](const tavrik::eventlog::Entry& e) {
                                        entries.push_back(e);
                                        return true;
                                      }),
            S_OK);
  return entries;
}

// The texts of the log's entries.
std::vector<std::string> LogTexts() {
  std::vector<std::string> texts;
  for (const auto& e : LogEntries()) texts.push_back(e.strings.empty() ? "<none>" : e.strings[0]);
  return texts;
}

// A module set up as the service is (its names from this binary's copy of
// zandro's string table, service mode), its loop thread this one, on a
// machine root of its own; no service manager has started this process.
class ServiceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_module.Init(nullptr, nullptr, IDS_SERVICENAME, nullptr);
    g_module.isService = TRUE;
    MSG msg;
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);  // this thread's queue
    g_module.loopThreadId = GetCurrentThreadId();
    Drain();
  }
  void TearDown() override {
    Drain();
    g_module.loopThreadId = 0;
    g_module.isService = FALSE;
    g_module.serviceStatus.dwCurrentState = SERVICE_STOPPED;
  }
  // Removes every queued message; answers how many were WM_QUIT with both
  // parameters 0.
  static int Drain() {
    int quits = 0;
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      quits += msg.message == WM_QUIT && msg.wParam == 0 && msg.lParam == 0;
    }
    return quits;
  }

  tavrik_testing::FreshRoot root_{"tavrik-hosting"};
};

TEST_F(ServiceControlTest, OnlyStopEndsTheLoopAndUnknownCodesAreLogged) {
  struct Case {
    const char* name;
    DWORD code;
    DWORD state;   // the stored current state afterwards
    int quits;     // WM_QUIT posted to the loop thread
    bool logged;   // "Bad service request"
  };
  const Case cases[] = {
      {"pause", SERVICE_CONTROL_PAUSE, SERVICE_RUNNING, 0, false},
      {"continue", SERVICE_CONTROL_CONTINUE, SERVICE_RUNNING, 0, false},
      {"interrogate", SERVICE_CONTROL_INTERROGATE, SERVICE_RUNNING, 0, false},
      {"shutdown", SERVICE_CONTROL_SHUTDOWN, SERVICE_RUNNING, 0, false},
      {"paramchange", SERVICE_CONTROL_PARAMCHANGE, SERVICE_RUNNING, 0, true},
      {"user-defined 128", 128, SERVICE_RUNNING, 0, true},
      {"user-defined 255", 255, SERVICE_RUNNING, 0, true},
      {"stop", SERVICE_CONTROL_STOP, SERVICE_STOP_PENDING, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_module.serviceStatus.dwCurrentState = SERVICE_RUNNING;
    const size_t before = LogTexts().size();
    g_module.ControlHandler(c.code);
    EXPECT_EQ(g_module.serviceStatus.dwCurrentState, c.state);
    EXPECT_EQ(g_module.serviceStatus.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP));
    EXPECT_EQ(Drain(), c.quits);
    const std::vector<std::string> texts = LogTexts();
    if (c.logged) {
      ASSERT_EQ(texts.size(), before + 1);
      EXPECT_EQ(texts.back(), "Bad service request");
    } else {
      EXPECT_EQ(texts.size(), before);
    }
  }
}

TEST_F(ServiceControlTest, WithoutItsHandlerTheMainFunctionLogsAndReturnsWithoutServing) {
  // No dispatcher runs in this process, so the handler cannot be installed.
  LPSTR argv[] = {g_module.serviceName, const_cast<char*>("-Service"), nullptr};
  g_module.ServiceMain(2, argv);
  EXPECT_EQ(g_module.statusHandle, nullptr);
  EXPECT_EQ(g_module.serviceStatus.dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING));
  EXPECT_EQ(LogTexts(), std::vector<std::string>{"Handler not installed"}) << "nothing served, nothing started";
  EXPECT_EQ(Drain(), 0);
}

TEST_F(ServiceControlTest, LogEventWritesOneInformationEntryUnderTheServiceName) {
  g_module.LogEvent("Service %s", "started");
  const std::vector<tavrik::eventlog::Entry> entries = LogEntries();
  ASSERT_EQ(entries.size(), 1u);
  const tavrik::eventlog::Entry& e = entries[0];
  EXPECT_EQ(e.source, "ZANDRO 6");
  EXPECT_EQ(e.type, EVENTLOG_INFORMATION_TYPE);
  EXPECT_EQ(e.category, 0);
  EXPECT_EQ(e.eventId, 0u);
  EXPECT_EQ(e.user, "");
  EXPECT_EQ(e.strings, std::vector<std::string>{"Service started"});
  EXPECT_TRUE(e.data.empty());
}

}  // namespace
