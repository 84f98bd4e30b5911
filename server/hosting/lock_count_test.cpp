// The lock count that ends a local server, and the stop signals that end it
// from outside: both must reach the loop thread as WM_QUIT.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/rpc/objbase.h"
#include "server/hosting/hosting_testing.h"
#include "server/hosting/stop_signals.h"

namespace {

using hosting_testing::g_module;

// The test thread is the module's loop thread; every case starts with an
// empty queue and ends with the lock count where it started.
class LoopThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_module.isService = FALSE;
    g_module.loopThreadId = GetCurrentThreadId();
    Drain();
    locks_ = g_module.GetLockCount();
  }
  void TearDown() override {
    EXPECT_EQ(g_module.GetLockCount(), locks_) << "lock count back where it started";
    Drain();
    g_module.loopThreadId = 0;
  }
  // Removes every queued message; answers how many were WM_QUIT.
  static int Drain() {
    int quits = 0;
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) quits += msg.message == WM_QUIT;
    return quits;
  }
  // Waits, bounded, for a message posted by another thread.
  static bool WaitForQuit() {
    for (int i = 0; i < 2000; ++i) {
      MSG msg;
      if (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) return msg.message == WM_QUIT && msg.wParam == 0 && msg.lParam == 0;
      usleep(10 * 1000);
    }
    return false;
  }

  LONG locks_ = 0;
};

TEST_F(LoopThreadTest, TheLastUnlockOfALocalServerPostsQuitToTheLoopThread) {
  EXPECT_EQ(g_module.Lock(), locks_ + 1);
  EXPECT_EQ(g_module.Lock(), locks_ + 2);
  EXPECT_EQ(g_module.Unlock(), locks_ + 1);
  EXPECT_EQ(Drain(), 0) << "no quit while a lock is held";

  // The last lock goes on another thread, as a proxy's release may.
  std::thread([] { g_module.Unlock(); }).join();
  MSG msg;
  ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 0u);
  EXPECT_EQ(msg.lParam, 0);
  EXPECT_EQ(Drain(), 0) << "exactly one quit";
}

TEST_F(LoopThreadTest, InServiceModeTheLockCountNeverEndsTheLoop) {
  g_module.isService = TRUE;
  g_module.Lock();
  EXPECT_EQ(g_module.Unlock(), locks_);
  EXPECT_EQ(Drain(), 0);
}

std::atomic<int> g_ownHandlerCalls{0};
void OwnHandler(int) { ++g_ownHandlerCalls; }

TEST_F(LoopThreadTest, StopSignalsPostQuitWhileGuardedAndPutTheOldActionBack) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    struct sigaction own = {};
    own.sa_handler = &OwnHandler;
    struct sigaction before = {};
    ASSERT_EQ(sigaction(sig, &own, &before), 0);
    g_ownHandlerCalls = 0;
    {
      StopSignals guard(GetCurrentThreadId());
      ASSERT_TRUE(guard.Installed());
      raise(sig);
      EXPECT_TRUE(WaitForQuit());
      EXPECT_EQ(g_ownHandlerCalls, 0);
    }
    raise(sig);
    EXPECT_EQ(g_ownHandlerCalls, 1) << "the previous action is back";
    EXPECT_EQ(Drain(), 0) << "no quit once the guard is gone";
    sigaction(sig, &before, nullptr);
  }
}

TEST_F(LoopThreadTest, StopSignalsAfterServingHasEndedAreIgnored) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    struct sigaction before = {};
    ASSERT_EQ(sigaction(sig, nullptr, &before), 0);
    {
      StopSignals guard(GetCurrentThreadId());
      ASSERT_TRUE(guard.Installed());
      guard.KeepIgnoringAfterwards();
    }
    raise(sig);  // would end the test process with the default action
    struct sigaction now = {};
    ASSERT_EQ(sigaction(sig, &before, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    EXPECT_EQ(Drain(), 0);
  }
}

TEST_F(LoopThreadTest, AnInterruptInheritedAsIgnoredStaysIgnored) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before = {};
  ASSERT_EQ(sigaction(SIGINT, &ignore, &before), 0);
  {
    StopSignals guard(GetCurrentThreadId());
    ASSERT_TRUE(guard.Installed());
    raise(SIGINT);
    raise(SIGTERM);
    EXPECT_TRUE(WaitForQuit()) << "SIGTERM still stops";
    EXPECT_EQ(Drain(), 0) << "one quit: the interrupt posted none";
    struct sigaction during = {};
    sigaction(SIGINT, nullptr, &during);
    EXPECT_EQ(during.sa_handler, SIG_IGN);
  }
  struct sigaction after = {};
  ASSERT_EQ(sigaction(SIGINT, &before, &after), 0);
  EXPECT_EQ(after.sa_handler, SIG_IGN);
}

TEST_F(LoopThreadTest, StopSignalsWithoutALoopThreadInstallNothing) {
  StopSignals guard(0);
  EXPECT_FALSE(guard.Installed());
}

}  // namespace
