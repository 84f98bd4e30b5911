#include "internal/server_start.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "internal/classtable.h"
#include "internal/running_classes.h"
#include "internal/service_start.h"
#include "platform/activation/server_spawn.h"
#include "platform/base/errors.h"

extern char** environ;

namespace tavrik::com {

using classtable::ClassEntry;
using classtable::ClassFolder;
using classtable::StartLock;

namespace {

// One inotify instance per thread, kept for the thread's life. Closing an
// instance that has held a watch waits for the kernel's notification marks
// to be torn down (an RCU grace period, up to several milliseconds), which
// a cold activation would otherwise pay every time; removing a watch does
// not wait. Closed when the thread ends.
class ThreadInotify {
 public:
  ThreadInotify() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~ThreadInotify() {
    if (fd_ >= 0) close(fd_);
  }
  ThreadInotify(const ThreadInotify&) = delete;
  ThreadInotify& operator=(const ThreadInotify&) = delete;
  int fd() const { return fd_; }

  // Reads whatever is queued: events of earlier waits, whose watches are
  // gone, and of this one (a wait re-checks what it waits for anyway).
  void Drain() const {
    if (fd_ < 0) return;
    alignas(inotify_event) char buf[4096];
    while (read(fd_, buf, sizeof buf) > 0) {
    }
  }

