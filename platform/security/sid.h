// Security identifiers (SIDs): the binary form and its text form.
//
// Compatibility: the binary layout is the Windows one and is stored and sent
// as is: a revision byte (1), a sub-authority count (at most 15), a 6-byte
// identifier authority, most significant byte first, then the 32-bit
// sub-authorities in host order. The text form is the documented S-R-I-S...
// notation: decimal authority when it fits in 32 bits, else "0x" and twelve
// hex digits; ConvertStringSidToSid is as strict as Windows' and also takes
// the machine-independent two-letter SDDL aliases ("BA", "WD", "SY", ...).
// SIDs from AllocateAndInitializeSid are released with FreeSid, those from
// ConvertStringSidToSid and strings from ConvertSidToStringSid with LocalFree.
#pragma once

#include <memory>

#include "platform/base/types.h"
#include "platform/base/kernel.h"

// ---- structures
struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};
using PSID_IDENTIFIER_AUTHORITY = SID_IDENTIFIER_AUTHORITY*;

// The fixed head of a SID; SubAuthorityCount sub-authorities follow at
// offset 8. Code in this module reaches them through GetSidSubAuthority.
struct SID {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[1];
};
using PSID = void*;

constexpr BYTE SID_REVISION = 1;
constexpr BYTE SID_MAX_SUB_AUTHORITIES = 15;
// The largest SID in bytes: 8 + 4 * 15.
constexpr DWORD SECURITY_MAX_SID_SIZE = 68;

// ---- identifier authorities
constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NULL_SID_AUTHORITY = {{0, 0, 0, 0, 0, 0}};
constexpr SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY = {{0, 0, 0, 0, 0, 1}};
constexpr SID_IDENTIFIER_AUTHORITY SECURITY_LOCAL_SID_AUTHORITY = {{0, 0, 0, 0, 0, 2}};
constexpr SID_IDENTIFIER_AUTHORITY SECURITY_CREATOR_SID_AUTHORITY = {{0, 0, 0, 0, 0, 3}};
constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY = {{0, 0, 0, 0, 0, 5}};
// Unix accounts: S-1-22-1-<uid> for users, S-1-22-2-<gid> for groups.
constexpr SID_IDENTIFIER_AUTHORITY SECURITY_UNIX_AUTHORITY = {{0, 0, 0, 0, 0, 22}};

// ---- relative identifiers
constexpr DWORD SECURITY_NULL_RID = 0;
constexpr DWORD SECURITY_WORLD_RID = 0;
constexpr DWORD SECURITY_LOCAL_RID = 0;
constexpr DWORD SECURITY_CREATOR_OWNER_RID = 0;
constexpr DWORD SECURITY_CREATOR_GROUP_RID = 1;
constexpr DWORD SECURITY_NETWORK_RID = 2;
constexpr DWORD SECURITY_INTERACTIVE_RID = 4;
constexpr DWORD SECURITY_SERVICE_RID = 6;
constexpr DWORD SECURITY_ANONYMOUS_LOGON_RID = 7;
constexpr DWORD SECURITY_AUTHENTICATED_USER_RID = 11;
constexpr DWORD SECURITY_LOCAL_SYSTEM_RID = 18;
constexpr DWORD SECURITY_LOCAL_SERVICE_RID = 19;
constexpr DWORD SECURITY_NETWORK_SERVICE_RID = 20;
constexpr DWORD SECURITY_NT_NON_UNIQUE = 21;
constexpr DWORD SECURITY_BUILTIN_DOMAIN_RID = 32;
constexpr DWORD DOMAIN_USER_RID_ADMIN = 500;
constexpr DWORD DOMAIN_USER_RID_GUEST = 501;
constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 544;
constexpr DWORD DOMAIN_ALIAS_RID_USERS = 545;
constexpr DWORD DOMAIN_ALIAS_RID_GUESTS = 546;
constexpr DWORD DOMAIN_ALIAS_RID_POWER_USERS = 547;
constexpr DWORD DOMAIN_ALIAS_RID_REMOTE_DESKTOP_USERS = 555;
constexpr DWORD SECURITY_UNIX_USER_RID = 1;
constexpr DWORD SECURITY_UNIX_GROUP_RID = 2;

// ---- binary SIDs
// A new SID of `count` sub-authorities (0 to 8; the unused arguments are
// ignored). FALSE with ERROR_INVALID_PARAMETER for a count above 8 or a null
// argument; *sid is then nullptr. The caller releases it with FreeSid.
BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD sub0, DWORD sub1,
                              DWORD sub2, DWORD sub3, DWORD sub4, DWORD sub5, DWORD sub6, DWORD sub7, PSID* sid);
// Releases a SID from AllocateAndInitializeSid (nullptr is allowed); answers
// nullptr.
PVOID FreeSid(PSID sid);

// Revision 1 and at most 15 sub-authorities; FALSE for nullptr.
BOOL IsValidSid(PSID sid);
// 8 + 4 * count; 0 for an invalid SID.
DWORD GetLengthSid(PSID sid);
// The size of a SID of `count` sub-authorities.
DWORD GetSidLengthRequired(UCHAR count);
// TRUE when both are valid and equal byte for byte. FALSE otherwise, with
// ERROR_SUCCESS for two valid unequal SIDs and ERROR_INVALID_SID when either
// is invalid.
BOOL EqualSid(PSID a, PSID b);
// Copies `source` into `dest` of `destBytes` bytes. FALSE with
// ERROR_INSUFFICIENT_BUFFER when it does not fit, ERROR_INVALID_SID for an
// invalid source, ERROR_INVALID_PARAMETER for a null destination.
BOOL CopySid(DWORD destBytes, PSID dest, PSID source);

// Pointers into the SID itself (valid while it lives). Windows leaves these
// unchecked; here an invalid SID or an index at or beyond the count answers
// nullptr with ERROR_INVALID_SID / ERROR_INVALID_PARAMETER instead of a
// pointer past the end.
PSID_IDENTIFIER_AUTHORITY GetSidIdentifierAuthority(PSID sid);
PUCHAR GetSidSubAuthorityCount(PSID sid);
PDWORD GetSidSubAuthority(PSID sid, DWORD index);

// ---- text form
// "S-1-5-32-544". *text is local memory (LocalFree). FALSE with
// ERROR_INVALID_SID for an invalid SID, ERROR_INVALID_PARAMETER for a null
// text pointer; *text is then nullptr.
BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text);
BOOL ConvertSidToStringSidA(PSID sid, LPSTR* text);
// Parses the S-R-I-S... form (1 to 15 sub-authorities, revision 1, "S" and
// "0x" in either case, decimal numbers of at most ten digits that fit in 32
// bits, a hex authority of exactly twelve digits, nothing before or after) or
// a two-letter alias. *sid is local memory (LocalFree). FALSE with
// ERROR_INVALID_SID for any other text, ERROR_INVALID_PARAMETER for null
// pointers; *sid is then nullptr.
BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid);
BOOL ConvertStringSidToSidA(LPCSTR text, PSID* sid);

// ---- ownership helpers
// Owns a SID from AllocateAndInitializeSid (released with FreeSid).
struct FreeSidDeleter {
  void operator()(PSID sid) const { FreeSid(sid); }
};
using UniqueSid = std::unique_ptr<void, FreeSidDeleter>;

// Owns local memory: a SID from ConvertStringSidToSid, a SID string.
struct LocalFreeDeleter {
  void operator()(void* p) const { LocalFree(p); }
};
using UniqueLocalSid = std::unique_ptr<void, LocalFreeDeleter>;
template <typename T>
using UniqueLocal = std::unique_ptr<T, LocalFreeDeleter>;
