// The supervisor process (supervisor.h): one event loop on one thread that
// serves clients of the service-manager calls, runs service processes,
// talks to each over its control channel, and notices their end.
//
// Who owns what: a Client is owned by clients_ until its connection ends; a
// Process (a running service process) by procs_ until it has been reaped;
// the Service record (status and waiters) by services_, rebuilt from the
// database whenever a request names the service. Waiting callers are kept
// by client id, never by pointer, so a client that goes away mid-wait is
// simply not answered.

#include "platform/service/supervisor.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/database.h"
#include "internal/protocol.h"
#include "internal/runtime.h"
#include "platform/base/errors.h"
#include "platform/base/hresult.h"
#include "platform/base/log.h"
#include "platform/registry/registry.h"
#include "platform/service/service.h"

extern char** environ;

namespace tavrik::service {

namespace {

using Clock = std::chrono::steady_clock;
using protocol::Kind;
using protocol::Message;

// A started process must reach its dispatcher, and a handler must return,
// within these bounds (Windows' own 30 s).
constexpr auto kConnectBound = std::chrono::seconds(30);
constexpr auto kControlBound = std::chrono::seconds(30);
// An idle supervisor that found a starter holding start.lock looks again
// after this long.
constexpr auto kIdleRetry = std::chrono::milliseconds(100);
// The fd a service process finds its control channel on.
constexpr int kChannelFd = 3;

bool g_foreground = false;

// Standard error in the foreground (an init system keeps it); syslog once
// detached, when standard error leads nowhere.
void Log(const std::string& line) {
  if (g_foreground) {
    tavrik::log::Info("%s", line.c_str());
  } else {
    syslog(LOG_DAEMON | LOG_NOTICE, "%s", line.c_str());
  }
}

std::string Key(const std::string& name) {
  std::string k = name;
  for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k;
}

bool SameText(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

SERVICE_STATUS StoppedStatus(DWORD type, DWORD exitCode) {
  SERVICE_STATUS s{};
  s.dwServiceType = type;
  s.dwCurrentState = SERVICE_STOPPED;
  s.dwWin32ExitCode = exitCode;
  return s;
}

struct Client {
  int fd = -1;
  uid_t uid = 0;
  pid_t pid = 0;
  std::string in;
  bool busy = false;  // a request of it waits for its answer
};

struct PendingControl {
  uint64_t client = 0;  // 0: the supervisor's own (a shutdown stop)
  DWORD code = 0;
  Clock::time_point deadline;
};

struct Process {
  std::string key;  // the service's key in services_
  pid_t pid = 0;
  int pidfd = -1;
  int channel = -1;
  std::string in;
  bool connected = false;
  bool current = true;  // still the service's process (not one that has reported its stop)
  Clock::time_point connectDeadline;
  std::vector<uint64_t> startWaiters;
  uint32_t nextSequence = 1;
  std::map<uint32_t, PendingControl> controls;
};

struct Service {
  std::string name;
  DWORD type = SERVICE_WIN32_OWN_PROCESS;
  SERVICE_STATUS status = StoppedStatus(SERVICE_WIN32_OWN_PROCESS, 0);
  std::shared_ptr<Process> proc;  // the current process, when one runs
  std::vector<uint64_t> activateWaiters;
  bool markedForDelete = false;
};

class Supervisor {
 public:
  Supervisor(int listenFd, bool ownsSocketPath, int lockFd)
      : listen_(listenFd), ownsPath_(ownsSocketPath), lock_(lockFd) {}

  void AddClient(int fd);
  int Run();

 private:
  // ---- clients
  void ReadClient(uint64_t id);
  void HandleRequest(uint64_t id, const Message& m);
  void Reply(uint64_t id, DWORD error, const SERVICE_STATUS& status, pid_t pid = 0);
  // An answer about s: its status, and its process while it runs.
  void Answer(uint64_t id, DWORD error, const Service& s) {
    Reply(id, error, s.status, s.proc && s.status.dwCurrentState != SERVICE_STOPPED ? s.proc->pid : 0);
  }
  void DropClient(uint64_t id, const char* why);
  void ServeBuffered(uint64_t id);

  // ---- requests
  void DoStart(uint64_t id, const Message& m);
  void DoControl(uint64_t id, const Message& m);
  void DoQuery(uint64_t id, const Message& m);
  void DoDelete(uint64_t id, const Message& m);
  void DoActivate(uint64_t id, const Message& m);

  // ---- services
  // The record of a service in the database (made or refreshed); nullptr
  // and *error when there is none.
  Service* Lookup(const std::string& name, database::Config* config, DWORD* error);
  bool Running(const Service& s) const { return s.proc && s.status.dwCurrentState != SERVICE_STOPPED; }
  DWORD StartProcess(Service& s, const database::Config& c, const std::vector<std::string>& args, int depth);
  void ReadChannel(const std::shared_ptr<Process>& p);
  void HandleReport(const std::shared_ptr<Process>& p, const Message& m);
  void Stopped(Service& s, const char* why);
  bool ReapIfEnded(const std::shared_ptr<Process>& p);
  void Reaped(const std::shared_ptr<Process>& p, int waitStatus);
  void AnswerControl(const std::shared_ptr<Process>& p, uint32_t sequence, DWORD error);
  void ExpireDeadlines();
  void ForgetIfDeleted(const std::string& key);

  // ---- entries a supervisor before us left marked for deletion
  void SweepLeftMarked();
  // Removes c's entry when it is marked for deletion and its service does
  // not run here; true then.
  bool RemoveLeftMarked(const database::Config& c);

  // ---- the end
  bool Idle() const { return clients_.empty() && procs_.empty() && served_; }
  bool TryEnd();
  void BeginShutdown();

  int listen_;
  bool ownsPath_;
  int lock_;
  int signals_ = -1;
  bool served_ = false;
  bool swept_ = false;  // the entries left marked for deletion are gone
  bool shuttingDown_ = false;
  std::optional<Clock::time_point> idleRetry_;
  uint64_t nextClient_ = 1;
  std::map<uint64_t, Client> clients_;
  std::vector<uint64_t> ready_;  // clients answered, whose buffered requests wait
  std::vector<std::shared_ptr<Process>> procs_;
  std::map<std::string, Service> services_;
};

// ---- clients

void Supervisor::AddClient(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    close(fd);
    return;
  }
  Message greeting;
  greeting.kind = Kind::kGreeting;
  greeting.version = protocol::kProtocolVersion;
  greeting.pid = static_cast<uint32_t>(getpid());
  const std::string frame = protocol::Encode(greeting);
  if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(frame.size())) {
    close(fd);
    return;
  }
  Client c;
  c.fd = fd;
  c.uid = cred.uid;
  c.pid = cred.pid;
  clients_[nextClient_++] = std::move(c);
  served_ = true;
}

void Supervisor::DropClient(uint64_t id, const char* why) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  if (why) Log("client pid " + std::to_string(it->second.pid) + " dropped: " + why);
  close(it->second.fd);
  clients_.erase(it);
}

