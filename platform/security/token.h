// Access tokens: who a process (or a peer) is, as the Win32 token calls see
// it. A token is a snapshot taken when it is opened or built.
//
// Compatibility: the Win32 token contract as the console's administrator
// test and the server's call security use it: OpenProcessToken,
// GetTokenInformation with ERROR_INSUFFICIENT_BUFFER sizing and the Windows
// structure layouts (SIDs copied into the caller's buffer after the
// structure), CheckTokenMembership, CloseHandle.
//
// What a token holds for an identity (euid, egid, supplementary groups):
//   - user: S-1-22-1-<uid>. Unix user SIDs need no machine state, so a token
//     opens even where the machine SID cannot be created, and the same uid is
//     the same SID on every machine; LookupAccountSid names it
//     "Unix User\<login>".
//   - primary group: S-1-22-2-<gid>.
//   - groups, in this order: Everyone; each Unix group (the primary group
//     first, duplicates dropped) as S-1-22-2-<gid>; BUILTIN\Administrators;
//     BUILTIN\Users; NT AUTHORITY\Authenticated Users. All mandatory and
//     enabled, except Administrators: enabled (and owner) for uid 0; for
//     deny only (SE_GROUP_USE_FOR_DENY_ONLY alone) when a group of the
//     identity is named sudo, wheel or admin, as in a filtered administrator
//     token; absent otherwise.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "platform/base/hresult.h"
#include "platform/base/kernel.h"
#include "platform/security/sid.h"

// ---- access rights
constexpr ACCESS_MASK TOKEN_QUERY = 0x0008;
constexpr ACCESS_MASK TOKEN_QUERY_SOURCE = 0x0010;
constexpr ACCESS_MASK READ_CONTROL = 0x00020000;
constexpr ACCESS_MASK STANDARD_RIGHTS_READ = READ_CONTROL;
constexpr ACCESS_MASK TOKEN_READ = STANDARD_RIGHTS_READ | TOKEN_QUERY;
constexpr ACCESS_MASK MAXIMUM_ALLOWED = 0x02000000;

// ---- group attributes
constexpr DWORD SE_GROUP_MANDATORY = 0x00000001;
constexpr DWORD SE_GROUP_ENABLED_BY_DEFAULT = 0x00000002;
constexpr DWORD SE_GROUP_ENABLED = 0x00000004;
constexpr DWORD SE_GROUP_OWNER = 0x00000008;
constexpr DWORD SE_GROUP_USE_FOR_DENY_ONLY = 0x00000010;

// ---- information classes and their structures
enum TOKEN_INFORMATION_CLASS {
  TokenUser = 1,
  TokenGroups = 2,
  TokenOwner = 4,
  TokenPrimaryGroup = 5,
  TokenElevationType = 18,
  TokenElevation = 20,
};

struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};
struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};
struct TOKEN_GROUPS {
  DWORD GroupCount;
  SID_AND_ATTRIBUTES Groups[1];  // GroupCount entries
};
struct TOKEN_OWNER {
  PSID Owner;
};
struct TOKEN_PRIMARY_GROUP {
  PSID PrimaryGroup;
};
enum TOKEN_ELEVATION_TYPE {
  TokenElevationTypeDefault = 1,  // not an administrator
  TokenElevationTypeFull = 2,     // uid 0
  TokenElevationTypeLimited = 3,  // an administrator not running as root
};
struct TOKEN_ELEVATION {
  DWORD TokenIsElevated;
};

// ---- opening tokens
// The current process's token (process must be GetCurrentProcess()); access
// may ask only for reading (TOKEN_QUERY, TOKEN_QUERY_SOURCE, READ_CONTROL or
// MAXIMUM_ALLOWED): tokens here cannot be adjusted, so other rights give
// ERROR_ACCESS_DENIED. *token is nullptr on failure.
BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token);
// Threads never impersonate here: FALSE with ERROR_NO_TOKEN, so callers fall
// back to the process token as they do on Windows.
BOOL OpenThreadToken(HANDLE thread, DWORD access, BOOL openAsSelf, PHANDLE token);
// A token for another identity (a peer's credentials, say), with TOKEN_QUERY
// access; close it with CloseHandle. groups may be nullptr when count is 0.
// E_POINTER / E_INVALIDARG for bad arguments; a failing account database
// gives its errno as an HRESULT. *token is nullptr on failure.
HRESULT CreateTokenForIdentity(uid_t uid, gid_t gid, const gid_t* groups, size_t count, HANDLE* token);

// ---- reading tokens
// Writes the structure and the SIDs it points to into info (length bytes).
// When they do not fit: FALSE with ERROR_INSUFFICIENT_BUFFER and *returned
// set to the size needed (info untouched). ERROR_INVALID_HANDLE for a handle
// that is not an open token, ERROR_ACCESS_DENIED without TOKEN_QUERY,
// ERROR_INVALID_PARAMETER for another class or a null returned.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID info, DWORD length,
                         PDWORD returned);
// Whether sid is the token's user or one of its enabled groups (a deny-only
// group does not count). token nullptr means the current process's token.
// *isMember is FALSE on failure.
BOOL CheckTokenMembership(HANDLE token, PSID sid, PBOOL isMember);
