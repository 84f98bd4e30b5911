// A fresh machine-state root for one test (tests only): points TAVRIK_ROOT at
// a new empty directory for the object's lifetime, then removes it and puts
// the old value back.
#pragma once

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tavrik_testing {

class FreshRoot {
 public:
  explicit FreshRoot(const char* prefix = "tavrik-test") {
    if (const char* old = getenv("TAVRIK_ROOT")) saved_ = old;
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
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

}  // namespace tavrik_testing
