// Keys by path: opening, creating and deleting them (also inside a
// transaction), HKEY_USERS\<user SID> as the way into a user's hive.
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/forms.h"
#include "internal/handles.h"
#include "internal/hive_files.h"
#include "internal/session.h"

namespace tavrik::registry {
namespace {

// ---- paths

LSTATUS SplitPath(std::u16string_view path, std::vector<std::u16string_view>* parts) {
  // The parts are views into `path`, so the caller's string must outlive them. Empty components
  // are dropped: a doubled or trailing backslash adds nothing, and an empty path gives no parts,
  // which the callers take to mean the starting key itself.
  parts->clear();
  if (!path.empty() && path.front() == u'\\') return ERROR_BAD_PATHNAME;
  size_t i = 0;
  // `<=` allows a pass with i at path.size(): find then gives npos, j equals i and nothing is
  // pushed. For `A\B` (size 3) the parts are [0,1) and [2,3), and i ends at 4.
  while (i <= path.size()) {
    size_t j = path.find(u'\\', i);
    if (j == std::u16string_view::npos) j = path.size();
    if (j > i) {
      // The limit is per component and in UTF-16 units; the whole path may be longer.
      if (j - i > REG_MAX_KEY_NAME) return ERROR_INVALID_PARAMETER;
      parts->push_back(path.substr(i, j - i));
    }
    i = j + 1;
  }
  return ERROR_SUCCESS;
}

// Under HKEY_USERS the first component picks the hive; the rest is a path in it.
LSTATUS EnterUserHive(const KeyObj& users, std::vector<std::u16string_view>* parts, bool create,
                      std::shared_ptr<KeyObj>* base) {
  // Precondition: `parts` holds at least one component. OpenW and CreateW both deal with the empty
  // path before they call.
  uid_t uid;
  if (!ParseUserSid(parts->front(), &uid)) return ERROR_FILE_NOT_FOUND;
  auto k = std::make_shared<KeyObj>();
  // Making the hive is asked for only by CreateW and only for the process's own uid. OpenW passes
  // false, so opening a key under a user who has no hive yet makes nothing.
  LSTATUS st = UserHive(uid, create && uid == geteuid(), &k->hive);
  if (st != ERROR_SUCCESS) return st;
  k->access = users.access;
  k->txn = users.txn;
  // The SID has done its work once the hive is chosen. `S-1-22-1-1000\Software` leaves just
  // `Software`, to be walked from that hive's root.
  parts->erase(parts->begin());
  *base = std::move(k);
  return ERROR_SUCCESS;
}

// ---- operations on UTF-16 names

LSTATUS OpenW(const KeyObj& from, std::u16string_view sub, REGSAM sam, std::shared_ptr<Transaction> txn,
              std::shared_ptr<KeyObj>* out) {
  std::vector<std::u16string_view> parts;
  LSTATUS st = SplitPath(sub, &parts);
  if (st != ERROR_SUCCESS) return st;
  // Owns the key that `base` may point at, so it must stay in scope for as long as `base` is used.
  std::shared_ptr<KeyObj> entered;
  const KeyObj* base = &from;
  if (from.users_root) {
    // HKEY_USERS itself has no hive to start a Session on, so this case is answered before any
    // lookup. Passing false for writable makes MAXIMUM_ALLOWED come out as read access.
    if (parts.empty()) {
      auto k = std::make_shared<KeyObj>();
      k->users_root = true;
      k->access = NormaliseAccess(sam, false);
      k->txn = txn;
      *out = std::move(k);
      return ERROR_SUCCESS;
    }
    st = EnterUserHive(from, &parts, false, &entered);
    if (st != ERROR_SUCCESS) return st;
    base = entered.get();
  }
  // A copy, so the wanted transaction can be set without changing the caller's key. It is declared
  // before `s` and therefore destroyed after it: the session holds raw pointers and a lock inside
  // the hive and transaction that `probe` keeps alive.
  KeyObj probe = *base;
  probe.txn = txn;
  Session s;
  if ((st = s.Start(probe)) != ERROR_SUCCESS) return st;
  int64_t id = base->id;
  for (auto part : parts) {
    st = s.conn().FindChild(id, FoldName(part), &id);
    // Only a failure at the starting key goes to Explain: that id came from a handle and its key
    // may have been deleted since, while deeper ids were looked up a moment ago.
    if (st != ERROR_SUCCESS) return id == base->id ? s.Explain(id, st) : st;
  }
  // Without components nothing has been looked up yet, so a handle whose key is gone would
  // otherwise be opened again with success.
  if (parts.empty() && (st = s.conn().KeyAlive(id)) != ERROR_SUCCESS) return st;
  const bool writable = !s.conn().read_only();
  // MAXIMUM_ALLOWED is not among the refused bits. On a read-only hive it opens with what
  // NormaliseAccess grants there, while an explicit KEY_SET_VALUE fails here.
  if ((sam & (kWriteRights | GENERIC_WRITE | GENERIC_ALL)) != 0 && !writable) return ERROR_ACCESS_DENIED;
  auto k = std::make_shared<KeyObj>();
  k->hive = base->hive;
  k->id = id;
  k->access = NormaliseAccess(sam, writable);
  k->txn = std::move(txn);
  *out = std::move(k);
  return ERROR_SUCCESS;
}

// Walks the path without writing and turns to a write pass only if a component is missing. Missing
// keys along the way are made too, and `klass` goes to the last one alone. `*out` and
// `*disposition` are set only on success.
LSTATUS CreateW(const KeyObj& from, std::u16string_view sub, const std::u16string* klass, DWORD options, REGSAM sam,
                std::shared_ptr<Transaction> txn, std::shared_ptr<KeyObj>* out, DWORD* disposition) {
  // Of the three accepted options only the volatile one is looked at afterwards; the other two
  // pass without effect here.
  if (options & ~(REG_OPTION_VOLATILE | REG_OPTION_BACKUP_RESTORE | REG_OPTION_OPEN_LINK)) {
    return ERROR_INVALID_PARAMETER;  // symbolic links are not supported
  }
  const bool want_volatile = (options & REG_OPTION_VOLATILE) != 0;
  std::vector<std::u16string_view> parts;
  LSTATUS st = SplitPath(sub, &parts);
  if (st != ERROR_SUCCESS) return st;
  std::shared_ptr<KeyObj> entered;
  const KeyObj* base = &from;
  if (from.users_root) {
    if (parts.empty()) return ERROR_ACCESS_DENIED;  // HKEY_USERS itself holds only hives
    st = EnterUserHive(from, &parts, true, &entered);
    if (st != ERROR_SUCCESS) return st;
    base = entered.get();
  }
  KeyObj probe = *base;
  probe.txn = txn;
  Session s;
  if ((st = s.Start(probe)) != ERROR_SUCCESS) return st;
  Conn& c = s.conn();

  // Most calls find every component; walk without writing first.
  int64_t id = base->id;
  // Counts the leading components that exist. When it reaches parts.size() there is nothing to
  // write, and the write lock is not taken.
  size_t found = 0;
  for (; found < parts.size(); ++found) {
    int64_t child = 0;
    st = c.FindChild(id, FoldName(parts[found]), &child);
    if (st == ERROR_FILE_NOT_FOUND) break;
    if (st != ERROR_SUCCESS) return st;
    id = child;
  }
  DWORD disp = REG_OPENED_EXISTING_KEY;
  if (found == parts.size()) {
    // An empty path arrives here without any lookup, so the starting key has to be checked by
    // itself.
    if ((st = c.KeyAlive(id)) != ERROR_SUCCESS) return st;
    if ((sam & (kWriteRights | GENERIC_WRITE | GENERIC_ALL)) != 0 && c.read_only()) return ERROR_ACCESS_DENIED;
  } else {
    // After a successful Begin every path must reach End, so the steps below collect their failure
    // in `st` instead of returning.
    if ((st = s.Begin()) != ERROR_SUCCESS) return st;
    // Walk again under the write lock: another writer may have changed things.
    id = base->id;
    // Take `A\B\C` where only A exists: the loop stops with i = 1 and id = A. A is touched, B is
    // inserted under A without a class, then C under B with `klass`. If another writer has made
    // all three meanwhile, i reaches 3 and the key counts as opened, not created.
    size_t i = 0;
    for (; i < parts.size() && st == ERROR_SUCCESS; ++i) {
      int64_t child = 0;
      st = c.FindChild(id, FoldName(parts[i]), &child);
      if (st == ERROR_FILE_NOT_FOUND) {
        // A missing component is the expected way out of the loop, so its status is cleared. Any
        // other error stays in `st`, skips both branches below and goes to End.
        st = ERROR_SUCCESS;
        break;
      }
      id = child;
    }
    if (st == ERROR_SUCCESS && i < parts.size()) {
      bool parent_volatile = false;
      st = c.KeyVolatile(id, &parent_volatile);
      // A lasting key may not hang below a volatile one. Checking the deepest existing key is
      // enough, because the keys made under it all share `want_volatile`.
      if (st == ERROR_SUCCESS && parent_volatile && !want_volatile) st = ERROR_CHILD_MUST_BE_VOLATILE;
      if (st == ERROR_SUCCESS) st = s.Touch(id);
      for (; i < parts.size() && st == ERROR_SUCCESS; ++i) {
        const bool last = i + 1 == parts.size();
        st = c.InsertKey(id, parts[i], last ? klass : nullptr, want_volatile, &id);
      }
      disp = REG_CREATED_NEW_KEY;
    } else if (st == ERROR_SUCCESS) {
      st = c.KeyAlive(id);
    }
    // The write is ended before the key object is built, so a failure at this point hands out no
    // key.
    if ((st = s.End(st)) != ERROR_SUCCESS) return st;
  }
  auto k = std::make_shared<KeyObj>();
  k->hive = base->hive;
  k->id = id;
  k->access = NormaliseAccess(sam, !c.read_only());
  k->txn = std::move(txn);
  *out = std::move(k);
  if (disposition != nullptr) *disposition = disp;
  return ERROR_SUCCESS;
}

// Finds the key `sub` names below `from`, and its parent.
LSTATUS Walk(Session& s, const KeyObj& from, const std::vector<std::u16string_view>& parts, int64_t* id,
             int64_t* parent) {
  // With no parts the result is from's own id and a parent of 0, which DeleteKeyW then replaces
  // through ParentOf. The outputs are written only on success.
  int64_t cur = from.id, up = 0;
  for (auto part : parts) {
    up = cur;
    LSTATUS st = s.conn().FindChild(cur, FoldName(part), &cur);
    if (st != ERROR_SUCCESS) return up == from.id ? s.Explain(up, st) : st;
  }
  *id = cur;
  *parent = up;
  return ERROR_SUCCESS;
}

// With `tree` and no name this empties the handle's own key. Otherwise it deletes the named key,
// or the handle's own when the name is empty, and without `tree` only if that key has no subkeys.
LSTATUS DeleteKeyW(const KeyObj& from, std::u16string_view sub, std::shared_ptr<Transaction> txn, bool tree) {
  std::vector<std::u16string_view> parts;
  LSTATUS st = SplitPath(sub, &parts);
  if (st != ERROR_SUCCESS) return st;
  if (from.users_root) return ERROR_ACCESS_DENIED;  // hives are not deleted through HKEY_USERS
  KeyObj probe = from;
  probe.txn = std::move(txn);
  Session s;
  if ((st = s.Start(probe)) != ERROR_SUCCESS) return st;
  Conn& c = s.conn();
  if (tree && parts.empty()) {
    // Everything below the key goes, the key stays.
    constexpr REGSAM kNeed = KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | DELETE;
    // All three rights must be on the handle; DELETE alone is refused.
    if ((from.access & kNeed) != kNeed) return ERROR_ACCESS_DENIED;
    if ((st = c.KeyAlive(from.id)) != ERROR_SUCCESS) return st;
    if ((st = s.Begin()) != ERROR_SUCCESS) return st;
    st = c.ClearKey(from.id);
    if (st == ERROR_SUCCESS) st = s.Touch(from.id);
    return s.End(st);
  }
  // Look before taking the write lock: a missing key reads as missing even
  // where nothing may be written, and without waiting for other writers.
  int64_t id = 0, parent = 0;
  if ((st = Walk(s, from, parts, &id, &parent)) != ERROR_SUCCESS) return st;
  if ((st = s.Begin()) != ERROR_SUCCESS) return st;
  // Ids found before the write lock may be out of date by now, so both are looked up again and the
  // first results are dropped.
  st = Walk(s, from, parts, &id, &parent);
  if (st == ERROR_SUCCESS && parts.empty()) st = c.ParentOf(id, &parent);  // the handle's own key
  // Reached with an empty name on a handle to a hive's root key: the root stays.
  if (st == ERROR_SUCCESS && id == kRootKeyId) st = ERROR_ACCESS_DENIED;
  if (st == ERROR_SUCCESS && !tree) {
    bool children = false;
    // Asked under the write lock, so no other connection can add a subkey between this check and
    // DeleteKey.
    st = c.HasChildren(id, &children);
    if (st == ERROR_SUCCESS && children) st = ERROR_ACCESS_DENIED;
  }
  if (st == ERROR_SUCCESS) st = c.DeleteKey(id);
  if (st == ERROR_SUCCESS && parent != 0) st = s.Touch(parent);
  return s.End(st);
}

// ---- shared bodies of the A and W forms

LSTATUS OpenKeyCommon(HKEY hKey, std::u16string_view sub, REGSAM sam, PHKEY out, HTRANSACTION htxn,
                      bool transacted) {
  if (out == nullptr) return ERROR_INVALID_PARAMETER;
  *out = nullptr;
  std::shared_ptr<KeyObj> base;
  LSTATUS st = Resolve(hKey, &base);
  if (st != ERROR_SUCCESS) return st;
  // A key opened through a transacted handle stays in that handle's transaction; the Transacted
  // calls replace it with the one they are given.
  std::shared_ptr<Transaction> txn = base->txn;
  if (transacted) {
    if ((st = ResolveTxn(htxn, &txn)) != ERROR_SUCCESS) return st;
  }
  std::shared_ptr<KeyObj> k;
  if ((st = OpenW(*base, sub, sam, txn, &k)) != ERROR_SUCCESS) return st;
  *out = NewKeyHandle(std::move(k));
  return ERROR_SUCCESS;
}

LSTATUS CreateKeyCommon(HKEY hKey, const std::u16string* sub, const std::u16string* klass, DWORD options,
                        REGSAM sam, PHKEY out, LPDWORD disposition, HTRANSACTION htxn, bool transacted) {
  if (out == nullptr) return ERROR_INVALID_PARAMETER;
  *out = nullptr;
  // Outputs are cleared ahead of the checks that can fail, so a failed call leaves a null handle
  // and a disposition of 0.
  if (disposition != nullptr) *disposition = 0;
  if (sub == nullptr) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<KeyObj> base;
  LSTATUS st = Resolve(hKey, &base);
  if (st != ERROR_SUCCESS) return st;
  std::shared_ptr<Transaction> txn = base->txn;
  if (transacted) {
    if ((st = ResolveTxn(htxn, &txn)) != ERROR_SUCCESS) return st;
  }
  std::shared_ptr<KeyObj> k;
  DWORD disp = 0;
  if ((st = CreateW(*base, *sub, klass, options, sam, txn, &k, &disp)) != ERROR_SUCCESS) return st;
  *out = NewKeyHandle(std::move(k));
  if (disposition != nullptr) *disposition = disp;
  return ERROR_SUCCESS;
}

LSTATUS DeleteKeyCommon(HKEY hKey, const std::u16string* sub, bool tree, HTRANSACTION htxn, bool transacted) {
  std::shared_ptr<KeyObj> base;
  LSTATUS st = Resolve(hKey, &base);
  if (st != ERROR_SUCCESS) return st;
  // A null name is accepted only for a tree, where it means the handle's own key. An empty string
  // passes in both cases.
  if (!tree && sub == nullptr) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<Transaction> txn = base->txn;
  if (transacted) {
    if ((st = ResolveTxn(htxn, &txn)) != ERROR_SUCCESS) return st;
  }
  return DeleteKeyW(*base, sub != nullptr ? std::u16string_view(*sub) : std::u16string_view(), txn, tree);
}

}  // namespace
}  // namespace tavrik::registry

