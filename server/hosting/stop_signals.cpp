// StopSignals: signal handler, watcher thread, restoration.

#include "server/hosting/stop_signals.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "platform/rpc/objbase.h"

namespace {

constexpr char kStop = 'q';    // a signal arrived
constexpr char kFinish = 'x';  // the guard is going away

// The write end the handler uses; -1 while no guard is installed.
std::atomic<int> g_signalFd{-1};

void OnStopSignal(int) {
  const int saved = errno;
  const int fd = g_signalFd.load();
  if (fd >= 0) {
    // A full pipe drops the byte: the loop is asked to end already.
    [[maybe_unused]] ssize_t n = write(fd, &kStop, 1);
  }
  errno = saved;
}

void ReportFailure(const char* what, int err) {
  std::fprintf(stderr, "zandro: stop signals not watched: %s: %s\n", what, std::strerror(err));
}

}  // namespace

StopSignals::StopSignals(DWORD loopThreadId) : loopThreadId_(loopThreadId) {
  if (loopThreadId_ == 0) return;
  assert(g_signalFd.load() < 0 && "one StopSignals at a time");
  if (pipe2(pipe_, O_CLOEXEC) != 0) {
    ReportFailure("pipe2", errno);
    pipe_[0] = pipe_[1] = -1;
    return;
  }
  try {
    watcher_ = std::thread([this] { Watch(); });
  } catch (const std::system_error& e) {
    ReportFailure("thread", e.code().value());
    close(pipe_[0]);
    close(pipe_[1]);
    pipe_[0] = pipe_[1] = -1;
    return;
  }
  g_signalFd = pipe_[1];
  struct sigaction sa = {};
  sa.sa_handler = &OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, &oldTerm_);
  // An interrupt inherited as ignored stays ignored: a non-interactive
  // shell starts its background jobs that way so that the terminal's Ctrl-C
  // reaches the shell's foreground job only, and a server run with `&`
  // from a script must not stop on it. SIGTERM is the stop request either
  // way.
  sigaction(SIGINT, nullptr, &oldInt_);
  watchInt_ = oldInt_.sa_handler != SIG_IGN;
  if (watchInt_) sigaction(SIGINT, &sa, nullptr);
  installed_ = true;
}

StopSignals::~StopSignals() {
  if (installed_) {
    sigaction(SIGTERM, &oldTerm_, nullptr);
    if (watchInt_) sigaction(SIGINT, &oldInt_, nullptr);
    g_signalFd = -1;
  }
  if (watcher_.joinable()) {
    // A byte of our own ends the watcher; if even that cannot be written the
    // closed write end does (read answers 0).
    if (write(pipe_[1], &kFinish, 1) != 1) {
      close(pipe_[1]);
      pipe_[1] = -1;
    }
    watcher_.join();
  }
  if (pipe_[0] >= 0) close(pipe_[0]);
  if (pipe_[1] >= 0) close(pipe_[1]);
}

void StopSignals::KeepIgnoringAfterwards() {
  if (!installed_) return;
  oldTerm_ = {};
  oldTerm_.sa_handler = SIG_IGN;
  sigemptyset(&oldTerm_.sa_mask);
  oldInt_ = oldTerm_;
}

void StopSignals::Watch() {
  for (;;) {
    char c = 0;
    const ssize_t n = read(pipe_[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1 || c == kFinish) return;
    PostThreadMessageA(loopThreadId_, WM_QUIT, 0, 0);
  }
}
