// Values: reading, writing and deleting them.
#include <string>
#include <string_view>

#include "internal/forms.h"
#include "internal/handles.h"
#include "internal/session.h"
#include "platform/base/utf.h"

namespace tavrik::registry {
namespace {

// ---- operations on UTF-16 names

LSTATUS QueryValueW(const KeyObj& k, std::u16string_view name, DWORD* type, std::string* data) {
  LSTATUS st = CheckAccess(k, KEY_QUERY_VALUE);
  if (st != ERROR_SUCCESS) return st;
  if (k.users_root) return ERROR_FILE_NOT_FOUND;
  Session s;
  if ((st = s.Start(k)) != ERROR_SUCCESS) return st;
  st = s.conn().GetValue(k.id, FoldName(name), type, data);
  return s.Explain(k.id, st);
}

LSTATUS SetValueW(const KeyObj& k, std::u16string_view name, DWORD type, const void* data, size_t size) {
  LSTATUS st = CheckAccess(k, KEY_SET_VALUE);
  if (st != ERROR_SUCCESS) return st;
  if (k.users_root) return ERROR_ACCESS_DENIED;
  if (name.size() > REG_MAX_VALUE_NAME) return ERROR_INVALID_PARAMETER;
  Session s;
  if ((st = s.Start(k)) != ERROR_SUCCESS) return st;
  // The time stamp goes first: should the value write then fail, a newer
  // stamp is all that remains, so no savepoint is needed around the two.
  if ((st = s.Begin(true)) != ERROR_SUCCESS) return st;
  st = s.Touch(k.id);
  if (st == ERROR_SUCCESS) st = s.conn().SetValue(k.id, name, type, data, size);
  return s.End(st);
}

LSTATUS DeleteValueW(const KeyObj& k, std::u16string_view name) {
  LSTATUS st = CheckAccess(k, KEY_SET_VALUE);
  if (st != ERROR_SUCCESS) return st;
  if (k.users_root) return ERROR_ACCESS_DENIED;
  Session s;
  if ((st = s.Start(k)) != ERROR_SUCCESS) return st;
  DWORD type;
  std::string data;
  if ((st = s.Explain(k.id, s.conn().GetValue(k.id, FoldName(name), &type, &data))) != ERROR_SUCCESS) return st;
  if ((st = s.Begin()) != ERROR_SUCCESS) return st;
  st = s.Explain(k.id, s.conn().DeleteValue(k.id, FoldName(name)));
  if (st == ERROR_SUCCESS) st = s.Touch(k.id);
  return s.End(st);
}

// ---- shared bodies of the A and W forms

LSTATUS QueryValueCommon(HKEY hKey, std::u16string_view name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD cb, bool ansi) {
  if (reserved != nullptr || (data != nullptr && cb == nullptr)) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<KeyObj> k;
  LSTATUS st = Resolve(hKey, &k);
  DWORD t = REG_NONE;
  std::string raw;
  if (st == ERROR_SUCCESS) st = QueryValueW(*k, name, &t, &raw);
  if (st != ERROR_SUCCESS) {
    if (type != nullptr) *type = REG_NONE;
    if (cb != nullptr) *cb = 0;
    return st;
  }
  if (ansi) raw = AnsiData(t, raw);
  st = CopyData(raw, data, cb);
  if (type != nullptr) *type = t;
  return st;
}

LSTATUS SetValueCommon(HKEY hKey, std::u16string_view name, DWORD type, const BYTE* data, DWORD cb, bool ansi) {
  if (data == nullptr && cb != 0) return ERROR_NOACCESS;
  std::shared_ptr<KeyObj> k;
  LSTATUS st = Resolve(hKey, &k);
  if (st != ERROR_SUCCESS) return st;
  if (ansi && IsStringType(type)) {
    std::u16string w = Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data), cb));
    return SetValueW(*k, name, type, w.data(), w.size() * 2);
  }
  return SetValueW(*k, name, type, data, cb);
}

LSTATUS DeleteValueCommon(HKEY hKey, std::u16string_view name) {
  std::shared_ptr<KeyObj> k;
  LSTATUS st = Resolve(hKey, &k);
  if (st != ERROR_SUCCESS) return st;
  return DeleteValueW(*k, name);
}

}  // namespace
}  // namespace tavrik::registry

using namespace tavrik::registry;

// ---- values

LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
  return QueryValueCommon(hKey, W(lpValueName), lpReserved, lpType, lpData, lpcbData, true);
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
  return QueryValueCommon(hKey, Wv(lpValueName), lpReserved, lpType, lpData, lpcbData, false);
}

LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
  return SetValueCommon(hKey, W(lpValueName), dwType, lpData, cbData, true);
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
  return SetValueCommon(hKey, Wv(lpValueName), dwType, lpData, cbData, false);
}

LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) { return DeleteValueCommon(hKey, W(lpValueName)); }

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) { return DeleteValueCommon(hKey, Wv(lpValueName)); }

