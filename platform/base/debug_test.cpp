// Debug output: the hook sees every text, standard error only while
// TAVRIK_DEBUG_OUTPUT is set.

#include "platform/base/debug.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Sets or unsets TAVRIK_DEBUG_OUTPUT for one scope.
class ScopedDebugEnv {
 public:
  explicit ScopedDebugEnv(const char* value) {
    if (const char* old = getenv("TAVRIK_DEBUG_OUTPUT")) saved_ = old;
    if (value) {
      setenv("TAVRIK_DEBUG_OUTPUT", value, 1);
    } else {
      unsetenv("TAVRIK_DEBUG_OUTPUT");
    }
  }
  ~ScopedDebugEnv() {
    if (saved_) {
      setenv("TAVRIK_DEBUG_OUTPUT", saved_->c_str(), 1);
    } else {
      unsetenv("TAVRIK_DEBUG_OUTPUT");
    }
  }
  ScopedDebugEnv(const ScopedDebugEnv&) = delete;
  ScopedDebugEnv& operator=(const ScopedDebugEnv&) = delete;

 private:
  std::optional<std::string> saved_;
};

TEST(OutputDebugStringA, GoesToStandardErrorOnlyWhenAsked) {
  struct Case {
    const char* env;  // nullptr: unset
    const char* written;
  };
  const Case cases[] = {{nullptr, ""}, {"", "Enter Add\n"}, {"1", "Enter Add\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env ? std::string("TAVRIK_DEBUG_OUTPUT=") + c.env : std::string("unset"));
    ScopedDebugEnv env(c.env);
    testing::internal::CaptureStderr();
    OutputDebugStringA("Enter Add\n");
    OutputDebugStringA(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.written);
  }
}

TEST(OutputDebugStringA, HookTakesEveryTextInsteadOfStandardError) {
  ScopedDebugEnv env("1");
  std::vector<std::string> seen;
  const DebugOutputHook before = SetDebugOutputHook([&](const char* text) {
    seen.emplace_back(text);
    if (seen.size() == 1) OutputDebugStringA("from the hook\n");  // no deadlock
  });
  EXPECT_FALSE(before);
  testing::internal::CaptureStderr();
  OutputDebugStringA("Enter Add\n");
  OutputDebugStringA("Exit Add\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(seen, (std::vector<std::string>{"Enter Add\n", "from the hook\n", "Exit Add\n"}));

  EXPECT_TRUE(SetDebugOutputHook(nullptr));
  testing::internal::CaptureStderr();
  OutputDebugStringA("after\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "after\n");
  EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
