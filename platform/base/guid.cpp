// GUID text forms: "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", upper-case when
// written, either case when read. Data1..Data3 are written as numbers (most
// significant digit first); Data4 as its eight bytes in order.
#include "platform/base/guid.h"

#include "platform/base/hresult.h"

namespace {

constexpr size_t kBareLength = 36;    // 32 hex digits and 4 dashes
constexpr size_t kBracedLength = 38;  // with the braces

int HexValue(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Parses the 36-character bare form. Works on narrow and wide text alike.
template <class Char>
bool ParseBare(std::basic_string_view<Char> t, GUID* out) {
  if (t.size() != kBareLength) return false;
  // Positions of the dashes; every other position is a hex digit.
  if (t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return false;
  uint8_t bytes[16];
  size_t b = 0;
  for (size_t i = 0; i < kBareLength;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      ++i;
      continue;
    }
    const int hi = HexValue(static_cast<char32_t>(t[i]));
    const int lo = HexValue(static_cast<char32_t>(t[i + 1]));
    if (hi < 0 || lo < 0) return false;
    bytes[b++] = static_cast<uint8_t>((hi << 4) | lo);
    i += 2;
  }
  GUID g;
  g.Data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  g.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  g.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
  *out = g;
  return true;
}

template <class Char>
bool Parse(std::basic_string_view<Char> t, GUID* out, bool braces_required) {
  if (out == nullptr) return false;
  if (t.size() == kBracedLength) {
    if (t.front() != '{' || t.back() != '}') return false;
    return ParseBare(t.substr(1, kBareLength), out);
  }
  if (braces_required) return false;
  return ParseBare(t, out);
}

std::string Format(REFGUID g, bool braces) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(kBracedLength);
  auto put = [&](uint64_t v, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) s.push_back(kDigits[(v >> shift) & 0xF]);
  };
  if (braces) s.push_back('{');
  put(g.Data1, 8);
  s.push_back('-');
  put(g.Data2, 4);
  s.push_back('-');
  put(g.Data3, 4);
  s.push_back('-');
  put(g.Data4[0], 2);
  put(g.Data4[1], 2);
  s.push_back('-');
  for (int i = 2; i < 8; ++i) put(g.Data4[i], 2);
  if (braces) s.push_back('}');
  return s;
}

// The Win32 parsers: braced form only; a null string is GUID_NULL; on
// failure the out parameter is cleared.
HRESULT Win32Parse(LPCOLESTR text, GUID* out, HRESULT malformed) {
  if (out == nullptr) return E_INVALIDARG;
  if (text == nullptr) {
    *out = GUID_NULL;
    return S_OK;
  }
  // Never read past what a GUID can hold: a longer string is malformed anyway.
  size_t n = 0;
  while (n <= kBracedLength && text[n] != 0) ++n;
  if (!Parse(std::u16string_view(text, n), out, /*braces_required=*/true)) {
    *out = GUID_NULL;
    return malformed;
  }
  return S_OK;
}

}  // namespace

bool GuidFromString(std::string_view text, GUID* out) { return Parse(text, out, false); }

bool GuidFromString(std::u16string_view text, GUID* out) { return Parse(text, out, false); }

std::string GuidToString(REFGUID g, bool braces) { return Format(g, braces); }

std::u16string GuidToU16String(REFGUID g, bool braces) {
  const std::string s = Format(g, braces);
  return std::u16string(s.begin(), s.end());  // ASCII only
}

int StringFromGUID2(REFGUID g, LPOLESTR buf, int cch) {
  constexpr int kNeeded = static_cast<int>(kBracedLength) + 1;
  if (buf == nullptr || cch < kNeeded) return 0;
  const std::string s = Format(g, true);
  for (size_t i = 0; i < s.size(); ++i) buf[i] = static_cast<OLECHAR>(s[i]);
  buf[s.size()] = 0;
  return kNeeded;
}

// CLSIDFromString on Windows also accepts a ProgID and looks it up in the
// registry; this module sits below the registry, so here a ProgID is simply a
// malformed class string and ProgIDs are resolved by the COM layer.
HRESULT CLSIDFromString(LPCOLESTR text, CLSID* out) { return Win32Parse(text, out, CO_E_CLASSSTRING); }

// IIDFromString reports a malformed string with E_INVALIDARG, as documented.
HRESULT IIDFromString(LPCOLESTR text, IID* out) { return Win32Parse(text, out, E_INVALIDARG); }
