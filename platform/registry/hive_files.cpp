// The hive files: their folders and files made and checked, each open file
// shared by every handle of the process, and the users' hives listed.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "internal/handles.h"
#include "internal/hive_files.h"
#include "platform/base/log.h"
#include "platform/base/machine_paths.h"
#include "platform/base/utf.h"

namespace tavrik::registry {
namespace {

// ---- where the hives live

// users/ is sticky and writable by all, like /tmp: each user makes a folder
// of their own in it (paths::OpenUserFolder: a name another user took first
// is passed over). It belongs to root (or, on a machine root of an
// ordinary user, to that user), as do registry/ and the root above it.
constexpr paths::FolderRule kUsersFolder{01777, paths::kMachineOwner, false, 0};

std::string UsersDir() { return paths::MachineRoot() + "/registry/users"; }

// The status of a system call on a hive's folder or file that failed with
// `err`. Missing and refused are outcomes the callers act on; anything
// else is logged with the call and the path.
LSTATUS FileFailure(const char* call, const std::string& path, int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      log::SystemError(call, path, err);
      return ERROR_REGISTRY_IO_FAILED;
  }
}

// A folder fault that no hive may be used under: a link or a wrong owner in
// the way, or a root that is not an absolute path. Logged.
LSTATUS RefusedFolder(const paths::FolderError& e) {
  log::Error("registry: %s", e.text.c_str());
  return e.kind == paths::FolderError::kRelative ? ERROR_BAD_PATHNAME : ERROR_ACCESS_DENIED;
}

// Makes the registry's folders (the root and registry/ 0755, users/ 1777)
// as far as this process may. What it may not make is left to the checks
// of the hive file that follow (which find it missing: a process that may
// not set up the machine's state reads a stand-in).
LSTATUS PrepareFolders() {
  paths::FolderError e;
  if (SUCCEEDED(paths::EnsureFolder(UsersDir(), kUsersFolder, &e))) return ERROR_SUCCESS;
  if (e.kind == paths::FolderError::kUnsafe || e.kind == paths::FolderError::kRelative) return RefusedFolder(e);
  return ERROR_SUCCESS;
}

// Makes sure the hive file exists (creating it with `mode` when `create`)
// and is a plain file of `owner` (paths::kMachineOwner or a uid) that
// nobody else may write: a hive someone else placed or may change is
// refused (ERROR_ACCESS_DENIED, logged with its owner).
// ERROR_FILE_NOT_FOUND: it does not exist and cannot or may not be created.
LSTATUS EnsureHiveFile(const std::string& file, mode_t mode, bool create, uid_t owner) {
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT && create) {
    fd = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) {
      fchmod(fd, mode);
    } else if (errno == EEXIST) {
      fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    } else {
      LSTATUS s = FileFailure("open", file, errno);
      return s == ERROR_ACCESS_DENIED ? ERROR_FILE_NOT_FOUND : s;
    }
  }
  if (fd < 0) {
    if (errno == ENOENT) return ERROR_FILE_NOT_FOUND;
    if (errno == ELOOP) {
      log::Error("registry: %s is a symbolic link; links are not followed here", file.c_str());
      return ERROR_ACCESS_DENIED;
    }
    return FileFailure("open", file, errno);
  }
  paths::FolderError e;
  const HRESULT hr = paths::CheckFile(fd, file, owner, 022, &e);
  close(fd);
  if (FAILED(hr)) {
    if (e.kind != paths::FolderError::kSystem) return RefusedFolder(e);
    return FileFailure(e.call, file, e.err);
  }
  return ERROR_SUCCESS;
}

std::string MachineHiveFile() { return paths::MachineRoot() + "/registry/machine.db"; }

LSTATUS MachineHivePath(std::string* file) {
  LSTATUS st = PrepareFolders();
  if (st != ERROR_SUCCESS) return st;
  *file = MachineHiveFile();
  return EnsureHiveFile(*file, 0644, true, paths::kMachineOwner);
}

// Where the user's hive is when its folder has the plain name (the common
// case; a hive open under another name is found by its real path).
std::string UserHiveFile(uid_t uid) { return UsersDir() + "/" + std::to_string(uid) + "/user.db"; }

// The user's own folder must be a real folder owned by that user, so that
// nobody else can have planted the hive or its WAL files; a name another
// user took first is passed over (paths::OpenUserFolder), so nobody can
// keep a user from their hive.
LSTATUS UserHivePath(uid_t uid, bool create, std::string* file) {
  if (create) {
    LSTATUS st = PrepareFolders();
    if (st != ERROR_SUCCESS) return st;
  }
  const paths::FolderRule own{0700, uid, false, 022};
  paths::FolderError e;
  std::string dir;
  if (FAILED(paths::OpenUserFolder(UsersDir(), uid, own, create, nullptr, &dir, &e))) {
    switch (e.kind) {
      case paths::FolderError::kMissing:
        return ERROR_FILE_NOT_FOUND;
      case paths::FolderError::kNotFolder:
        return ERROR_FILE_NOT_FOUND;
      case paths::FolderError::kSystem: {
        const LSTATUS s = FileFailure(e.call, e.at, e.err);
        // A folder this process may not make: the hive is missing for it.
        return create && s == ERROR_ACCESS_DENIED && std::strcmp(e.call, "mkdir") == 0 ? ERROR_FILE_NOT_FOUND : s;
      }
      default:
        return RefusedFolder(e);
    }
  }
  *file = dir + "/user.db";
  return EnsureHiveFile(*file, 0600, create, uid);
}

