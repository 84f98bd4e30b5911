#include "platform/base/machine_paths.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/log.h"

namespace tavrik::paths {
namespace {

constexpr char kInstalledRoot[] = "/var/lib/tavrik";
constexpr char kInstalledRuntimeDir[] = "/run/tavrik";

// TAVRIK_ROOT without its trailing slashes; false when it is unset or empty.
bool ConfiguredRoot(std::string* root) {
  const char* r = getenv("TAVRIK_ROOT");
  if (r == nullptr || *r == '\0') return false;
  *root = r;
  while (root->size() > 1 && root->back() == '/') root->pop_back();
  return true;
}

// "uid 1000 (alice)", or "uid 1000" for an account the system does not know.
std::string DescribeUid(uid_t uid) {
  std::string text = "uid " + std::to_string(uid);
  passwd pw{};
  passwd* found = nullptr;
  char buf[1024];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
    text += " (";
    text += found->pw_name;
    text += ")";
  }
  return text;
}

std::string OctalMode(mode_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// Records a fault in *e and answers its HRESULT.
HRESULT Fault(FolderError* e, FolderError::Kind kind, const std::string& at, std::string text, int err = 0) {
  e->kind = kind;
  e->err = err;
  e->at = at;
  e->text = std::move(text);
  switch (kind) {
    case FolderError::kRelative:
      return E_INVALIDARG;
    case FolderError::kMissing:
      return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    case FolderError::kNotFolder:
      return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    case FolderError::kUnsafe:
      return E_ACCESSDENIED;
    case FolderError::kSystem:
    case FolderError::kNone:
      break;
  }
  return HResultFromErrno(err);
}

HRESULT SystemFault(FolderError* e, const char* call, const std::string& at, int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);  // the GNU form: answers the text
  const HRESULT hr = Fault(e, FolderError::kSystem, at, std::string(call) + " " + at + ": " + text, err);
  e->call = call;
  return hr;
}

// Owns one descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Whether `owner` may own machine state as this process sees it.
bool MachineOwned(uid_t owner) { return owner == 0 || owner == geteuid(); }

std::string DescribeOwners() {
  return geteuid() == 0 ? "root" : "root or " + DescribeUid(geteuid());
}

// A folder on the way to machine state: owned by root (or by this process's
// user) and writable by nobody else unless sticky.
HRESULT CheckOnTheWay(const struct stat& st, const std::string& at, FolderError* e) {
  if (!MachineOwned(st.st_uid)) {
    return Fault(e, FolderError::kUnsafe, at,
                 at + " is owned by " + DescribeUid(st.st_uid) + ", not by " + DescribeOwners() +
                     "; machine state under it is not trusted");
  }
  if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return Fault(e, FolderError::kUnsafe, at,
                 at + " has mode " + OctalMode(st.st_mode) + " (owned by " + DescribeUid(st.st_uid) +
                     "): others may change it, and it is not sticky");
  }
  return S_OK;
}

// Checks `st` (of a folder or file at `where`) against an owner rule and
// forbidden mode bits.
HRESULT CheckOwnerAndMode(const struct stat& st, const std::string& where, uid_t owner, bool rootMayOwn,
                          mode_t forbidden, FolderError* e) {
  if (owner == kMachineOwner) {
    if (!MachineOwned(st.st_uid)) {
      return Fault(e, FolderError::kUnsafe, where,
                   where + " is owned by " + DescribeUid(st.st_uid) + ", not by " + DescribeOwners());
    }
  } else if (owner != kAnyOwner && st.st_uid != owner && !(rootMayOwn && st.st_uid == 0)) {
    return Fault(e, FolderError::kUnsafe, where,
                 where + " is owned by " + DescribeUid(st.st_uid) + ", not by " + DescribeUid(owner) +
                     (rootMayOwn ? " or root" : ""));
  }
  if ((st.st_mode & forbidden) != 0) {
    return Fault(e, FolderError::kUnsafe, where,
                 where + " has mode " + OctalMode(st.st_mode) + "; its bits " + OctalMode(forbidden) +
                     " must be clear (owned by " + DescribeUid(st.st_uid) + ")");
  }
  return S_OK;
}

// The components of an absolute, plain path; false for anything else.
bool SplitAbsolute(const std::string& path, std::vector<std::string>* parts) {
  if (path.empty() || path.front() != '/') return false;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const size_t end = std::min(path.find('/', i), path.size());
    if (end > i) {
      std::string part = path.substr(i, end - i);
      if (part == "." || part == "..") return false;
      parts->push_back(std::move(part));
    }
    i = end;
  }
  return true;
}

