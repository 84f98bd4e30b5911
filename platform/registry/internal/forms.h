// Private to platform/registry: the A and W forms of the calls. The A forms
// take and give UTF-8 (our ANSI code page), the W forms UTF-16; both copy
// their results into the caller's buffers with the Win32 size contracts.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/utf.h"
#include "platform/registry/registry.h"

namespace tavrik::registry {

// ---- arguments in
// A null string is an empty name.
std::u16string W(LPCSTR s);
std::u16string_view Wv(LPCWSTR s);
// A null string stays absent (where the call tells the two apart).
std::optional<std::u16string> OptW(LPCSTR s);
std::optional<std::u16string> OptW(LPCWSTR s);
const std::u16string* Ptr(const std::optional<std::u16string>& o);

// ---- value data
bool IsStringType(DWORD type);
std::u16string U16FromBytes(const std::string& bytes);
// Value data as the A form hands it out: text types in UTF-8.
std::string AnsiData(DWORD type, const std::string& raw);

// ---- results out
// Copies value data out with the size contract of RegQueryValueEx.
LSTATUS CopyData(const std::string& bytes, LPBYTE data, LPDWORD cb);
// A FILETIME count into *ft, when the caller asked for it.
void SetFileTime(PFILETIME ft, uint64_t t);
// Copies a name into a character buffer whose size counts the terminating
// zero; on success the size becomes the length without it.
template <typename Ch>
LSTATUS CopyName(const std::basic_string<Ch>& name, Ch* buf, LPDWORD cch) {
  if (name.size() + 1 > *cch) return ERROR_MORE_DATA;
  std::copy(name.begin(), name.end(), buf);
  buf[name.size()] = Ch{};
  *cch = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// A name in the form of the call: UTF-16 for W, UTF-8 for A.
template <typename Ch>
std::basic_string<Ch> Form(const std::u16string& s);
template <>
inline std::u16string Form<char16_t>(const std::u16string& s) {
  return s;
}
template <>
inline std::string Form<char>(const std::u16string& s) {
  return Utf16ToUtf8(s);
}

}  // namespace tavrik::registry
