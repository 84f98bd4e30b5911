// Thread queues and apartments: initialisation results, posting across
// threads, filters and WM_QUIT, incoming calls as messages, the nested wait
// that serves calls but leaves posted messages for the outer loop, and the
// wait hook of GUI loops. Each test runs on a thread of its own, so that no
// queue outlives its test.

#include "internal/apartment.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using tavrik::com::Apartment;
using tavrik::com::FdWatcher;
using tavrik::com::kIncomingCallMessage;

// Runs fn on a new thread and waits for it; failures inside are reported by
// gtest as usual.
template <class F>
void OnNewThread(F fn) {
  std::thread t(fn);
  t.join();
}

// Starts a thread with a queue, hands back its id, and lets the test post to
// it before the thread reads its queue.
class QueueThread {
 public:
  template <class F>
  explicit QueueThread(F body) {
    thread_ = std::thread([this, body] {
      MSG m;
      PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);  // creates the queue
      tid_.set_value(GetCurrentThreadId());
      go_.get_future().wait();
      body();
    });
    id_ = tid_.get_future().get();
  }
  ~QueueThread() {
    if (thread_.joinable()) Join();
  }
  DWORD id() const { return id_; }
  void Join() {
    go_.set_value();
    thread_.join();
  }

 private:
  std::promise<DWORD> tid_;
  std::promise<void> go_;
  std::thread thread_;
  DWORD id_ = 0;
};

TEST(ApartmentTest, InitializeResults) {
  OnNewThread([] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), E_NOTIMPL);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | 0x100), E_INVALIDARG);
    int dummy = 0;
    EXPECT_EQ(CoInitialize(&dummy), E_INVALIDARG);
    int fd = 0;
    EXPECT_EQ(CoGetApartmentFd(&fd), CO_E_NOTINITIALIZED);
    EXPECT_EQ(fd, -1);
    CoUninitialize();  // not initialised: nothing happens

    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE), S_FALSE);
    EXPECT_EQ(CoGetApartmentFd(&fd), S_OK);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(CoGetApartmentFd(nullptr), E_POINTER);
    CoUninitialize();
    EXPECT_EQ(Apartment::CurrentIfExists()->InitCount(), 1);
    CoUninitialize();
    EXPECT_EQ(CoPumpApartment(), CO_E_NOTINITIALIZED);
    EXPECT_EQ(CoInitialize(nullptr), S_OK);  // a fresh start after the last uninitialise
    CoUninitialize();
  });
}

TEST(ApartmentTest, BadArgumentsOfMessageCalls) {
  OnNewThread([] {
    MSG m;
    EXPECT_EQ(GetMessageA(nullptr, nullptr, 0, 0), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    int windowStorage = 0;
    const HWND window = reinterpret_cast<HWND>(&windowStorage);  // no window we made
    EXPECT_EQ(GetMessageA(&m, window, 0, 0), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(PeekMessageA(&m, window, 0, 0, PM_REMOVE));
  });
  // A thread that never made a queue (and one that has ended) cannot be
  // posted to.
  DWORD ended = 0;
  OnNewThread([&] {
    MSG m;
    PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);
    ended = GetCurrentThreadId();
  });
  for (DWORD tid : {DWORD{0}, ended}) {
    SCOPED_TRACE(tid);
    EXPECT_FALSE(PostThreadMessageA(tid, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  }
}

TEST(ApartmentTest, MessagesFromOtherThreadsArriveInOrder) {
  std::vector<UINT> got;
  std::vector<LPARAM> params;
  int quitCode = 0;
  QueueThread reader([&] {
    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0) > 0) {
      got.push_back(m.message);
      params.push_back(m.lParam);
    }
    quitCode = static_cast<int>(m.wParam);
  });
  std::vector<std::thread> posters;
  for (int p = 0; p < 3; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < 100; ++i) EXPECT_TRUE(PostThreadMessageA(reader.id(), WM_USER + p, 0, i));
    });
  }
  for (auto& t : posters) t.join();
  EXPECT_TRUE(PostThreadMessageA(reader.id(), WM_QUIT, 7, 0));
  EXPECT_TRUE(PostThreadMessageA(reader.id(), WM_USER, 0, 999));  // after WM_QUIT: never read
  reader.Join();
  ASSERT_EQ(got.size(), 300u);
  EXPECT_EQ(quitCode, 7);
  // Each poster's messages keep their order.
  for (int p = 0; p < 3; ++p) {
    LPARAM expected = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i] == WM_USER + static_cast<UINT>(p)) {
        EXPECT_EQ(params[i], expected++);
      }
    }
    EXPECT_EQ(expected, 100);
  }
}

