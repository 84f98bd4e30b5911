// Binary SIDs and the strict text form. The text parser accepts exactly the
// documented grammar (plus the machine-independent SDDL aliases) so that a
// SID text from outside either names one SID or is refused; the user object
// has its own, deliberately lenient, parser and does not use this one.
#include "platform/security/sid.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/security/internal.h"

using namespace security_internal;

namespace {

constexpr DWORD kMaxAllocateSubAuthorities = 8;

// Longest text the grammar admits: "S-", a revision of ten digits (leading
// zeros), "-", "0x" and 12 digits, 15 times "-" and ten digits.
constexpr size_t kMaxSidText = 2 + 10 + 1 + 14 + 15 * 11;

bool Valid(const void* sid) {
  if (!sid) return false;
  const BYTE* b = static_cast<const BYTE*>(sid);
  return b[0] == SID_REVISION && b[1] <= SID_MAX_SUB_AUTHORITIES;
}

DWORD LengthOf(const void* sid) { return 8 + 4 * DWORD{SubAuthorityCountOf(sid)}; }

// Machine-independent SDDL SID aliases. Domain-relative ones (DA, DU, LA...)
// need a domain this platform does not have and are refused.
struct Alias {
  char text[3];
  BYTE authority;
  BYTE count;
  DWORD subs[2];
};
constexpr Alias kAliases[] = {
    {"WD", 1, 1, {SECURITY_WORLD_RID}},
    {"CO", 3, 1, {SECURITY_CREATOR_OWNER_RID}},
    {"CG", 3, 1, {SECURITY_CREATOR_GROUP_RID}},
    {"OW", 3, 1, {4}},
    {"NU", 5, 1, {SECURITY_NETWORK_RID}},
    {"IU", 5, 1, {SECURITY_INTERACTIVE_RID}},
    {"SU", 5, 1, {SECURITY_SERVICE_RID}},
    {"AN", 5, 1, {SECURITY_ANONYMOUS_LOGON_RID}},
    {"ED", 5, 1, {9}},
    {"PS", 5, 1, {10}},
    {"AU", 5, 1, {SECURITY_AUTHENTICATED_USER_RID}},
    {"RC", 5, 1, {12}},
    {"SY", 5, 1, {SECURITY_LOCAL_SYSTEM_RID}},
    {"LS", 5, 1, {SECURITY_LOCAL_SERVICE_RID}},
    {"NS", 5, 1, {SECURITY_NETWORK_SERVICE_RID}},
    {"BA", 5, 2, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}},
    {"BU", 5, 2, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS}},
    {"BG", 5, 2, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_GUESTS}},
    {"PU", 5, 2, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_POWER_USERS}},
    {"AO", 5, 2, {SECURITY_BUILTIN_DOMAIN_RID, 548}},
    {"SO", 5, 2, {SECURITY_BUILTIN_DOMAIN_RID, 549}},
    {"PO", 5, 2, {SECURITY_BUILTIN_DOMAIN_RID, 550}},
    {"BO", 5, 2, {SECURITY_BUILTIN_DOMAIN_RID, 551}},
    {"RE", 5, 2, {SECURITY_BUILTIN_DOMAIN_RID, 552}},
    {"RU", 5, 2, {SECURITY_BUILTIN_DOMAIN_RID, 554}},
    {"RD", 5, 2, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_REMOTE_DESKTOP_USERS}},
    {"NO", 5, 2, {SECURITY_BUILTIN_DOMAIN_RID, 556}},
};

