#include "platform/activation/activation.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/debug.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "internal/activation_internal.h"
#include "internal/classtable.h"
#include "platform/automation/client.h"
#include "platform/rpc/objbase.h"
#include "platform/automation/oaidl.h"
#include "platform/registry/registry.h"

extern char** environ;

namespace tavrik::com {

using classtable::ClassEntry;
using classtable::ClassFolder;
using classtable::StartLock;

// ---- command lines, environment, bounds

namespace activation_internal {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Reads one argument starting at text[i] (not a blank) by the rules in the
// header; leaves i after it.
std::string ReadArgument(std::string_view text, size_t& i) {
  std::string arg;
  bool quoted = false;
  while (i < text.size()) {
    const char c = text[i];
    if (!quoted && IsBlank(c)) break;
    if (c == '\\') {
      size_t n = 0;
      while (i < text.size() && text[i] == '\\') {
        ++n;
        ++i;
      }
      if (i < text.size() && text[i] == '"') {
        arg.append(n / 2, '\\');
        if (n % 2 == 1) {
          arg.push_back('"');
          ++i;
        }
        // An even count leaves the quotation mark to the next round.
      } else {
        arg.append(n, '\\');
      }
      continue;
    }
    if (c == '"') {
      if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
        arg.push_back('"');
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    arg.push_back(c);
    ++i;
  }
  return arg;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<std::string> SplitArguments(std::string_view text) {
  std::vector<std::string> args;
  size_t i = 0;
  for (;;) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i >= text.size()) break;
    args.push_back(ReadArgument(text, i));
  }
  return args;
}

bool SplitServerCommandLine(std::string_view commandLine, std::string* program, std::vector<std::string>* args) {
  size_t i = 0;
  while (i < commandLine.size() && IsBlank(commandLine[i])) ++i;
  if (i >= commandLine.size()) return false;
  std::string prog;
  size_t rest;
  if (commandLine[i] == '"') {
    const size_t close = commandLine.find('"', i + 1);
    const size_t end = close == std::string_view::npos ? commandLine.size() : close;
    prog.assign(commandLine.substr(i + 1, end - i - 1));
    rest = close == std::string_view::npos ? commandLine.size() : close + 1;
  } else {
    // The first word, unless the text has blanks in an unquoted path: then
    // the shortest prefix, ending before a blank or at the end, that names
    // a program (as Windows finds "C:\Program Files\x.exe").
    size_t firstEnd = i;
    while (firstEnd < commandLine.size() && !IsBlank(commandLine[firstEnd])) ++firstEnd;
    rest = firstEnd;
    if (firstEnd < commandLine.size()) {
      for (size_t cut = firstEnd; cut <= commandLine.size(); ++cut) {
        const bool boundary = cut == commandLine.size() ? !IsBlank(commandLine[cut - 1])
                                                         : IsBlank(commandLine[cut]) && !IsBlank(commandLine[cut - 1]);
        if (boundary && IsExecutableFile(std::string(commandLine.substr(i, cut - i)))) {
          rest = cut;
          break;
        }
      }
    }
    prog.assign(commandLine.substr(i, rest - i));
  }
  if (prog.empty()) return false;
  *program = std::move(prog);
  *args = SplitArguments(commandLine.substr(std::min(rest, commandLine.size())));
  return true;
}

std::string ExpandEnvironmentText(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find('%', i);
    if (open == std::string_view::npos) break;
    const size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    const std::string name(text.substr(open + 1, close - open - 1));
    const char* value = name.empty() ? nullptr : getenv(name.c_str());
    if (value) {
      out.append(value);
      i = close + 1;
    } else {
      // Left as it is; its closing mark may open the next name.
      out.append(text.substr(open, close - open));
      i = close;
    }
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

int ActivationTimeoutMs() {
  constexpr int kDefault = 30000;
  const char* text = getenv("TAVRIK_ACTIVATION_TIMEOUT_MS");
  if (!text || !*text) return kDefault;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v <= 0 || v > 24L * 3600 * 1000) return kDefault;
  return static_cast<int>(v);
}

}  // namespace activation_internal

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kKnownContexts = CLSCTX_ALL;
constexpr DWORD kOutOfProcess = CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
constexpr DWORD kKnownFlags = REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE | REGCLS_SUSPENDED;

// Why an activation failed, for whoever debugs it (OutputDebugStringA).
void Trace(REFCLSID clsid, const std::string& text) {
  OutputDebugStringA(("activation of " + GuidToString(clsid) + ": " + text + "\n").c_str());
}

bool ApartmentInitialized() {
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  return CoGetApartmentType(&type, &qualifier) == S_OK;
}

// ---- marshalling the class object
// A class object is marshalled once, for the table: the reference may be
// unmarshalled by any number of clients until it is released at revocation.

HRESULT MarshalClassObject(IUnknown* object, std::vector<uint8_t>* bytes) {
  // As IClassFactory when the object has it (what clients ask for, so their
  // unmarshal needs no further call), else as IUnknown.
  IUnknown* probe = nullptr;
  const bool factory = SUCCEEDED(object->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&probe)));
  if (probe) probe->Release();
  return CoMarshalInterface(bytes, factory ? IID_IClassFactory : IID_IUnknown, object, MSHCTX_LOCAL, nullptr,
                            MSHLFLAGS_TABLESTRONG);
}