TEST(ApartmentTest, FiltersAndPeek) {
  OnNewThread([] {
    const DWORD self = GetCurrentThreadId();
    MSG m{};
    // As on Windows, a thread has no queue to post to until it asks for one.
    EXPECT_FALSE(PostThreadMessageA(self, WM_USER, 0, 0));
    EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE));
    ASSERT_TRUE(PostThreadMessageA(self, WM_USER + 1, 0, 0));
    ASSERT_TRUE(PostThreadMessageA(self, WM_USER + 5, 0, 0));
    ASSERT_TRUE(PostThreadMessageA(self, WM_APP, 0, 0));
    // Peek without removing sees the first message every time.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE));
      EXPECT_EQ(m.message, WM_USER + 1);
    }
    struct Case {
      UINT min, max;
      BOOL found;
      UINT message;
    };
    const Case cases[] = {
        {WM_USER + 2, WM_USER + 9, TRUE, WM_USER + 5},  // skips the earlier one
        {WM_USER + 2, WM_USER + 9, FALSE, 0},           // nothing left in range
        {WM_APP, WM_APP, TRUE, WM_APP},
        {0, 0, TRUE, WM_USER + 1},
        {0, 0, FALSE, 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.min << ".." << c.max);
      m = MSG{};
      EXPECT_EQ(PeekMessageA(&m, nullptr, c.min, c.max, PM_REMOVE), c.found);
      if (c.found) {
        EXPECT_EQ(m.message, c.message);
      }
    }
    // WM_QUIT comes through whatever the filter.
    PostQuitMessage(3);
    ASSERT_TRUE(PostThreadMessageA(self, WM_USER, 0, 0));
    EXPECT_EQ(GetMessageA(&m, nullptr, WM_APP + 1, WM_APP + 2), FALSE);
    EXPECT_EQ(m.message, WM_QUIT);
    EXPECT_EQ(m.wParam, 3u);
    EXPECT_EQ(GetMessageA(&m, nullptr, 0, 0), TRUE);
    EXPECT_EQ(m.message, WM_USER);
  });
}

// A call queued as a message runs once, at DispatchMessageA; a copy of the
// message dispatched again does nothing.
TEST(ApartmentTest, IncomingCallRunsAtDispatch) {
  OnNewThread([] {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    Apartment* apt = Apartment::CurrentIfExists();
    int runs = 0;
    apt->PushReady([&](bool nested) {
      EXPECT_FALSE(nested);
      apt->QueueCall([&] { ++runs; });
    });
    MSG m{};
    ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(m.message, kIncomingCallMessage);
    EXPECT_EQ(runs, 0);
    DispatchMessageA(&m);
    DispatchMessageA(&m);
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));  // dispatching removed it
    CoUninitialize();
  });
}

