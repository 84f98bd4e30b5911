// The A and W forms: names and strings in, names and data out.
#include "internal/forms.h"

#include <cstring>

namespace tavrik::registry {

// ---- arguments in

std::u16string W(LPCSTR s) { return s == nullptr ? std::u16string() : Utf8ToUtf16(s); }
// The view borrows the caller's buffer, so it must not outlive s.
std::u16string_view Wv(LPCWSTR s) { return s == nullptr ? std::u16string_view() : std::u16string_view(s, WcsLen(s)); }

// Keeps null apart from an empty string, a difference that W loses.
std::optional<std::u16string> OptW(LPCSTR s) {
  return s == nullptr ? std::nullopt : std::optional<std::u16string>(Utf8ToUtf16(s));
}
std::optional<std::u16string> OptW(LPCWSTR s) {
  return s == nullptr ? std::nullopt : std::optional<std::u16string>(std::u16string(Wv(s)));
}
// The pointer aims into o itself, so o must outlive its use.
const std::u16string* Ptr(const std::optional<std::u16string>& o) { return o ? &*o : nullptr; }

// ---- value data

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// An odd last byte is dropped: 5 bytes give 2 units.
std::u16string U16FromBytes(const std::string& bytes) {
  std::u16string s(bytes.size() / 2, u'\0');
  if (!s.empty()) memcpy(s.data(), bytes.data(), s.size() * 2);
  return s;
}

// Conversion can change the length, so sizes must be taken from the result, not from raw.
std::string AnsiData(DWORD type, const std::string& raw) {
  return IsStringType(type) ? Utf16ToUtf8(U16FromBytes(raw)) : raw;
}

// ---- results out

LSTATUS CopyData(const std::string& bytes, LPBYTE data, LPDWORD cb) {
  // Checked before the cast below, which would otherwise cut the size to its low 32 bits.
  if (bytes.size() > 0xFFFFFFFFull) return ERROR_NOT_ENOUGH_MEMORY;
  const DWORD need = static_cast<DWORD>(bytes.size());
  if (cb == nullptr) return ERROR_SUCCESS;  // the caller wanted only the type
  if (data == nullptr) {
    *cb = need;
    return ERROR_SUCCESS;
  }
  // Nothing is copied when the buffer is short: 10 bytes into 4 sets *cb to 10.
  if (*cb < need) {
    *cb = need;
    return ERROR_MORE_DATA;
  }
  if (need != 0) memcpy(data, bytes.data(), need);
  *cb = need;
  return ERROR_SUCCESS;
}

void SetFileTime(PFILETIME ft, uint64_t t) {
  if (ft == nullptr) return;
  // The cast keeps the low half: 0x100000002 splits into low 2, high 1.
  ft->dwLowDateTime = static_cast<DWORD>(t);
  ft->dwHighDateTime = static_cast<DWORD>(t >> 32);
}

}  // namespace tavrik::registry