// Reads the text into a SID. `Char` is char or char16_t; anything outside
// ASCII is simply not part of the grammar.
template <typename Char>
bool ParseSidText(const Char* text, SidBuffer* out) {
  size_t len = 0;
  while (text[len] != 0) {
    if (++len > kMaxSidText) return false;
  }
  const Char* p = text;
  const Char* end = text + len;

  if (len == 2) {
    for (const Alias& a : kAliases) {
      if (p[0] == Char(a.text[0]) && p[1] == Char(a.text[1])) {
        SID_IDENTIFIER_AUTHORITY auth = {{0, 0, 0, 0, 0, a.authority}};
        *out = a.count == 1 ? MakeSid(auth, {a.subs[0]}) : MakeSid(auth, {a.subs[0], a.subs[1]});
        return true;
      }
    }
    return false;
  }

  auto isDigit = [](Char c) { return c >= Char('0') && c <= Char('9'); };
  auto hexValue = [](Char c) -> int {
    if (c >= Char('0') && c <= Char('9')) return int(c - Char('0'));
    if (c >= Char('a') && c <= Char('f')) return int(c - Char('a')) + 10;
    if (c >= Char('A') && c <= Char('F')) return int(c - Char('A')) + 10;
    return -1;
  };
  // One decimal field: 1 to 10 digits, value within 32 bits.
  auto decimal = [&](uint64_t* value) {
    const Char* start = p;
    uint64_t v = 0;
    while (p < end && isDigit(*p)) {
      if (p - start == 10) return false;
      v = v * 10 + uint64_t(*p - Char('0'));
      ++p;
    }
    if (p == start || v > 0xFFFFFFFFu) return false;
    *value = v;
    return true;
  };
  auto dash = [&] {
    if (p == end || *p != Char('-')) return false;
    ++p;
    return true;
  };

  if (p == end || (*p != Char('S') && *p != Char('s'))) return false;
  ++p;
  uint64_t revision;
  if (!dash() || !decimal(&revision) || revision != SID_REVISION || !dash()) return false;

  uint64_t authority = 0;
  if (end - p >= 2 && p[0] == Char('0') && (p[1] == Char('x') || p[1] == Char('X'))) {
    p += 2;
    for (int i = 0; i < 12; ++i) {
      int h = p < end ? hexValue(*p) : -1;
      if (h < 0) return false;
      authority = (authority << 4) | unsigned(h);
      ++p;
    }
  } else if (!decimal(&authority)) {
    return false;
  }

  DWORD subs[SID_MAX_SUB_AUTHORITIES];
  BYTE count = 0;
  while (p < end) {
    uint64_t v;
    if (count == SID_MAX_SUB_AUTHORITIES || !dash() || !decimal(&v)) return false;
    subs[count++] = static_cast<DWORD>(v);
  }
  if (count == 0) return false;

  SidBuffer sid(8 + 4 * size_t{count});
  sid[0] = SID_REVISION;
  sid[1] = count;
  for (int i = 0; i < 6; ++i) sid[2 + i] = static_cast<BYTE>(authority >> (8 * (5 - i)));
  std::memcpy(sid.data() + 8, subs, 4 * size_t{count});
  *out = std::move(sid);
  return true;
}