HRESULT Walk(const std::string& path, const FolderRule& rule, bool create, int* fdOut, FolderError* e) {
  std::vector<std::string> parts;
  if (!SplitAbsolute(path, &parts)) {
    return Fault(e, FolderError::kRelative, path,
                 "'" + path + "' is not an absolute path without . or .. (TAVRIK_ROOT must be one)");
  }
  // Folders on the way are opened only to be searched (O_PATH needs no read
  // right on them); the folder itself is opened for reading when the caller
  // wants its descriptor, and so is a folder made here, to set its mode.
  constexpr int kSearch = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  constexpr int kRead = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  const int leafFlags = fdOut != nullptr ? kRead : kSearch;
  Fd cur(open("/", parts.empty() ? leafFlags : kSearch));
  if (cur.get() < 0) return SystemFault(e, "open", "/", errno);
  std::string at;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The folder this component is looked up in: trusted, or nothing in
    // it is.
    {
      struct stat st{};
      if (fstat(cur.get(), &st) != 0) return SystemFault(e, "stat", at.empty() ? "/" : at, errno);
      const HRESULT hr = CheckOnTheWay(st, at.empty() ? "/" : at, e);
      if (FAILED(hr)) return hr;
    }
    const std::string& name = parts[i];
    const bool last = i + 1 == parts.size();
    at += "/" + name;
    int fd = openat(cur.get(), name.c_str(), last ? leafFlags : kSearch);
    bool created = false;
    if (fd < 0 && errno == ENOENT && create) {
      const mode_t mode = last ? rule.mode : 0755;
      if (mkdirat(cur.get(), name.c_str(), mode) == 0) {
        created = true;
      } else if (errno != EEXIST) {  // EEXIST: another process was quicker
        return SystemFault(e, "mkdir", at, errno);
      }
      fd = openat(cur.get(), name.c_str(), created ? kRead : last ? leafFlags : kSearch);
    }
    if (fd < 0) {
      const int err = errno;
      if (err == ENOENT && !create) return Fault(e, FolderError::kMissing, at, at + " does not exist", err);
      if (err != ENOTDIR && err != ELOOP) return SystemFault(e, "open", at, err);
      struct stat st{};
      if (fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return Fault(e, FolderError::kUnsafe, at, at + " is a symbolic link; links are not followed here");
      }
      return Fault(e, FolderError::kNotFolder, at, at + " is not a folder", ENOTDIR);
    }
    cur.Reset(fd);
    if (created) {
      // Made by us a moment ago: another owner means someone replaced it
      // meanwhile, in a folder they may write.
      struct stat st{};
      if (fstat(cur.get(), &st) != 0) return SystemFault(e, "stat", at, errno);
      if (st.st_uid != geteuid()) {
        return Fault(e, FolderError::kUnsafe, at,
                     at + " was replaced as it was made; it is owned by " + DescribeUid(st.st_uid));
      }
      // The umask would take bits away (the sticky folders' write bits).
      if (fchmod(cur.get(), last ? rule.mode : 0755) != 0) return SystemFault(e, "chmod", at, errno);
    }
  }
  const std::string& where = parts.empty() ? path : at;
  struct stat st{};
  if (fstat(cur.get(), &st) != 0) return SystemFault(e, "stat", where, errno);
  HRESULT hr = CheckOwnerAndMode(st, where, rule.owner, rule.rootMayOwn, rule.forbidden, e);
  if (FAILED(hr)) return hr;
  // Others may write it: only as a sticky folder (shared like /tmp).
  if (rule.owner != kAnyOwner && (st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return Fault(e, FolderError::kUnsafe, where,
                 where + " has mode " + OctalMode(st.st_mode) + " (owned by " + DescribeUid(st.st_uid) +
                     "): others may change it, and it is not sticky");
  }
  if (fdOut != nullptr) *fdOut = cur.Release();
  return S_OK;
}

}  // namespace

// ---- the machine's folders

std::string MachineRoot() {
  std::string root;
  return ConfiguredRoot(&root) ? root : kInstalledRoot;
}

std::string RuntimeDir() {
  std::string root;
  if (!ConfiguredRoot(&root)) return kInstalledRuntimeDir;
  return root == "/" ? "/run" : root + "/run";
}

// ---- creating and opening folders

HRESULT OpenFolder(const std::string& path, const FolderRule& rule, bool create, int* fd, FolderError* error) {
  if (fd != nullptr) *fd = -1;
  FolderError local;
  FolderError* e = error != nullptr ? error : &local;
  *e = FolderError();
  const HRESULT hr = Walk(path, rule, create, fd, e);
  if (FAILED(hr) && error == nullptr && e->kind != FolderError::kMissing) log::Error("%s", e->text.c_str());
  return hr;
}

HRESULT EnsureFolder(const std::string& path, const FolderRule& rule, FolderError* error) {
  return OpenFolder(path, rule, true, nullptr, error);
}

// ---- files of machine state

HRESULT CheckFile(int fd, const std::string& path, uid_t owner, mode_t forbidden, FolderError* error) {
  FolderError local;
  FolderError* e = error != nullptr ? error : &local;
  *e = FolderError();
  struct stat st{};
  HRESULT hr = fstat(fd, &st) != 0 ? SystemFault(e, "stat", path, errno)
                                   : CheckOwnerAndMode(st, path, owner, false, forbidden, e);
  if (SUCCEEDED(hr) && !S_ISREG(st.st_mode)) hr = Fault(e, FolderError::kUnsafe, path, path + " is not a plain file");
  if (FAILED(hr) && error == nullptr) log::Error("%s", e->text.c_str());
  return hr;
}

