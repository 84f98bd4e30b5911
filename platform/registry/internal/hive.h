// Private to platform/registry: one SQLite connection to a hive file and the
// primitive key and value operations on it. The rest of the module builds
// the Win32 calls, handles and transactions on top of this.
//
// Stored format (application_id 'TVRG', user_version 1):
//   keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent -> keys.id ON DELETE CASCADE,
//        fold BLOB, name BLOB, class BLOB, volatile INTEGER, mtime INTEGER)
//   vals(key -> keys.id ON DELETE CASCADE, fold BLOB, name BLOB, type INTEGER, data BLOB)
//   meta(name TEXT PRIMARY KEY, value)
//   index vals_order ON vals(key): a key's values in rowid (first-written)
//   order, so that enumeration continues from the last row it handed out.
//   Added to older hives by their first writer; a hive without it still
//   reads correctly, only slower.
// Names are stored as UTF-16LE exactly as given; `fold` is the comparison
// form (upper-cased code units, big-endian so that byte order is code-unit
// order). Key ids are never reused, so a handle to a deleted key can tell.
// The root key of a hive has id 1 and no parent.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/registry/registry.h"

namespace tavrik::registry {

constexpr int64_t kRootKeyId = 1;

// Upper-cases each UTF-16 code unit (surrogates unchanged) and returns the
// big-endian bytes of the result: the form names are compared and sorted in.
std::string FoldName(std::u16string_view name);

// The Win32 code for an SQLite result.
LSTATUS StatusFromSqlite(int rc);

// Current time as a FILETIME count.
uint64_t FileTimeNow();

struct ValueRecord {
  std::u16string name;
  DWORD type = REG_NONE;
  std::string data;  // raw bytes as stored
  int64_t rowid = 0;  // filled by EnumValues only
};

struct SubkeyRecord {
  std::u16string name;
  std::u16string klass;
  uint64_t mtime = 0;
  std::string fold;  // filled by EnumSubkeys only
};

// Which parts of a key's information QueryInfo counts (class and time are
// always read): the subkeys' and the values' numbers and longest lengths.
enum KeyInfoParts : unsigned { kInfoSubkeys = 1, kInfoValues = 2, kInfoAll = 3 };

struct KeyInfoRecord {
  std::u16string klass;
  DWORD subkeys = 0;
  DWORD values = 0;
  DWORD max_subkey_len = 0;  // code units
  DWORD max_class_len = 0;   // code units
  DWORD max_value_name_len = 0;
  DWORD max_value_len = 0;  // bytes as stored
  uint64_t mtime = 0;
};

// Test seam: later connections open through the named SQLite VFS (nullptr:
// the default one), so that a test can make the Nth write of a hive fail.
void SetHiveVfsForTesting(const char* vfs_name);

// One connection. Not thread-safe: the owner serialises calls (the hive's or
// the transaction's mutex).
class Conn {
 public:
  // Opens the hive file at `path` (which must exist), checks or creates its
  // schema, and clears volatile keys left from an earlier boot. A new hive
  // starts with SOFTWARE\Classes (`machine`) or Software\Classes. An empty
  // `path` gives an in-memory hive holding only those keys, used read-only
  // where a hive file cannot be created.
  static LSTATUS Open(const std::string& path, bool machine, std::unique_ptr<Conn>* out);
  // The file a connection opened: device and inode (0, 0 in memory).
  struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
  };
  FileId file_id() const { return {dev_, ino_}; }
  // Another connection, for a transaction, to the file another connection
  // of this process opened and checked (`checked`, its file_id): when
  // `path` is still that file, the schema, index and boot checks are not
  // made again; otherwise as Open of an existing hive.
  static LSTATUS OpenSibling(FileId checked, const std::string& path, std::unique_ptr<Conn>* out);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool read_only() const { return read_only_; }
  void set_read_only() { read_only_ = true; }