using namespace tavrik::registry;

// ---- opening and creating keys

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
  return OpenKeyCommon(hKey, W(lpSubKey), samDesired, phkResult, nullptr, false);
}

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
  return OpenKeyCommon(hKey, Wv(lpSubKey), samDesired, phkResult, nullptr, false);
}

// The old form hands back the same handle for an empty name.
LSTATUS RegOpenKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
  // A null phkResult falls through to RegOpenKeyExA, which reports it. No new handle is made here,
  // so a single RegCloseKey ends the use through both variables.
  if (phkResult != nullptr && (lpSubKey == nullptr || *lpSubKey == '\0')) {
    std::shared_ptr<KeyObj> k;
    LSTATUS st = Resolve(hKey, &k);
    *phkResult = st == ERROR_SUCCESS ? hKey : nullptr;
    return st;
  }
  return RegOpenKeyExA(hKey, lpSubKey, 0, MAXIMUM_ALLOWED, phkResult);
}

LSTATUS RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
  if (phkResult != nullptr && (lpSubKey == nullptr || *lpSubKey == u'\0')) {
    std::shared_ptr<KeyObj> k;
    LSTATUS st = Resolve(hKey, &k);
    *phkResult = st == ERROR_SUCCESS ? hKey : nullptr;
    return st;
  }
  return RegOpenKeyExW(hKey, lpSubKey, 0, MAXIMUM_ALLOWED, phkResult);
}

LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                        const LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition) {
  // Both locals must live until the call returns, since Ptr hands out pointers into them. Null
  // stays distinct from an empty string: CreateKeyCommon refuses a null name.
  auto sub = OptW(lpSubKey);
  auto klass = OptW(lpClass);
  return CreateKeyCommon(hKey, Ptr(sub), Ptr(klass), dwOptions, samDesired, phkResult, lpdwDisposition, nullptr,
                         false);
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                        const LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition) {
  auto sub = OptW(lpSubKey);
  auto klass = OptW(lpClass);
  return CreateKeyCommon(hKey, Ptr(sub), Ptr(klass), dwOptions, samDesired, phkResult, lpdwDisposition, nullptr,
                         false);
}

// The old form: a predefined key with an empty name is handed back as is.
LSTATUS RegCreateKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
  int which;
  if (phkResult != nullptr && IsPredefined(hKey, &which) && (lpSubKey == nullptr || *lpSubKey == '\0')) {
    *phkResult = hKey;
    return ERROR_SUCCESS;
  }
  // Null becomes "" because CreateKeyCommon rejects a null name. An ordinary handle with an empty
  // name thus gets a second handle to the same key.
  return RegCreateKeyExA(hKey, lpSubKey != nullptr ? lpSubKey : "", 0, nullptr, REG_OPTION_NON_VOLATILE,
                         MAXIMUM_ALLOWED, nullptr, phkResult, nullptr);
}