 private:
  int fd_;
};

ThreadInotify& InotifyOfThisThread() {
  thread_local ThreadInotify instance;
  return instance;
}

// Waits for something to happen to a class folder (an entry renamed in) or
// to the started process (its end), without spinning.
class Waiter {
 public:
  Waiter() : inotify_(InotifyOfThisThread()) { inotify_.Drain(); }
  ~Waiter() {
    for (const int wd : watches_) inotify_rm_watch(inotify_.fd(), wd);
    if (pidfd_ >= 0) close(pidfd_);
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  void WatchFolder(const std::string& path) {
    if (inotify_.fd() < 0) return;
    const int wd = inotify_add_watch(inotify_.fd(), path.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE);
    // A second watch of one folder returns the same descriptor.
    if (wd >= 0 && std::find(watches_.begin(), watches_.end(), wd) == watches_.end()) watches_.push_back(wd);
  }
  // Watches the end of pid; `child`: this process started it and reaps it.
  void WatchProcess(pid_t pid, bool child) {
    if (pidfd_ >= 0) close(pidfd_);
    pid_ = pid;
    child_ = child;
    reaped_ = false;
    // -1 on kernels without pidfds: the end is then polled for.
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  }
  // Watches a descriptor that becomes readable (the service manager's
  // answer); -1: none.
  void WatchAnswer(int fd) {
    answer_ = fd;
    answered_ = false;
  }
  // Whether the watched descriptor was readable at the last Wait.
  bool Answered() const { return answered_; }
  void StopWatchingProcess() {
    if (pidfd_ >= 0) close(pidfd_);
    pidfd_ = -1;
    pid_ = 0;
  }
  pid_t Process() const { return pid_; }
  bool OwnChild() const { return child_; }

  // Whether the watched process has ended (a child is reaped then).
  bool ProcessEnded() {
    if (pid_ == 0) return false;
    if (child_) {
      if (reaped_) return true;
      int status = 0;
      pid_t r;
      do {
        r = waitpid(pid_, &status, WNOHANG);
      } while (r < 0 && errno == EINTR);
      if (r == pid_ || (r < 0 && errno == ECHILD)) {
        reaped_ = true;
        return true;
      }
      return false;
    }
    return classtable::ProcessStartTime(pid_) == 0;
  }

  // Sleeps until an event or `ms` have passed.
  void Wait(int ms) {
    pollfd fds[3];
    nfds_t n = 0;
    if (!watches_.empty()) fds[n++] = {inotify_.fd(), POLLIN, 0};
    if (pidfd_ >= 0) fds[n++] = {pidfd_, POLLIN, 0};
    // Without inotify or a pidfd, poll() only sleeps; keep the steps short.
    if (n < 2 && answer_ < 0) ms = std::min(ms, 20);
    const nfds_t answerAt = n;
    if (answer_ >= 0) fds[n++] = {answer_, POLLIN, 0};
    const int r = poll(fds, n, ms);
    answered_ = r > 0 && answer_ >= 0 && fds[answerAt].revents != 0;
    inotify_.Drain();
  }

 private:
  ThreadInotify& inotify_;  // this thread's; the watches are this waiter's
  std::vector<int> watches_;
  int pidfd_ = -1;
  int answer_ = -1;  // not owned
  bool answered_ = false;
  pid_t pid_ = 0;
  bool child_ = false;
  bool reaped_ = false;
};

// A started server outlives the activation; its parent is this process, so
// this process reaps it when it ends, on a thread of its own.
void ReapLater(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// Runs program args... -Embedding as activation runs any program
// (server_spawn.h).
HRESULT SpawnServer(REFCLSID clsid, const ServerInfo& info, pid_t* pid) {
  std::vector<std::string> words;
  words.push_back(info.program);
  words.insert(words.end(), info.args.begin(), info.args.end());
  words.push_back("-Embedding");
  const HRESULT hr = tavrik::activation::SpawnDetached(words, pid);
  if (FAILED(hr)) Trace(clsid, "cannot run " + info.program + ": " + DescribeHResult(hr));
  return hr;
}

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
}

}  // namespace

HRESULT StartAndWait(REFCLSID clsid, const ServerInfo& info, Clock::time_point deadline) {
  // The start lock lives in the caller's own folder. A server run here
  // publishes there too, so without it there is nothing to wait for; a
  // service publishes in root's folder, and the service manager refuses a
  // second start, so a service may be started without the lock (a user who
  // may not create a folder of their own yet).
  ClassFolder own;
  HRESULT hr = ClassFolder::OpenOwn(&own);
  if (FAILED(hr) && !info.service) {
    Trace(clsid, "no class folder: " + DescribeHResult(hr));
    return CO_E_SERVER_EXEC_FAILURE;
  }
  Waiter waiter;
  if (own.IsOpen()) waiter.WatchFolder(own.path());
  if (geteuid() != 0) waiter.WatchFolder(classtable::ClassesDir() + "/0");

  ClassEntry entry;
  ClassFolder where;
  StartLock lock;
  while (own.IsOpen()) {
    hr = lock.TryAcquire(own, clsid);
    if (FAILED(hr)) {
      Trace(clsid, "start lock: " + DescribeHResult(hr));
      return CO_E_SERVER_EXEC_FAILURE;
    }
    if (hr == S_OK) break;
    // Another client is starting the server; it may publish meanwhile.
    if (FindRunning(clsid, &entry, &where) == S_OK) return S_OK;
    if (RemainingMs(deadline) == 0) {
      Trace(clsid, "another client's server start did not finish in time");
      return CO_E_SERVER_EXEC_FAILURE;
    }
    waiter.Wait(std::min(RemainingMs(deadline), 10));
  }

  bool started = false;          // this call has started a server
  bool checkedEarlier = false;   // the start record has been looked at
  ServiceStart service;          // a service's start, while its answer is awaited
  bool awaitingService = false;
  for (;;) {
    if (awaitingService && waiter.Answered()) {
      // The service manager has answered: a service that could not start
      // fails the activation at once; one that runs has published its class.
      awaitingService = false;
      waiter.WatchAnswer(-1);
      hr = service.Finish();
      if (FAILED(hr)) {
        Trace(clsid, "service " + info.serviceName + " cannot be started: " + DescribeHResult(hr));
        return CO_E_SERVER_EXEC_FAILURE;
      }
    }
    if (FindRunning(clsid, &entry, &where) == S_OK) {
      if (waiter.Process() != 0 && lock.Held()) lock.SetStartedServer(0);
      if (waiter.OwnChild() && !waiter.ProcessEnded()) ReapLater(waiter.Process());
      return S_OK;
    }
    if (waiter.Process() != 0 && waiter.ProcessEnded()) {
      if (lock.Held()) lock.SetStartedServer(0);
      if (started) {
        Trace(clsid, "the server ended before it published the class");
        return CO_E_SERVER_EXEC_FAILURE;
      }
      waiter.StopWatchingProcess();  // an earlier client's server died: start one
    }
    if (!started && waiter.Process() == 0) {
      pid_t earlier = 0;
      if (!checkedEarlier && lock.Held() && lock.StartedServer(&earlier) == S_OK) {
        // A server an earlier activation started is still coming up: wait
        // for it rather than run a second one.
        checkedEarlier = true;
        waiter.WatchProcess(earlier, false);
        continue;
      }
      checkedEarlier = true;
      started = true;
      if (info.service) {
        // Its class is used as soon as it is published, which the service
        // does before it reports SERVICE_RUNNING; the answer is waited for
        // at the same time, for a start that fails.
        hr = service.Begin(info.serviceName, info.serviceParams);
        if (FAILED(hr)) {
          Trace(clsid, "service " + info.serviceName + " cannot be started: " + DescribeHResult(hr));
          return CO_E_SERVER_EXEC_FAILURE;
        }
        awaitingService = true;
        waiter.WatchAnswer(service.fd());
      } else {
        pid_t child = 0;
        if (FAILED(SpawnServer(clsid, info, &child))) return CO_E_SERVER_EXEC_FAILURE;
        waiter.WatchProcess(child, true);
        lock.SetStartedServer(child);
      }
      continue;
    }
    const int left = RemainingMs(deadline);
    if (left == 0) {
      Trace(clsid, "the server did not publish the class in time");
      // The server is left running: it may still come up, and later
      // activations wait for it (the start record) instead of doubling it.
      if (waiter.OwnChild() && !waiter.ProcessEnded()) ReapLater(waiter.Process());
      return CO_E_SERVER_EXEC_FAILURE;
    }
    waiter.Wait(std::min(left, 250));
  }
}

// CoGetClassObject's out-of-process part. aggregating: the caller has an

}  // namespace tavrik::com
