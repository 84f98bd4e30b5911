// Enumeration: subkeys and values by index, and what RegQueryInfoKey tells
// about a key (counts, longest names and data in the form of the call).
#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

#include "internal/forms.h"
#include "internal/handles.h"
#include "internal/hive_files.h"
#include "internal/session.h"
#include "platform/base/utf.h"

namespace tavrik::registry {
namespace {

// ---- cursors

// A batch: enough rows that the query's own cost vanishes among them, few
// enough bytes that a key of large values does not hold much memory.
constexpr size_t kBatchRows = 256;
constexpr size_t kBatchBytes = 256 * 1024;

// Finds item `index` through the key's cursor, fetching a batch when the
// cursor does not hold it, and hands it to `use` while the session is held.
// `fetch(offset, after, rows, last)` reads a batch from position `offset`,
// or after the row `after` when that is not null.
template <typename Record, typename Fetch, typename Use>
LSTATUS ThroughCursor(Session& s, EnumCursor<Record>& cur, DWORD index, Fetch fetch, Use use) {
  const uint64_t changes = s.hive().changes.load(std::memory_order_relaxed);
  const bool usable = index != 0 && cur.conn == &s.conn() && cur.changes == changes;
  if (usable && index >= cur.first && index - cur.first < cur.rows.size()) return use(cur.rows[index - cur.first]);
  int64_t version = 0;
  LSTATUS st = s.conn().DataVersion(&version);
  if (st != ERROR_SUCCESS) return st;
  const bool follows = usable && !cur.rows.empty() && index - cur.first == cur.rows.size() &&
                       version == cur.data_version;
  if (follows && cur.last) return ERROR_NO_MORE_ITEMS;
  // The batch goes into the cursor's own rows, reusing their storage; the
  // cursor is unusable until it is whole.
  bool last = false;
  cur.conn = nullptr;
  st = fetch(index, follows ? &cur.rows.back() : nullptr, &cur.rows, &last);
  if (st != ERROR_SUCCESS) return st;
  cur.conn = &s.conn();
  cur.changes = changes;
  cur.data_version = version;
  cur.first = index;
  cur.last = last;
  if (cur.rows.empty()) return ERROR_NO_MORE_ITEMS;
  return use(cur.rows.front());
}

// ---- operations on UTF-16 names

template <typename Use>
LSTATUS EnumKeyW(const KeyObj& k, DWORD index, Use use) {
  LSTATUS st = CheckAccess(k, KEY_ENUMERATE_SUB_KEYS);
  if (st != ERROR_SUCCESS) return st;
  if (k.users_root) {
    std::vector<uid_t> uids = ListUserHives();
    if (index >= uids.size()) return ERROR_NO_MORE_ITEMS;
    SubkeyRecord rec;
    rec.name = UserSidName(uids[index]);
    return use(rec);
  }
  Session s;
  if ((st = s.Start(k)) != ERROR_SUCCESS) return st;
  auto fetch = [&](DWORD offset, const SubkeyRecord* after, std::vector<SubkeyRecord>* rows, bool* last) {
    // The row continued from is among those the fetch overwrites: its name
    // is copied first.
    std::string from;
    if (after != nullptr) from = after->fold;
    return s.conn().EnumSubkeys(k.id, offset, after ? &from : nullptr, kBatchRows, rows, last);
  };
  return s.Explain(k.id, ThroughCursor(s, k.subkeys.get(), index, fetch, use));
}

template <typename Use>
LSTATUS EnumValueW(const KeyObj& k, DWORD index, Use use) {
  LSTATUS st = CheckAccess(k, KEY_QUERY_VALUE);
  if (st != ERROR_SUCCESS) return st;
  if (k.users_root) return ERROR_NO_MORE_ITEMS;
  Session s;
  if ((st = s.Start(k)) != ERROR_SUCCESS) return st;
  auto fetch = [&](DWORD offset, const ValueRecord* after, std::vector<ValueRecord>* rows, bool* last) {
    const int64_t from = after ? after->rowid : 0;  // copied before the rows are overwritten
    return s.conn().EnumValues(k.id, offset, after ? &from : nullptr, kBatchRows, kBatchBytes, rows, last);
  };
  return s.Explain(k.id, ThroughCursor(s, k.values.get(), index, fetch, use));
}

LSTATUS VisitValues(const KeyObj& k, RegValueVisitor visit, void* context, DWORD* visited) {
  LSTATUS st = CheckAccess(k, KEY_QUERY_VALUE);
  if (st != ERROR_SUCCESS) return st;
  if (k.users_root) return ERROR_SUCCESS;  // HKEY_USERS holds no values
  Session s;
  if ((st = s.Start(k)) != ERROR_SUCCESS) return st;
  st = s.conn().VisitValues(k.id, visit, context, visited);
  // No row: a deleted key says so, as RegEnumValueW's index 0 would.
  if (st == ERROR_SUCCESS && *visited == 0) return s.conn().KeyAlive(k.id);
  return st;
}

// Lengths in the A form: UTF-8 bytes, which take a walk over every name and
// datum. Only the parts asked for are counted, and the A form's lengths
// only when asked for (`ansi`).
LSTATUS QueryInfoW(const KeyObj& k, bool ansi, unsigned parts, KeyInfoRecord* info) {
  LSTATUS st = CheckAccess(k, KEY_QUERY_VALUE);
  if (st != ERROR_SUCCESS) return st;
  *info = KeyInfoRecord{};
  if (k.users_root) {
    std::vector<uid_t> uids = ListUserHives();
    info->subkeys = static_cast<DWORD>(uids.size());
    for (uid_t u : uids) {
      info->max_subkey_len = std::max<DWORD>(info->max_subkey_len, static_cast<DWORD>(UserSidName(u).size()));
    }
    return ERROR_SUCCESS;
  }
  Session s;
  if ((st = s.Start(k)) != ERROR_SUCCESS) return st;
  if ((st = s.conn().QueryInfo(k.id, parts, info)) != ERROR_SUCCESS) return st;
  if (ansi) {
    info->max_class_len = static_cast<DWORD>(Utf16ToUtf8(info->klass).size());
    if (parts & kInfoSubkeys) {
      std::vector<std::u16string> names;
      if ((st = s.conn().AllSubkeyNames(k.id, &names)) != ERROR_SUCCESS) return st;
      info->max_subkey_len = 0;
      for (auto& n : names) info->max_subkey_len = std::max<DWORD>(info->max_subkey_len, Utf16ToUtf8(n).size());
    }
    if (parts & kInfoValues) {
      std::vector<ValueRecord> values;
      if ((st = s.conn().AllValues(k.id, &values)) != ERROR_SUCCESS) return st;
      info->max_value_name_len = info->max_value_len = 0;
      for (auto& v : values) {
        info->max_value_name_len = std::max<DWORD>(info->max_value_name_len, Utf16ToUtf8(v.name).size());
        info->max_value_len = std::max<DWORD>(info->max_value_len, AnsiData(v.type, v.data).size());
      }
    }
  }
  return ERROR_SUCCESS;
}

// ---- shared bodies of the A and W forms

template <typename Ch>
LSTATUS EnumKeyCommon(HKEY hKey, DWORD index, Ch* name, LPDWORD cch_name, LPDWORD reserved, Ch* klass,
                      LPDWORD cch_class, PFILETIME ft) {
  if (name == nullptr || cch_name == nullptr || reserved != nullptr || (klass != nullptr && cch_class == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  std::shared_ptr<KeyObj> k;
  LSTATUS st = Resolve(hKey, &k);
  if (st != ERROR_SUCCESS) return st;
  return EnumKeyW(*k, index, [&](const SubkeyRecord& rec) -> LSTATUS {
    const auto n = Form<Ch>(rec.name);
    const auto c = Form<Ch>(rec.klass);
    if (n.size() + 1 > *cch_name) return ERROR_MORE_DATA;
    if (klass != nullptr && c.size() + 1 > *cch_class) return ERROR_MORE_DATA;
    CopyName(n, name, cch_name);
    if (klass != nullptr) CopyName(c, klass, cch_class);
    else if (cch_class != nullptr) *cch_class = static_cast<DWORD>(c.size());
    SetFileTime(ft, rec.mtime);
    return ERROR_SUCCESS;
  });
}

template <typename Ch>
LSTATUS EnumValueCommon(HKEY hKey, DWORD index, Ch* name, LPDWORD cch_name, LPDWORD reserved, LPDWORD type,
                        LPBYTE data, LPDWORD cb) {
  if (name == nullptr || cch_name == nullptr || reserved != nullptr || (data != nullptr && cb == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  std::shared_ptr<KeyObj> k;
  LSTATUS st = Resolve(hKey, &k);
  if (st != ERROR_SUCCESS) return st;
  return EnumValueW(*k, index, [&](const ValueRecord& rec) -> LSTATUS {
    // The W form hands out the stored name as it is; the A form a UTF-8 copy.
    std::string utf8;
    if constexpr (std::is_same_v<Ch, char>) utf8 = Utf16ToUtf8(rec.name);
    const std::basic_string<Ch>& n = [&]() -> const std::basic_string<Ch>& {
      if constexpr (std::is_same_v<Ch, char>) {
        return utf8;
      } else {
        return rec.name;
      }
    }();
    if (n.size() + 1 > *cch_name) return ERROR_MORE_DATA;
    // Text types change form in the A calls; other data is handed out as stored.
    const bool convert = std::is_same_v<Ch, char> && IsStringType(rec.type);
    std::string converted;
    if (convert) converted = AnsiData(rec.type, rec.data);
    const LSTATUS copied = CopyData(convert ? converted : rec.data, data, cb);
    if (type != nullptr) *type = rec.type;
    if (copied == ERROR_SUCCESS) CopyName(n, name, cch_name);
    return copied;
  });
}

template <typename Ch>
LSTATUS QueryInfoCommon(HKEY hKey, Ch* klass, LPDWORD cch_class, LPDWORD reserved, LPDWORD subkeys,
                        LPDWORD max_subkey, LPDWORD max_class, LPDWORD values, LPDWORD max_value_name,
                        LPDWORD max_value, LPDWORD sd, PFILETIME ft) {
  if (reserved != nullptr || (klass != nullptr && cch_class == nullptr)) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<KeyObj> k;
  LSTATUS st = Resolve(hKey, &k);
  unsigned parts = 0;
  if (subkeys != nullptr || max_subkey != nullptr || max_class != nullptr) parts |= kInfoSubkeys;
  if (values != nullptr || max_value_name != nullptr || max_value != nullptr) parts |= kInfoValues;
  const bool lengths = max_subkey != nullptr || max_class != nullptr || max_value_name != nullptr || max_value != nullptr;
  KeyInfoRecord info;
  if (st == ERROR_SUCCESS) st = QueryInfoW(*k, std::is_same_v<Ch, char> && lengths, parts, &info);
  if (st != ERROR_SUCCESS) return st;
  const auto c = Form<Ch>(info.klass);
  if (klass != nullptr) {
    if (c.size() + 1 > *cch_class) {
      *cch_class = static_cast<DWORD>(c.size());
      return ERROR_MORE_DATA;
    }
    CopyName(c, klass, cch_class);
  } else if (cch_class != nullptr) {
    *cch_class = static_cast<DWORD>(c.size());
  }
  if (subkeys != nullptr) *subkeys = info.subkeys;
  if (max_subkey != nullptr) *max_subkey = info.max_subkey_len;
  if (max_class != nullptr) *max_class = info.max_class_len;
  if (values != nullptr) *values = info.values;
  if (max_value_name != nullptr) *max_value_name = info.max_value_name_len;
  if (max_value != nullptr) *max_value = info.max_value_len;
  if (sd != nullptr) *sd = 0;
  SetFileTime(ft, info.mtime);
  return ERROR_SUCCESS;
}

}  // namespace
}  // namespace tavrik::registry

using namespace tavrik::registry;

// ---- enumeration and key information

LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPSTR lpClass,
                      LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  return EnumKeyCommon<char>(hKey, dwIndex, lpName, lpcchName, lpReserved, lpClass, lpcchClass, lpftLastWriteTime);
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                      LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  return EnumKeyCommon<char16_t>(hKey, dwIndex, lpName, lpcchName, lpReserved, lpClass, lpcchClass,
                                 lpftLastWriteTime);
}

LSTATUS RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  return EnumValueCommon<char>(hKey, dwIndex, lpValueName, lpcchValueName, lpReserved, lpType, lpData, lpcbData);
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  return EnumValueCommon<char16_t>(hKey, dwIndex, lpValueName, lpcchValueName, lpReserved, lpType, lpData,
                                   lpcbData);
}

LSTATUS RegVisitValues(HKEY hKey, RegValueVisitor visit, void* context, LPDWORD pcVisited) {
  DWORD visited = 0;
  if (pcVisited != nullptr) *pcVisited = 0;
  if (visit == nullptr) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<KeyObj> k;
  LSTATUS st = Resolve(hKey, &k);
  if (st == ERROR_SUCCESS) st = VisitValues(*k, visit, context, &visited);
  if (pcVisited != nullptr) *pcVisited = visited;
  return st;
}

LSTATUS RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         PFILETIME lpftLastWriteTime) {
  return QueryInfoCommon<char>(hKey, lpClass, lpcchClass, lpReserved, lpcSubKeys, lpcbMaxSubKeyLen, lpcbMaxClassLen,
                               lpcValues, lpcbMaxValueNameLen, lpcbMaxValueLen, lpcbSecurityDescriptor,
                               lpftLastWriteTime);
}

LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         PFILETIME lpftLastWriteTime) {
  return QueryInfoCommon<char16_t>(hKey, lpClass, lpcchClass, lpReserved, lpcSubKeys, lpcbMaxSubKeyLen,
                                   lpcbMaxClassLen, lpcValues, lpcbMaxValueNameLen, lpcbMaxValueLen,
                                   lpcbSecurityDescriptor, lpftLastWriteTime);
}