void Supervisor::Reply(uint64_t id, DWORD error, const SERVICE_STATUS& status, pid_t pid) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  Message r;
  r.kind = Kind::kReply;
  r.error = error;
  r.status = status;
  r.pid = static_cast<uint32_t>(pid);
  const std::string frame = protocol::Encode(r);
  // A client waits for each answer before it asks again, so its socket
  // always has room; one that does not read is not a client of ours.
  const ssize_t sent = send(it->second.fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent != static_cast<ssize_t>(frame.size())) {
    // One that has gone (activation goes once the class is there, before
    // the service's SERVICE_RUNNING may be answered) is simply dropped.
    const bool gone = sent < 0 && (errno == EPIPE || errno == ECONNRESET);
    DropClient(id, gone ? nullptr : "it does not read its answers");
    return;
  }
  it->second.busy = false;
  // Its next request (if already here) is served from the loop, never from
  // inside the code that answered this one.
  ready_.push_back(id);
}

void Supervisor::ReadClient(uint64_t id) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  char buf[4096];
  const ssize_t n = recv(it->second.fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    DropClient(id, nullptr);
    return;
  }
  it->second.in.append(buf, static_cast<size_t>(n));
  ServeBuffered(id);
}

void Supervisor::ServeBuffered(uint64_t id) {
  for (;;) {
    auto it = clients_.find(id);
    if (it == clients_.end() || it->second.busy) return;
    std::string payload;
    const int got = protocol::TakeFrame(&it->second.in, &payload);
    if (got == 0) return;
    if (got < 0) {
      DropClient(id, "frame above the size bound");
      return;
    }
    std::optional<Message> m = protocol::Decode(payload);
    if (!m) {
      DropClient(id, "malformed frame");
      return;
    }
    it->second.busy = true;
    HandleRequest(id, *m);
  }
}

void Supervisor::HandleRequest(uint64_t id, const Message& m) {
  // A process that has ended is accounted for before the answer, so that a
  // caller who saw it end never hears it still runs.
  for (const std::shared_ptr<Process>& p : std::vector<std::shared_ptr<Process>>(procs_)) ReapIfEnded(p);
  switch (m.kind) {
    case Kind::kStart:
      return DoStart(id, m);
    case Kind::kControl:
      return DoControl(id, m);
    case Kind::kQuery:
      return DoQuery(id, m);
    case Kind::kDelete:
      return DoDelete(id, m);
    case Kind::kActivate:
      return DoActivate(id, m);
    default:
      DropClient(id, "a message that is not a request");
  }
}

// ---- requests

Service* Supervisor::Lookup(const std::string& name, database::Config* config, DWORD* error) {
  *error = database::Read(name, config);
  // Until the sweep, an entry left marked goes when a request names it.
  if (*error == ERROR_SUCCESS && !swept_ && RemoveLeftMarked(*config)) *error = ERROR_SERVICE_DOES_NOT_EXIST;
  const std::string key = Key(name);
  if (*error != ERROR_SUCCESS) {
    // An entry removed behind our back: forget it unless its process runs.
    auto it = services_.find(key);
    if (*error == ERROR_SERVICE_DOES_NOT_EXIST && it != services_.end() && !it->second.proc) services_.erase(it);
    return nullptr;
  }
  const bool fresh = services_.find(key) == services_.end();
  Service& s = services_[key];
  if (fresh) {
    DWORD win32 = 0, specific = 0;
    if (runtime::LastStop(config->name, &win32, &specific)) {
      s.status.dwWin32ExitCode = win32;
      s.status.dwServiceSpecificExitCode = specific;
    }
  }
  s.name = config->name;
  s.type = config->type;
  if (!s.proc) s.status.dwServiceType = config->type;
  s.markedForDelete = config->deleteFlag;
  return &s;
}

