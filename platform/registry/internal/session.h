// Private to platform/registry: the connection one operation on a key goes
// through, and the lock that goes with it: the hive's own connection, or,
// for a key opened in a transaction, that transaction's connection to the
// hive (opened on the transaction's first use of the hive).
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
        {
          std::lock_guard hive_lock(k.hive->mu);
          p->conn = std::move(k.hive->spare);
        }
        if (!p->conn) {
          LSTATUS st = Conn::Open(k.hive->path, false, &p->conn);  // an existing hive: nothing created
          if (st != ERROR_SUCCESS) return st;
        }
        part_ = p.get();
        k.txn->parts.push_back(std::move(p));
      }
      conn_ = part_->conn.get();
    } else {
      lock_ = std::unique_lock(k.hive->mu);
      conn_ = k.hive->main.get();
    }
    return ERROR_SUCCESS;
  }
  Conn& conn() { return *conn_; }
  bool in_txn() const { return part_ != nullptr; }
  LSTATUS Begin(bool single = false) { return conn_->BeginWrite(in_txn(), single); }
  LSTATUS End(LSTATUS st) { return conn_->EndWrite(in_txn(), st); }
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
  TxnPart* part_ = nullptr;
};

}  // namespace tavrik::registry
