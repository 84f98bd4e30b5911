// Test support for the remoting tests across processes: child processes
// that are always killed and reaped (testing/process_testing.h), waiting
// (bounded) for files they write, and a watchdog that ends a hanging test
// instead of the whole run.
//
// Bounds are only there so that a broken build fails instead of hanging;
// no test asserts how long anything takes.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/process_testing.h"

namespace e2e_testing {

using namespace std::chrono_literals;
using tavrik_testing::kPatience;

// A child process (testing/process_testing.h), killed and reaped when the
// object goes, also when the test fails half-way.
class Child : public tavrik_testing::ChildProcess {
 public:
  using ChildProcess::Start;
  // Runs argv[0] with the test's environment, standard error appended to
  // errPath (and standard output to /dev/null); as user `uid` (group the
  // same number, no supplementary groups) when given, which needs root.
  bool Start(const std::vector<std::string>& argv, const std::string& errPath, std::optional<uid_t> uid = {}) {
    Options options;
    options.argv = argv;
    options.stdoutPath = "/dev/null";
    options.stderrPath = errPath;
    options.uid = uid;
    if (uid) options.gid = static_cast<gid_t>(*uid);
    return Start(options);
  }
};

// Waits until `path` exists (a child renames it into place when complete)
// and returns its bytes; empty when it did not appear in time.
inline std::vector<uint8_t> WaitForFile(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path, std::ios::binary);
    if (in) return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::this_thread::sleep_for(5ms);
  }
  return {};
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Ends the test program (after killing `victims`) if the scope is still
// running after a long time: a call that hangs must not hang the run.
class Watchdog {
 public:
  explicit Watchdog(std::vector<pid_t> victims = {}) : victims_(std::move(victims)) {
    thread_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mu_);
      if (!cv_.wait_for(lock, 2 * kPatience, [this] { return done_; })) {
        fprintf(stderr, "watchdog: the test hung; ending it\n");
        for (pid_t p : victims_) kill(p, SIGKILL);
        abort();
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::vector<pid_t> victims_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace e2e_testing
