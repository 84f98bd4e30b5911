// Connecting to the supervisor and starting it (internal/client.h).
//
// Exactly one supervisor: a starter holds start.lock while it looks for a
// live supervisor and, finding none, runs one and waits for its greeting;
// a supervisor that ends takes the same lock while it stops listening. The
// supervisor greets every connection before reading from it, so a
// connection that ends without a greeting (a supervisor that was ending)
// carried no request and is simply tried again.

#include "internal/client.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/runtime.h"
#include "platform/base/errors.h"
#include "platform/base/hresult.h"

extern char** environ;

namespace tavrik::service::client {

namespace {

// How long a starter waits for a new supervisor's greeting, and a client
// for any greeting: only a broken supervisor takes anywhere near it.
constexpr int kGreetingMs = 30000;

// Within this file: nothing listens on the socket, or the connection ended
// ungreeted (never a Win32 code).
constexpr DWORD kNotListening = 0xFFFFFFFF;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The greeting on a fresh connection: the supervisor's pid, or 0 when the
// connection ended first or spoke another version.
pid_t ReadGreeting(int fd) {
  protocol::Message m;
  if (!protocol::ReceiveMessage(fd, &m, kGreetingMs)) return 0;
  if (m.kind != protocol::Kind::kGreeting || m.version != protocol::kProtocolVersion || m.pid == 0) return 0;
  return static_cast<pid_t>(m.pid);
}

// Connects to the socket and reads the greeting: ERROR_SUCCESS,
// kNotListening, or the failure met.
DWORD TryConnect(int* fdOut, pid_t* pidOut) {
  // A socket in a folder that someone else could write may be anyone's.
  const HRESULT folder = runtime::CheckServiceDir();
  if (folder == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || folder == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)) {
    return kNotListening;
  }
  if (FAILED(folder)) return ERROR_ACCESS_DENIED;
  const std::string path = runtime::SocketPath();
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) return ERROR_FILENAME_EXCED_RANGE;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  Fd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return Win32FromErrno(errno);
  int rc;
  do {
    rc = connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) return kNotListening;
    return Win32FromErrno(errno);
  }
  const pid_t pid = ReadGreeting(s.get());
  if (pid == 0) return kNotListening;
  *fdOut = s.release();
  *pidOut = pid;
  return ERROR_SUCCESS;
}

// The supervisor a client started is that client's child and outlives the
// start by far (until it is idle); a thread of its own reaps it, so that it
// leaves no zombie in a client that runs on (the console). A client that
// ends first leaves it to init. Made as soon as the supervisor runs, while
// it starts up, so that the client's wait does not pay for the thread; a
// start that fails asks it for the exit status.
class Reaper {
 public:
  explicit Reaper(pid_t pid) : state_(std::make_shared<State>()) {
    state_->pid = pid;
    thread_ = std::thread([state = state_] {
      int status = 0;
      while (waitpid(state->pid, &status, 0) < 0 && errno == EINTR) {
      }
      state->status = status;
    });
  }
  ~Reaper() {
    if (thread_.joinable()) thread_.detach();  // it keeps its state alive
  }
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // Waits for the end of the process: its wait status.
  int Status() {
    thread_.join();
    return state_->status;
  }

