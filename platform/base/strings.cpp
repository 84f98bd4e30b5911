// CharNextA, lstrlen and lstrcmpi over UTF-8 and UTF-16 text.
#include "platform/base/strings.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace {

// The C library's Unicode case tables ("C.UTF-8" is built into the C library
// on every system we support); without them only ASCII letters are mapped.
locale_t CaseLocale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

uint32_t Upcase(uint32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return c;
  locale_t loc = CaseLocale();
  if (loc == static_cast<locale_t>(nullptr)) return c;
  return static_cast<uint32_t>(towupper_l(static_cast<wint_t>(c), loc));
}

// Above every code point: a byte that starts no well-formed UTF-8 character
// stands for itself there, so such bytes compare by value and never equal a
// character.
constexpr uint32_t kStrayByte = 0x110000;

// Decodes the character at `s` (not at its terminator). Sets *length to the
// bytes it takes: the whole sequence when well formed, else 1.
uint32_t DecodeUtf8(const unsigned char* s, int* length) {
  const unsigned char b = s[0];
  *length = 1;
  if (b < 0x80) return b;
  int need;
  uint32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1, cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2, cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;  // no overlong forms
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3, cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return kStrayByte + b;
  }
  for (int i = 1; i <= need; ++i) {
    const unsigned char c = s[i];  // a terminator fails the range test and stops here
    if (c < (i == 1 ? lo : 0x80) || c > (i == 1 ? hi : 0xBF)) return kStrayByte + b;
    cp = (cp << 6) | (c & 0x3F);
  }
  *length = need + 1;
  return cp;
}

uint32_t DecodeUtf16(const char16_t* s, int* length) {
  const char16_t u = s[0];
  *length = 1;
  if (u >= 0xD800 && u <= 0xDBFF && s[1] >= 0xDC00 && s[1] <= 0xDFFF) {
    *length = 2;
    return 0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) + (s[1] - 0xDC00);
  }
  return u;  // an unpaired surrogate stands for itself
}

template <typename Char, typename Decode>
int CompareIgnoringCase(const Char* a, const Char* b, Decode decode) {
  if (a == nullptr || b == nullptr) return (a == nullptr ? 0 : 1) - (b == nullptr ? 0 : 1);
  for (;;) {
    if (*a == 0 || *b == 0) return (*a != 0) - (*b != 0);
    int la, lb;
    const uint32_t ca = Upcase(decode(a, &la));
    const uint32_t cb = Upcase(decode(b, &lb));
    if (ca != cb) return ca < cb ? -1 : 1;
    a += la;
    b += lb;
  }
}

}  // namespace

LPSTR CharNextA(LPCSTR lpsz) {
  if (lpsz == nullptr || *lpsz == 0) return const_cast<LPSTR>(lpsz);
  int length;
  DecodeUtf8(reinterpret_cast<const unsigned char*>(lpsz), &length);
  return const_cast<LPSTR>(lpsz + length);
}

int lstrlenA(LPCSTR lpString) {
  if (lpString == nullptr) return 0;
  int n = 0;
  while (lpString[n] != 0) ++n;
  return n;
}

int lstrlenW(LPCWSTR lpString) {
  if (lpString == nullptr) return 0;
  int n = 0;
  while (lpString[n] != 0) ++n;
  return n;
}

int lstrcmpiA(LPCSTR lpString1, LPCSTR lpString2) {
  return CompareIgnoringCase(reinterpret_cast<const unsigned char*>(lpString1),
                             reinterpret_cast<const unsigned char*>(lpString2), DecodeUtf8);
}

int lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2) {
  return CompareIgnoringCase(lpString1, lpString2, DecodeUtf16);
}
