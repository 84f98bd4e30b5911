// Test helpers for platform/security: a fresh machine-state root per test and
// an account database the test controls.
#pragma once

#include <errno.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "platform/security/account.h"
#include "testing/root_testing.h"

namespace security_testing {

using tavrik_testing::FreshRoot;

// Every test of the module starts on its own empty machine state.
class SecurityTest : public ::testing::Test {
 protected:
  FreshRoot root_;
};

// Accounts the test writes down; `failure`, when set, is what every call
// answers (a database that is down).
class FakeAccounts final : public AccountDatabase {
 public:
  std::map<uint32_t, std::string> users;
  std::map<uint32_t, std::string> groups;
  int failure = 0;

  int UserName(uint32_t uid, std::string* name) override { return Find(users, uid, name); }
  int GroupName(uint32_t gid, std::string* name) override { return Find(groups, gid, name); }

 private:
  int Find(const std::map<uint32_t, std::string>& table, uint32_t id, std::string* name) const {
    if (failure) return failure;
    const auto it = table.find(id);
    if (it == table.end()) return ENOENT;
    *name = it->second;
    return 0;
  }
};

// Installs a database for the object's lifetime.
class ScopedAccountDatabase {
 public:
  explicit ScopedAccountDatabase(AccountDatabase* db) : previous_(SetAccountDatabase(db)) {}
  ~ScopedAccountDatabase() { SetAccountDatabase(previous_); }
  ScopedAccountDatabase(const ScopedAccountDatabase&) = delete;
  ScopedAccountDatabase& operator=(const ScopedAccountDatabase&) = delete;

 private:
  AccountDatabase* previous_;
};

}  // namespace security_testing
