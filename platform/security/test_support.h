// Test helpers for platform/security: a fresh machine-state root per test and
// an account database the test controls.
#pragma once

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/security/account.h"

namespace security_testing {

// Points TAVRIK_ROOT at a new empty directory for the object's lifetime, then
// removes it and puts the old value back.
class FreshRoot {
 public:
  FreshRoot() {
    if (const char* old = getenv("TAVRIK_ROOT")) saved_ = old;
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavrik-security-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp: " << errno;
    path_ = tmpl;
    setenv("TAVRIK_ROOT", path_.c_str(), 1);
  }
  ~FreshRoot() {
    if (saved_) {
      setenv("TAVRIK_ROOT", saved_->c_str(), 1);
    } else {
      unsetenv("TAVRIK_ROOT");
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  FreshRoot(const FreshRoot&) = delete;
  FreshRoot& operator=(const FreshRoot&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::optional<std::string> saved_;
};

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
