// Child processes for tests (and the benchmarks that run real programs): one
// helper that starts a program (or a function in a forked copy of the test),
// feeds its standard input, collects its standard output and error, waits for
// it with a bound, and kills and reaps it whenever the test is done with it --
// also when the test fails half-way -- so that no test leaves a process
// behind.
//
// Every wait is bounded only so that a broken build fails instead of hanging
// the run; no test asserts how long anything takes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavrik_testing {

using namespace std::chrono_literals;

// How long a test waits for a child before it calls the child broken.
inline constexpr std::chrono::milliseconds kPatience = 60s;

// The directory of the built programs: $TAVRIK_BIN (set by CTest), else the
// folder of the running program (they are built side by side).
std::string BinDir();

class ChildProcess {
 public:
  struct Options {
    // argv[0] is also the program run, unless `program` names another file
    // (e.g. "/proc/self/exe" to run this test program again under a name of
    // the test's choosing).
    std::vector<std::string> argv{};
    std::string program{};
    // "NAME=value" entries set for the child on top of the test's own
    // environment.
    std::vector<std::string> env{};
    // Where standard output and error go: empty, a pipe the test reads;
    // otherwise that file, appended to (created 0644; "/dev/null" drops it).
    std::string stdoutPath{};
    std::string stderrPath{};
    // Run as this user and group (both set, with no supplementary groups),
    // dropped in the child before exec; needs root.
    std::optional<uid_t> uid{};
    std::optional<gid_t> gid{};
  };

  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running is killed (SIGKILL) and reaped.
  ~ChildProcess();

  // Starts the program. false (and the reason in error()) when it cannot be
  // started; a program that cannot be executed ends with 127.
  bool Start(const Options& options);
  // Runs `body` in a forked copy of this process (no exec) and ends that
  // copy with body's result. Options apply as for Start, but for argv and
  // program. The copy has only the forking thread; whatever the body needs
  // must not rely on other threads or on state the parent keeps open.
  bool Fork(const std::function<int()>& body, const Options& options);
  bool Fork(const std::function<int()>& body);

  pid_t pid() const { return pid_; }
  const std::string& error() const { return error_; }
  // Whether the child was started and has not been reaped yet.
  bool Running() const { return pid_ > 0; }

  // Writes `text` (WriteLine: and a line feed) to the child's standard input.
  bool Write(const std::string& text);
  bool WriteLine(const std::string& line) { return Write(line + "\n"); }
  // Closes the child's standard input.
  void CloseInput();

  // The next line of the child's standard output (without the line feed);
  // nullopt when the output ends first or the wait runs out.
  std::optional<std::string> ReadLine(std::chrono::milliseconds bound = kPatience);
  // Reads standard output until a line equal to `line` (the lines before it
  // are kept in skipped()). false when the output ends first.
  bool WaitForLine(const std::string& line, std::chrono::milliseconds bound = kPatience);
  const std::vector<std::string>& skipped() const { return skipped_; }
  // What the child wrote to standard output and not yet taken by ReadLine,
  // and everything it wrote to standard error, so far (read from the file
  // when standard error went to one).
  std::string Stdout();
  std::string Stderr();

  // Sends `sig` to the child.
  void Signal(int sig);
  // Whether the child has ended (reaped here); never waits.
  bool Ended();
  // Waits for the child to end and reaps it: its exit code, or 128 + the
  // signal that ended it. When the wait runs out the child is killed and
  // reaped, and the answer is nullopt. Once reaped, answers the same again.
  std::optional<int> Wait(std::chrono::milliseconds bound = kPatience);
  // Kills (SIGKILL) and reaps a child still running; answers how it ended,
  // as Wait does.
  std::optional<int> Kill();

 private:
  bool Launch(const Options& options, const std::function<int()>* body);
  // Moves whatever the pipes hold into the buffers, waiting at most `ms`.
  void Pump(int ms);
  void Reaped(int status);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string outBuf_;
  std::string errBuf_;
  std::string stderrPath_;  // where standard error went, when not to the pipe
  std::vector<std::string> skipped_;
  std::string error_;
  std::optional<int> code_;
};

// A program run to its end.
struct Finished {
  // The exit code, 128 + signal, or -1 when it could not be started or did
  // not end within the bound (see error).
  int code = -1;
  std::string out;
  std::string err;
  std::string error;
  // Standard output split at line feeds (the last line's feed optional).
  std::vector<std::string> Lines() const;
};

// Starts the program, writes `input` to its standard input and closes it,
// and waits (bounded) for its end. The input is written before anything is
// read: it must fit the pipe unless the program reads it as it comes.
Finished Run(const ChildProcess::Options& options, const std::string& input = "",
             std::chrono::milliseconds bound = kPatience);

// `text` split at spaces, empty words dropped: a command line written as one
// string in a test (no quoting; no test passes a word with a space).
std::vector<std::string> Words(const std::string& text);

// Waits, at most `bound`, for process `pid` to end, whether or not it is
// this process's child (it is not reaped); true once it has ended or when
// no such process exists.
bool WaitForProcessEnd(pid_t pid, std::chrono::milliseconds bound = kPatience);

// Ends a process this one did not start itself (one that activation started,
// say) when the object goes: SIGKILL, then reaped if it is this process's
// child, otherwise waited for (bounded) until it no longer runs.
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
  void Kill();

 private:
  pid_t pid_;
};

}  // namespace tavrik_testing