void Supervisor::DoStart(uint64_t id, const Message& m) {
  const Client& c = clients_.at(id);
  database::Config config;
  DWORD rc = ERROR_SUCCESS;
  Service* s = Lookup(m.name, &config, &rc);
  if (!s) return Reply(id, rc, StoppedStatus(SERVICE_WIN32_OWN_PROCESS, 0));
  if (!runtime::MayManage(c.uid)) return Answer(id, ERROR_ACCESS_DENIED, *s);
  if (shuttingDown_) return Answer(id, ERROR_SHUTDOWN_IN_PROGRESS, *s);
  if (s->markedForDelete) return Answer(id, ERROR_SERVICE_MARKED_FOR_DELETE, *s);
  if (config.start == SERVICE_DISABLED) return Answer(id, ERROR_SERVICE_DISABLED, *s);
  if (Running(*s)) return Answer(id, ERROR_SERVICE_ALREADY_RUNNING, *s);
  rc = StartProcess(*s, config, m.args, 0);
  if (rc != ERROR_SUCCESS) return Answer(id, rc, *s);
  // Answered when the process's dispatcher connects, or fails to.
  s->proc->startWaiters.push_back(id);
}

void Supervisor::DoControl(uint64_t id, const Message& m) {
  const Client& c = clients_.at(id);
  database::Config config;
  DWORD rc = ERROR_SUCCESS;
  Service* s = Lookup(m.name, &config, &rc);
  if (!s) return Reply(id, rc, StoppedStatus(SERVICE_WIN32_OWN_PROCESS, 0));
  const DWORD code = m.code;
  const bool user = code >= 128 && code <= 255;
  const bool known = code == SERVICE_CONTROL_STOP || code == SERVICE_CONTROL_PAUSE ||
                     code == SERVICE_CONTROL_CONTINUE || code == SERVICE_CONTROL_INTERROGATE ||
                     code == SERVICE_CONTROL_PARAMCHANGE;
  if (!user && !known) return Answer(id, ERROR_INVALID_SERVICE_CONTROL, *s);
  if (code != SERVICE_CONTROL_INTERROGATE && !runtime::MayManage(c.uid)) {
    return Answer(id, ERROR_ACCESS_DENIED, *s);
  }
  if (!Running(*s)) return Answer(id, ERROR_SERVICE_NOT_ACTIVE, *s);
  const DWORD state = s->status.dwCurrentState;
  if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING || !s->proc->connected) {
    return Answer(id, ERROR_SERVICE_CANNOT_ACCEPT_CTRL, *s);
  }
  const DWORD accepted = s->status.dwControlsAccepted;
  const bool allowed = user || code == SERVICE_CONTROL_INTERROGATE ||
                       (code == SERVICE_CONTROL_STOP && (accepted & SERVICE_ACCEPT_STOP)) ||
                       ((code == SERVICE_CONTROL_PAUSE || code == SERVICE_CONTROL_CONTINUE) &&
                        (accepted & SERVICE_ACCEPT_PAUSE_CONTINUE)) ||
                       (code == SERVICE_CONTROL_PARAMCHANGE && (accepted & SERVICE_ACCEPT_PARAMCHANGE));
  if (!allowed) return Answer(id, ERROR_INVALID_SERVICE_CONTROL, *s);
  Process& p = *s->proc;
  Message deliver;
  deliver.kind = Kind::kDeliverControl;
  deliver.sequence = p.nextSequence++;
  deliver.code = code;
  if (!protocol::SendMessage(p.channel, deliver)) {
    return Answer(id, ERROR_SERVICE_CANNOT_ACCEPT_CTRL, *s);  // its end is on the way
  }
  p.controls[deliver.sequence] = PendingControl{id, code, Clock::now() + kControlBound};
}

void Supervisor::DoQuery(uint64_t id, const Message& m) {
  database::Config config;
  DWORD rc = ERROR_SUCCESS;
  Service* s = Lookup(m.name, &config, &rc);
  if (!s) return Reply(id, rc, StoppedStatus(SERVICE_WIN32_OWN_PROCESS, 0));
  Answer(id, ERROR_SUCCESS, *s);
}

void Supervisor::DoDelete(uint64_t id, const Message& m) {
  const Client& c = clients_.at(id);
  database::Config config;
  DWORD rc = ERROR_SUCCESS;
  Service* s = Lookup(m.name, &config, &rc);
  if (!s) return Reply(id, rc, StoppedStatus(SERVICE_WIN32_OWN_PROCESS, 0));
  if (!runtime::MayManage(c.uid)) return Answer(id, ERROR_ACCESS_DENIED, *s);
  if (s->markedForDelete) return Answer(id, ERROR_SERVICE_MARKED_FOR_DELETE, *s);
  const SERVICE_STATUS status = s->status;
  if (s->proc) {
    // Its entry goes when its process ends.
    rc = database::MarkForDelete(config.name);
    if (rc == ERROR_SUCCESS) s->markedForDelete = true;
  } else {
    rc = database::Remove(config.name);
    if (rc == ERROR_SUCCESS) {
      runtime::RecordStop(config.name, 0, 0, true);
      services_.erase(Key(config.name));
    }
  }
  Reply(id, rc, status);
}

