// The machine's paths: where machine state lives, and the one safe way to
// create and open the folders under it.
//
// Compatibility: every process of the machine, whatever its version, finds
// the same folders. The machine root is $TAVRIK_ROOT, or /var/lib/tavrik when
// TAVRIK_ROOT is unset or empty; the runtime folder (sockets, running-class
// table) is <root>/run, or /run/tavrik when TAVRIK_ROOT is unset or empty.
// Trailing slashes of TAVRIK_ROOT are dropped, so "/x/" and "/x" name one
// machine.
//
// Safety: a folder is reached by opening each component from "/" with
// openat and O_NOFOLLOW, so no symbolic link anywhere on the path is
// followed; the path must be absolute, without "." or ".." components.
// What is found there is checked against a FolderRule: its owner and the mode
// bits it must not have. A folder created here gets its mode exactly,
// whatever the umask; so do the missing folders above it, with 0755.
//
// Trust: machine state is trusted only when nobody else could have made or
// changed it. Every folder on the way (from "/", the machine root's parents
// included) must belong to root or, in a process that is not root, to root
// or this process's own user, and must not be writable by group or others
// unless it is sticky (like /tmp: then what is in it is checked in turn).
// Anything else is refused with a message naming the path and the owner
// found. So a root process never uses a machine root, registry or runtime
// folder that an ordinary user made or may change.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/base/hresult.h"

namespace tavrik::paths {

// ---- the machine's folders
// As configured; not checked here (the folder calls below refuse a
// relative one).
std::string MachineRoot();
std::string RuntimeDir();

// ---- what a folder must be
constexpr uid_t kAnyOwner = static_cast<uid_t>(-1);
// Root; in a process that is not root, root or this process's own user.
constexpr uid_t kMachineOwner = static_cast<uid_t>(-2);
struct FolderRule {
  mode_t mode = 0755;        // given to the folder when it is created here
  uid_t owner = kAnyOwner;   // the owner it must have (kAnyOwner: anyone)
  bool rootMayOwn = false;   // root is accepted as owner too
  mode_t forbidden = 0;      // bits it must not have (022: nobody else writes it)
};

// ---- why a folder call failed
// kMissing: absent and not to be created (not logged; a normal outcome).
// kNotFolder: something else is at `at`. kUnsafe: a symbolic link at `at`,
// or the folder's owner or mode breaks the rule. kSystem: a system call
// failed with `err`.
struct FolderError {
  enum Kind { kNone, kRelative, kMissing, kNotFolder, kUnsafe, kSystem } kind = kNone;
  int err = 0;                 // errno of a kSystem failure
  const char* call = nullptr;  // and its system call: "mkdir", "open", "chmod", "stat"
  std::string at;              // the path the fault was found at
  std::string text;            // one line for the log, naming the path (and the owner found)
};

// ---- creating and opening folders
// Opens the folder at `path` and checks it against `rule`; with `create`
// the missing folders on the path are made first. *fd, when fd is not
// null, receives a descriptor of the folder (O_RDONLY | O_DIRECTORY,
// close-on-exec; the caller closes it), -1 on failure.
// Answers S_OK; E_INVALIDARG for a path that is not absolute and plain;
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when it is missing (no create);
// HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND) when a component is not a folder;
// E_ACCESSDENIED when a link or the rule is in the way; the call's errno as
// an HRESULT when a system call fails.
// A failure other than kMissing is logged, unless `error` is given: then it
// is described there instead, for a caller that tolerates some failures to
// log the others itself.
HRESULT OpenFolder(const std::string& path, const FolderRule& rule, bool create, int* fd,
                   FolderError* error = nullptr);
// OpenFolder with create and no descriptor.
HRESULT EnsureFolder(const std::string& path, const FolderRule& rule, FolderError* error = nullptr);

// ---- files of machine state
// Checks a file opened without following a link (fd) against the owner
// rule (kMachineOwner, a uid or kAnyOwner) and the mode bits it must not
// have; `path` names it in the message. E_ACCESSDENIED (logged unless
// `error` is given) when it breaks them.
HRESULT CheckFile(int fd, const std::string& path, uid_t owner, mode_t forbidden, FolderError* error = nullptr);

// ---- one user's folder in a shared sticky folder
// A folder every user makes for themselves in a folder all may write
// (registry/users, run/classes) is named by the user's uid. Another user may
// have taken that name first (a folder or a link of theirs): the user's
// folder is then the first of "<uid>.1", "<uid>.2", ... that is theirs, so
// nobody can keep a user from having one. The folder used is always the
// lowest-numbered name ("<uid>" counting as 0) that is a folder owned by
// `uid` and meeting `rule` (rule.owner is ignored); names held by anyone
// else (a folder, file or link another user owns) are passed over (logged
// as a warning when a folder is made past them). What the user owns there and may not be
// used (a link, a folder others may write) is refused as OpenFolder does.
// Creating (`create`) makes the first free name when the user has none.
// *fd (when not null) and *path receive the folder. Answers as OpenFolder;
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when the user has no folder
// (and none is to be made).
HRESULT OpenUserFolder(const std::string& shared, uid_t uid, const FolderRule& rule, bool create, int* fd,
                       std::string* path, FolderError* error = nullptr);
// The uid a name in a shared folder stands for ("<uid>" or "<uid>.<n>");
// false for any other name.
bool ParseUserFolderName(const std::string& name, uid_t* uid);

}  // namespace tavrik::paths