// ---- one user's folder in a shared sticky folder

bool ParseUserFolderName(const std::string& name, uid_t* uid) {
  auto number = [](std::string_view digits, uint64_t max, uint64_t* v) {
    if (digits.empty() || digits.size() > 10 || (digits.size() > 1 && digits[0] == '0')) return false;
    *v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      *v = *v * 10 + static_cast<uint64_t>(c - '0');
    }
    return *v <= max;
  };
  const size_t dot = name.find('.');
  const std::string_view head = std::string_view(name).substr(0, dot);
  uint64_t u = 0, n = 0;
  if (!number(head, 0xFFFFFFFEull, &u)) return false;
  if (dot != std::string::npos && (!number(std::string_view(name).substr(dot + 1), 0xFFFFFFFFull, &n) || n == 0)) {
    return false;
  }
  *uid = static_cast<uid_t>(u);
  return true;
}

namespace {

std::string UserFolderName(uid_t uid, uint64_t n) {
  return n == 0 ? std::to_string(uid) : std::to_string(uid) + "." + std::to_string(n);
}

// The numbers n of the names "<uid>.<n>" in the shared folder, ascending.
std::vector<uint64_t> AlternateNames(int sharedFd, uid_t uid) {
  std::vector<uint64_t> found;
  const int fd = openat(sharedFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return found;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return found;
  }
  const std::string prefix = std::to_string(uid) + ".";
  while (dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    uid_t parsed = 0;
    if (name.compare(0, prefix.size(), prefix) != 0 || !ParseUserFolderName(name, &parsed) || parsed != uid) continue;
    found.push_back(std::stoull(name.substr(prefix.size())));
  }
  closedir(d);
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

HRESULT OpenUserFolder(const std::string& shared, uid_t uid, const FolderRule& rule, bool create, int* fd,
                       std::string* path, FolderError* error) {
  if (fd != nullptr) *fd = -1;
  FolderError local;
  FolderError* e = error != nullptr ? error : &local;
  *e = FolderError();
  FolderRule own = rule;
  own.owner = uid;
  own.rootMayOwn = false;
  // The shared folder itself is checked by the walk to each name in it.
  std::vector<std::string> passedOver;
  auto tryName = [&](uint64_t n, bool make) -> HRESULT {
    const std::string at = shared + "/" + UserFolderName(uid, n);
    FolderError fe;
    const HRESULT hr = Walk(at, own, make, fd, &fe);
    if (SUCCEEDED(hr)) {
      *path = at;
      return hr;
    }
    // Something at the name itself that is not a usable folder: passed
    // over when someone else owns it (they may have put it there to lock
    // the user out); the user's own (a folder they opened to others, a
    // link they made) is refused as it is.
    struct stat st{};
    if ((fe.kind == FolderError::kUnsafe || fe.kind == FolderError::kNotFolder) && fe.at == at &&
        lstat(at.c_str(), &st) == 0 && st.st_uid != uid) {
      passedOver.push_back(fe.text);
      return S_FALSE;
    }
    *e = fe;
    return hr;
  };
  bool making = false;  // only a new folder's making logs the names passed over
  auto finish = [&](HRESULT hr) {
    if (making && !passedOver.empty()) {
      log::Warning("passed over names taken by others for uid %u's folder: %s", static_cast<unsigned>(uid),
                   passedOver.front().c_str());
    }
    if (FAILED(hr) && error == nullptr && e->kind != FolderError::kMissing) log::Error("%s", e->text.c_str());
    return hr;
  };
  // Looking up: "<uid>", then the alternates present, lowest first.
  HRESULT hr = tryName(0, false);
  if (hr == S_OK || (FAILED(hr) && e->kind != FolderError::kMissing)) return finish(hr);
  {
    int sharedFd = -1;
    FolderError se;
    const HRESULT sh = Walk(shared, FolderRule{0, kAnyOwner, false, 0}, false, &sharedFd, &se);
    if (FAILED(sh)) {
      *e = se;
      if (!create || se.kind != FolderError::kMissing) return finish(sh);
    } else {
      const std::vector<uint64_t> names = AlternateNames(sharedFd, uid);
      close(sharedFd);
      for (uint64_t n : names) {
        hr = tryName(n, false);
        if (hr == S_OK || (FAILED(hr) && e->kind != FolderError::kMissing)) return finish(hr);
      }
    }
  }
  if (!create) {
    *e = FolderError();
    return finish(Fault(e, FolderError::kMissing, shared + "/" + UserFolderName(uid, 0),
                        "no folder of uid " + std::to_string(uid) + " in " + shared));
  }
  // Making one: the first name from "<uid>" on that is free or turns out
  // ours (another process of the user was quicker).
  making = true;
  passedOver.clear();
  for (uint64_t n = 0;; ++n) {
    *e = FolderError();
    hr = tryName(n, true);
    if (hr != S_FALSE) return finish(hr);
  }
}

}  // namespace tavrik::paths