// Whether a registered AppID names `service` as its LocalService with
// `params` as its ServiceParameters (absent: empty).
bool AppIdNames(const std::string& service, const std::string& params) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, "AppID", 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  UniqueHKEY appids(k);
  auto query = [](HKEY key, const char* name, std::string* out, DWORD* type) {
    DWORD size = 0;
    if (RegQueryValueExA(key, name, nullptr, type, nullptr, &size) != ERROR_SUCCESS) return false;
    if (*type != REG_SZ && *type != REG_EXPAND_SZ) return false;
    std::string buf(size, '\0');
    if (RegQueryValueExA(key, name, nullptr, type, reinterpret_cast<BYTE*>(buf.data()), &size) != ERROR_SUCCESS) {
      return false;
    }
    buf.resize(std::min<size_t>(size, buf.find('\0')));
    *out = buf;
    return true;
  };
  for (DWORD i = 0;; ++i) {
    char name[REG_MAX_KEY_NAME + 1];
    DWORD len = sizeof name;
    LSTATUS rc = RegEnumKeyExA(appids.get(), i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) return false;
    if (rc != ERROR_SUCCESS) return false;
    HKEY a = nullptr;
    if (RegOpenKeyExA(appids.get(), name, 0, KEY_READ, &a) != ERROR_SUCCESS) continue;
    UniqueHKEY app(a);
    std::string local;
    DWORD type = 0;
    if (!query(app.get(), "LocalService", &local, &type) || !SameText(local, service)) continue;
    std::string stored;
    if (!query(app.get(), "ServiceParameters", &stored, &type)) stored.clear();
    // The client read the value expanded in its own environment; ours may
    // differ, so the stored text counts too.
    if (stored == params || (type == REG_EXPAND_SZ && database::ExpandEnvironment(stored) == params)) return true;
  }
}

void Supervisor::DoActivate(uint64_t id, const Message& m) {
  const Client& c = clients_.at(id);
  database::Config config;
  DWORD rc = ERROR_SUCCESS;
  Service* s = Lookup(m.name, &config, &rc);
  if (!s) return Reply(id, rc, StoppedStatus(SERVICE_WIN32_OWN_PROCESS, 0));
  if (!runtime::MayManage(c.uid) && !AppIdNames(config.name, m.params)) {
    Log("activation by uid " + std::to_string(c.uid) + " refused: no AppID names service " + config.name +
        " with those parameters");
    return Answer(id, ERROR_ACCESS_DENIED, *s);
  }
  if (s->proc) {
    switch (s->status.dwCurrentState) {
      case SERVICE_START_PENDING:
        s->activateWaiters.push_back(id);
        return;
      case SERVICE_STOP_PENDING:
        return Answer(id, ERROR_SERVICE_CANNOT_ACCEPT_CTRL, *s);
      default:
        return Answer(id, ERROR_SUCCESS, *s);  // running, paused or on its way there
    }
  }
  if (shuttingDown_) return Answer(id, ERROR_SHUTDOWN_IN_PROGRESS, *s);
  if (s->markedForDelete) return Answer(id, ERROR_SERVICE_MARKED_FOR_DELETE, *s);
  if (config.start == SERVICE_DISABLED) return Answer(id, ERROR_SERVICE_DISABLED, *s);
  rc = StartProcess(*s, config, database::SplitArguments(m.params), 0);
  if (rc != ERROR_SUCCESS) return Answer(id, rc, *s);
  s->activateWaiters.push_back(id);
}

// ---- services