LSTATUS RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
  int which;
  if (phkResult != nullptr && IsPredefined(hKey, &which) && (lpSubKey == nullptr || *lpSubKey == u'\0')) {
    *phkResult = hKey;
    return ERROR_SUCCESS;
  }
  return RegCreateKeyExW(hKey, lpSubKey != nullptr ? lpSubKey : u"", 0, nullptr, REG_OPTION_NON_VOLATILE,
                         MAXIMUM_ALLOWED, nullptr, phkResult, nullptr);
}

LSTATUS RegFlushKey(HKEY hKey) {
  // Every commit is already synced (synchronous=FULL); this only checks the key.
  std::shared_ptr<KeyObj> k;
  LSTATUS st = Resolve(hKey, &k);
  // The HKEY_USERS root has no hive, so it must leave before Start.
  if (st != ERROR_SUCCESS || k->users_root) return st;
  Session s;
  if ((st = s.Start(*k)) != ERROR_SUCCESS) return st;
  return s.conn().KeyAlive(k->id);
}

// ---- deleting keys

LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
  auto sub = OptW(lpSubKey);
  return DeleteKeyCommon(hKey, Ptr(sub), false, nullptr, false);
}

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
  auto sub = OptW(lpSubKey);
  return DeleteKeyCommon(hKey, Ptr(sub), false, nullptr, false);
}