// ---- opening and sharing hives

LSTATUS NewStandin(bool machine, std::shared_ptr<Hive>* out) {
  auto h = std::make_shared<Hive>();
  h->standin = true;
  LSTATUS st = Conn::Open(std::string(), machine, &h->main);
  if (st != ERROR_SUCCESS) return st;
  *out = std::move(h);
  return ERROR_SUCCESS;
}

// The hive in `file` when this process already has it open.
std::shared_ptr<Hive> OpenedHive(const std::string& file) {
  Tables& tables = ProcessTables();
  std::lock_guard lk(tables.mu);
  auto it = tables.hives.find(file);
  return it == tables.hives.end() ? nullptr : it->second.lock();
}

// The hive in `file`, shared with every other user of it in this process.
LSTATUS OpenHive(const std::string& file, bool machine, std::shared_ptr<Hive>* out) {
  Tables& tables = ProcessTables();
  {
    std::lock_guard lk(tables.mu);
    if (tables.inherited.count(file) != 0) return ERROR_REGISTRY_IO_FAILED;
    auto it = tables.hives.find(file);
    if (it != tables.hives.end()) {
      if (auto h = it->second.lock()) {
        *out = std::move(h);
        return ERROR_SUCCESS;
      }
    }
  }
  auto h = std::make_shared<Hive>();
  h->path = file;
  LSTATUS st = Conn::Open(file, machine, &h->main);
  if (st == ERROR_FILE_NOT_FOUND) return NewStandin(machine, out);  // a file not yet set up, which we may not write
  if (st != ERROR_SUCCESS) return st;
  std::lock_guard lk(tables.mu);
  auto& slot = tables.hives[file];
  if (auto other = slot.lock()) {
    *out = std::move(other);  // another thread was quicker; use its connection
    return ERROR_SUCCESS;
  }
  slot = h;
  *out = std::move(h);
  return ERROR_SUCCESS;
}

}  // namespace

LSTATUS MachineHive(std::shared_ptr<Hive>* out) {
  // An open hive needs none of the folder and file checks below.
  if (auto open = OpenedHive(MachineHiveFile())) {
    *out = std::move(open);
    return ERROR_SUCCESS;
  }
  std::string file;
  LSTATUS st = MachineHivePath(&file);
  if (st == ERROR_FILE_NOT_FOUND) return NewStandin(true, out);
  if (st != ERROR_SUCCESS) return st;
  return OpenHive(file, true, out);
}

LSTATUS UserHive(uid_t uid, bool create, std::shared_ptr<Hive>* out) {
  // As for the machine hive: an open hive needs none of the checks below.
  if (auto open = OpenedHive(UserHiveFile(uid))) {
    *out = std::move(open);
    return ERROR_SUCCESS;
  }
  std::string file;
  LSTATUS st = UserHivePath(uid, create, &file);
  if (st == ERROR_FILE_NOT_FOUND && create) return NewStandin(false, out);
  if (st != ERROR_SUCCESS) return st;
  return OpenHive(file, false, out);
}

// ---- the users' hives under HKEY_USERS

bool ParseUserSid(std::u16string_view name, uid_t* uid) {
  constexpr std::u16string_view kPrefix = u"-1-22-1-";
  if (name.size() <= kPrefix.size() + 1 || (name[0] != u'S' && name[0] != u's')) return false;
  if (name.substr(1, kPrefix.size()) != kPrefix) return false;
  std::u16string_view digits = name.substr(1 + kPrefix.size());
  if (digits.size() > 10 || (digits.size() > 1 && digits[0] == u'0')) return false;
  uint64_t v = 0;
  for (char16_t c : digits) {
    if (c < u'0' || c > u'9') return false;
    v = v * 10 + static_cast<uint64_t>(c - u'0');
  }
  if (v > 0xFFFFFFFEull) return false;
  *uid = static_cast<uid_t>(v);
  return true;
}

std::vector<uid_t> ListUserHives() {
  std::vector<uid_t> uids;
  int fd = -1;
  paths::FolderError e;
  if (FAILED(paths::OpenFolder(UsersDir(), kUsersFolder, false, &fd, &e))) {
    if (e.kind == paths::FolderError::kUnsafe || e.kind == paths::FolderError::kRelative) RefusedFolder(e);
    return uids;
  }
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return uids;
  }
  std::vector<uid_t> named;
  while (dirent* entry = readdir(d)) {
    uid_t uid;
    if (paths::ParseUserFolderName(entry->d_name, &uid)) named.push_back(uid);
  }
  closedir(d);
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  // Each user's folder as the user's own calls find it, with a hive in it.
  for (uid_t uid : named) {
    std::string dir;
    paths::FolderError fe;
    if (FAILED(paths::OpenUserFolder(UsersDir(), uid, paths::FolderRule{0700, uid, false, 022}, false, nullptr, &dir,
                                     &fe))) {
      continue;
    }
    struct stat st{};
    if (lstat((dir + "/user.db").c_str(), &st) == 0 && S_ISREG(st.st_mode)) uids.push_back(uid);
  }
  return uids;
}

}  // namespace tavrik::registry

std::string RegMachineHiveFile() { return tavrik::registry::MachineHiveFile(); }

namespace tavrik::registry {

std::u16string UserSidName(uid_t uid) { return u"S-1-22-1-" + Utf8ToUtf16(std::to_string(uid)); }

}  // namespace tavrik::registry
