#include "platform/base/machine_paths.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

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
  if (rule.owner != kAnyOwner && st.st_uid != rule.owner && !(rule.rootMayOwn && st.st_uid == 0)) {
    return Fault(e, FolderError::kUnsafe, where,
                 where + " is owned by " + DescribeUid(st.st_uid) + ", not by " + DescribeUid(rule.owner) +
                     (rule.rootMayOwn ? " or root" : ""));
  }
  if ((st.st_mode & rule.forbidden) != 0) {
    return Fault(e, FolderError::kUnsafe, where,
                 where + " has mode " + OctalMode(st.st_mode) + "; its bits " + OctalMode(rule.forbidden) +
                     " must be clear (owned by " + DescribeUid(st.st_uid) + ")");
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

}  // namespace tavrik::paths
