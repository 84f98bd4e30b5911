#include "server/registry/sid_parser.h"

#include <string>

#include "platform/base/utf.h"

namespace {

bool IsBlank(WCHAR c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

int HexDigit(WCHAR c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// "%lu" on a 32-bit unsigned long: blanks, optional sign, decimal digits
// accumulated with wrap-around, a minus negating the result. No digits at all
// gives 0, which is what the caller's zero-initialised variable keeps when the
// conversion fails.
DWORD ReadDecimal(std::u16string_view s) {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) {
    negative = s[i] == u'-';
    ++i;
  }
  DWORD value = 0;
  bool any = false;
  for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i) {
    value = value * 10u + static_cast<DWORD>(s[i] - u'0');
    any = true;
  }
  if (!any) return 0;
  return negative ? static_cast<DWORD>(0u - value) : value;
}

// "0x%02hx%02hx%02hx%02hx%02hx%02hx" after the "0x": each group skips blanks
// and takes one or two hex digits; the first group that finds none ends the
// reading, leaving the remaining bytes 0.
void ReadHexAuthority(std::u16string_view s, BYTE out[6]) {
  size_t i = 0;
  for (int group = 0; group < 6; ++group) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    int digits = 0;
    unsigned value = 0;
    while (digits < 2 && i < s.size() && HexDigit(s[i]) >= 0) {
      value = value * 16 + static_cast<unsigned>(HexDigit(s[i]));
      ++i;
      ++digits;
    }
    if (digits == 0) return;
    out[group] = static_cast<BYTE>(value);
  }
}

}  // namespace

bool ParseSidString(LPCWSTR text, SidStringParts* out) {
  if (text == nullptr) return false;
  const size_t len = WcsLen(text);
  if (len == 0 || len > kMaxSidStringLength) return false;
  const std::u16string_view s(text, len);

  const size_t dash1 = s.find(u'-');
  if (dash1 == s.npos) return false;
  const size_t dash2 = s.find(u'-', dash1 + 1);
  if (dash2 == s.npos) return false;
  const size_t dash3 = s.find(u'-', dash2 + 1);
  if (dash3 == s.npos) return false;

  SidStringParts parts{};
  const std::u16string_view authority = s.substr(dash2 + 1, dash3 - dash2 - 1);
  if (authority.size() >= 2 && authority[0] == u'0' && authority[1] == u'x') {
    ReadHexAuthority(authority.substr(2), parts.authority);
  } else {
    const DWORD value = ReadDecimal(authority);
    parts.authority[2] = static_cast<BYTE>(value >> 24);
    parts.authority[3] = static_cast<BYTE>(value >> 16);
    parts.authority[4] = static_cast<BYTE>(value >> 8);
    parts.authority[5] = static_cast<BYTE>(value);
  }

  // Pieces after the third dash; the eighth keeps the rest of the text, and
  // only its leading number counts.
  size_t start = dash3 + 1;
  for (;;) {
    const size_t next = parts.subCount == 7 ? s.npos : s.find(u'-', start);
    const size_t end = next == s.npos ? s.size() : next;
    parts.subAuthority[parts.subCount++] = ReadDecimal(s.substr(start, end - start));
    if (next == s.npos) break;
    start = next + 1;
  }
  *out = parts;
  return true;
}
