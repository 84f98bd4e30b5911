// The log: the program's name and the level before each line, debug lines
// only while TAVRIK_DEBUG_OUTPUT is set, failing calls named with their path
// and errno's text, long lines whole, and whole lines from concurrent threads.

#include "platform/base/log.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/errors.h"

namespace {

using tavrik::log::Level;

// Sets or unsets TAVRIK_DEBUG_OUTPUT for one scope.
class ScopedDebugEnv {
 public:
  explicit ScopedDebugEnv(bool on) {
    if (const char* old = getenv("TAVRIK_DEBUG_OUTPUT")) saved_ = old;
    if (on) {
      setenv("TAVRIK_DEBUG_OUTPUT", "", 1);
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

std::string Prefix() { return std::string(program_invocation_short_name) + ": "; }

TEST(LogTest, LinesNameTheProgramAndTheLevel) {
  struct Case {
    Level level;
    bool debugOn;
    const char* format;
    std::string written;  // after the program's name
  };
  const Case cases[] = {
      {Level::kError, false, "cannot open %s", "error: cannot open hive\n"},
      {Level::kWarning, false, "refused %s", "warning: refused hive\n"},
      {Level::kInfo, false, "started %s\n", "started hive\n"},  // a final line break is not doubled
      {Level::kDebug, true, "entered %s", "debug: entered hive\n"},
      {Level::kDebug, false, "entered %s", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + (c.debugOn ? " (debug on)" : ""));
    ScopedDebugEnv env(c.debugOn);
    testing::internal::CaptureStderr();
    tavrik::log::Write(c.level, c.format, "hive");
    const std::string got = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.written.empty() ? "" : Prefix() + c.written);
  }
  // The shorthands write what Write does at their level.
  ScopedDebugEnv env(true);
  testing::internal::CaptureStderr();
  tavrik::log::Debug("d%d", 1);
  tavrik::log::Info("i%d", 2);
  tavrik::log::Warning("w%d", 3);
  tavrik::log::Error("e%d", 4);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            Prefix() + "debug: d1\n" + Prefix() + "i2\n" + Prefix() + "warning: w3\n" + Prefix() + "error: e4\n");
}

TEST(LogTest, FailingCallIsNamedWithItsPathAndErrnoText) {
  struct Case {
    const char* call;
    const char* path;
    int err;
    std::string written;
  };
  const Case cases[] = {
      {"mkdir", "/x/registry", EACCES, "error: mkdir /x/registry: Permission denied\n"},
      {"open", "/x/run/classes", ENOTDIR, "error: open /x/run/classes: Not a directory\n"},
      {"getrandom", "", EAGAIN, "error: getrandom: Resource temporarily unavailable\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    testing::internal::CaptureStderr();
    errno = EBADF;
    EXPECT_EQ(tavrik::log::SystemError(c.call, c.path, c.err), HResultFromErrno(c.err));
    EXPECT_EQ(errno, EBADF);  // the caller's errno survives the logging
    EXPECT_EQ(testing::internal::GetCapturedStderr(), Prefix() + c.written);
  }
}

TEST(LogTest, LongLinesAreWrittenWhole) {
  const std::string path = "/" + std::string(5000, 'p');
  testing::internal::CaptureStderr();
  tavrik::log::Error("cannot open %s: %s", path.c_str(), "gone");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), Prefix() + "error: cannot open " + path + ": gone\n");
}

// Each line goes out in one write: lines of threads that log at once come
// out whole, none cut into another.
TEST(LogTest, ConcurrentLinesDoNotInterleave) {
  constexpr int kThreads = 4, kLines = 200;
  const std::string body(300, 'x');
  testing::internal::CaptureStderr();
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &body] {
        for (int i = 0; i < kLines; ++i) tavrik::log::Warning("t%d %s %d", t, body.c_str(), i);
      });
    }
    for (auto& th : threads) th.join();
  }
  std::istringstream lines(testing::internal::GetCapturedStderr());
  std::vector<int> next(kThreads, 0);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    int t = -1, i = -1;
    char text[400] = {};
    const std::string expectedHead = Prefix() + "warning: t";
    ASSERT_EQ(line.compare(0, expectedHead.size(), expectedHead), 0) << line;
    ASSERT_EQ(std::sscanf(line.c_str() + expectedHead.size(), "%d %399s %d", &t, text, &i), 3) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(text, body);
    EXPECT_EQ(i, next[t]++) << "each thread's lines in its order";
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(LogTest, TextIsWrittenAsGiven) {
  testing::internal::CaptureStderr();
  tavrik::log::WriteText("no prefix, no line break");
  tavrik::log::WriteText(std::string_view("a\0b", 3));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("no prefix, no line break" "a\0b", 27));
}

}  // namespace
