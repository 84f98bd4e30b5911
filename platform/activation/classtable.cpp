#include "internal/classtable.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/base/errors.h"
#include "platform/base/log.h"
#include "platform/base/machine_paths.h"

namespace tavrik::com::classtable {

namespace {

// ---- little-endian fields
void PutU32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutU64(std::vector<uint8_t>& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t GetU32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}
uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

std::string EntryName(REFCLSID clsid) { return GuidToString(clsid); }

// Holds flock on a descriptor (the folder's) for one read-modify-write of an
// entry, so that a revoke never removes an entry published meanwhile.
class FolderLock {
 public:
  explicit FolderLock(int fd) : fd_(fd) {
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FolderLock() { flock(fd_, LOCK_UN); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

bool SameEntry(const ClassEntry& a, const ClassEntry& b) {
  return a.pid == b.pid && a.startTime == b.startTime && a.cookie == b.cookie && a.flags == b.flags &&
         a.objref == b.objref;
}

HRESULT WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return HResultFromErrno(errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return S_OK;
}

std::atomic<uint32_t> g_tempCounter{0};

}  // namespace

// ---- entries

std::vector<uint8_t> EncodeEntry(const ClassEntry& e) {
  std::vector<uint8_t> b;
  b.reserve(kEntryHeaderSize + e.objref.size());
  PutU32(b, kEntryMagic);
  b.push_back(kEntryVersion);
  b.push_back(0);
  b.push_back(0);
  b.push_back(0);
  PutU32(b, e.pid);
  PutU64(b, e.startTime);
  PutU32(b, e.cookie);
  PutU32(b, e.flags);
  PutU32(b, static_cast<uint32_t>(e.objref.size()));
  b.insert(b.end(), e.objref.begin(), e.objref.end());
  return b;
}

bool DecodeEntry(const uint8_t* data, size_t size, ClassEntry* out) {
  if (!data || size < kEntryHeaderSize) return false;
  if (GetU32(data) != kEntryMagic || data[4] != kEntryVersion || data[5] != 0 || data[6] != 0 || data[7] != 0) {
    return false;
  }
  ClassEntry e;
  e.pid = GetU32(data + 8);
  e.startTime = GetU64(data + 12);
  e.cookie = GetU32(data + 20);
  e.flags = GetU32(data + 24);
  const uint32_t length = GetU32(data + 28);
  if (e.pid == 0 || length == 0 || length > kMaxObjRef || size - kEntryHeaderSize != length) return false;
  e.objref.assign(data + kEntryHeaderSize, data + size);
  *out = std::move(e);
  return true;
}

// ---- processes

uint64_t ProcessStartTime(pid_t pid) {
  if (pid <= 0) return 0;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  ssize_t n;
  do {
    n = read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  // "pid (comm) state ppid ...": the command may hold anything, blanks and
  // parentheses included, so fields are counted from the last ')'.
  char* p = std::strrchr(buf, ')');
  if (!p) return 0;
  ++p;
  // Field 3 is the state, field 22 the start time.
  char state = 0;
  uint64_t start = 0;
  for (int field = 3; field <= 22; ++field) {
    while (*p == ' ') ++p;
    if (!*p) return 0;
    if (field == 3) state = *p;
    if (field == 22) start = std::strtoull(p, nullptr, 10);
    while (*p && *p != ' ') ++p;
  }
  // A process that has ended and waits to be reaped (Z), or is being
  // reaped (X), serves nobody.
  if (state == 'Z' || state == 'X') return 0;
  return start;
}

uint64_t OwnStartTime() {
  static const uint64_t start = ProcessStartTime(getpid());
  return start;
}

bool PublisherAlive(const ClassEntry& e) {
  const uint64_t start = ProcessStartTime(static_cast<pid_t>(e.pid));
  return start != 0 && start == e.startTime;
}

// ---- folders

// The remoting endpoints live in the same runtime folder (platform/rpc,
// transport.cpp).
std::string ClassesDir() { return paths::RuntimeDir() + "/classes"; }

ClassFolder::~ClassFolder() {
  if (fd_ >= 0) close(fd_);
}

ClassFolder::ClassFolder(ClassFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), owner_(other.owner_), path_(std::move(other.path_)) {}

ClassFolder& ClassFolder::operator=(ClassFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    owner_ = other.owner_;
    path_ = std::move(other.path_);
  }
  return *this;
}

namespace {

// classes/ is sticky and writable by all, like /tmp: every local user may
// make a folder of their own in it. It belongs to root (or to the ordinary
// user whose machine root it is), as does the runtime folder above it.
constexpr paths::FolderRule kClassesFolder{01777, paths::kMachineOwner, false, 0};

// Opens uid's folder in classes/ without following a link and checks that
// it is a folder of uid's that nobody else may write; a name another user
// took first is passed over (paths::OpenUserFolder), so nobody can keep a
// user from publishing. S_FALSE: absent.
HRESULT OpenUserFolder(uid_t uid, bool create, int* fdOut, std::string* pathOut) {
  const std::string classes = ClassesDir();
  if (create) {
    HRESULT hr = paths::EnsureFolder(classes, kClassesFolder);
    if (FAILED(hr)) return hr;
  }
  const paths::FolderRule users{0755, uid, false, 022};
  paths::FolderError e;
  int fd = -1;
  std::string path;
  const HRESULT hr = paths::OpenUserFolder(classes, uid, users, create, &fd, &path, &e);
  if (FAILED(hr)) {
    switch (e.kind) {
      case paths::FolderError::kMissing:
        return S_FALSE;
      case paths::FolderError::kNotFolder:
      case paths::FolderError::kUnsafe:
        // Someone else's doing: refused to the owner, absent to readers.
        log::Warning("activation: not using the class folder: %s", e.text.c_str());
        return create ? E_ACCESSDENIED : S_FALSE;
      default:
        log::Error("activation: %s", e.text.c_str());
        return hr;
    }
  }
  *fdOut = fd;
  *pathOut = path;
  return S_OK;
}

}  // namespace

HRESULT ClassFolder::OpenOwn(ClassFolder* out) {
  ClassFolder f;
  HRESULT hr = OpenUserFolder(geteuid(), true, &f.fd_, &f.path_);
  if (FAILED(hr)) return hr;
  f.owner_ = geteuid();
  *out = std::move(f);
  return S_OK;
}

HRESULT ClassFolder::OpenTrusted(uid_t uid, ClassFolder* out) {
  ClassFolder f;
  HRESULT hr = OpenUserFolder(uid, false, &f.fd_, &f.path_);
  if (FAILED(hr) || hr == S_FALSE) {
    *out = ClassFolder();
    return hr;
  }
  f.owner_ = uid;
  *out = std::move(f);
  return S_OK;
}

HRESULT ClassFolder::ReadEntry(const std::string& name, ClassEntry* out) {
  int fd = openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ELOOP ? S_FALSE : HResultFromErrno(errno);
  std::vector<uint8_t> bytes;
  uint8_t buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      HRESULT hr = HResultFromErrno(errno);
      close(fd);
      return hr;
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
    if (bytes.size() > kEntryHeaderSize + kMaxObjRef) break;  // malformed; stop reading
  }
  close(fd);
  return DecodeEntry(bytes.data(), bytes.size(), out) ? S_OK : S_FALSE;
}

HRESULT ClassFolder::Publish(REFCLSID clsid, const ClassEntry& e) {
  assert(IsOpen());
  if (e.objref.empty() || e.objref.size() > kMaxObjRef) return E_INVALIDARG;
  const std::string name = EntryName(clsid);
  char temp[96];
  std::snprintf(temp, sizeof temp, ".%s.%d.%u", name.c_str(), static_cast<int>(getpid()),
                g_tempCounter.fetch_add(1) + 1);
  const std::vector<uint8_t> bytes = EncodeEntry(e);
  int fd = openat(fd_, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return HResultFromErrno(errno);
  HRESULT hr = WriteAll(fd, bytes.data(), bytes.size());
  if (SUCCEEDED(hr) && fchmod(fd, 0644) != 0) hr = HResultFromErrno(errno);
  if (close(fd) != 0 && SUCCEEDED(hr)) hr = HResultFromErrno(errno);
  if (SUCCEEDED(hr)) {
    FolderLock lock(fd_);
    if (renameat(fd_, temp, fd_, name.c_str()) != 0) hr = HResultFromErrno(errno);
  }
  if (FAILED(hr)) unlinkat(fd_, temp, 0);
  return hr;
}

HRESULT ClassFolder::Revoke(REFCLSID clsid, uint32_t cookie) {
  assert(IsOpen());
  const std::string name = EntryName(clsid);
  FolderLock lock(fd_);
  ClassEntry e;
  HRESULT hr = ReadEntry(name, &e);
  if (hr != S_OK) return FAILED(hr) ? hr : S_FALSE;
  if (e.pid != static_cast<uint32_t>(getpid()) || e.startTime != OwnStartTime() || e.cookie != cookie) {
    return S_FALSE;
  }
  if (unlinkat(fd_, name.c_str(), 0) != 0) return errno == ENOENT ? S_FALSE : HResultFromErrno(errno);
  return S_OK;
}

HRESULT ClassFolder::Find(REFCLSID clsid, ClassEntry* out) {
  assert(IsOpen());
  ClassEntry e;
  HRESULT hr = ReadEntry(EntryName(clsid), &e);
  if (hr != S_OK) return FAILED(hr) ? hr : S_FALSE;
  if (!PublisherAlive(e)) {
    // Only the folder's owner (or root) may remove it; for anyone else the
    // entry simply counts as absent.
    if (owner_ == geteuid() || geteuid() == 0) RemoveIfSame(clsid, e);
    return S_FALSE;
  }
  *out = std::move(e);
  return S_OK;
}

HRESULT ClassFolder::RemoveIfSame(REFCLSID clsid, const ClassEntry& seen) {
  assert(IsOpen());
  const std::string name = EntryName(clsid);
  FolderLock lock(fd_);
  ClassEntry now;
  HRESULT hr = ReadEntry(name, &now);
  if (hr != S_OK) return FAILED(hr) ? hr : S_FALSE;
  if (!SameEntry(now, seen)) return S_FALSE;
  if (unlinkat(fd_, name.c_str(), 0) != 0) return errno == ENOENT ? S_FALSE : HResultFromErrno(errno);
  return S_OK;
}

// ---- starting a server

StartLock::~StartLock() { Release(); }

void StartLock::Release() {
  if (fd_ >= 0) {
    // Closing the descriptor drops the flock.
    close(fd_);
    fd_ = -1;
  }
}

HRESULT StartLock::TryAcquire(const ClassFolder& folder, REFCLSID clsid) {
  assert(folder.IsOpen() && !Held());
  const std::string name = EntryName(clsid) + ".lock";
  int fd = openat(folder.fd(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return HResultFromErrno(errno);
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    close(fd);
    return err == EWOULDBLOCK ? S_FALSE : HResultFromErrno(err);
  }
  fd_ = fd;
  return S_OK;
}

HRESULT StartLock::StartedServer(pid_t* pid) {
  assert(Held());
  *pid = 0;
  uint8_t buf[12];
  ssize_t n;
  do {
    n = pread(fd_, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return HResultFromErrno(errno);
  if (n != static_cast<ssize_t>(sizeof buf)) return S_FALSE;
  ClassEntry e;
  e.pid = GetU32(buf);
  e.startTime = GetU64(buf + 4);
  if (e.pid == 0 || !PublisherAlive(e)) return S_FALSE;
  *pid = static_cast<pid_t>(e.pid);
  return S_OK;
}

HRESULT StartLock::SetStartedServer(pid_t pid) {
  assert(Held());
  if (ftruncate(fd_, 0) != 0) return HResultFromErrno(errno);
  if (pid == 0) return S_OK;
  std::vector<uint8_t> b;
  PutU32(b, static_cast<uint32_t>(pid));
  PutU64(b, ProcessStartTime(pid));
  ssize_t w;
  do {
    w = pwrite(fd_, b.data(), b.size(), 0);
  } while (w < 0 && errno == EINTR);
  if (w < 0) return HResultFromErrno(errno);
  return w == static_cast<ssize_t>(b.size()) ? S_OK : HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
}

}  // namespace tavrik::com::classtable
