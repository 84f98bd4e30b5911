// The service process's side (service.h): the dispatcher on the process's
// main thread, the service main function on a thread of its own, the
// handler called on the main thread, status reports to the supervisor.
//
// The supervisor starts a service process with one end of a socket pair on
// the descriptor named by TAVRIK_SERVICE_CHANNEL; that variable is what
// tells a process started by the supervisor from any other. The dispatcher
// takes the descriptor, removes the variable (so the service's own children
// do not inherit it), and checks that the peer is the process's parent.
//
// Who owns what: the one Dispatch record lives on the dispatcher's stack
// for as long as StartServiceCtrlDispatcherA runs; g_dispatch points at it
// under g_lock, and every call from another thread (SetServiceStatus,
// RegisterServiceCtrlHandlerA) takes g_lock, so none reaches it after it is
// gone (they answer ERROR_INVALID_HANDLE then).

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/protocol.h"
#include "platform/base/errors.h"
#include "platform/base/kernel.h"
#include "platform/service/service.h"

namespace {

using tavrik::service::protocol::Kind;
using tavrik::service::protocol::Message;

// How long the dispatcher waits, once the service has reported its stop,
// for the service main function to return before it returns itself.
constexpr int kMainReturnMs = 5000;

// What the service thread shares with the dispatcher; the thread holds a
// reference, so it outlives a dispatcher that returned without it.
struct MainShared {
  std::vector<std::string> words;  // the service name, then the start arguments
  std::vector<char*> argv;
  int wake = -1;  // eventfd: a stop was reported, or the main function returned
  std::atomic<bool> returned{false};
  ~MainShared() {
    if (wake >= 0) close(wake);
  }
};

struct Dispatch {
  int channel = -1;
  std::shared_ptr<MainShared> main;
  std::mutex sendLock;
  LPHANDLER_FUNCTION handler = nullptr;  // guarded by g_lock
  bool stopped = false;                  // guarded by g_lock
  bool reportedPastStart = false;        // guarded by g_lock
};

std::mutex g_lock;
Dispatch* g_dispatch = nullptr;

SERVICE_STATUS_HANDLE HandleOf(Dispatch* d) { return reinterpret_cast<SERVICE_STATUS_HANDLE>(d); }

void Wake(int fd) {
  const uint64_t one = 1;
  (void)!write(fd, &one, sizeof one);
}

void Drain(int fd) {
  uint64_t n = 0;
  (void)!read(fd, &n, sizeof n);
}

bool Send(Dispatch* d, const Message& m) {
  std::lock_guard<std::mutex> hold(d->sendLock);
  return tavrik::service::protocol::SendMessage(d->channel, m);
}

// The control channel the supervisor handed this process, or -1.
int TakeChannel() {
  const char* text = getenv("TAVRIK_SERVICE_CHANNEL");
  if (!text || !*text) return -1;
  char* end = nullptr;
  errno = 0;
  const long fd = std::strtol(text, &end, 10);
  unsetenv("TAVRIK_SERVICE_CHANNEL");
  if (errno != 0 || *end != '\0' || fd < 0 || fd > 65535) return -1;
  struct stat st{};
  if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid != getppid()) {
    return -1;
  }
  fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return static_cast<int>(fd);
}

}  // namespace

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* lpServiceStartTable) {
  if (!lpServiceStartTable || !lpServiceStartTable[0].lpServiceProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_dispatch) {
      SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
      return FALSE;
    }
  }
  const int channel = TakeChannel();
  if (channel < 0) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }
  Message hello;
  if (!tavrik::service::protocol::ReceiveMessage(channel, &hello, 30000) || hello.kind != Kind::kHello) {
    close(channel);
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }

  Dispatch d;
  d.channel = channel;
  d.main = std::make_shared<MainShared>();
  MainShared& shared = *d.main;
  shared.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shared.wake < 0) {
    const int err = errno;
    close(channel);
    SetLastError(Win32FromErrno(err));
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_dispatch = &d;
  }
  Message connected;
  connected.kind = Kind::kConnected;
  Send(&d, connected);

  shared.words.push_back(hello.name);
  shared.words.insert(shared.words.end(), hello.args.begin(), hello.args.end());
  for (std::string& w : shared.words) shared.argv.push_back(w.data());
  shared.argv.push_back(nullptr);
  const LPSERVICE_MAIN_FUNCTIONA main = lpServiceStartTable[0].lpServiceProc;
  std::thread serviceThread([keep = d.main, main] {
    main(static_cast<DWORD>(keep->argv.size() - 1), keep->argv.data());
    keep->returned = true;
    Wake(keep->wake);
  });

  std::string in;
  bool channelOpen = true;
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(g_lock);
      if (d.stopped) break;
      if (shared.returned && !d.reportedPastStart) {
        // The main function gave up before the service ever ran (it could
        // not install its handler, say): the service has stopped.
        d.stopped = true;
        Message m;
        m.kind = Kind::kStatus;
        m.status = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, ERROR_SERVICE_NO_THREAD, 0, 0, 0};
        Send(&d, m);
        break;
      }
    }
    pollfd fds[2] = {{shared.wake, POLLIN, 0}, {channelOpen ? d.channel : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[0].revents) Drain(shared.wake);
    if (!fds[1].revents) continue;
    char buf[4096];
    const ssize_t n = recv(d.channel, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      // The supervisor has gone: ask the service to stop, as a machine
      // going down would, and wait for it to report its stop.
      channelOpen = false;
      LPHANDLER_FUNCTION handler;
      {
        std::lock_guard<std::mutex> hold(g_lock);
        handler = d.handler;
      }
      if (handler) handler(SERVICE_CONTROL_STOP);
      continue;
    }
    in.append(buf, static_cast<size_t>(n));
    std::string payload;
    int got;
    while ((got = tavrik::service::protocol::TakeFrame(&in, &payload)) == 1) {
      std::optional<Message> m = tavrik::service::protocol::Decode(payload);
      if (!m || m->kind != Kind::kDeliverControl) continue;  // nothing else is sent to a service
      LPHANDLER_FUNCTION handler;
      {
        std::lock_guard<std::mutex> hold(g_lock);
        handler = d.handler;
      }
      // Controls reach the handler here, on the dispatcher's thread, one at a time.
      if (handler) handler(m->code);
      Message done;
      done.kind = Kind::kControlDone;
      done.sequence = m->sequence;
      Send(&d, done);
    }
    if (got < 0) in.clear();
  }

  // Stopped: give the main function a moment to return, so that the process
  // does not tear down what it still uses.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMainReturnMs);
  while (!shared.returned) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{shared.wake, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) > 0) Drain(shared.wake);
  }
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_dispatch = nullptr;
  }
  if (shared.returned) {
    serviceThread.join();
  } else {
    serviceThread.detach();  // it keeps what it shares with us alive
  }
  close(d.channel);
  return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR lpServiceName, LPHANDLER_FUNCTION lpHandlerProc) {
  (void)lpServiceName;  // one service per process: the name is not matched
  if (!lpHandlerProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_dispatch) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  g_dispatch->handler = lpHandlerProc;
  return HandleOf(g_dispatch);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus) {
  if (!lpServiceStatus) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD state = lpServiceStatus->dwCurrentState;
  if (state < SERVICE_STOPPED || state > SERVICE_PAUSED) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_dispatch || hServiceStatus != HandleOf(g_dispatch) || g_dispatch->stopped) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  Dispatch* d = g_dispatch;
  Message m;
  m.kind = Kind::kStatus;
  m.status = *lpServiceStatus;
  const bool sent = Send(d, m);
  const int err = errno;
  if (state != SERVICE_START_PENDING) d->reportedPastStart = true;
  if (state == SERVICE_STOPPED) {
    d->stopped = true;
    Wake(d->main->wake);
  }
  if (!sent) {
    SetLastError(Win32FromErrno(err));
    return FALSE;
  }
  return TRUE;
}
