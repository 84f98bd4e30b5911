// The running-class table: which process serves which class right now. A
// server's CoRegisterClassObject writes an entry here, an activating client
// reads it and connects to the class object the entry names. Internal to
// platform/activation; the public face is activation.h.
//
// Compatibility: the layout below is shared by every process of the machine
// that uses this library, whatever version, so it changes only with the
// entry's version byte. Under the runtime folder ($TAVRIK_ROOT/run, or
// /run/tavrik):
//
//   classes/                1777, like /tmp, owned by root (or by the user
//                           whose machine root it is): every local user may
//                           make a folder of their own in it
//   classes/<euid>/         0755, owned by that user: the classes published by
//                           that user's processes, readable by everyone
//                           (when another user took the name first, the
//                           first of <euid>.1, <euid>.2, ... that is the
//                           user's own: paths::OpenUserFolder)
//   classes/<euid>/{CLSID}  0644, one entry per class (newest publisher wins),
//                           replaced and removed only by rename/unlink, so a
//                           reader sees a whole entry or none
//   classes/<euid>/{CLSID}.lock  flock held by the client that is starting
//                           the class's server; holds the pid and start time
//                           of the last server started and not yet seen
//                           publishing (so a slow server is waited for, not
//                           doubled)
//
// Per-user folders keep one user from publishing a class object that another
// user's clients would then call (and hand their data to): a client trusts
// only its own folder and root's (services), each only when it is owned by
// that user and writable by nobody else.
//
// Entry bytes, little-endian:
//   magic u32 "TVCE" | version u8 (1) | 0 u8 | 0 u16 | pid u32 |
//   start time u64 | cookie u32 | REGCLS flags u32 | length u32 | object
//   reference (length bytes, at most kMaxObjRef)
// The start time (field 22 of /proc/<pid>/stat) tells the publisher from a
// later process that got the same pid. An entry whose publisher is gone
// counts as absent and is removed by whoever may.
//
// Entries describe running processes, which a machine crash ends as well, so
// they are written without fsync.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/guid.h"
#include "platform/base/hresult.h"

namespace tavrik::com::classtable {

// ---- entries
constexpr uint32_t kEntryMagic = 0x45435654;  // "TVCE" as bytes in the file
constexpr uint8_t kEntryVersion = 1;
constexpr size_t kEntryHeaderSize = 32;
constexpr uint32_t kMaxObjRef = 64 * 1024;

struct ClassEntry {
  uint32_t pid = 0;
  uint64_t startTime = 0;
  uint32_t cookie = 0;  // the publisher's CoRegisterClassObject cookie
  uint32_t flags = 0;   // REGCLS_* as registered
  std::vector<uint8_t> objref;  // the class object's marshalled reference
};

std::vector<uint8_t> EncodeEntry(const ClassEntry& e);
// False on anything that is not exactly one well-formed entry; *out is then
// untouched.
bool DecodeEntry(const uint8_t* data, size_t size, ClassEntry* out);

// ---- processes
// The start time of a running process (clock ticks after boot), or 0 when
// there is no such process or it has ended and waits to be reaped.
uint64_t ProcessStartTime(pid_t pid);
// This process's start time, read once.
uint64_t OwnStartTime();
// Whether the process that wrote `e` still runs.
bool PublisherAlive(const ClassEntry& e);

// ---- folders
// "<runtime folder>/classes".
std::string ClassesDir();

// One user's folder of entries, opened (the descriptor pins the folder that
// was checked, whatever is renamed later). Entry changes are serialised by
// flock on that descriptor, so each thread uses a ClassFolder of its own.
class ClassFolder {
 public:
  ClassFolder() = default;
  ~ClassFolder();
  ClassFolder(ClassFolder&& other) noexcept;
  ClassFolder& operator=(ClassFolder&& other) noexcept;
  ClassFolder(const ClassFolder&) = delete;
  ClassFolder& operator=(const ClassFolder&) = delete;

  // The calling process's own folder (effective uid), created with its
  // parents as needed. E_ACCESSDENIED when a folder of that name exists but
  // belongs to someone else or others may write it; an OS failure otherwise.
  static HRESULT OpenOwn(ClassFolder* out);
  // uid's folder for reading: S_FALSE (and an empty *out) when it does not
  // exist or is not to be trusted.
  static HRESULT OpenTrusted(uid_t uid, ClassFolder* out);

  bool IsOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  uid_t owner() const { return owner_; }
  const std::string& path() const { return path_; }

  // ---- entries
  // Writes the entry atomically (a temporary file renamed over the old one).
  HRESULT Publish(REFCLSID clsid, const ClassEntry& e);
  // Removes the entry only when it is the one this process published under
  // `cookie`: S_OK when removed, S_FALSE when the file holds someone else's
  // (newer) entry or none.
  HRESULT Revoke(REFCLSID clsid, uint32_t cookie);
  // The entry of a running publisher: S_OK and *out; S_FALSE when there is
  // none, it is malformed, or its publisher has gone (such an entry is
  // removed when this process may write the folder).
  HRESULT Find(REFCLSID clsid, ClassEntry* out);
  // Removes the entry if it is still exactly `seen` (a publisher whose
  // endpoint refused, say): S_OK removed, S_FALSE something else is there.
  HRESULT RemoveIfSame(REFCLSID clsid, const ClassEntry& seen);
  // For a single-use class: removes the entry if it is still exactly `seen`,
  // so no other client gets it. S_FALSE when another client was faster.
  HRESULT Take(REFCLSID clsid, const ClassEntry& seen) { return RemoveIfSame(clsid, seen); }

 private:
  // Reads and decodes the entry file. S_FALSE: absent or malformed.
  HRESULT ReadEntry(const std::string& name, ClassEntry* out);
  int fd_ = -1;
  uid_t owner_ = 0;
  std::string path_;
};

// ---- starting a server
// The per-class start lock in the caller's own folder: held while a client
// starts the class's server and waits for it to publish.
class StartLock {
 public:
  StartLock() = default;
  ~StartLock();
  StartLock(const StartLock&) = delete;
  StartLock& operator=(const StartLock&) = delete;

  // Tries once: S_OK and the lock held; S_FALSE when another holds it.
  HRESULT TryAcquire(const ClassFolder& folder, REFCLSID clsid);
  bool Held() const { return fd_ >= 0; }
  void Release();

  // The server last started for this class and not yet seen publishing:
  // S_OK with its pid when it still runs, S_FALSE otherwise.
  HRESULT StartedServer(pid_t* pid);
  // Records (pid != 0) or clears (pid == 0) that server.
  HRESULT SetStartedServer(pid_t pid);

 private:
  int fd_ = -1;
};

}  // namespace tavrik::com::classtable
