// The plain way to read from a registry hive, for the activation's floor:
// the hive's file opened with SQLite (read-write, as the registry opens it),
// one value read, the file closed. Needs only SQLite, so that chain_probe
// links nothing else.
#pragma once

#include <sqlite3.h>

namespace bench {

inline bool ReadOneHiveValue(const char* file) {
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  const bool ok =
      sqlite3_open_v2(file, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT data FROM vals ORDER BY rowid LIMIT 1", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW;
  sqlite3_finalize(st);
  sqlite3_close(db);
  return ok;
}

}  // namespace bench