DWORD Supervisor::StartProcess(Service& s, const database::Config& c, const std::vector<std::string>& args,
                               int depth) {
  // Dependencies first; "RPCSS", COM's own service, always runs here.
  for (const std::string& dep : c.dependencies) {
    if (SameText(dep, "RPCSS")) continue;
    database::Config dc;
    DWORD rc = ERROR_SUCCESS;
    Service* d = Lookup(dep, &dc, &rc);
    if (!d || dc.deleteFlag) return ERROR_SERVICE_DEPENDENCY_DELETED;
    if (Running(*d)) continue;
    if (depth >= 8 || Key(dc.name) == Key(c.name) || dc.start == SERVICE_DISABLED) {
      return ERROR_SERVICE_DEPENDENCY_FAIL;
    }
    if (StartProcess(*d, dc, {}, depth + 1) != ERROR_SUCCESS) return ERROR_SERVICE_DEPENDENCY_FAIL;
  }

  std::string program;
  std::vector<std::string> words;
  if (!database::SplitCommandLine(database::ExpandEnvironment(c.imagePath), &program, &words)) {
    return ERROR_FILE_NOT_FOUND;
  }
  words.insert(words.begin(), program);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  // The environment of the supervisor, with the channel's place.
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "TAVRIK_SERVICE_CHANNEL=", 23) != 0) envText.push_back(*e);
  }
  envText.push_back("TAVRIK_SERVICE_CHANNEL=" + std::to_string(kChannelFd));
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return Win32FromErrno(errno);
  // The child's end is moved above fd 3 first, so the dup2 below always
  // makes a fresh descriptor without FD_CLOEXEC.
  const int theirs = fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
  close(pair[1]);
  if (theirs < 0) {
    const int err = errno;
    close(pair[0]);
    return Win32FromErrno(err);
  }
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  int rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, theirs, kChannelFd);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, kChannelFd + 1);
  if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&actions, "/");
  pid_t pid = 0;
  if (rc == 0) rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(theirs);
  if (rc != 0) {
    close(pair[0]);
    Log("service " + c.name + ": cannot run " + program + ": " + std::strerror(rc));
    return rc == ENOENT ? ERROR_FILE_NOT_FOUND : Win32FromErrno(rc);
  }
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int err = errno;
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    close(pair[0]);
    return Win32FromErrno(err);
  }
  fcntl(pidfd, F_SETFD, FD_CLOEXEC);

  auto p = std::make_shared<Process>();
  p->key = Key(c.name);
  p->pid = pid;
  p->pidfd = pidfd;
  p->channel = pair[0];
  p->connectDeadline = Clock::now() + kConnectBound;
  Message hello;
  hello.kind = Kind::kHello;
  hello.name = c.name;
  hello.args = args;
  // The socket buffer takes the greeting whole; a process that never reads
  // it is caught by the connect bound.
  protocol::SendMessage(p->channel, hello);
  procs_.push_back(p);
  s.proc = p;
  s.type = c.type;
  s.status = SERVICE_STATUS{c.type, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
  Log("service " + c.name + " started, pid " + std::to_string(pid));
  return ERROR_SUCCESS;
}

void Supervisor::ReadChannel(const std::shared_ptr<Process>& p) {
  char buf[4096];
  const ssize_t n = recv(p->channel, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    // The dispatcher has returned (or the process is ending): its end is
    // noticed through the pidfd.
    close(p->channel);
    p->channel = -1;
    return;
  }
  p->in.append(buf, static_cast<size_t>(n));
  for (;;) {
    std::string payload;
    const int got = protocol::TakeFrame(&p->in, &payload);
    if (got == 0) return;
    std::optional<Message> m = got > 0 ? protocol::Decode(payload) : std::nullopt;
    if (!m) {
      Log("service pid " + std::to_string(p->pid) + ": malformed report; its channel is closed");
      close(p->channel);
      p->channel = -1;
      return;
    }
    HandleReport(p, *m);
    if (p->channel < 0) return;
  }
}

void Supervisor::HandleReport(const std::shared_ptr<Process>& p, const Message& m) {
  auto sit = services_.find(p->key);
  Service* s = sit == services_.end() ? nullptr : &sit->second;
  switch (m.kind) {
    case Kind::kConnected: {
      if (p->connected) return;
      p->connected = true;
      std::vector<uint64_t> waiters;
      waiters.swap(p->startWaiters);
      for (uint64_t id : waiters) {
        if (s) {
          Answer(id, ERROR_SUCCESS, *s);
        } else {
          Reply(id, ERROR_SUCCESS, StoppedStatus(0, 0));
        }
      }
      return;
    }
    case Kind::kStatus: {
      const DWORD state = m.status.dwCurrentState;
      if (state < SERVICE_STOPPED || state > SERVICE_PAUSED) {
        Log("service pid " + std::to_string(p->pid) + ": a status with state " + std::to_string(state) + " ignored");
        return;
      }
      if (!s || !p->current || s->proc != p) return;  // a process that has reported its stop already
      s->status = m.status;
      if (state == SERVICE_RUNNING) {
        std::vector<uint64_t> waiters;
        waiters.swap(s->activateWaiters);
        for (uint64_t id : waiters) Answer(id, ERROR_SUCCESS, *s);
      } else if (state == SERVICE_STOPPED) {
        Stopped(*s, "reported stopped");
      }
      return;
    }
    case Kind::kControlDone:
      AnswerControl(p, m.sequence, ERROR_SUCCESS);
      return;
    default:
      Log("service pid " + std::to_string(p->pid) + ": unexpected message; its channel is closed");
      close(p->channel);
      p->channel = -1;
  }
}

// The service's current process has stopped serving it (by its report, its
// end or a missed bound): the record says so, waiters are answered, and a
// deletion waiting for this happens.
void Supervisor::Stopped(Service& s, const char* why) {
  std::shared_ptr<Process> p = std::move(s.proc);
  if (p) p->current = false;
  Log("service " + s.name + " " + why);
  const DWORD exitCode = s.status.dwWin32ExitCode;
  runtime::RecordStop(s.name, exitCode, s.status.dwServiceSpecificExitCode, s.markedForDelete);
  std::vector<uint64_t> waiters;
  waiters.swap(s.activateWaiters);
  for (uint64_t id : waiters) Reply(id, exitCode != ERROR_SUCCESS ? exitCode : ERROR_SERVICE_NOT_ACTIVE, s.status);
  if (s.markedForDelete) {
    const std::string name = s.name;
    const DWORD rc = database::Remove(name);
    if (rc != ERROR_SUCCESS && rc != ERROR_SERVICE_DOES_NOT_EXIST) {
      Log("service " + name + ": its entry could not be deleted: " + std::to_string(rc));
    }
    services_.erase(Key(name));
  }
}

