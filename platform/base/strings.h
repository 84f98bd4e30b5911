// The kernel's small string calls that Win32 code walks and compares text
// with: CharNextA, lstrlenA/W, lstrcmpiA/W.
//
// Compatibility: the Win32 contracts as the server's command-line scan uses
// them. Our ANSI code page is UTF-8, so CharNextA steps over one whole UTF-8
// character as it steps over a double-byte character on Windows, and never
// past the terminating zero. lstrcmpi compares without regard to case and
// answers <0, 0 or >0; equality is what Windows decides for the texts this
// system compares. The order of unequal texts is that of their upper-cased
// code points, not a locale's collation (which Windows uses): callers that
// sort for display must not rely on it.
#pragma once

#include "platform/base/types.h"

// ---- walking
// The next character after `lpsz`: one byte for ASCII, the whole sequence for
// a well-formed UTF-8 character, one byte for a byte that starts none. At the
// terminating zero (or for nullptr) answers `lpsz` itself.
LPSTR CharNextA(LPCSTR lpsz);

// ---- length
// Characters (bytes, code units) before the terminating zero; 0 for nullptr.
int lstrlenA(LPCSTR lpString);
int lstrlenW(LPCWSTR lpString);

// ---- comparison
// Case-insensitive comparison of two zero-terminated texts. nullptr sorts
// before every text, two nullptrs are equal. Ill-formed UTF-8 compares by
// its bytes.
int lstrcmpiA(LPCSTR lpString1, LPCSTR lpString2);
int lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2);
