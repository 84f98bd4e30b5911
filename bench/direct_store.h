// The raw limit the register's save is measured against: "count" and one
// value per SID written straight into SQLite in one transaction, on a table
// shaped like the registry hive's values (insertion-ordered rows, unique by
// key and folded name, upserted) and with the hive's durability settings
// (WAL, synchronous=FULL). Shared by the benchmarks of the save.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/base/utf.h"

namespace bench {

class DirectStore {
 public:
  explicit DirectStore(const std::string& path, bool create = true) : path_(path) {
    ok_ = sqlite3_open(path.c_str(), &db_) == SQLITE_OK;
    sqlite3_busy_timeout(db_, 5000);
    int persist = 1;
    sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    ok_ = ok_ && Exec("PRAGMA journal_mode=WAL") && Exec("PRAGMA synchronous=FULL") &&
          Exec("PRAGMA journal_size_limit=4194304") && Exec("PRAGMA foreign_keys=ON") &&
          Exec("PRAGMA cell_size_check=ON");
    if (create) {
      ok_ = ok_ && Exec("CREATE TABLE IF NOT EXISTS vals(key INTEGER NOT NULL, fold BLOB NOT NULL,"
                        " name BLOB NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL, UNIQUE(key, fold))");
    }
    ok_ = ok_ && sqlite3_prepare_v2(db_,
                                    "INSERT INTO vals(key, fold, name, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
                                    " ON CONFLICT(key, fold) DO UPDATE SET type=excluded.type, data=excluded.data",
                                    -1, &upsert_, nullptr) == SQLITE_OK;
  }
  ~DirectStore() {
    sqlite3_finalize(upsert_);
    sqlite3_close(db_);
  }
  DirectStore(const DirectStore&) = delete;
  DirectStore& operator=(const DirectStore&) = delete;

  bool ok() const { return ok_; }

  // "count", then the SIDs as the register stores them (UTF-16 with one
  // zero unit) under "0".."N-1": N + 1 writes in one transaction.
  bool Save(const std::vector<std::u16string>& sids) {
    if (!Exec("BEGIN IMMEDIATE")) return false;
    const DWORD count = static_cast<DWORD>(sids.size());
    bool ok = Put(u"count", REG_DWORD, &count, sizeof count);
    for (size_t i = 0; ok && i < sids.size(); ++i) {
      ok = Put(Utf8ToUtf16(std::to_string(i)), REG_BINARY, sids[i].c_str(), (sids[i].size() + 1) * 2);
    }
    return Exec(ok ? "COMMIT" : "ROLLBACK") && ok;
  }

  // The same transaction on a connection opened for it and closed after it
  // (this store's own connection stays open meanwhile): what a transaction
  // would cost that could not reuse a connection. Shown for comparison.
  bool SaveOnFreshConnection(const std::vector<std::u16string>& sids) {
    DirectStore fresh(path_, false);
    return fresh.ok() && fresh.Save(sids);
  }

 private:
  bool Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    std::fprintf(stderr, "direct store: %s: %s\n", sql, sqlite3_errmsg(db_));
    return false;
  }
  bool Put(const std::u16string& name, DWORD type, const void* data, size_t size) {
    std::u16string fold = name;
    for (char16_t& c : fold) {
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    }
    sqlite3_bind_int64(upsert_, 1, 42);
    sqlite3_bind_blob(upsert_, 2, fold.data(), static_cast<int>(fold.size() * 2), SQLITE_TRANSIENT);
    sqlite3_bind_blob(upsert_, 3, name.data(), static_cast<int>(name.size() * 2), SQLITE_TRANSIENT);
    sqlite3_bind_int64(upsert_, 4, type);
    sqlite3_bind_blob(upsert_, 5, data, static_cast<int>(size), SQLITE_TRANSIENT);
    const bool ok = sqlite3_step(upsert_) == SQLITE_DONE;
    if (!ok) std::fprintf(stderr, "direct store: upsert: %s\n", sqlite3_errmsg(db_));
    sqlite3_reset(upsert_);
    return ok;
  }

  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* upsert_ = nullptr;
  bool ok_ = false;
};

}  // namespace bench