HRESULT UnmarshalClassObject(const std::vector<uint8_t>& bytes, REFIID riid, void** ppv) {
  return CoUnmarshalInterface(bytes.data(), bytes.size(), riid, ppv);
}

void ReleaseClassObjectMarshal(const std::vector<uint8_t>& bytes) { CoReleaseMarshalData(bytes.data(), bytes.size()); }

// Whether an unmarshal failed because the publisher is not there any more
// (its endpoint refuses or drops the connection, or no longer holds the
// reference), or never named a reachable object at all.
bool PublisherGone(HRESULT hr) {
  return hr == RPC_E_SERVER_DIED_DNE || hr == RPC_E_SERVER_DIED || hr == RPC_E_DISCONNECTED ||
         hr == CO_E_OBJNOTCONNECTED || hr == RPC_E_INVALID_OBJREF;
}

// ---- this process's registrations

struct Registration {
  DWORD cookie = 0;
  CLSID clsid = CLSID_NULL;
  ComPtr<IUnknown> object;  // the registration's own reference
  DWORD context = 0;        // as registered, plus INPROC_SERVER where REGCLS implies it
  DWORD flags = 0;
  DWORD threadId = 0;  // the registering apartment
  bool suspended = false;
  std::vector<uint8_t> objref;  // the table reference; empty when not published out of process
};

struct Registrations {
  std::mutex mutex;
  std::vector<Registration> list;  // in registration order
  DWORD nextCookie = 1;
};

// Never destroyed: a server may revoke from a static object's destructor.
Registrations& Regs() {
  static Registrations* regs = new Registrations;
  return *regs;
}

bool MultipleUse(DWORD flags) { return (flags & (REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE)) != 0; }

HRESULT Publish(REFCLSID clsid, DWORD cookie, DWORD flags, const std::vector<uint8_t>& objref) {
  ClassFolder folder;
  HRESULT hr = ClassFolder::OpenOwn(&folder);
  if (FAILED(hr)) return hr;
  ClassEntry e;
  e.pid = static_cast<uint32_t>(getpid());
  e.startTime = classtable::OwnStartTime();
  e.cookie = cookie;
  e.flags = flags & ~REGCLS_SUSPENDED;
  e.objref = objref;
  return folder.Publish(clsid, e);
}

