// Private to platform/security: SIDs held by value while the module works on
// them, their parts read without assuming the caller's buffer is aligned, and
// the step from an HRESULT back to a Win32 code for calls that report
// through GetLastError.
#pragma once

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/base/hresult.h"
#include "platform/security/sid.h"

namespace security_internal {

// A valid SID's bytes (8 + 4 * count).
using SidBuffer = std::vector<BYTE>;

inline BYTE SubAuthorityCountOf(const void* sid) { return static_cast<const BYTE*>(sid)[1]; }

inline DWORD SubAuthorityOf(const void* sid, unsigned index) {
  DWORD v;
  std::memcpy(&v, static_cast<const BYTE*>(sid) + 8 + 4 * index, sizeof v);
  return v;
}

// The 48-bit identifier authority as a number.
inline uint64_t AuthorityOf(const void* sid) {
  const BYTE* a = static_cast<const BYTE*>(sid) + 2;
  uint64_t v = 0;
  for (int i = 0; i < 6; ++i) v = (v << 8) | a[i];
  return v;
}

inline SidBuffer MakeSid(const SID_IDENTIFIER_AUTHORITY& authority, std::initializer_list<DWORD> subs) {
  SidBuffer sid(8 + 4 * subs.size());
  sid[0] = SID_REVISION;
  sid[1] = static_cast<BYTE>(subs.size());
  std::memcpy(sid.data() + 2, authority.Value, 6);
  unsigned i = 0;
  for (DWORD s : subs) std::memcpy(sid.data() + 8 + 4 * i++, &s, 4);
  return sid;
}

// The SID text of a valid SID, as ConvertSidToStringSid gives it.
std::string FormatSid(const void* sid);

// The Win32 code inside an HRESULT (ERROR_GEN_FAILURE when it holds none).
inline DWORD Win32FromHResult(HRESULT hr) {
  if (hr == E_OUTOFMEMORY) return ERROR_NOT_ENOUGH_MEMORY;
  return HRESULT_FACILITY(hr) == FACILITY_WIN32 ? HRESULT_CODE(hr) : ERROR_GEN_FAILURE;
}

}  // namespace security_internal