template <typename Char>
BOOL ConvertStringSidToSidT(const Char* text, PSID* sid) {
  if (sid) *sid = nullptr;
  if (!text || !sid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SidBuffer parsed;
  if (!ParseSidText(text, &parsed)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  void* mem = LocalAlloc(LMEM_FIXED, parsed.size());
  if (!mem) return FALSE;  // LocalAlloc set the error
  std::memcpy(mem, parsed.data(), parsed.size());
  *sid = mem;
  return TRUE;
}

template <typename Char>
BOOL ConvertSidToStringSidT(PSID sid, Char** text) {
  if (text) *text = nullptr;
  if (!text) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!Valid(sid)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  const std::string s = FormatSid(sid);
  auto* out = static_cast<Char*>(LocalAlloc(LMEM_FIXED, (s.size() + 1) * sizeof(Char)));
  if (!out) return FALSE;
  // The text is ASCII, so widening each byte is the UTF-16 form.
  for (size_t i = 0; i < s.size(); ++i) out[i] = static_cast<Char>(s[i]);
  out[s.size()] = 0;
  *text = out;
  return TRUE;
}

}  // namespace

std::string security_internal::FormatSid(const void* sid) {
  char buf[kMaxSidText + 1];
  const uint64_t authority = AuthorityOf(sid);
  int n;
  if (authority <= 0xFFFFFFFFu) {
    n = std::snprintf(buf, sizeof buf, "S-%u-%u", unsigned{SID_REVISION}, static_cast<unsigned>(authority));
  } else {
    n = std::snprintf(buf, sizeof buf, "S-%u-0x%012llX", unsigned{SID_REVISION},
                      static_cast<unsigned long long>(authority));
  }
  std::string s(buf, static_cast<size_t>(n));
  for (unsigned i = 0; i < SubAuthorityCountOf(sid); ++i) {
    n = std::snprintf(buf, sizeof buf, "-%u", static_cast<unsigned>(SubAuthorityOf(sid, i)));
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD sub0, DWORD sub1,
                              DWORD sub2, DWORD sub3, DWORD sub4, DWORD sub5, DWORD sub6, DWORD sub7, PSID* sid) {
  if (sid) *sid = nullptr;
  if (!authority || !sid || count > kMaxAllocateSubAuthorities) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD subs[kMaxAllocateSubAuthorities] = {sub0, sub1, sub2, sub3, sub4, sub5, sub6, sub7};
  auto* b = static_cast<BYTE*>(std::malloc(GetSidLengthRequired(count)));
  if (!b) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  b[0] = SID_REVISION;
  b[1] = count;
  std::memcpy(b + 2, authority->Value, 6);
  std::memcpy(b + 8, subs, 4 * size_t{count});
  *sid = b;
  return TRUE;
}

PVOID FreeSid(PSID sid) {
  std::free(sid);
  return nullptr;
}

BOOL IsValidSid(PSID sid) { return Valid(sid) ? TRUE : FALSE; }

DWORD GetLengthSid(PSID sid) { return Valid(sid) ? LengthOf(sid) : 0; }

DWORD GetSidLengthRequired(UCHAR count) { return 8 + 4 * DWORD{count}; }

BOOL EqualSid(PSID a, PSID b) {
  if (!Valid(a) || !Valid(b)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  const DWORD len = LengthOf(a);
  return len == LengthOf(b) && std::memcmp(a, b, len) == 0 ? TRUE : FALSE;
}

BOOL CopySid(DWORD destBytes, PSID dest, PSID source) {
  if (!Valid(source)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  if (!dest) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD len = LengthOf(source);
  if (destBytes < len) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memmove(dest, source, len);
  return TRUE;
}

PSID_IDENTIFIER_AUTHORITY GetSidIdentifierAuthority(PSID sid) {
  if (!Valid(sid)) {
    SetLastError(ERROR_INVALID_SID);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<PSID_IDENTIFIER_AUTHORITY>(static_cast<BYTE*>(sid) + 2);
}

PUCHAR GetSidSubAuthorityCount(PSID sid) {
  if (!Valid(sid)) {
    SetLastError(ERROR_INVALID_SID);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return static_cast<BYTE*>(sid) + 1;
}

PDWORD GetSidSubAuthority(PSID sid, DWORD index) {
  if (!Valid(sid)) {
    SetLastError(ERROR_INVALID_SID);
    return nullptr;
  }
  if (index >= SubAuthorityCountOf(sid)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<PDWORD>(static_cast<BYTE*>(sid) + 8 + 4 * index);
}

BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text) { return ConvertSidToStringSidT(sid, text); }
BOOL ConvertSidToStringSidA(PSID sid, LPSTR* text) { return ConvertSidToStringSidT(sid, text); }
BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid) { return ConvertStringSidToSidT(text, sid); }
BOOL ConvertStringSidToSidA(LPCSTR text, PSID* sid) { return ConvertStringSidToSidT(text, sid); }
