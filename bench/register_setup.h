// The register as the benchmarks of its size find it, and the plain read it
// is measured against:
//   - users' SIDs as a domain's users have them, which this machine cannot
//     name (so a Name without a set name asks and falls back to the SID);
//   - the register written as the store keeps it ("count" and one REG_BINARY
//     value per user under HKEY_LOCAL_MACHINE\Software\Kestrane\Tavrik
//     6.0\Users), in one registry transaction, as a server's save leaves it;
//   - the same rows read straight from the hive file with SQLite, in one
//     transaction on a connection of their own, copied out as a load would.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/utf.h"
#include "platform/registry/registry.h"

namespace bench {

inline constexpr char kProductKey[] = "Software\\Kestrane\\Tavrik 6.0";

inline std::u16string UserSid(int i) {
  return u"S-1-5-21-1004336348-1177238915-682003330-" + Utf8ToUtf16(std::to_string(1000 + i));
}

inline std::vector<std::u16string> UserSids(int n) {
  std::vector<std::u16string> sids;
  sids.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) sids.push_back(UserSid(i));
  return sids;
}

// Creates the product key (as installation does) and writes the register of
// `sids` into its Users key in one transaction.
inline bool WriteRegister(const std::vector<std::u16string>& sids) {
  HTRANSACTION txn = nullptr;
  if (RegCreateTransaction(&txn) != ERROR_SUCCESS) return false;
  const UniqueHTRANSACTION txnOwner(txn);
  HKEY users = nullptr;
  const std::string path = std::string(kProductKey) + "\\Users";
  if (RegCreateKeyTransactedA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                              nullptr, &users, nullptr, txn, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const UniqueHKEY usersOwner(users);
  const DWORD count = static_cast<DWORD>(sids.size());
  bool ok = RegSetValueExA(users, "count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&count), sizeof count) ==
            ERROR_SUCCESS;
  for (size_t i = 0; ok && i < sids.size(); ++i) {
    ok = RegSetValueExA(users, std::to_string(i).c_str(), 0, REG_BINARY,
                        reinterpret_cast<const BYTE*>(sids[i].c_str()),
                        static_cast<DWORD>((sids[i].size() + 1) * 2)) == ERROR_SUCCESS;
  }
  return ok && RegCommitTransaction(txn) == ERROR_SUCCESS;
}

// A value as a hive file holds it.
struct Row {
  std::u16string name;
  DWORD type = 0;
  std::string data;
};

// The hive file of HKEY_LOCAL_MACHINE under a machine root.
inline std::string MachineHiveFile(const std::string& root) { return root + "/registry/machine.db"; }

// Reads every value row of a key straight from a hive file: opens a
// connection, finds the key by its path (names compared in their stored
// comparison form, upper-cased UTF-16 big-endian), and copies out name,
// type and data of each row in one transaction. Answers the rows read, or
// -1 on failure.
inline long PlainReadOfKey(const std::string& hiveFile, const std::vector<std::string>& path,
                           std::vector<Row>* rows = nullptr) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(hiveFile.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return -1;
  }
  long n = -1;
  sqlite3_stmt* child = nullptr;
  sqlite3_stmt* vals = nullptr;
  if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT id FROM keys WHERE parent=?1 AND fold=?2", -1, &child, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT name, type, data FROM vals WHERE key=?1", -1, &vals, nullptr) == SQLITE_OK) {
    int64_t id = 1;
    bool found = true;
    for (const std::string& part : path) {
      std::string fold;
      for (char c : part) {
        fold.push_back('\0');
        fold.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
      }
      sqlite3_bind_int64(child, 1, id);
      sqlite3_bind_blob(child, 2, fold.data(), static_cast<int>(fold.size()), SQLITE_TRANSIENT);
      found = sqlite3_step(child) == SQLITE_ROW;
      if (found) id = sqlite3_column_int64(child, 0);
      sqlite3_reset(child);
      if (!found) break;
    }
    if (found) {
      std::vector<Row> local;
      auto& out = rows ? *rows : local;
      out.clear();
      sqlite3_bind_int64(vals, 1, id);
      while (sqlite3_step(vals) == SQLITE_ROW) {
        const auto* name = static_cast<const char16_t*>(sqlite3_column_blob(vals, 0));
        const int nameBytes = sqlite3_column_bytes(vals, 0);
        const auto* data = static_cast<const char*>(sqlite3_column_blob(vals, 2));
        const int dataBytes = sqlite3_column_bytes(vals, 2);
        out.push_back(Row{std::u16string(name ? name : u"", static_cast<size_t>(nameBytes / 2)),
                          static_cast<DWORD>(sqlite3_column_int64(vals, 1)),
                          std::string(data ? data : "", static_cast<size_t>(dataBytes))});
      }
      n = static_cast<long>(out.size());
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(child);
  sqlite3_finalize(vals);
  sqlite3_close(db);
  return n;
}

// The register's rows: the values of the Users key.
inline long PlainReadOfRegister(const std::string& root,
                                std::vector<Row>* rows = nullptr) {
  return PlainReadOfKey(MachineHiveFile(root), {"Software", "Kestrane", "Tavrik 6.0", "Users"}, rows);
}

}  // namespace bench
