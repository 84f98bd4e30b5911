// FreshRoot, TempDir and ScopedEnv (see root_testing.h).

#include "testing/root_testing.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

namespace tavrik_testing {

namespace {

// A new directory <tmp>/<prefix>-XXXXXX with `mode`; empty (and a failure
// reported) when it cannot be made.
std::string MakeTempDir(const TempDir::Options& options) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (options.prefix + "-XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << tmpl << ": " << std::strerror(errno);
    return "";
  }
  if (chmod(tmpl.c_str(), options.mode) != 0) ADD_FAILURE() << "chmod " << tmpl << ": " << std::strerror(errno);
  return tmpl;
}

void RemoveTree(const std::string& path) {
  if (path.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

}  // namespace

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  if (const char* old = getenv(name)) saved_ = old;
  setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

TempDir::TempDir() : TempDir(Options{}) {}
TempDir::TempDir(const Options& options) : path_(MakeTempDir(options)) {}
TempDir::~TempDir() { RemoveTree(path_); }

FreshRoot::FreshRoot() : FreshRoot(Options{}) {}
FreshRoot::FreshRoot(const char* prefix) : FreshRoot(Options{.prefix = prefix}) {}

FreshRoot::FreshRoot(const Options& options) : path_(MakeTempDir(options)) {
  if (const char* old = getenv("TAVRIK_ROOT")) saved_ = old;
  // Even without a directory the test must not go on with the old root.
  setenv("TAVRIK_ROOT", path_.empty() ? "/nonexistent/tavrik-test-root" : path_.c_str(), 1);
}

FreshRoot::~FreshRoot() {
  if (saved_) {
    setenv("TAVRIK_ROOT", saved_->c_str(), 1);
  } else {
    unsetenv("TAVRIK_ROOT");
  }
  const char* keep = getenv("TAVRIK_KEEP_FAILED_ROOTS");
  if (keep != nullptr && *keep != 0 && ::testing::Test::HasFailure() && !path_.empty()) {
    std::fprintf(stderr, "kept the root of a failed test: %s\n", path_.c_str());
    return;
  }
  RemoveTree(path_);
}

}  // namespace tavrik_testing