// The access and reserved arguments have no influence on the deletion.
LSTATUS RegDeleteKeyExA(HKEY hKey, LPCSTR lpSubKey, REGSAM, DWORD) { return RegDeleteKeyA(hKey, lpSubKey); }

LSTATUS RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM, DWORD) { return RegDeleteKeyW(hKey, lpSubKey); }

LSTATUS RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) {
  auto sub = OptW(lpSubKey);
  return DeleteKeyCommon(hKey, Ptr(sub), true, nullptr, false);
}

LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
  auto sub = OptW(lpSubKey);
  return DeleteKeyCommon(hKey, Ptr(sub), true, nullptr, false);
}

// ---- inside a transaction

LSTATUS RegCreateKeyTransactedA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR lpClass, DWORD dwOptions,
                                REGSAM samDesired, const LPSECURITY_ATTRIBUTES, PHKEY phkResult,
                                LPDWORD lpdwDisposition, HTRANSACTION hTransaction, PVOID) {
  auto sub = OptW(lpSubKey);
  auto klass = OptW(lpClass);
  // With `transacted` true a handle that names no transaction fails the call; it does not fall
  // back to the transaction of hKey.
  return CreateKeyCommon(hKey, Ptr(sub), Ptr(klass), dwOptions, samDesired, phkResult, lpdwDisposition,
                         hTransaction, true);
}

