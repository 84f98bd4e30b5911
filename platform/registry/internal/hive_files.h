// Private to platform/registry: where the hive files live, how a process
// opens them, and how it shares each open hive among its handles (hive.h is
// the connection to one of them).
//
// Layout under the machine root (see registry.h): registry/machine.db, and
// registry/users/<uid>/user.db in a folder of that user's own. A process that
// may not set up a hive's file (a machine hive that root has not made yet,
// say) gets a stand-in: an in-memory hive holding only the standard keys,
// used read-only (Conn::Open with an empty path).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "hive.h"

namespace tavrik::registry {

// ---- an open hive
// One per hive file in the process, shared by every key handle on it
// (ProcessTables().hives keeps the weak references).
struct Hive {
  std::string path;  // empty for a stand-in
  std::mutex mu;
  std::unique_ptr<Conn> main;  // guarded by mu
  // A connection a finished transaction left idle, handed to the next one
  // instead of opening the file again (guarded by mu).
  std::unique_ptr<Conn> spare;
  bool standin = false;
  // Moved by every write of this process to the hive, and by every end of a
  // transaction that wrote to it: an enumeration cursor filled before
  // a move is stale. (Other processes' commits show in SQLite's data
  // version.)
  std::atomic<uint64_t> changes{0};
};

// ---- opening hives
// HKEY_LOCAL_MACHINE's hive (made on first use where this process may).
LSTATUS MachineHive(std::shared_ptr<Hive>* out);
// uid's HKEY_CURRENT_USER hive; `create` makes its folder and file (only
// ever for the process's own uid).
LSTATUS UserHive(uid_t uid, bool create, std::shared_ptr<Hive>* out);

// ---- the users' hives under HKEY_USERS
// "S-1-22-1-<uid>" (any case of the S) names the hive of that Unix user.
bool ParseUserSid(std::u16string_view name, uid_t* uid);
std::u16string UserSidName(uid_t uid);
// The uids that have a hive file, in order.
std::vector<uid_t> ListUserHives();

}  // namespace tavrik::registry
