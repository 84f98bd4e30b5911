// Private to platform/registry: the connection one operation on a key goes
// through, and the lock that goes with it: the hive's own connection, or,
// for a key opened in a transaction, that transaction's connection to the
// hive (opened on the transaction's first use of the hive, where it starts
// the snapshot the transaction reads until its first write).
#pragma once

#include <memory>
#include <mutex>

#include "handles.h"
#include "hive.h"

namespace tavrik::registry {

class Session {
 public:
  LSTATUS Start(const KeyObj& k) {
    if (k.txn && !k.hive->standin) {
      lock_ = std::unique_lock(k.txn->mu);
      if (!k.txn->active) return ERROR_TRANSACTION_NOT_ACTIVE;
      for (auto& p : k.txn->parts) {
        if (p->hive == k.hive) part_ = p.get();
      }
      if (part_ == nullptr) {
        auto p = std::make_unique<TxnPart>();
        p->hive = k.hive;
        Conn::FileId checked;
        {
          std::lock_guard hive_lock(k.hive->mu);
          p->conn = std::move(k.hive->spare);
          if (k.hive->main) checked = k.hive->main->file_id();
        }
        if (!p->conn) {
          // An existing hive, its file checked by the hive's own connection:
          // nothing created, nothing checked again.
          LSTATUS st = Conn::OpenSibling(checked, k.hive->path, &p->conn);
          if (st != ERROR_SUCCESS) return st;
        }
        part_ = p.get();
        k.txn->parts.push_back(std::move(p));
      }
      conn_ = part_->conn.get();
      // The transaction's reads share one snapshot until its first write.
      if (!conn_->txn_open()) {
        LSTATUS st = conn_->BeginRead();
        if (st != ERROR_SUCCESS) return st;
      }
    } else {
      lock_ = std::unique_lock(k.hive->mu);
      conn_ = k.hive->main.get();
    }
    hive_ = k.hive.get();
    return ERROR_SUCCESS;
  }
  Conn& conn() { return *conn_; }
  bool in_txn() const { return part_ != nullptr; }
  LSTATUS Begin(bool single = false) { return conn_->BeginWrite(in_txn(), single); }
  // Every write (also one that failed or is rolled back later) moves the
  // hive's change count, which drops the enumeration cursors on it.
  LSTATUS End(LSTATUS st) {
    hive_->changes.fetch_add(1, std::memory_order_relaxed);
    return conn_->EndWrite(in_txn(), st);
  }
  Hive& hive() { return *hive_; }
  // Sets the key's last-write time; inside a transaction once per key.
  LSTATUS Touch(int64_t key) {
    if (part_ != nullptr && !part_->touched.insert(key).second) return ERROR_SUCCESS;
    return conn_->Touch(key);
  }
  // After a failed lookup: a deleted starting key explains it better.
  LSTATUS Explain(int64_t key, LSTATUS st) {
    if (st != ERROR_FILE_NOT_FOUND && st != ERROR_NO_MORE_ITEMS) return st;
    LSTATUS alive = conn_->KeyAlive(key);
    return alive == ERROR_SUCCESS ? st : alive;
  }

 private:
  std::unique_lock<std::mutex> lock_;
  Conn* conn_ = nullptr;
  Hive* hive_ = nullptr;
  TxnPart* part_ = nullptr;
};

}  // namespace tavrik::registry