// The newest registration of clsid in this process that answers a context in
// ctx. S_FALSE when there is none; otherwise the result of handing it out:
// the object itself on its own thread (or when it was never marshalled), a
// proxy elsewhere. *direct tells which.
HRESULT FindRegistered(REFCLSID clsid, DWORD ctx, REFIID riid, void** ppv, bool* direct) {
  ComPtr<IUnknown> object;
  std::vector<uint8_t> objref;
  DWORD threadId = 0;
  {
    Registrations& regs = Regs();
    std::lock_guard<std::mutex> lock(regs.mutex);
    for (auto it = regs.list.rbegin(); it != regs.list.rend(); ++it) {
      if (IsEqualCLSID(it->clsid, clsid) && (it->context & ctx) != 0 && !it->suspended) {
        object = it->object;
        objref = it->objref;
        threadId = it->threadId;
        break;
      }
    }
  }
  if (!object) return S_FALSE;
  if (threadId == GetCurrentThreadId() || objref.empty()) {
    *direct = true;
    return object->QueryInterface(riid, ppv);
  }
  *direct = false;
  HRESULT hr = UnmarshalClassObject(objref, riid, ppv);
  // The registering apartment has ended without revoking: as if absent.
  return PublisherGone(hr) ? S_FALSE : hr;
}

// ---- the registry

struct ServerInfo {
  bool service = false;
  std::string serviceName;
  std::string serviceParams;
  std::string program;
  std::vector<std::string> args;
};

// A text value of `key` (its default value when name is null), expanded when
// it is REG_EXPAND_SZ. ERROR_FILE_NOT_FOUND also for a value of another type.
LSTATUS QueryText(HKEY key, const char* name, std::string* out) {
  std::string buf(256, '\0');
  for (;;) {
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(buf.size());
    LSTATUS rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size);
    if (rc == ERROR_MORE_DATA) {
      buf.resize(size);
      continue;
    }
    if (rc != ERROR_SUCCESS) return rc;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_FILE_NOT_FOUND;
    buf.resize(size);
    while (!buf.empty() && buf.back() == '\0') buf.pop_back();
    *out = type == REG_EXPAND_SZ ? activation_internal::ExpandEnvironmentText(buf) : buf;
    return ERROR_SUCCESS;
  }
}

LSTATUS OpenClassesKey(const std::string& path, UniqueHKEY* out) {
  HKEY k = nullptr;
  LSTATUS rc = RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &k);
  if (rc == ERROR_SUCCESS) out->reset(k);
  return rc;
}

HRESULT ReadError(LSTATUS rc) { return rc == ERROR_FILE_NOT_FOUND ? REGDB_E_CLASSNOTREG : REGDB_E_READREGDB; }

// How to start the server of clsid: the AppID's LocalService, else
// LocalServer32. REGDB_E_CLASSNOTREG when the class names neither.
HRESULT ReadServerInfo(REFCLSID clsid, ServerInfo* info) {
  UniqueHKEY classKey;
  LSTATUS rc = OpenClassesKey("CLSID\\" + GuidToString(clsid), &classKey);
  if (rc != ERROR_SUCCESS) return ReadError(rc);

  std::string appidText;
  GUID appid;
  if (QueryText(classKey.get(), "AppID", &appidText) == ERROR_SUCCESS && appidText.size() == 38 &&
      GuidFromString(appidText, &appid)) {
    UniqueHKEY appKey;
    std::string service;
    if (OpenClassesKey("AppID\\" + GuidToString(appid), &appKey) == ERROR_SUCCESS &&
        QueryText(appKey.get(), "LocalService", &service) == ERROR_SUCCESS && !service.empty()) {
      info->service = true;
      info->serviceName = service;
      if (QueryText(appKey.get(), "ServiceParameters", &info->serviceParams) != ERROR_SUCCESS) {
        info->serviceParams.clear();
      }
      return S_OK;
    }
  }

  UniqueHKEY serverKey;
  std::string commandLine;
  rc = OpenClassesKey("CLSID\\" + GuidToString(clsid) + "\\LocalServer32", &serverKey);
  if (rc == ERROR_SUCCESS) rc = QueryText(serverKey.get(), nullptr, &commandLine);
  if (rc != ERROR_SUCCESS) return ReadError(rc);
  if (!activation_internal::SplitServerCommandLine(commandLine, &info->program, &info->args)) {
    return REGDB_E_CLASSNOTREG;
  }
  return S_OK;
}