  // ---- write brackets
  // Outside a transaction every write runs in its own BEGIN IMMEDIATE..COMMIT.
  // Inside one (in_txn), the first write opens the SQLite transaction that
  // RegCommitTransaction later commits, and each write is a savepoint so that
  // a failing call leaves nothing behind (`single`: the call makes one change
  // that must succeed before any other, so the statement is its own undo).
  LSTATUS BeginWrite(bool in_txn, bool single = false);
  LSTATUS EndWrite(bool in_txn, LSTATUS status);
  LSTATUS CommitTxn();
  void RollbackTxn();
  bool txn_open() const { return txn_open_; }
  // The open transaction has taken the write lock (made a write).
  bool wrote() const { return txn_open_ && wrote_; }
  // Inside a registry transaction, before its first write: opens a read
  // transaction, so that every read until the first write sees one
  // snapshot of the hive. The first write ends it and takes the write lock
  // (BEGIN IMMEDIATE), as it would without it.
  LSTATUS BeginRead();
  // No transaction open, by us or left over in SQLite: fit to be reused.
  bool idle() const;
  // True when SQLite itself ended the open transaction (after I/O errors).
  bool txn_lost() const;

  // ---- reads
  // ERROR_SUCCESS or ERROR_KEY_DELETED.
  LSTATUS KeyAlive(int64_t id);
  LSTATUS FindChild(int64_t parent, const std::string& fold, int64_t* child);
  LSTATUS KeyVolatile(int64_t id, bool* is_volatile);
  // 0 for the root key.
  LSTATUS ParentOf(int64_t id, int64_t* parent);
  LSTATUS GetValue(int64_t key, const std::string& fold, DWORD* type, std::string* data);
  // Up to `limit` subkeys (in name order) or values (in first-written
  // order) of a key: from the one at position `offset`, or, when `after`
  // is given, from the first that follows it (its fold or rowid), in one
  // statement. Values stop early once the rows hold `max_bytes` of data.
  // ERROR_SUCCESS also when none is left (out empty); *last tells whether
  // the rows reach the key's last item. Records already in *out are
  // reused (their strings keep their storage) and the rest dropped.
  LSTATUS EnumSubkeys(int64_t key, DWORD offset, const std::string* after, size_t limit,
                      std::vector<SubkeyRecord>* out, bool* last);
  LSTATUS EnumValues(int64_t key, DWORD offset, const int64_t* after, size_t limit, size_t max_bytes,
                     std::vector<ValueRecord>* out, bool* last);
  // Every value of a key in first-written order, from one statement: each
  // row's name, type and data handed to `visit` as views into the row,
  // valid during that call only. *visited counts the rows handed out (also
  // when a later step fails). `visit` answers false to stop.
  LSTATUS VisitValues(int64_t key, RegValueVisitor visit, void* context, DWORD* visited);
  LSTATUS QueryInfo(int64_t key, unsigned parts, KeyInfoRecord* out);
  // SQLite's data version: changes whenever another connection (of this
  // process or another) commits to the hive.
  LSTATUS DataVersion(int64_t* version);
  // Every value and every subkey name of a key (for the A form's lengths).
  LSTATUS AllValues(int64_t key, std::vector<ValueRecord>* out);
  LSTATUS AllSubkeyNames(int64_t key, std::vector<std::u16string>* out);

  // ---- writes (call between BeginWrite and EndWrite)
  LSTATUS InsertKey(int64_t parent, std::u16string_view name, const std::u16string* klass, bool is_volatile,
                    int64_t* id);
  LSTATUS SetValue(int64_t key, std::u16string_view name, DWORD type, const void* data, size_t size);
  LSTATUS DeleteValue(int64_t key, const std::string& fold);
  LSTATUS HasChildren(int64_t key, bool* yes);
  // Deletes the key, its values and (by cascade) everything below it.
  LSTATUS DeleteKey(int64_t key);
  // Deletes every value and subkey of the key, keeping the key.
  LSTATUS ClearKey(int64_t key);
  LSTATUS Touch(int64_t key);

 private:
  Conn() = default;
  static LSTATUS OpenOnce(const std::string& path, bool machine, bool checked, std::unique_ptr<Conn>* out);
  // checked: the file was checked by another connection of this process.
  LSTATUS Init(bool in_memory, bool machine, bool checked);
  LSTATUS AddValueOrder();
  LSTATUS Exec(const char* sql);
  LSTATUS Run(const char* sql);
  sqlite3_stmt* Prepare(const char* sql, int* rc);

  sqlite3* db_ = nullptr;
  pid_t opener_ = 0;
  // The file this connection opened (0, 0 for a hive in memory).
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool read_only_ = false;
  bool txn_open_ = false;
  bool wrote_ = false;  // the open transaction holds the write lock
  bool savepoint_ = false;
  std::unordered_map<const char*, sqlite3_stmt*> stmts_;
  friend class Stmt;
};

}  // namespace tavrik::registry