 private:
  struct State {
    pid_t pid = 0;
    int status = 0;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Runs the supervisor with one end of a socket pair as its first client and
// waits for its greeting on the other end.
DWORD SpawnSupervisor(int* fdOut, pid_t* pidOut) {
  const std::string program = runtime::SupervisorProgram();
  if (program.empty()) return ERROR_FILE_NOT_FOUND;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return Win32FromErrno(errno);
  Fd mine(pair[0]);
  // The child's end is moved above the standard descriptors (and fd 3,
  // which an init system's socket would hold) before it is handed over.
  Fd theirs(fcntl(pair[1], F_DUPFD_CLOEXEC, 10));
  close(pair[1]);
  if (theirs.get() < 0) return Win32FromErrno(errno);

  constexpr int kChildFd = 4;
  std::string fdText = std::to_string(kChildFd);
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--client-fd"),
                             fdText.data(), nullptr};
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawnattr_init(&attr); rc != 0) return Win32FromErrno(rc);
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
    posix_spawnattr_destroy(&attr);
    return Win32FromErrno(rc);
  }
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  int rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, theirs.get(), kChildFd);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, kChildFd + 1);
  if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&actions, "/");
  pid_t child = 0;
  if (rc == 0) rc = posix_spawn(&child, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Win32FromErrno(rc);
  close(theirs.release());  // the child holds its end now; the greeting or its end comes on ours
  // Started with a client it does not detach (a fork more on the way to its
  // greeting): it is this process's child, reaped here once it ends. The
  // greeting comes first; only a supervisor that ended without one is
  // waited for, for its reason.
  Reaper reaper(child);
  const pid_t pid = ReadGreeting(mine.get());
  if (pid == 0) {
    const int status = reaper.Status();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) return ERROR_ACCESS_DENIED;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 4) return kNotListening;  // another one won: connect to it
    return RPC_S_SERVER_UNAVAILABLE;  // it could not start (its reason is in syslog)
  }
  *fdOut = mine.release();
  *pidOut = pid;
  return ERROR_SUCCESS;
}

}  // namespace

Connection::~Connection() {
  if (fd_ >= 0) close(fd_);
}

Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pid_(std::exchange(other.pid_, 0)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    pid_ = std::exchange(other.pid_, 0);
  }
  return *this;
}

DWORD Connection::Call(const protocol::Message& request, SERVICE_STATUS* status, int timeoutMs, DWORD* pid) {
  const DWORD rc = Send(request);
  return rc == ERROR_SUCCESS ? Receive(status, timeoutMs, pid) : rc;
}

DWORD Connection::Send(const protocol::Message& request) {
  if (fd_ < 0) return ERROR_INVALID_HANDLE;
  return protocol::SendMessage(fd_, request) ? ERROR_SUCCESS : ERROR_BROKEN_PIPE;
}

DWORD Connection::Receive(SERVICE_STATUS* status, int timeoutMs, DWORD* pid) {
  if (fd_ < 0) return ERROR_INVALID_HANDLE;
  protocol::Message reply;
  if (!protocol::ReceiveMessage(fd_, &reply, timeoutMs)) {
    return errno == ETIMEDOUT ? ERROR_SERVICE_REQUEST_TIMEOUT : ERROR_BROKEN_PIPE;
  }
  if (reply.kind != protocol::Kind::kReply) return ERROR_INVALID_DATA;
  if (status) *status = reply.status;
  if (pid) *pid = reply.pid;
  return reply.error;
}

DWORD Connect(bool start, Connection* out) {
  // Each round either connects, or (holding the start lock) starts a
  // supervisor; a round is lost only to a supervisor that was just ending
  // or just starting, so a few rounds settle any race.
  DWORD last = kNotListening;
  for (int round = 0; round < 8; ++round) {
    int fd = -1;
    pid_t pid = 0;
    DWORD rc = TryConnect(&fd, &pid);
    if (rc == ERROR_SUCCESS) {
      *out = Connection();
      out->fd_ = fd;
      out->pid_ = pid;
      return ERROR_SUCCESS;
    }
    if (rc != kNotListening) return rc;
    if (!start) return ERROR_SERVICE_NOT_ACTIVE;
    if (!runtime::MayManage(geteuid())) return ERROR_ACCESS_DENIED;
    if (FAILED(runtime::EnsureServiceDir())) return ERROR_ACCESS_DENIED;
    Fd lock(open(runtime::StartLockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (lock.get() < 0) return Win32FromErrno(errno);
    while (flock(lock.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return Win32FromErrno(errno);
    }
    rc = TryConnect(&fd, &pid);
    if (rc == kNotListening) rc = SpawnSupervisor(&fd, &pid);
    if (rc == ERROR_SUCCESS) {
      *out = Connection();
      out->fd_ = fd;
      out->pid_ = pid;
      return ERROR_SUCCESS;
    }
    if (rc != kNotListening) return rc;
    last = rc;
  }
  return last == kNotListening ? ERROR_SERVICE_NOT_ACTIVE : last;
}

}  // namespace tavrik::service::client