// ---- the running-class table

// The live entry of clsid: the caller's own folder first, then root's
// (services). S_FALSE when neither has one.
HRESULT FindRunning(REFCLSID clsid, ClassEntry* entry, ClassFolder* where) {
  const uid_t me = geteuid();
  const uid_t owners[2] = {me, 0};
  for (int i = 0; i < (me == 0 ? 1 : 2); ++i) {
    ClassFolder folder;
    if (ClassFolder::OpenTrusted(owners[i], &folder) != S_OK) continue;
    if (folder.Find(clsid, entry) == S_OK) {
      *where = std::move(folder);
      return S_OK;
    }
  }
  return S_FALSE;
}

// Connects to the class object an entry names. S_FALSE when the entry turned
// out to be unusable (its publisher has gone, or another client took a
// single-use class object first): look again.
HRESULT UseRunning(REFCLSID clsid, const ClassEntry& entry, ClassFolder& folder, REFIID riid, void** ppv) {
  const bool singleUse = !MultipleUse(entry.flags);
  if (singleUse && folder.Take(clsid, entry) != S_OK) return S_FALSE;
  HRESULT hr = UnmarshalClassObject(entry.objref, riid, ppv);
  if (SUCCEEDED(hr)) return S_OK;
  *ppv = nullptr;
  if (PublisherGone(hr)) {
    if (!singleUse) folder.RemoveIfSame(clsid, entry);
    return S_FALSE;
  }
  return hr;
}

// ---- starting a server

// Waits for something to happen to a class folder (an entry renamed in) or
// to the started process (its end), without spinning.
class Waiter {
 public:
  Waiter() : inotify_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~Waiter() {
    if (inotify_ >= 0) close(inotify_);
    if (pidfd_ >= 0) close(pidfd_);
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  void WatchFolder(const std::string& path) {
    if (inotify_ >= 0) inotify_add_watch(inotify_, path.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE);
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
    pollfd fds[2];
    nfds_t n = 0;
    if (inotify_ >= 0) fds[n++] = {inotify_, POLLIN, 0};
    if (pidfd_ >= 0) fds[n++] = {pidfd_, POLLIN, 0};
    // Without inotify or a pidfd, poll() only sleeps; keep the steps short.
    if (n < 2) ms = std::min(ms, 20);
    poll(fds, n, ms);
    if (inotify_ >= 0) {
      alignas(inotify_event) char buf[4096];
      while (read(inotify_, buf, sizeof buf) > 0) {
      }
    }
  }

 private:
  int inotify_ = -1;
  int pidfd_ = -1;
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

// Runs program args... -Embedding in a new session, standard streams on
// /dev/null (unless TAVRIK_ACTIVATION_STDIO=inherit), no descriptor but
// those three inherited, signal mask and dispositions reset, in "/".
HRESULT SpawnServer(REFCLSID clsid, const ServerInfo& info, pid_t* pid) {
  std::string program = info.program;
  if (program.find('/') != std::string::npos && program.front() != '/') {
    char* cwd = getcwd(nullptr, 0);
    if (!cwd) return HResultFromErrno(errno);
    program = std::string(cwd) + "/" + program;
    free(cwd);
  }
  std::vector<std::string> words;
  words.push_back(info.program);
  words.insert(words.end(), info.args.begin(), info.args.end());
  words.push_back("-Embedding");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawnattr_init(&attr); rc != 0) return HResultFromErrno(rc);
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
    posix_spawnattr_destroy(&attr);
    return HResultFromErrno(rc);
  }
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  int rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  const char* stdio = getenv("TAVRIK_ACTIVATION_STDIO");
  if (rc == 0 && !(stdio && std::strcmp(stdio, "inherit") == 0)) {
    rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&actions, "/");
  if (rc == 0) {
    rc = program.find('/') != std::string::npos ? posix_spawn(pid, program.c_str(), &actions, &attr, argv.data(), environ)
                                                 : posix_spawnp(pid, program.c_str(), &actions, &attr, argv.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    Trace(clsid, "cannot run " + info.program + ": " + std::strerror(rc));
    return HResultFromErrno(rc);
  }
  return S_OK;
}

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
}