// The nested wait of an outgoing call serves incoming calls, newly arrived
// ones and ones already queued as messages, nested in turn, but leaves
// WM_QUIT and other posted messages for the outer loop, in their order.
TEST(ApartmentTest, NestedWaitServesCallsAndKeepsPostedMessages) {
  OnNewThread([] {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    Apartment* apt = Apartment::CurrentIfExists();
    const DWORD self = GetCurrentThreadId();
    std::vector<std::string> log;
    bool answered = false;
    bool innerDone = false;

    ASSERT_TRUE(PostThreadMessageA(self, WM_USER, 1, 0));
    PostQuitMessage(0);
    ASSERT_TRUE(PostThreadMessageA(self, WM_USER, 2, 0));
    // The answer to our outgoing call comes from a call queued earlier.
    apt->QueueCall([&] {
      log.push_back("queued call");
      answered = true;
    });
    apt->PushReady([&](bool nested) {
      EXPECT_TRUE(nested);
      log.push_back("call arrives");
      // This call makes an outgoing call of its own; a further call comes
      // in while it waits.
      apt->PushReady([&](bool n2) {
        EXPECT_TRUE(n2);
        EXPECT_EQ(apt->WaitDepth(), 2);
        log.push_back("depth 2 call");
        innerDone = true;
      });
      apt->WaitFor([&] { return innerDone; });
      log.push_back("depth 2 answered");
    });
    apt->WaitFor([&] { return answered; });
    EXPECT_EQ(apt->WaitDepth(), 0);
    EXPECT_EQ(log, (std::vector<std::string>{"call arrives", "depth 2 call", "depth 2 answered", "queued call"}));

    MSG m{};
    EXPECT_EQ(GetMessageA(&m, nullptr, 0, 0), TRUE);
    EXPECT_EQ(m.message, WM_USER);
    EXPECT_EQ(m.wParam, 1u);
    EXPECT_EQ(GetMessageA(&m, nullptr, 0, 0), FALSE);
    EXPECT_EQ(GetMessageA(&m, nullptr, 0, 0), TRUE);
    EXPECT_EQ(m.wParam, 2u);
    CoUninitialize();
  });
}

// A descriptor's readiness wakes a blocked GetMessageA; what the watcher
// queues is then returned.
class PipeWatcher final : public FdWatcher {
 public:
  explicit PipeWatcher(Apartment* apt, int fd) : apt_(apt), fd_(fd) {}
  void OnFdReady(uint32_t) override {
    char c;
    while (read(fd_, &c, 1) == 1) {
      apt_->PushReady([this, c](bool) { apt_->QueueCall([this, c] { seen.push_back(c); }); });
    }
  }
  std::string seen;

 private:
  Apartment* apt_;
  int fd_;
};

TEST(ApartmentTest, WatchedDescriptorWakesGetMessage) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  std::promise<Apartment*> ready;
  std::thread t([&] {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    Apartment* apt = Apartment::CurrentIfExists();
    PipeWatcher w(apt, fds[0]);
    ASSERT_EQ(apt->Watch(fds[0], EPOLLIN, &w), S_OK);
    ready.set_value(apt);
    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0) > 0) {
      DispatchMessageA(&m);
      if (w.seen == "abc") PostQuitMessage(0);
    }
    apt->Unwatch(fds[0]);
    EXPECT_EQ(w.seen, "abc");
    CoUninitialize();
  });
  ready.get_future().wait();
  for (char c : std::string("abc")) ASSERT_EQ(write(fds[1], &c, 1), 1);
  t.join();
  close(fds[0]);
  close(fds[1]);
}

// The wait hook is what waits during an outgoing call: it is given the
// apartment's descriptor, which turns readable when something arrives.
TEST(ApartmentTest, WaitHookWaitsForTheApartmentDescriptor) {
  struct Hook {
    int calls = 0;
    int fd = -1;
    static void Wait(void* ctx, int fd) {
      auto* self = static_cast<Hook*>(ctx);
      ++self->calls;
      self->fd = fd;
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, -1);  // a GUI loop would serve its own events meanwhile
    }
  };
  OnNewThread([] {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    Hook hook;
    ASSERT_EQ(CoSetWaitHook(&Hook::Wait, &hook), S_OK);
    Apartment* apt = Apartment::CurrentIfExists();
    std::atomic<bool> answered{false};
    std::thread answer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      apt->PostTask([&] { answered = true; });
    });
    apt->WaitFor([&] { return answered.load(); });
    answer.join();
    EXPECT_GE(hook.calls, 1);
    int fd = -1;
    ASSERT_EQ(CoGetApartmentFd(&fd), S_OK);
    EXPECT_EQ(hook.fd, fd);

    // GetMessageA does not use the hook.
    const int before = hook.calls;
    PostQuitMessage(0);
    MSG m;
    EXPECT_EQ(GetMessageA(&m, nullptr, 0, 0), FALSE);
    EXPECT_EQ(hook.calls, before);
    ASSERT_EQ(CoSetWaitHook(nullptr, nullptr), S_OK);
    CoUninitialize();
  });
}

}  // namespace
