// The user store: keeps the register of the user collection across restarts
// of the server. It has two operations, both on a collection: load, run once
// when the collection is made, and save, run after every change of the list
// and when the collection is destroyed. After a save the key holds exactly
// what writing the whole register would leave; the registry store writes
// only the values that differ (user_store.cpp says how it knows). Only the
// SID of each user is kept.
//
// Compatibility: the stored format is the one installed machines hold.
// Under HKEY_LOCAL_MACHINE\Software\Kestrane\Tavrik 6.0 (made by the
// installation, never by the store) the subkey "Users" holds "count"
// (REG_DWORD, the number N of users) and the values "0" to "N-1" (decimal,
// no leading zeros), each REG_BINARY with the SID's UTF-16LE code units and
// one zero unit. Values at N and above are left from longer registers and
// never read. The load takes "count" only if it fits in four bytes, skips
// missing or unreadable values (a zero-byte value loads as an empty SID) and
// makes no duplicate test. No failure of the store reaches a client: load
// always completes with what could be read, and a failing save leaves the
// list in memory as it is; without the product key the register lives in
// memory only. Each save is one registry transaction, so a reader and the
// next load find the old register or the new one whole, also after the
// server was killed in the middle of a save.
//
// Damage is never silent. A load that cannot read the register whole (the
// hive or the key cannot be read, "count" is missing or not four bytes
// beside stored values, fewer users load than "count" says) and a save that
// cannot write every value it means to are reported, naming the machine
// hive's file and what failed: a line on standard error and an error entry
// in the Application event log (source kRegisterEventSource). A save is
// committed only when every one of its writes succeeded; otherwise its
// transaction is rolled back, so the register on disk stays the one the
// last good save wrote (the next save writes everything again).
#pragma once

#include "platform/base/types.h"

class CTavrikUserCollection;

// ---- reports
constexpr char kRegisterEventSource[] = "zandro";
constexpr DWORD kEventRegisterUnreadable = 1;  // a load that could not read the register whole
constexpr DWORD kEventSaveRolledBack = 2;      // a save that failed and was rolled back

// ---- the store
class UserStore {
 public:
  // Fills an empty collection through AppendLoadedUser, before any client
  // can reach it.
  virtual void Load(CTavrikUserCollection& users) = 0;
  // Writes the collection's list (Users(), with its Stamps()) in order.
  // Runs under the collection's object lock, or while no client can call.
  // A save serving a client's call may serve other calls of the apartment
  // while it waits for the disk.
  virtual void Save(const CTavrikUserCollection& users) = 0;

 protected:
  ~UserStore() = default;
};

// ---- the calls the collection makes
void LoadUsers(CTavrikUserCollection& users);
void SaveUsers(const CTavrikUserCollection& users);

// ---- which store
// The store LoadUsers and SaveUsers use: the process's own unless replaced.
UserStore& CurrentUserStore();
// Replaces the store for the whole process (nullptr restores the process's
// own) and answers the previous replacement (nullptr for the process's
// own). The caller keeps `store` alive until it is replaced again. Meant for
// tests.
UserStore* SetUserStore(UserStore* store);