// Makes sure a server for clsid runs and has published it: waits for another
// client that is starting it, or starts it (once) and waits for it. S_OK when
// the class is in the table; CO_E_SERVER_EXEC_FAILURE otherwise.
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
  for (;;) {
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
        hr = StartServiceForActivation(info.serviceName, info.serviceParams);
        if (FAILED(hr)) {
          Trace(clsid, "service " + info.serviceName + " cannot be started: " + DescribeHResult(hr));
          return CO_E_SERVER_EXEC_FAILURE;
        }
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
// outer object, which no object of another process can take; answer
// CLASS_E_NOAGGREGATION for a class that exists, without starting it.
HRESULT ActivateOutOfProcess(REFCLSID clsid, REFIID riid, void** ppv, bool aggregating) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(activation_internal::ActivationTimeoutMs());
  ServerInfo info;
  bool haveInfo = false;
  // Each round either uses a live entry, drops a dead one, or starts the
  // server; a few rounds settle any race.
  for (int round = 0; round < 8; ++round) {
    ClassEntry entry;
    ClassFolder folder;
    if (FindRunning(clsid, &entry, &folder) == S_OK) {
      if (aggregating) return CLASS_E_NOAGGREGATION;
      HRESULT hr = UseRunning(clsid, entry, folder, riid, ppv);
      if (hr != S_FALSE) return hr;
      continue;
    }
    if (!haveInfo) {
      HRESULT hr = ReadServerInfo(clsid, &info);
      if (FAILED(hr)) return hr;
      haveInfo = true;
    }
    if (aggregating) return CLASS_E_NOAGGREGATION;
    if (Clock::now() >= deadline) break;
    HRESULT hr = StartAndWait(clsid, info, deadline);
    if (FAILED(hr)) return hr;
  }
  Trace(clsid, "the published class object could not be reached");
  return CO_E_SERVER_EXEC_FAILURE;
}

bool ValidContext(DWORD ctx) { return ctx != 0 && (ctx & ~kKnownContexts) == 0; }

}  // namespace

}  // namespace tavrik::com

using namespace tavrik::com;

// ---- publishing class objects

HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext, DWORD flags,
                              LPDWORD lpdwRegister) {
  if (!lpdwRegister) return E_POINTER;
  *lpdwRegister = 0;
  if (!pUnk || !ValidContext(dwClsContext) || (flags & ~kKnownFlags) != 0 ||
      (flags & REGCLS_MULTIPLEUSE && flags & REGCLS_MULTI_SEPARATE)) {
    return E_INVALIDARG;
  }
  if (!ApartmentInitialized()) return CO_E_NOTINITIALIZED;

  Registration reg;
  reg.clsid = rclsid;
  reg.object = tavrik::ComPtr<IUnknown>(pUnk);
  reg.context = dwClsContext;
  if ((flags & REGCLS_MULTIPLEUSE) && (dwClsContext & CLSCTX_LOCAL_SERVER)) reg.context |= CLSCTX_INPROC_SERVER;
  reg.flags = flags;
  reg.threadId = GetCurrentThreadId();
  reg.suspended = (flags & REGCLS_SUSPENDED) != 0;
  {
    Registrations& regs = Regs();
    std::lock_guard<std::mutex> lock(regs.mutex);
    reg.cookie = regs.nextCookie++;
    if (regs.nextCookie == 0) regs.nextCookie = 1;
  }
  if (dwClsContext & kOutOfProcess) {
    HRESULT hr = MarshalClassObject(pUnk, &reg.objref);
    if (FAILED(hr)) return hr;
    if (!reg.suspended) {
      hr = Publish(rclsid, reg.cookie, flags, reg.objref);
      if (FAILED(hr)) {
        ReleaseClassObjectMarshal(reg.objref);
        return hr;
      }
    }
  }
  const DWORD cookie = reg.cookie;
  {
    Registrations& regs = Regs();
    std::lock_guard<std::mutex> lock(regs.mutex);
    regs.list.push_back(std::move(reg));
  }
  *lpdwRegister = cookie;
  return S_OK;
}

