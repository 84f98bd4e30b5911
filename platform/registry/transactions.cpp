// Transactions: made, committed, rolled back and closed. The key calls made
// inside one are in keys.cpp; a transaction's connection to each hive it
// uses is made by the session (internal/session.h).
#include <memory>
#include <mutex>

#include "internal/handles.h"

namespace tavrik::registry {
namespace {

// Ends the transaction; its connections close once the parts are dropped.
LSTATUS FinishTxn(Transaction& t, bool commit) {
  std::lock_guard lk(t.mu);
  if (!t.active) return ERROR_TRANSACTION_NOT_ACTIVE;
  t.active = false;
  LSTATUS result = ERROR_SUCCESS;
  for (auto& p : t.parts) {
    if (p->conn->wrote()) p->hive->changes.fetch_add(1, std::memory_order_relaxed);
    if (commit && result == ERROR_SUCCESS) {
      result = p->conn->CommitTxn();
    } else {
      p->conn->RollbackTxn();
    }
    // Kept for the next transaction on this hive, unless one already is.
    if (p->conn->idle()) {
      std::lock_guard hive_lock(p->hive->mu);
      if (!p->hive->spare) p->hive->spare = std::move(p->conn);
    }
  }
  t.parts.clear();
  return result;
}

}  // namespace
}  // namespace tavrik::registry

using namespace tavrik::registry;

LSTATUS RegCreateTransaction(HTRANSACTION* phTransaction) {
  if (phTransaction == nullptr) return ERROR_INVALID_PARAMETER;
  Tables& tables = ProcessTables();
  std::lock_guard lk(tables.mu);
  uintptr_t v = tables.NewHandleValue();
  tables.txns.emplace(v, std::make_shared<Transaction>());
  *phTransaction = reinterpret_cast<HTRANSACTION>(v);
  return ERROR_SUCCESS;
}

LSTATUS RegCommitTransaction(HTRANSACTION hTransaction) {
  std::shared_ptr<Transaction> t;
  LSTATUS st = ResolveTxn(hTransaction, &t);
  return st != ERROR_SUCCESS ? st : FinishTxn(*t, true);
}

LSTATUS RegRollbackTransaction(HTRANSACTION hTransaction) {
  std::shared_ptr<Transaction> t;
  LSTATUS st = ResolveTxn(hTransaction, &t);
  return st != ERROR_SUCCESS ? st : FinishTxn(*t, false);
}

LSTATUS RegCloseTransaction(HTRANSACTION hTransaction) {
  std::shared_ptr<Transaction> t;
  {
    Tables& tables = ProcessTables();
    std::lock_guard lk(tables.mu);
    auto it = tables.txns.find(reinterpret_cast<uintptr_t>(hTransaction));
    if (it == tables.txns.end()) return ERROR_INVALID_HANDLE;
    t = std::move(it->second);
    tables.txns.erase(it);
  }
  FinishTxn(*t, false);  // a no-op when already committed or rolled back
  return ERROR_SUCCESS;
}