void Supervisor::AnswerControl(const std::shared_ptr<Process>& p, uint32_t sequence, DWORD error) {
  auto it = p->controls.find(sequence);
  if (it == p->controls.end()) return;
  const PendingControl pc = it->second;
  p->controls.erase(it);
  if (pc.client == 0) return;
  auto sit = services_.find(p->key);
  if (sit != services_.end()) {
    Answer(pc.client, error, sit->second);
  } else {
    Reply(pc.client, error, StoppedStatus(0, 0));
  }
}

bool Supervisor::ReapIfEnded(const std::shared_ptr<Process>& p) {
  int status = 0;
  if (waitpid(p->pid, &status, WNOHANG) != p->pid) return false;
  // Whatever it wrote before it ended is read first.
  while (p->channel >= 0) {
    pollfd pf{p->channel, POLLIN, 0};
    if (poll(&pf, 1, 0) <= 0) break;
    ReadChannel(p);
  }
  Reaped(p, status);
  return true;
}

void Supervisor::Reaped(const std::shared_ptr<Process>& p, int waitStatus) {
  auto sit = services_.find(p->key);
  if (sit != services_.end() && sit->second.proc == p) {
    Service& s = sit->second;
    const bool connected = p->connected;
    if (s.status.dwCurrentState != SERVICE_STOPPED) {
      s.status = StoppedStatus(s.type, ERROR_PROCESS_ABORTED);
    }
    std::string why = "ended";
    if (WIFSIGNALED(waitStatus)) why = "was killed by signal " + std::to_string(WTERMSIG(waitStatus));
    if (WIFEXITED(waitStatus)) why = "exited with " + std::to_string(WEXITSTATUS(waitStatus));
    std::vector<uint64_t> waiters;
    waiters.swap(p->startWaiters);
    for (uint64_t id : waiters) Reply(id, connected ? ERROR_SUCCESS : ERROR_PROCESS_ABORTED, s.status);
    Stopped(s, ("process " + why).c_str());
  }
  // Controls it never answered: a stop has happened all the same.
  std::vector<uint32_t> pending;
  for (const auto& [seq, pc] : p->controls) pending.push_back(seq);
  for (uint32_t seq : pending) {
    AnswerControl(p, seq, p->controls[seq].code == SERVICE_CONTROL_STOP ? ERROR_SUCCESS : ERROR_PROCESS_ABORTED);
  }
  if (p->channel >= 0) close(p->channel);
  close(p->pidfd);
  p->channel = -1;
  p->pidfd = -1;
  procs_.erase(std::remove(procs_.begin(), procs_.end(), p), procs_.end());
}

void Supervisor::ExpireDeadlines() {
  const auto now = Clock::now();
  for (const std::shared_ptr<Process>& p : std::vector<std::shared_ptr<Process>>(procs_)) {
    if (!p->connected && p->current && now >= p->connectDeadline) {
      // Windows ends a service process that never reaches its dispatcher.
      kill(p->pid, SIGKILL);
      auto sit = services_.find(p->key);
      if (sit != services_.end() && sit->second.proc == p) {
        Service& s = sit->second;
        s.status = StoppedStatus(s.type, ERROR_SERVICE_REQUEST_TIMEOUT);
        std::vector<uint64_t> waiters;
        waiters.swap(p->startWaiters);
        for (uint64_t id : waiters) Reply(id, ERROR_SERVICE_REQUEST_TIMEOUT, s.status);
        Stopped(s, "did not reach its dispatcher in time");
      }
    }
    std::vector<uint32_t> late;
    for (const auto& [seq, pc] : p->controls) {
      if (now >= pc.deadline) late.push_back(seq);
    }
    for (uint32_t seq : late) AnswerControl(p, seq, ERROR_SERVICE_REQUEST_TIMEOUT);
  }
}

// ---- entries left marked for deletion

bool Supervisor::RemoveLeftMarked(const database::Config& c) {
  if (!c.deleteFlag) return false;
  auto it = services_.find(Key(c.name));
  if (it != services_.end() && it->second.proc) return false;  // marked while it runs here: goes when it stops
  if (database::Remove(c.name) != ERROR_SUCCESS) return false;
  runtime::RecordStop(c.name, 0, 0, true);
  if (it != services_.end()) services_.erase(it);
  return true;
}

void Supervisor::SweepLeftMarked() {
  swept_ = true;
  std::vector<std::string> names;
  if (database::List(&names) != ERROR_SUCCESS) return;
  for (const std::string& name : names) {
    database::Config c;
    if (database::Read(name, &c) == ERROR_SUCCESS) RemoveLeftMarked(c);
  }
}

// ---- the end

