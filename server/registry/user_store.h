// The user store: keeps the register of the user collection across restarts
// of the server. It has two operations, both on a collection: load, run once
// when the collection is made, and save, run after every change of the list
// and when the collection is destroyed. A save writes the whole register;
// only the SID of each user is kept.
//
// Compatibility: no failure of the store reaches anyone: load always
// completes with what could be read, and a failing save leaves the list in
// memory as it is. The process's own store is the machine's register under
// HKEY_LOCAL_MACHINE; until that is written (user_store.cpp) it keeps
// nothing, which is how the server behaves on a machine whose product key is
// missing: the register starts empty and lives in memory only.
#pragma once

class CTavrikUserCollection;

// ---- the store
class UserStore {
 public:
  // Fills an empty collection through AppendLoadedUser, before any client
  // can reach it.
  virtual void Load(CTavrikUserCollection& users) = 0;
  // Writes the collection's list (Users()) in order. Runs under the
  // collection's object lock, or while no client can call.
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
