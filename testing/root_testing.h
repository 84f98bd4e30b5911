// A fresh machine-state root for a test, and environment variables set for a
// scope (tests only). Every suite that needs its own TAVRIK_ROOT takes it from
// here; the main() of the test programs (test_main.cpp) gives each process
// one more, so that not even a test without a FreshRoot reaches the
// machine's real state.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace tavrik_testing {

// Sets an environment variable for the object's lifetime, then puts back the
// value it had (or unsets it).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// A new empty directory under the system's temporary folder, removed with
// everything in it when the object goes.
class TempDir {
 public:
  struct Options {
    // The directory is named <prefix>-XXXXXX.
    std::string prefix = "tavrik-test";
    // Its mode. 0755 lets a child running as another user reach what the
    // test puts there (sockets, hives); mkdtemp's own is 0700.
    mode_t mode = 0700;
  };
  TempDir();
  explicit TempDir(const Options& options);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the directory could not be made (a test failure is reported).
  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Points TAVRIK_ROOT at a new empty directory for the object's lifetime, then
// removes it and puts the old value back.
//
// With TAVRIK_KEEP_FAILED_ROOTS set in the environment, the root of a test
// that failed is left in place (its path printed on standard error), so that
// its hives, logs and sockets can be looked at afterwards.
class FreshRoot {
 public:
  using Options = TempDir::Options;
  FreshRoot();
  explicit FreshRoot(const Options& options);
  // Shorthand for a prefix of its own.
  explicit FreshRoot(const char* prefix);
  ~FreshRoot();
  FreshRoot(const FreshRoot&) = delete;
  FreshRoot& operator=(const FreshRoot&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::optional<std::string> saved_;
};

}  // namespace tavrik_testing
