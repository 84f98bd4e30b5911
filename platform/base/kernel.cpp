// Last error, the local heap and the handle table.
#include "platform/base/kernel.h"

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace {

thread_local DWORD t_lastError = ERROR_SUCCESS;

struct Entry {
  const tavrik::HandleKind* kind;
  std::shared_ptr<void> object;  // the table's owning reference
};

struct HandleTable {
  std::mutex mutex;
  std::unordered_map<uintptr_t, Entry> entries;  // guarded by mutex
  // Multiples of 4 as on Windows, far from the pseudo-handles (-1, -2) and
  // from small integers a caller might pass by mistake.
  uintptr_t next = 0x1000;  // guarded by mutex
};

// Never destroyed: handles may be closed from static destructors of other
// modules after this translation unit's statics are gone.
HandleTable& Table() {
  static HandleTable* table = new HandleTable;
  return *table;
}

bool IsPseudoHandle(HANDLE h) { return h == GetCurrentProcess() || h == GetCurrentThread(); }

}  // namespace

DWORD GetLastError() { return t_lastError; }

void SetLastError(DWORD code) { t_lastError = code; }

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  if ((flags & ~LMEM_ZEROINIT) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // malloc(0) may answer nullptr; a zero-byte block is still a block.
  void* mem = (flags & LMEM_ZEROINIT) ? std::calloc(bytes ? bytes : 1, 1) : std::malloc(bytes ? bytes : 1);
  if (!mem) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return mem;
}

HLOCAL LocalFree(HLOCAL mem) {
  std::free(mem);
  return nullptr;
}

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }

BOOL CloseHandle(HANDLE h) {
  if (IsPseudoHandle(h)) return TRUE;
  std::shared_ptr<void> dropped;  // released after the lock: its deleter may close other handles
  {
    HandleTable& t = Table();
    std::lock_guard lock(t.mutex);
    const auto it = t.entries.find(reinterpret_cast<uintptr_t>(h));
    if (it != t.entries.end()) {
      dropped = std::move(it->second.object);
      t.entries.erase(it);
    }
  }
  if (!dropped) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

namespace tavrik {

HANDLE InsertHandle(const HandleKind& kind, std::shared_ptr<void> object) {
  assert(object && "a handle stands for an object");
  HandleTable& t = Table();
  std::lock_guard lock(t.mutex);
  const uintptr_t key = t.next;
  t.next += 4;
  t.entries.emplace(key, Entry{&kind, std::move(object)});
  return reinterpret_cast<HANDLE>(key);
}

std::shared_ptr<void> ReferenceHandle(HANDLE h, const HandleKind& kind) {
  HandleTable& t = Table();
  std::lock_guard lock(t.mutex);
  const auto it = t.entries.find(reinterpret_cast<uintptr_t>(h));
  if (it == t.entries.end() || it->second.kind != &kind) return nullptr;
  return it->second.object;
}

}  // namespace tavrik