bool Supervisor::TryEnd() {
  // Starters hold start.lock while they look for us and start another
  // supervisor; holding it while we stop listening means none of them can
  // see us half-gone. One holds it now: look again shortly.
  const int lock = open(runtime::StartLockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) != 0) {
    close(lock);
    idleRetry_ = Clock::now() + kIdleRetry;
    return false;
  }
  // Connections that arrived meanwhile are served: not idle after all.
  if (listen_ >= 0 && !shuttingDown_) {
    for (;;) {
      const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) break;
      AddClient(fd);
    }
    if (!clients_.empty()) {
      if (lock >= 0) close(lock);
      return false;
    }
  }
  if (ownsPath_) unlink(runtime::SocketPath().c_str());
  if (listen_ >= 0) close(listen_);
  listen_ = -1;
  close(lock_);  // the supervisor lock, for the next one
  if (lock >= 0) close(lock);
  Log("idle: ending");
  return true;
}

void Supervisor::BeginShutdown() {
  if (shuttingDown_) return;
  shuttingDown_ = true;
  Log("asked to end: stopping the services");
  if (listen_ >= 0) {
    if (ownsPath_) unlink(runtime::SocketPath().c_str());
    close(listen_);
    listen_ = -1;
  }
  for (const std::shared_ptr<Process>& p : procs_) {
    auto sit = services_.find(p->key);
    const bool acceptsStop = sit != services_.end() && sit->second.proc == p && p->connected &&
                             (sit->second.status.dwControlsAccepted & SERVICE_ACCEPT_STOP) &&
                             sit->second.status.dwCurrentState != SERVICE_STOP_PENDING;
    Message deliver;
    deliver.kind = Kind::kDeliverControl;
    deliver.sequence = p->nextSequence++;
    deliver.code = SERVICE_CONTROL_STOP;
    if (acceptsStop && p->channel >= 0 && protocol::SendMessage(p->channel, deliver)) {
      p->controls[deliver.sequence] = PendingControl{0, SERVICE_CONTROL_STOP, Clock::now() + kControlBound};
    } else {
      kill(p->pid, SIGTERM);
    }
  }
}

int Supervisor::Run() {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGHUP);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  signals_ = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
  signal(SIGPIPE, SIG_IGN);

  for (bool first = true;; first = false) {
    // Entries marked for deletion whose service is no longer running (a
    // supervisor before us ended without deleting them) go once the
    // starting client's request has been served, while the service it asked
    // for starts; until then a request that names one finds it gone.
    if (!swept_ && (!first || clients_.empty())) SweepLeftMarked();
    if (shuttingDown_ && procs_.empty()) {
      for (auto& [id, c] : clients_) close(c.fd);
      clients_.clear();
      close(lock_);
      return 0;
    }
    if (Idle() && !shuttingDown_ && (!idleRetry_ || Clock::now() >= *idleRetry_)) {
      idleRetry_.reset();
      if (TryEnd()) return 0;
    }

    enum class What { kListen, kSignal, kClient, kChannel, kPidfd };
    struct Source {
      What what;
      uint64_t client;
      std::shared_ptr<Process> proc;
    };
    std::vector<pollfd> fds;
    std::vector<Source> sources;
    auto add = [&](int fd, What what, uint64_t client, std::shared_ptr<Process> proc) {
      fds.push_back(pollfd{fd, POLLIN, 0});
      sources.push_back(Source{what, client, std::move(proc)});
    };
    if (listen_ >= 0) add(listen_, What::kListen, 0, nullptr);
    if (signals_ >= 0) add(signals_, What::kSignal, 0, nullptr);
    for (const auto& [id, c] : clients_) add(c.fd, What::kClient, id, nullptr);
    for (const std::shared_ptr<Process>& p : procs_) {
      if (p->channel >= 0) add(p->channel, What::kChannel, 0, p);
      add(p->pidfd, What::kPidfd, 0, p);
    }

    // Sleep until the nearest bound, if any.
    std::optional<Clock::time_point> next = idleRetry_;
    for (const std::shared_ptr<Process>& p : procs_) {
      if (!p->connected && p->current && (!next || p->connectDeadline < *next)) next = p->connectDeadline;
      for (const auto& [seq, pc] : p->controls) {
        if (!next || pc.deadline < *next) next = pc.deadline;
      }
    }
    int timeout = -1;
    if (next) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count();
      timeout = left < 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 60000));
    }
    const int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) {
      Log(std::string("poll: ") + std::strerror(errno));
      return 1;
    }
    for (size_t i = 0; n > 0 && i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const Source& src = sources[i];
      switch (src.what) {
        case What::kListen:
          for (;;) {
            const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) break;
            AddClient(fd);
          }
          break;
        case What::kSignal: {
          signalfd_siginfo info;
          while (read(signals_, &info, sizeof info) == sizeof info) {
          }
          BeginShutdown();
          break;
        }
        case What::kClient:
          ReadClient(src.client);
          break;
        case What::kChannel:
          if (src.proc->channel >= 0) ReadChannel(src.proc);
          break;
        case What::kPidfd:
          if (src.proc->pidfd >= 0) ReapIfEnded(src.proc);
          break;
      }
    }
    ExpireDeadlines();
    while (!ready_.empty()) {
      std::vector<uint64_t> ready;
      ready.swap(ready_);
      for (uint64_t id : ready) ServeBuffered(id);
    }
  }
}

// ---- start-up

