// Private to platform/registry: what a key or transaction handle stands for,
// the process's tables that map handles to it, and the rights a handle
// carries.
//
// Ownership: the tables own the handles' objects. A key handle owns a
// reference on its KeyObj, which owns a reference on its Hive (and on its
// Transaction, if any); a hive's file connection closes when the last key
// using it closes. Predefined keys are resolved afresh at every call and own
// nothing between calls.
//
// Locking: Tables::mu guards the tables only and is never held across SQLite
// work. Each hive's main connection is guarded by Hive::mu; each
// transaction's connections by Transaction::mu.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "hive.h"
#include "hive_files.h"
#include "platform/registry/registry.h"

namespace tavrik::registry {

// ---- transactions
struct TxnPart {
  std::shared_ptr<Hive> hive;
  std::unique_ptr<Conn> conn;
  // Keys whose last-write time this transaction already set.
  std::unordered_set<int64_t> touched;
};

struct Transaction {
  std::mutex mu;
  bool active = true;                          // guarded by mu
  std::vector<std::unique_ptr<TxnPart>> parts;  // guarded by mu
};

// ---- enumeration cursors
// The items an enumeration read ahead on one handle, so that asking for the
// next index costs no more than reading one row: indexes first..first+N-1
// are rows[0..N-1]. Usable only on the connection that filled it while the
// hive's change count is the one it was filled at; a fetch for the index
// after the last row continues from that row when no other connection has
// committed since (SQLite's data version), and otherwise seeks the index
// afresh. Index 0 always seeks: a new enumeration sees the key as it is.
template <typename Record>
struct EnumCursor {
  const Conn* conn = nullptr;
  uint64_t changes = 0;
  int64_t data_version = 0;
  DWORD first = 0;
  bool last = false;  // rows end with the key's last item
  std::vector<Record> rows;
};

// A cursor held by a key handle's object. A copy of the object (a probe
// for another key) starts without one.
template <typename Cursor>
class CursorSlot {
 public:
  CursorSlot() = default;
  CursorSlot(const CursorSlot&) {}
  CursorSlot& operator=(const CursorSlot&) {
    cursor_.reset();
    return *this;
  }
  Cursor& get() {
    if (!cursor_) cursor_ = std::make_unique<Cursor>();
    return *cursor_;
  }

 private:
  std::unique_ptr<Cursor> cursor_;
};

// ---- keys
// What a key handle stands for.
struct KeyObj {
  std::shared_ptr<Hive> hive;  // null for the HKEY_USERS root
  int64_t id = kRootKeyId;
  REGSAM access = 0;
  std::shared_ptr<Transaction> txn;  // null outside a transaction
  bool users_root = false;
  // Guarded by the lock a session on this key holds (the hive's, or the
  // transaction's), which is the same for every call on the handle.
  mutable CursorSlot<EnumCursor<ValueRecord>> values;
  mutable CursorSlot<EnumCursor<SubkeyRecord>> subkeys;
};

// ---- the process's tables
// Key and transaction handles, and the hive files open in this process.
struct Tables {
  std::mutex mu;
  std::unordered_map<uintptr_t, std::shared_ptr<KeyObj>> keys;
  std::unordered_map<uintptr_t, std::shared_ptr<Transaction>> txns;
  std::map<std::string, std::weak_ptr<Hive>> hives;
  std::set<std::string> inherited;  // hive files open in the parent at fork()
  uintptr_t next = 0x1000;

  uintptr_t NewHandleValue() {
    uintptr_t v = next;
    next += 4;
    // Stay clear of the predefined keys' range.
    if (next >= 0x7FFFF000u && next < 0x100000000ull) next = 0x100000000ull;
    return v;
  }
};

// The process's tables, made on first use (and anew in a child of fork();
// handles.cpp says why).
Tables& ProcessTables();

// ---- handles
// Whether h is one of the predefined keys, and which (0 HKEY_CLASSES_ROOT,
// 1 HKEY_CURRENT_USER, 2 HKEY_LOCAL_MACHINE, 3 HKEY_USERS).
bool IsPredefined(HKEY h, int* which);
// What a key handle (predefined or opened) stands for.
LSTATUS Resolve(HKEY h, std::shared_ptr<KeyObj>* out);
HKEY NewKeyHandle(std::shared_ptr<KeyObj> k);
LSTATUS ResolveTxn(HTRANSACTION h, std::shared_ptr<Transaction>* out);

// ---- access rights
constexpr REGSAM kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;

// The rights a handle opened with `sam` carries (generic rights mapped,
// MAXIMUM_ALLOWED as the hive allows).
REGSAM NormaliseAccess(REGSAM sam, bool writable);

LSTATUS CheckAccess(const KeyObj& k, REGSAM need);

}  // namespace tavrik::registry
