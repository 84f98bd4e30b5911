// Key and transaction handles: the process's tables, what a predefined key
// resolves to, the rights a handle carries, and closing a key.
#include <pthread.h>
#include <unistd.h>

#include "internal/handles.h"

namespace tavrik::registry {
namespace {

// A child of fork() starts with empty tables: what its parent had open stays
// untouched (and leaks) rather than being used or closed from two processes.
// The hives its parent had open are refused in the child: SQLite's lock
// bookkeeping for them came across the fork with the parent's locks missing,
// and a connection built on it would run without some of its locks. A child
// that execs starts clean.
Tables* g_tables = nullptr;
std::once_flag g_tables_once;

void LockBeforeFork() { g_tables->mu.lock(); }
void UnlockInParent() { g_tables->mu.unlock(); }
void ResetTablesInChild() {
  Tables* old = g_tables;  // its mutex stays locked: only this thread survives
  auto* fresh = new Tables;
  fresh->inherited = old->inherited;
  for (const auto& [path, hive] : old->hives) {
    if (!hive.expired()) fresh->inherited.insert(path);
  }
  g_tables = fresh;
}

LSTATUS ClassesRootId(const std::shared_ptr<Hive>& hive, int64_t* id) {
  std::lock_guard lk(hive->mu);
  Conn& c = *hive->main;
  int64_t sw = 0;
  LSTATUS st = c.FindChild(kRootKeyId, FoldName(u"SOFTWARE"), &sw);
  if (st == ERROR_SUCCESS) {
    st = c.FindChild(sw, FoldName(u"Classes"), id);
    if (st == ERROR_SUCCESS) return st;
  }
  if (st != ERROR_FILE_NOT_FOUND || c.read_only()) return st;
  // Created with the machine hive's first writer; recreated if someone removed it.
  st = c.BeginWrite(false);
  if (st != ERROR_SUCCESS) return st;
  hive->changes.fetch_add(1, std::memory_order_relaxed);
  st = c.FindChild(kRootKeyId, FoldName(u"SOFTWARE"), &sw);
  if (st == ERROR_FILE_NOT_FOUND) st = c.InsertKey(kRootKeyId, u"SOFTWARE", nullptr, false, &sw);
  if (st == ERROR_SUCCESS) {
    st = c.FindChild(sw, FoldName(u"Classes"), id);
    if (st == ERROR_FILE_NOT_FOUND) st = c.InsertKey(sw, u"Classes", nullptr, false, id);
  }
  return c.EndWrite(false, st);
}

}  // namespace

Tables& ProcessTables() {
  std::call_once(g_tables_once, [] {
    g_tables = new Tables;
    pthread_atfork(LockBeforeFork, UnlockInParent, ResetTablesInChild);
  });
  return *g_tables;
}

// ---- handles

bool IsPredefined(HKEY h, int* which) {
  const uintptr_t v = reinterpret_cast<uintptr_t>(h);
  const uint32_t low = static_cast<uint32_t>(v);
  const bool form_ok = (v >> 32) == 0 || (v >> 32) == 0xFFFFFFFFu;
  if (!form_ok || low < 0x80000000u || low > 0x80000003u) return false;
  *which = static_cast<int>(low - 0x80000000u);
  return true;
}

LSTATUS Resolve(HKEY h, std::shared_ptr<KeyObj>* out) {
  int which = 0;
  if (IsPredefined(h, &which)) {
    auto k = std::make_shared<KeyObj>();
    k->access = KEY_ALL_ACCESS | WRITE_DAC | WRITE_OWNER;
    LSTATUS st = ERROR_SUCCESS;
    switch (which) {
      case 0:  // HKEY_CLASSES_ROOT
        st = MachineHive(&k->hive);
        if (st == ERROR_SUCCESS) st = ClassesRootId(k->hive, &k->id);
        break;
      case 1:  // HKEY_CURRENT_USER
        st = UserHive(geteuid(), true, &k->hive);
        break;
      case 2:  // HKEY_LOCAL_MACHINE
        st = MachineHive(&k->hive);
        break;
      default:  // HKEY_USERS
        k->users_root = true;
        break;
    }
    if (st != ERROR_SUCCESS) return st;
    *out = std::move(k);
    return ERROR_SUCCESS;
  }
  Tables& tables = ProcessTables();
  std::lock_guard lk(tables.mu);
  auto it = tables.keys.find(reinterpret_cast<uintptr_t>(h));
  if (it == tables.keys.end()) return ERROR_INVALID_HANDLE;
  *out = it->second;
  return ERROR_SUCCESS;
}

HKEY NewKeyHandle(std::shared_ptr<KeyObj> k) {
  Tables& tables = ProcessTables();
  std::lock_guard lk(tables.mu);
  uintptr_t v = tables.NewHandleValue();
  tables.keys.emplace(v, std::move(k));
  return reinterpret_cast<HKEY>(v);
}

LSTATUS ResolveTxn(HTRANSACTION h, std::shared_ptr<Transaction>* out) {
  Tables& tables = ProcessTables();
  std::lock_guard lk(tables.mu);
  auto it = tables.txns.find(reinterpret_cast<uintptr_t>(h));
  if (it == tables.txns.end()) return ERROR_INVALID_HANDLE;
  *out = it->second;
  return ERROR_SUCCESS;
}

// ---- access rights

REGSAM NormaliseAccess(REGSAM sam, bool writable) {
  REGSAM r = sam & (KEY_ALL_ACCESS | WRITE_DAC | WRITE_OWNER);
  if (sam & GENERIC_READ) r |= KEY_READ;
  if (sam & GENERIC_WRITE) r |= KEY_WRITE;
  if (sam & GENERIC_EXECUTE) r |= KEY_EXECUTE;
  if (sam & GENERIC_ALL) r |= KEY_ALL_ACCESS;
  if (sam & MAXIMUM_ALLOWED) r |= writable ? KEY_ALL_ACCESS : KEY_READ;
  return r;
}

LSTATUS CheckAccess(const KeyObj& k, REGSAM need) {
  return (k.access & need) == need ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

}  // namespace tavrik::registry

using namespace tavrik::registry;

LSTATUS RegCloseKey(HKEY hKey) {
  int which;
  if (IsPredefined(hKey, &which)) return ERROR_SUCCESS;
  std::shared_ptr<KeyObj> gone;  // released after the table lock
  Tables& tables = ProcessTables();
  std::lock_guard lk(tables.mu);
  auto it = tables.keys.find(reinterpret_cast<uintptr_t>(hKey));
  if (it == tables.keys.end()) return ERROR_INVALID_HANDLE;
  gone = std::move(it->second);
  tables.keys.erase(it);
  return ERROR_SUCCESS;
}

