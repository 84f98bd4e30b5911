// The machine SID in HKEY_LOCAL_MACHINE\SYSTEM\Tavrik\Machine, value
// "MachineSid" (REG_SZ, "S-1-5-21-a-b-c"). The key exists only with its value:
// both are made in one registry transaction, and whoever creates the key is
// the one creator. A second process racing the first waits for the hive's
// write lock, then finds the key already there (REG_OPENED_EXISTING_KEY),
// writes nothing and reads the winner's value. Reading needs no write access
// to the hive, so processes that are not root read the value root made.
//
// Before the registry held it, the value lived in the text file
// $TAVRIK_ROOT/machine-sid; a machine that has such a file keeps its SID (and
// so its accounts' SIDs): the first creation in the registry takes the
// file's value instead of a new one. The file is left where it is.
#include "platform/security/machine.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/log.h"
#include "platform/base/machine_paths.h"
#include "platform/registry/registry.h"
#include "platform/security/internal.h"

using namespace security_internal;

namespace {

constexpr char kMachineKey[] = "SYSTEM\\Tavrik\\Machine";
constexpr char kSidValue[] = "MachineSid";
constexpr char kLegacyFileName[] = "machine-sid";
// Room for the longest S-1-5-21-a-b-c text and its terminator, and then
// some: anything longer is not ours.
constexpr size_t kMaxTextBytes = 128;

// A registry failure: say what failed in the log (the caller only sees an
// HRESULT) and answer the Win32 code as one.
HRESULT RegistryFailure(const char* what, LSTATUS status) {
  tavrik::log::Error("machine SID: %s HKEY_LOCAL_MACHINE\\%s: %s", what, kMachineKey,
                     DescribeHResult(HRESULT_FROM_WIN32(status)).c_str());
  return HRESULT_FROM_WIN32(status);
}

bool IsMachineSid(const void* sid) {
  return SubAuthorityCountOf(sid) == 4 && AuthorityOf(sid) == 5 && SubAuthorityOf(sid, 0) == SECURITY_NT_NON_UNIQUE;
}

// The machine SID that `text` names, on the FreeSid heap; false when it
// names none.
bool ParseMachineSid(const char* text, PSID* sid) {
  PSID parsed = nullptr;
  if (!ConvertStringSidToSidA(text, &parsed) || !IsMachineSid(parsed)) {
    LocalFree(parsed);
    return false;
  }
  const SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  const BOOL ok = AllocateAndInitializeSid(&nt, 4, SECURITY_NT_NON_UNIQUE, SubAuthorityOf(parsed, 1),
                                           SubAuthorityOf(parsed, 2), SubAuthorityOf(parsed, 3), 0, 0, 0, 0, sid);
  LocalFree(parsed);
  return ok != FALSE;
}

// S_OK with *sid set, S_FALSE when the registry holds no machine SID yet,
// or the failure. A value that is there but is not a machine SID (or a key
// without its value) is damage: reported, and left alone.
HRESULT ReadStoredSid(PSID* sid) {
  HKEY key = nullptr;
  LSTATUS st = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kMachineKey, 0, KEY_QUERY_VALUE, &key);
  if (st == ERROR_FILE_NOT_FOUND) return S_FALSE;
  if (st != ERROR_SUCCESS) return RegistryFailure("cannot open", st);
  const UniqueHKEY owner(key);
  char text[kMaxTextBytes + 1] = {};
  DWORD type = REG_NONE;
  DWORD size = kMaxTextBytes;
  st = RegQueryValueExA(key, kSidValue, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
  if (st != ERROR_SUCCESS && st != ERROR_MORE_DATA && st != ERROR_FILE_NOT_FOUND) {
    return RegistryFailure("cannot read", st);
  }
  if (st != ERROR_SUCCESS || type != REG_SZ || !ParseMachineSid(text, sid)) {
    tavrik::log::Warning("HKEY_LOCAL_MACHINE\\%s does not hold a machine SID in %s; leaving it alone", kMachineKey,
                         kSidValue);
    return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  }
  return S_OK;
}

// The machine SID of the file that held it before the registry did, as
// text; empty when there is no such file or it holds no machine SID.
std::string LegacyMachineSid() {
  const std::string path = MachineStateRoot() + "/" + kLegacyFileName;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[kMaxTextBytes + 1];
  size_t len = 0;
  for (;;) {
    const ssize_t n = read(fd, buf + len, sizeof buf - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (len += static_cast<size_t>(n)) == sizeof buf) break;
  }
  close(fd);
  if (len == sizeof buf) return "";
  while (len > 0 && buf[len - 1] == '\n') --len;
  buf[len] = 0;
  PSID sid = nullptr;
  if (!ParseMachineSid(buf, &sid)) return "";
  const std::string text = FormatSid(sid);
  FreeSid(sid);
  return text;
}

// A new machine SID's text, from the kernel's random source.
HRESULT NewMachineSid(std::string* text) {
  DWORD random[3];
  for (size_t got = 0; got < sizeof random;) {
    const ssize_t n = getrandom(reinterpret_cast<char*>(random) + got, sizeof random - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      return tavrik::log::SystemError("getrandom for the machine SID", "", err);
    }
    got += static_cast<size_t>(n);
  }
  *text = FormatSid(MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_NT_NON_UNIQUE, random[0], random[1], random[2]}).data());
  return S_OK;
}

// Puts a machine SID in place unless one is already there. S_OK also when
// another process got there first; the caller reads the value afterwards.
HRESULT CreateStoredSid() {
  // The root may not exist yet; it is made 0755 with its missing parents.
  HRESULT hr = tavrik::paths::EnsureFolder(MachineStateRoot(), tavrik::paths::FolderRule{0755});
  if (FAILED(hr)) return hr;
  std::string text = LegacyMachineSid();
  if (text.empty() && FAILED(hr = NewMachineSid(&text))) return hr;
  HTRANSACTION txn = nullptr;
  LSTATUS st = RegCreateTransaction(&txn);
  if (st != ERROR_SUCCESS) return RegistryFailure("cannot start a transaction for", st);
  const UniqueHTRANSACTION txnOwner(txn);  // closed uncommitted: nothing was made
  HKEY key = nullptr;
  DWORD disposition = 0;
  st = RegCreateKeyTransactedA(HKEY_LOCAL_MACHINE, kMachineKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                               nullptr, &key, &disposition, txn, nullptr);
  if (st != ERROR_SUCCESS) return RegistryFailure("cannot create", st);
  const UniqueHKEY keyOwner(key);
  if (disposition != REG_CREATED_NEW_KEY) return S_OK;  // another creator's value stands
  st = RegSetValueExA(key, kSidValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                      static_cast<DWORD>(text.size() + 1));
  if (st != ERROR_SUCCESS) return RegistryFailure("cannot write", st);
  st = RegCommitTransaction(txn);
  if (st != ERROR_SUCCESS) return RegistryFailure("cannot commit", st);
  return S_OK;
}

}  // namespace

std::string MachineStateRoot() { return tavrik::paths::MachineRoot(); }

HRESULT GetMachineSid(PSID* sid) {
  if (!sid) return E_POINTER;
  *sid = nullptr;
  HRESULT hr = ReadStoredSid(sid);
  if (hr != S_FALSE) return hr;
  hr = CreateStoredSid();
  if (FAILED(hr)) return hr;
  hr = ReadStoredSid(sid);
  // The value was just put in place, by us or by the process that won.
  return hr == S_FALSE ? HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) : hr;
}