int Usage(FILE* out) {
  std::fprintf(out,
               "Usage: tavrik-scm [--foreground] [--client-fd N]\n"
               "Runs the services of the machine root ($TAVRIK_ROOT, else /var/lib/tavrik): the\n"
               "service-manager calls, `sc` and activation talk to it over\n"
               "<runtime>/service/supervisor.sock and start it when it is not running. It ends\n"
               "when no service runs and no client is connected.\n"
               "  --foreground   stay attached and log to standard error (for an init system;\n"
               "                 a socket passed as LISTEN_FDS=1 is listened on)\n"
               "  --client-fd N  serve the connected socket N as the first client\n"
               "Exit codes: 0 ended when idle, or another supervisor already runs (4 when not\n"
               "in the foreground); 1 could not start; 2 bad options; 3 not the machine root's owner.\n");
  return out == stdout ? 0 : 2;
}

// The socket an init system handed over (LISTEN_FDS=1 for this pid, as
// systemd's socket activation passes it: descriptor 3), or -1. Only a
// listening Unix stream socket is taken; anything else at descriptor 3 is
// left alone with a log line, and the supervisor listens on a socket of its
// own as when nothing was handed over.
int InheritedListener() {
  const char* fds = getenv("LISTEN_FDS");
  const char* pid = getenv("LISTEN_PID");
  if (!fds || !pid || std::strcmp(fds, "1") != 0 || std::atol(pid) != static_cast<long>(getpid())) return -1;
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDNAMES");
  constexpr int kFd = 3;  // the first descriptor handed over
  int domain = 0, type = 0, listening = 0;
  socklen_t len = sizeof domain;
  const bool isUnix = getsockopt(kFd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX;
  len = sizeof type;
  const bool isStream = getsockopt(kFd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
  len = sizeof listening;
  const bool isListening = getsockopt(kFd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening != 0;
  if (!isUnix || !isStream || !isListening) {
    tavrik::log::Error("descriptor %d handed over by LISTEN_FDS is not a listening Unix stream socket; ignored", kFd);
    return -1;
  }
  fcntl(kFd, F_SETFD, FD_CLOEXEC);
  fcntl(kFd, F_SETFL, fcntl(kFd, F_GETFL) | O_NONBLOCK);
  return kFd;
}

}  // namespace

int SupervisorMain(int argc, char** argv) {
  int clientFd = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") return Usage(stdout);
    if (a == "--foreground") {
      g_foreground = true;
    } else if (a == "--client-fd" && i + 1 < argc) {
      char* end = nullptr;
      const long v = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || v < 0 || v > 65535) return Usage(stderr);
      clientFd = static_cast<int>(v);
    } else {
      tavrik::log::Error("unknown option %s", a.c_str());
      return Usage(stderr);
    }
  }
  if (!g_foreground) openlog("tavrik-scm", LOG_PID, LOG_DAEMON);
  umask(022);

  const uid_t owner = runtime::MachineOwner();
  if (geteuid() != 0 && geteuid() != owner) {
    tavrik::log::Error("runs as the owner of %s (uid %u) or root, not as uid %u",
                 runtime::MachineRoot().c_str(), owner, geteuid());
    return 3;
  }
  if (FAILED(runtime::EnsureServiceDir())) return 1;  // logged with its reason
  const int lock = open(runtime::SupervisorLockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) {
    tavrik::log::Error("%s: %s", runtime::SupervisorLockPath().c_str(), std::strerror(errno));
    return 1;
  }
  if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
    // Another supervisor serves this root; the starter connects to it.
    if (clientFd >= 0) close(clientFd);
    return g_foreground ? 0 : 4;
  }

  int listenFd = InheritedListener();
  const bool ownsPath = listenFd < 0;
  if (listenFd < 0) {
    const std::string path = runtime::SocketPath();
    sockaddr_un addr{};
    if (path.size() >= sizeof(addr.sun_path)) {
      tavrik::log::Error("socket path too long: %s", path.c_str());
      return 1;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // A socket left by a supervisor that died is stale: we hold the lock.
    unlink(path.c_str());
    if (listenFd < 0 || bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        chmod(path.c_str(), 0666) != 0 || listen(listenFd, SOMAXCONN) != 0) {
      tavrik::log::Error("cannot listen on %s: %s", path.c_str(), std::strerror(errno));
      unlink(path.c_str());
      return 1;
    }
  }

  if (!g_foreground && clientFd < 0) {
    // Run by hand: detach from the caller. A client that starts us has made
    // us a session of our own already and reaps us itself, so a fork there
    // would only lengthen its wait for the greeting.
    const pid_t child = fork();
    if (child < 0) {
      tavrik::log::Error("fork: %s", std::strerror(errno));
      return 1;
    }
    if (child > 0) _exit(0);
  }

  // The starting client is greeted at once, so that its request is on its
  // way while the hive opens; it is read once the loop runs.
  Supervisor supervisor(listenFd, ownsPath, lock);
  if (clientFd >= 0) {
    fcntl(clientFd, F_SETFD, FD_CLOEXEC);
    fcntl(clientFd, F_SETFL, fcntl(clientFd, F_GETFL) | O_NONBLOCK);
    supervisor.AddClient(clientFd);
  }

  // Every request reads the service database: the machine hive stays open
  // for the supervisor's life (opened after the fork, which an open
  // database must not cross).
  const UniqueHKEY held = database::Hold();

  return supervisor.Run();
}

}  // namespace tavrik::service