HRESULT CoRevokeClassObject(DWORD dwRegister) {
  Registration reg;
  Registrations& regs = Regs();
  {
    std::lock_guard<std::mutex> lock(regs.mutex);
    auto it = std::find_if(regs.list.begin(), regs.list.end(),
                           [&](const Registration& r) { return r.cookie == dwRegister; });
    if (it == regs.list.end()) return E_INVALIDARG;
    if (it->threadId != GetCurrentThreadId()) return RPC_E_WRONG_THREAD;
    reg = std::move(*it);
    regs.list.erase(it);
  }
  if (!reg.objref.empty()) {
    if (!reg.suspended) {
      ClassFolder folder;
      if (ClassFolder::OpenOwn(&folder) == S_OK && folder.Revoke(reg.clsid, reg.cookie) == S_OK) {
        // The class stays available when this process registered it more
        // than once: the newest remaining registration takes the entry.
        DWORD cookie = 0;
        DWORD flags = 0;
        std::vector<uint8_t> objref;
        {
          std::lock_guard<std::mutex> lock(regs.mutex);
          for (auto it = regs.list.rbegin(); it != regs.list.rend(); ++it) {
            if (IsEqualCLSID(it->clsid, reg.clsid) && !it->objref.empty() && !it->suspended &&
                MultipleUse(it->flags)) {
              cookie = it->cookie;
              flags = it->flags;
              objref = it->objref;
              break;
            }
          }
        }
        if (cookie != 0) Publish(reg.clsid, cookie, flags, objref);
      }
    }
    // Clients that unmarshalled it keep their own references.
    ReleaseClassObjectMarshal(reg.objref);
  }
  reg.object.Reset();
  return S_OK;
}

HRESULT CoResumeClassObjects() {
  struct Pending {
    CLSID clsid;
    DWORD cookie;
    DWORD flags;
    std::vector<uint8_t> objref;
  };
  std::vector<Pending> pending;
  {
    Registrations& regs = Regs();
    std::lock_guard<std::mutex> lock(regs.mutex);
    for (Registration& r : regs.list) {
      if (!r.suspended) continue;
      r.suspended = false;
      if (!r.objref.empty()) pending.push_back({r.clsid, r.cookie, r.flags, r.objref});
    }
  }
  HRESULT result = S_OK;
  for (const Pending& p : pending) {
    HRESULT hr = Publish(p.clsid, p.cookie, p.flags, p.objref);
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  return result;
}

// ---- finding class objects

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (pvReserved || !ValidContext(dwClsContext)) return E_INVALIDARG;
  if (!ApartmentInitialized()) return CO_E_NOTINITIALIZED;
  bool direct = false;
  HRESULT hr = FindRegistered(rclsid, dwClsContext, riid, ppv, &direct);
  if (hr == S_FALSE && (dwClsContext & kOutOfProcess)) hr = ActivateOutOfProcess(rclsid, riid, ppv, false);
  if (hr == S_FALSE) hr = REGDB_E_CLASSNOTREG;
  if (FAILED(hr)) *ppv = nullptr;
  return hr;
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!ValidContext(dwClsContext)) return E_INVALIDARG;
  if (!ApartmentInitialized()) return CO_E_NOTINITIALIZED;

  tavrik::ComPtr<IClassFactory> factory;
  bool direct = false;
  HRESULT hr = FindRegistered(rclsid, dwClsContext, IID_IClassFactory,
                              reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf()), &direct);
  if (hr == S_FALSE && (dwClsContext & kOutOfProcess)) {
    hr = ActivateOutOfProcess(rclsid, IID_IClassFactory, reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf()),
                              pUnkOuter != nullptr);
  } else if (SUCCEEDED(hr) && hr != S_FALSE && pUnkOuter && !direct) {
    hr = CLASS_E_NOAGGREGATION;
  }
  if (hr == S_FALSE) hr = REGDB_E_CLASSNOTREG;
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(pUnkOuter, riid, ppv);
  if (FAILED(hr)) *ppv = nullptr;
  return hr;
}

