// ChildProcess: fork, exec, pipes, bounded waits, reaping (see
// process_testing.h).

#include "testing/process_testing.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace tavrik_testing {

namespace {

using Clock = std::chrono::steady_clock;

int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

int CodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// The test's environment with `extra` ("NAME=value") set on top.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('=') + 1);
    const bool replaced = std::any_of(extra.begin(), extra.end(),
                                      [&](const std::string& x) { return x.compare(0, name.size(), name) == 0; });
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (std::string& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

std::string BinDir() {
  const char* bin = getenv("TAVRIK_BIN");
  if (bin != nullptr && *bin != 0) return bin;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : self.parent_path().string();
}

ChildProcess::~ChildProcess() {
  Kill();
  CloseFd(&in_);
  CloseFd(&out_);
  CloseFd(&err_);
}

bool ChildProcess::Start(const Options& options) {
  if (options.argv.empty()) {
    error_ = "no argv";
    return false;
  }
  return Launch(options, nullptr);
}

bool ChildProcess::Fork(const std::function<int()>& body, const Options& options) { return Launch(options, &body); }
bool ChildProcess::Fork(const std::function<int()>& body) { return Launch(Options(), &body); }

bool ChildProcess::Launch(const Options& options, const std::function<int()>* body) {
  if (pid_ > 0) {
    error_ = "already running";
    return false;
  }
  // Everything the child needs is made before the fork: between fork and
  // exec only async-signal-safe calls.
  std::vector<std::string> argvStrings = options.argv;
  std::vector<char*> argv = Pointers(argvStrings);
  std::vector<std::string> envStrings = ChildEnvironment(options.env);
  std::vector<char*> envp = Pointers(envStrings);
  const std::string program = options.program.empty() && !options.argv.empty() ? options.argv[0] : options.program;

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto fail = [&](const std::string& what) {
    error_ = what + ": " + std::strerror(errno);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
      if (fd >= 0) close(fd);
    }
    return false;
  };
  // A redirection to a file is opened here, as the pipe's write end would be.
  auto openSink = [](const std::string& path, int fds[2]) {
    if (path.empty()) return pipe2(fds, O_CLOEXEC) == 0;
    fds[1] = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    return fds[1] >= 0;
  };
  if (pipe2(in, O_CLOEXEC) != 0) return fail("pipe2");
  if (!openSink(options.stdoutPath, out)) return fail("standard output " + options.stdoutPath);
  if (!openSink(options.stderrPath, err)) return fail("standard error " + options.stderrPath);

  code_.reset();
  outBuf_.clear();
  errBuf_.clear();
  stderrPath_ = options.stderrPath;
  skipped_.clear();
  const pid_t pid = fork();
  if (pid < 0) return fail("fork");
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    if (options.gid && (setgroups(0, nullptr) != 0 || setresgid(*options.gid, *options.gid, *options.gid) != 0)) {
      _exit(126);
    }
    if (options.uid && setresuid(*options.uid, *options.uid, *options.uid) != 0) _exit(126);
    if (body != nullptr) {
      environ = envp.data();
      _exit((*body)());
    }
    // The program starts as a program started from a shell would: no signal
    // blocked or ignored because the test process happens to do so.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  pid_ = pid;
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  signal(SIGPIPE, SIG_IGN);  // a child that ended must not end the test
  return true;
}

bool ChildProcess::Write(const std::string& text) {
  if (in_ < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void ChildProcess::CloseInput() { CloseFd(&in_); }

void ChildProcess::Pump(int ms) {
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  if (out_ < 0 && err_ < 0) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 5)));
    return;
  }
  if (poll(fds, 2, ms) <= 0) return;
  int* fd[2] = {&out_, &err_};
  std::string* buf[2] = {&outBuf_, &errBuf_};
  for (int i = 0; i < 2; ++i) {
    if (*fd[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char chunk[4096];
    const ssize_t n = read(*fd[i], chunk, sizeof chunk);
    if (n > 0) {
      buf[i]->append(chunk, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      CloseFd(fd[i]);
    }
  }
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    const size_t nl = outBuf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = outBuf_.substr(0, nl);
      outBuf_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0 || MillisLeft(deadline) == 0) return std::nullopt;
    Pump(MillisLeft(deadline));
  }
}

bool ChildProcess::WaitForLine(const std::string& line, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    const auto got = ReadLine(std::chrono::milliseconds(MillisLeft(deadline)));
    if (!got) return false;
    if (*got == line) return true;
    skipped_.push_back(*got);
  }
}

std::string ChildProcess::Stdout() {
  Pump(0);
  return outBuf_;
}

std::string ChildProcess::Stderr() {
  if (!stderrPath_.empty()) {
    std::ifstream in(stderrPath_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  Pump(0);
  return errBuf_;
}

void ChildProcess::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

void ChildProcess::Reaped(int status) {
  pid_ = -1;
  code_ = CodeOf(status);
  // What the child left in its pipes stays readable. Only what is there
  // now: a process the child started may hold the pipes open for longer.
  for (int round = 0; round < 4096 && (out_ >= 0 || err_ >= 0); ++round) {
    const size_t held = outBuf_.size() + errBuf_.size();
    const int open = (out_ >= 0) + (err_ >= 0);
    Pump(0);
    if (outBuf_.size() + errBuf_.size() == held && (out_ >= 0) + (err_ >= 0) == open) break;
  }
}

bool ChildProcess::Ended() {
  if (pid_ <= 0) return true;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r != pid_) return false;
  Reaped(status);
  return true;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds bound) {
  if (pid_ <= 0) return code_;
  const auto deadline = Clock::now() + bound;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      Reaped(status);
      return code_;
    }
    if ((r < 0 && errno != EINTR) || MillisLeft(deadline) == 0) {
      Kill();
      return std::nullopt;
    }
    // Keep the pipes drained so that a chatty child cannot block on them.
    Pump(std::min(MillisLeft(deadline), 20));
  }
}

std::optional<int> ChildProcess::Kill() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r == pid_) {
      Reaped(status);
    } else {
      pid_ = -1;  // reaped by someone else; nothing left to wait for
    }
  }
  return code_;
}

std::vector<std::string> Finished::Lines() const {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    lines.push_back(out.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

Finished Run(const ChildProcess::Options& options, const std::string& input, std::chrono::milliseconds bound) {
  Finished f;
  ChildProcess child;
  if (!child.Start(options)) {
    f.error = "starting " + (options.argv.empty() ? std::string("nothing") : options.argv[0]) + ": " + child.error();
    return f;
  }
  // A child that ends without reading its input is its own business: what
  // it printed and its exit code tell the test.
  child.Write(input);
  child.CloseInput();
  const std::optional<int> code = child.Wait(bound);
  f.out = child.Stdout();
  f.err = child.Stderr();
  if (code) {
    f.code = *code;
  } else {
    f.error = options.argv[0] + " did not end and was killed";
  }
  return f;
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find(' ', at), text.size());
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

bool WaitForProcessEnd(pid_t pid, std::chrono::milliseconds bound) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;  // gone already
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, static_cast<int>(bound.count()));
  } while (r < 0 && errno == EINTR);
  close(fd);
  return r == 1;
}

void ProcessGuard::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  for (int i = 0; i < 3000; ++i) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno == ECHILD && access(("/proc/" + std::to_string(pid_)).c_str(), F_OK) != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = 0;
}

}  // namespace tavrik_testing
