// The machine SID in $TAVRIK_ROOT/machine-sid. Creation writes a complete
// temporary file and then links it to the final name: link() fails with
// EEXIST when another process got there first, so the first creator's value
// stands and no reader ever sees a half-written file. (rename() would let the
// last creator replace a value that an earlier one already handed out.)
#include "platform/security/machine.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/errors.h"
#include "platform/security/internal.h"

using namespace security_internal;

namespace {

constexpr char kDefaultRoot[] = "/var/lib/tavrik";
constexpr char kFileName[] = "machine-sid";
// Room for the longest S-1-5-21-a-b-c text and its line end, and then some:
// anything longer is not ours.
constexpr size_t kMaxFileBytes = 128;

// An OS failure: say what failed on stderr (the caller only sees an HRESULT)
// and answer the errno as one.
HRESULT OsFailure(const char* what, const std::string& path, int err) {
  std::fprintf(stderr, "security: %s %s: %s\n", what, path.c_str(), std::strerror(err));
  return HResultFromErrno(err);
}

// mkdir -p with mode 0755 for what it creates.
HRESULT MakeDirectories(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return OsFailure("cannot create", part, errno);
  }
  return S_OK;
}

bool IsMachineSid(const void* sid) {
  return SubAuthorityCountOf(sid) == 4 && AuthorityOf(sid) == 5 && SubAuthorityOf(sid, 0) == SECURITY_NT_NON_UNIQUE;
}

// S_OK with *sid set, S_FALSE when there is no file yet, or the failure.
HRESULT ReadMachineSid(const std::string& path, PSID* sid) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? S_FALSE : OsFailure("cannot open", path, errno);
  char buf[kMaxFileBytes + 1];
  size_t len = 0;
  for (;;) {
    const ssize_t n = read(fd, buf + len, sizeof buf - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      close(fd);
      return OsFailure("cannot read", path, err);
    }
    if (n == 0 || (len += static_cast<size_t>(n)) == sizeof buf) break;
  }
  close(fd);
  if (len == sizeof buf) len = 0;  // too long: not a machine SID
  while (len > 0 && buf[len - 1] == '\n') --len;
  buf[len] = 0;
  PSID parsed = nullptr;
  if (!ConvertStringSidToSidA(buf, &parsed) || !IsMachineSid(parsed)) {
    LocalFree(parsed);
    std::fprintf(stderr, "security: %s does not hold a machine SID; leaving it alone\n", path.c_str());
    return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  }
  // Hand it out on the FreeSid heap as the header promises.
  const SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  const BOOL ok = AllocateAndInitializeSid(&nt, 4, SECURITY_NT_NON_UNIQUE, SubAuthorityOf(parsed, 1),
                                           SubAuthorityOf(parsed, 2), SubAuthorityOf(parsed, 3), 0, 0, 0, 0, sid);
  LocalFree(parsed);
  return ok ? S_OK : E_OUTOFMEMORY;
}

HRESULT WriteAll(int fd, const std::string& text, const std::string& path) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return OsFailure("cannot write", path, errno);
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) return OsFailure("cannot sync", path, errno);
  return S_OK;
}

// Puts a new machine SID in place unless one is already there. S_OK also when
// another process won the race; the caller reads the file afterwards.
HRESULT CreateMachineSid(const std::string& root, const std::string& path) {
  HRESULT hr = MakeDirectories(root);
  if (FAILED(hr)) return hr;

  DWORD random[3];
  for (size_t got = 0; got < sizeof random;) {
    const ssize_t n = getrandom(reinterpret_cast<char*>(random) + got, sizeof random - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return OsFailure("cannot read random numbers for", path, errno);
    got += static_cast<size_t>(n);
  }
  const SidBuffer sid = MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_NT_NON_UNIQUE, random[0], random[1], random[2]});
  const std::string text = FormatSid(sid.data()) + "\n";

  std::string temp = root + "/." + kFileName + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return OsFailure("cannot create", temp, errno);
  hr = fchmod(fd, 0644) == 0 ? WriteAll(fd, text, temp) : OsFailure("cannot set the mode of", temp, errno);
  if (close(fd) != 0 && SUCCEEDED(hr)) hr = OsFailure("cannot close", temp, errno);
  if (SUCCEEDED(hr) && link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    // A file system without hard links: the same first-wins rename.
    if ((errno == EPERM || errno == EOPNOTSUPP) && renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
      // moved into place; nothing left to unlink
    } else if (errno != EEXIST) {
      hr = OsFailure("cannot create", path, errno);
    }
  }
  unlink(temp.c_str());
  if (FAILED(hr)) return hr;

  // Make the new name durable too.
  const int dirfd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd >= 0) {
    fsync(dirfd);
    close(dirfd);
  }
  return S_OK;
}

}  // namespace

std::string MachineStateRoot() {
  const char* root = std::getenv("TAVRIK_ROOT");
  return root && *root ? root : kDefaultRoot;
}

HRESULT GetMachineSid(PSID* sid) {
  if (!sid) return E_POINTER;
  *sid = nullptr;
  const std::string root = MachineStateRoot();
  const std::string path = root + "/" + kFileName;
  HRESULT hr = ReadMachineSid(path, sid);
  if (hr != S_FALSE) return hr;
  hr = CreateMachineSid(root, path);
  if (FAILED(hr)) return hr;
  hr = ReadMachineSid(path, sid);
  // The file was just put in place and machine SIDs are never deleted.
  return hr == S_FALSE ? HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) : hr;
}
