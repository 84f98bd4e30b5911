// Test support for activation (tests only): a fresh machine root per test,
// class registrations in its registry, and processes that are always ended.
#pragma once

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/guid.h"
#include "platform/registry/registry.h"

namespace activation_testing {

// Sets an environment variable for the object's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) saved_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// Points TAVRIK_ROOT at a new empty directory for the object's lifetime.
class FreshRoot {
 public:
  FreshRoot() : path_(MakeDir()), env_("TAVRIK_ROOT", path_) {}
  ~FreshRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  static std::string MakeDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavrik-activation-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp: " << errno;
    return tmpl;
  }
  std::string path_;
  ScopedEnv env_;
};

// Kills (SIGKILL) the process when destroyed and waits until it is gone:
// reaped here when it is this process's child and nobody else reaps it,
// otherwise waited for (bounded) until /proc no longer shows it running.
class ProcessGuard {
 public:
  explicit ProcessGuard(pid_t pid = 0) : pid_(pid) {}
  ~ProcessGuard() { Kill(); }
  ProcessGuard(const ProcessGuard&) = delete;
  ProcessGuard& operator=(const ProcessGuard&) = delete;

  void Reset(pid_t pid) {
    Kill();
    pid_ = pid;
  }
  pid_t pid() const { return pid_; }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    for (int i = 0; i < 3000; ++i) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno == ECHILD && access(("/proc/" + std::to_string(pid_)).c_str(), F_OK) != 0)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = 0;
  }

 private:
  pid_t pid_;
};

// A child that sleeps until killed: a live process other than this one.
inline pid_t StartSleeper() {
  pid_t pid = fork();
  if (pid == 0) {
    for (;;) pause();
  }
  return pid;
}

// The lines of a text file (none when it does not exist).
inline std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// ---- registry
inline void SetClassesText(const std::string& key, const char* name, const std::string& value) {
  HKEY k = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                           &k, nullptr))
      << key;
  EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                          static_cast<DWORD>(value.size() + 1)))
      << key;
  RegCloseKey(k);
}

// CLSID\{clsid}\LocalServer32 = commandLine.
inline void RegisterLocalServer(REFCLSID clsid, const std::string& commandLine) {
  SetClassesText("CLSID\\" + GuidToString(clsid) + "\\LocalServer32", nullptr, commandLine);
}

}  // namespace activation_testing