// ---- ProgIDs

namespace {

// The CLSID a ProgID names (following CurVer once). CO_E_CLASSSTRING when
// there is none.
HRESULT ClsidOfProgId(const std::string& progId, bool followCurVer, CLSID* out) {
  if (progId.empty() || progId.size() > REG_MAX_KEY_NAME || progId.find('\\') != std::string::npos) {
    return CO_E_CLASSSTRING;
  }
  UniqueHKEY key;
  if (OpenClassesKey(progId, &key) != ERROR_SUCCESS) return CO_E_CLASSSTRING;
  if (followCurVer) {
    UniqueHKEY curVerKey;
    std::string current;
    HKEY k = nullptr;
    if (RegOpenKeyExA(key.get(), "CurVer", 0, KEY_READ, &k) == ERROR_SUCCESS) {
      curVerKey.reset(k);
      if (QueryText(curVerKey.get(), nullptr, &current) == ERROR_SUCCESS && !current.empty() &&
          ClsidOfProgId(current, false, out) == S_OK) {
        return S_OK;
      }
    }
  }
  HKEY k = nullptr;
  if (RegOpenKeyExA(key.get(), "CLSID", 0, KEY_READ, &k) != ERROR_SUCCESS) return CO_E_CLASSSTRING;
  UniqueHKEY clsidKey(k);
  std::string text;
  if (QueryText(clsidKey.get(), nullptr, &text) != ERROR_SUCCESS) return CO_E_CLASSSTRING;
  const std::u16string wide = Utf8ToUtf16(text);
  return CLSIDFromString(wide.c_str(), out) == S_OK ? S_OK : CO_E_CLASSSTRING;
}

}  // namespace

HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid) {
  if (!lpclsid) return E_INVALIDARG;
  *lpclsid = CLSID_NULL;
  if (!lpszProgID) return E_INVALIDARG;
  CLSID clsid = CLSID_NULL;
  HRESULT hr = ClsidOfProgId(Utf16ToUtf8(std::u16string_view(lpszProgID, WcsLen(lpszProgID))), true, &clsid);
  if (hr == S_OK) *lpclsid = clsid;
  return hr;
}

HRESULT CLSIDFromProgIDEx(LPCOLESTR lpszProgID, LPCLSID lpclsid) { return CLSIDFromProgID(lpszProgID, lpclsid); }

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID) {
  if (!lplpszProgID) return E_INVALIDARG;
  *lplpszProgID = nullptr;
  UniqueHKEY key;
  std::string progId;
  LSTATUS rc = OpenClassesKey("CLSID\\" + GuidToString(clsid) + "\\ProgID", &key);
  if (rc == ERROR_SUCCESS) rc = QueryText(key.get(), nullptr, &progId);
  if (rc != ERROR_SUCCESS) return ReadError(rc);
  if (progId.empty()) return REGDB_E_CLASSNOTREG;
  const std::u16string wide = Utf8ToUtf16(progId);
  auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(OLECHAR)));
  if (!out) return E_OUTOFMEMORY;
  std::memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(OLECHAR));
  *lplpszProgID = out;
  return S_OK;
}

// ---- the task allocator

LPVOID CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb ? cb : 1); }

LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb) {
  if (cb == 0 && pv) {
    std::free(pv);
    return nullptr;
  }
  return std::realloc(pv, cb ? cb : 1);
}

void CoTaskMemFree(LPVOID pv) { std::free(pv); }

// ---- running objects

HRESULT OleRun(IUnknown* pUnknown) {
  if (!pUnknown) return E_INVALIDARG;
  IRunnableObject* runnable = nullptr;
  if (FAILED(pUnknown->QueryInterface(IID_IRunnableObject, reinterpret_cast<void**>(&runnable))) || !runnable) {
    return S_OK;
  }
  HRESULT hr = runnable->Run(nullptr);
  runnable->Release();
  return hr;
}