LSTATUS RegCreateKeyTransactedW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR lpClass, DWORD dwOptions,
                                REGSAM samDesired, const LPSECURITY_ATTRIBUTES, PHKEY phkResult,
                                LPDWORD lpdwDisposition, HTRANSACTION hTransaction, PVOID) {
  auto sub = OptW(lpSubKey);
  auto klass = OptW(lpClass);
  return CreateKeyCommon(hKey, Ptr(sub), Ptr(klass), dwOptions, samDesired, phkResult, lpdwDisposition,
                         hTransaction, true);
}

LSTATUS RegOpenKeyTransactedA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult,
                              HTRANSACTION hTransaction, PVOID) {
  return OpenKeyCommon(hKey, W(lpSubKey), samDesired, phkResult, hTransaction, true);
}

LSTATUS RegOpenKeyTransactedW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult,
                              HTRANSACTION hTransaction, PVOID) {
  return OpenKeyCommon(hKey, Wv(lpSubKey), samDesired, phkResult, hTransaction, true);
}

LSTATUS RegDeleteKeyTransactedA(HKEY hKey, LPCSTR lpSubKey, REGSAM, DWORD, HTRANSACTION hTransaction, PVOID) {
  auto sub = OptW(lpSubKey);
  return DeleteKeyCommon(hKey, Ptr(sub), false, hTransaction, true);
}

LSTATUS RegDeleteKeyTransactedW(HKEY hKey, LPCWSTR lpSubKey, REGSAM, DWORD, HTRANSACTION hTransaction, PVOID) {
  auto sub = OptW(lpSubKey);
  return DeleteKeyCommon(hKey, Ptr(sub), false, hTransaction, true);
}
