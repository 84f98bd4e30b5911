// Account lookup: from a SID to the account's name, its domain and its kind.
//
// Compatibility: the Win32 LookupAccountSid contract. Sizes are in code
// units (UTF-16 for W, bytes of UTF-8 for A) and count the terminating zero
// on input; on success they are set to the lengths without it. A buffer too
// short for either string gives FALSE with ERROR_INSUFFICIENT_BUFFER and both
// sizes set to what is needed; a SID no account has gives ERROR_NONE_MAPPED;
// a failing account database gives its error (errno mapped to Win32).
//
// What resolves, with no cache of names (every call asks the database again,
// so a renamed account shows its new name at once; only the machine SID,
// which never changes, is read once per process and machine root):
//   - the well-known SIDs under their Windows names: S-1-1-0 Everyone (empty
//     domain), S-1-5-18 NT AUTHORITY\SYSTEM, S-1-5-32-544
//     BUILTIN\Administrators, ...;
//   - Unix accounts: S-1-22-1-<uid> is "Unix User\<login>", S-1-22-2-<gid>
//     is "Unix Group\<group>", through the system's account database (NSS),
//     so directory accounts resolve too;
//   - this machine's accounts: S-1-5-21-<machine>-500 is root and
//     S-1-5-21-<machine>-<1000 + uid> the user uid (uid 1 and above), with
//     the host name in capitals (up to its first dot) as the domain; the
//     machine SID alone names the machine. See machine.h for the machine SID.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/kernel.h"
#include "platform/security/sid.h"

// ---- kinds of account
enum SID_NAME_USE {
  SidTypeUser = 1,
  SidTypeGroup,
  SidTypeDomain,
  SidTypeAlias,
  SidTypeWellKnownGroup,
  SidTypeDeletedAccount,
  SidTypeInvalid,
  SidTypeUnknown,
  SidTypeComputer,
  SidTypeLabel,
  SidTypeLogonSession,
};
using PSID_NAME_USE = SID_NAME_USE*;

// ---- lookup
// `systemName` must be nullptr or empty (this computer); another computer
// gives ERROR_NOT_SUPPORTED. `name` and `domain` may be nullptr only with a
// size of 0 (a size query). On any failure both buffers, when they have room,
// hold the empty string and *use is SidTypeUnknown; the sizes change only
// for ERROR_INSUFFICIENT_BUFFER. ERROR_INVALID_SID for an invalid SID,
// ERROR_INVALID_PARAMETER for a null size or use pointer.
BOOL LookupAccountSidW(LPCWSTR systemName, PSID sid, LPWSTR name, LPDWORD cchName, LPWSTR domain,
                       LPDWORD cchDomain, PSID_NAME_USE use);
BOOL LookupAccountSidA(LPCSTR systemName, PSID sid, LPSTR name, LPDWORD cchName, LPSTR domain, LPDWORD cchDomain,
                       PSID_NAME_USE use);

// ---- account database
// Where Unix account names come from. The system one asks getpwuid_r and
// getgrgid_r on every call. Each call answers 0 with *name set, ENOENT when
// the database has no such account, or another errno value when the database
// itself failed (*name is then untouched).
class AccountDatabase {
 public:
  virtual int UserName(uint32_t uid, std::string* name) = 0;
  virtual int GroupName(uint32_t gid, std::string* name) = 0;

 protected:
  ~AccountDatabase() = default;
};

// The database the module uses, the system one unless replaced.
AccountDatabase& CurrentAccountDatabase();
// Replaces the database for the whole process (nullptr restores the system
// one) and answers the previous replacement (nullptr for the system one). The
// caller keeps `db` alive until it is replaced again. Meant for tests.
AccountDatabase* SetAccountDatabase(AccountDatabase* db);
