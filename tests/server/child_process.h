// Test support for the end-to-end tests of zandro: a child process with its
// standard streams on pipes, read line by line, and reaped in every case.
//
// Every wait is bounded only so that a broken build fails instead of hanging
// the test run; no test asserts how long anything takes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace server_testing {

using namespace std::chrono_literals;

// How long a test waits for a child before it calls the child broken.
inline constexpr std::chrono::milliseconds kPatience = 60s;

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0]: the program's path
    // Run as this user and group (both set, with no supplementary groups),
    // dropped in the child before exec; needs root.
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
  };

  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running is killed (SIGKILL) and reaped.
  ~ChildProcess();

  // Starts the child with the test's environment. false (and the reason in
  // error()) when it cannot be started.
  bool Start(const Options& options);
  pid_t pid() const { return pid_; }
  const std::string& error() const { return error_; }

  // Writes `line` and a line feed to the child's standard input.
  bool WriteLine(const std::string& line);
  // Closes the child's standard input.
  void CloseInput();

  // The next line of the child's standard output (without the line feed);
  // nullopt when the output ends first or the wait runs out.
  std::optional<std::string> ReadLine(std::chrono::milliseconds bound = kPatience);
  // Reads standard output until a line equal to `line` (the lines before it
  // are kept in skipped()). false when the output ends first.
  bool WaitForLine(const std::string& line, std::chrono::milliseconds bound = kPatience);
  const std::vector<std::string>& skipped() const { return skipped_; }
  // What the child wrote to its standard error so far.
  std::string Stderr();

  // Sends `sig` to the child.
  void Signal(int sig);
  // Waits for the child to end and reaps it: its exit code, 128 + the
  // signal that ended it, or nullopt when the wait runs out (the child then
  // still runs and is killed by the destructor).
  std::optional<int> Wait(std::chrono::milliseconds bound = kPatience);
  bool Running() const { return pid_ > 0; }

 private:
  // Moves whatever the pipes hold into the buffers, waiting at most `ms`.
  void Pump(int ms);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string outBuf_;
  std::string errBuf_;
  std::vector<std::string> skipped_;
  std::string error_;
};

// The directory of the built programs (TAVRIK_BIN, else beside the test).
std::string BinDir();

}  // namespace server_testing
