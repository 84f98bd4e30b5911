// Test support for the remoting tests across processes: child processes
// that are always killed and reaped, waiting (bounded) for files they
// write, and a watchdog that ends a hanging test instead of the whole run.
//
// Bounds are only there so that a broken build fails instead of hanging;
// no test asserts how long anything takes.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e_testing {

using namespace std::chrono_literals;
inline constexpr auto kPatience = 60s;

// A child process, killed (SIGKILL) and reaped when the object goes, also
// when the test fails half-way.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Kill(); }

  // Runs argv[0] with the test's environment, standard error appended to
  // errPath (and standard output to /dev/null); as user `uid` (group the
  // same number, no supplementary groups) when given, which needs root.
  bool Start(const std::vector<std::string>& argv, const std::string& errPath, std::optional<uid_t> uid = {}) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
      int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (devnull >= 0) {
        dup2(devnull, 0);
        dup2(devnull, 1);
      }
      if (err >= 0) dup2(err, 2);
      if (uid && (setgroups(0, nullptr) != 0 || setgid(*uid) != 0 || setuid(*uid) != 0)) _exit(126);
      execv(args[0], args.data());
      _exit(127);
    }
    pid_ = pid;
    return true;
  }
  pid_t pid() const { return pid_; }
  bool Running() const { return pid_ > 0; }

  // Kills and reaps; the exit status is kept.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    Reap();
  }
  // Waits for the child to end: its exit code, 128 + the signal that ended
  // it, or nullopt when it did not end within the patience (it is then
  // killed).
  std::optional<int> Wait() {
    if (pid_ <= 0) return status_;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      std::this_thread::sleep_for(5ms);
    }
    Kill();
    return std::nullopt;
  }

 private:
  void Reap() {
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  std::optional<int> status_;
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
