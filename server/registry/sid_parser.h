// The user object's reader of SID strings ("S-1-5-21-..."), which turns the
// text a client set into the parts of a binary SID for the account lookup.
//
// Compatibility: this is deliberately lenient and must stay so. Stored
// registers and the printing component hand us whatever text they have, and
// the account name shown for it depends on exactly these rules: the text
// before the first dash and the revision are not examined, an authority
// starting "0x" is up to six two-digit hex groups, any other authority is one
// unsigned decimal number stored in the four low bytes, at most eight
// sub-authorities are taken (the rest of the text stays with the eighth and is
// ignored), a piece that does not begin with a number counts as 0, and text
// after a number is ignored. Numbers are read the way the C library's "%lu"
// reads them on a 32-bit ULONG: leading blanks skipped, an optional sign,
// digits accumulated modulo 2^32.
#pragma once

#include "platform/base/types.h"

struct SidStringParts {
  BYTE authority[6];   // identifier authority, most significant byte first
  BYTE subCount;       // 1..8
  DWORD subAuthority[8];
};

// Longest text the reader accepts, in UTF-16 code units.
constexpr size_t kMaxSidStringLength = 1023;

// Splits text (zero-terminated; nullptr allowed) into SID parts. false for a
// null, empty or over-long text, or one without three dashes; *out is then
// left untouched.
bool ParseSidString(LPCWSTR text, SidStringParts* out);
