// The `eventlog` program run as a process: entries in order, the source
// filter, --follow printing entries written after it started, usage.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/service/eventlog.h"
#include "testing/fresh_root.h"
#include "tools/eventlog/eventlogtool.h"

namespace {

struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

Child Start(const std::vector<std::string>& args) {
  static const std::string bin = std::string(getenv("TAVRIK_BIN") ? getenv("TAVRIK_BIN") : ".") + "/eventlog";
  int out[2], err[2];
  Child c;
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    setenv("TZ", "UTC", 1);
    std::vector<char*> argv{const_cast<char*>(bin.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  c.out = out[0];
  c.err = err[0];
  return c;
}

std::string ReadAll(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  close(fd);
  return s;
}

struct Result {
  int code;
  std::string out, err;
};

Result RunTool(const std::vector<std::string>& args) {
  Child c = Start(args);
  Result r;
  r.out = ReadAll(c.out);
  r.err = ReadAll(c.err);
  int status = 0;
  waitpid(c.pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// One line from a pipe, waiting at most a minute (only a broken build waits).
std::string ReadLine(int fd) {
  std::string line;
  char c;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 60000) != 1 || read(fd, &c, 1) != 1 || c == '\n') return line;
    line.push_back(c);
  }
}

void Write(const char* source, WORD type, const std::string& text) {
  HANDLE h = RegisterEventSourceA(nullptr, source);
  ASSERT_NE(nullptr, h);
  LPCSTR strings[] = {text.c_str()};
  ASSERT_TRUE(ReportEventA(h, type, 0, 0, nullptr, 1, 0, strings, nullptr));
  DeregisterEventSource(h);
}

// The part of a printed line after its time stamp (19 characters and two blanks).
std::string AfterTime(const std::string& line) { return line.size() > 21 ? line.substr(21) : line; }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    lines.push_back(AfterTime(text.substr(at, nl - at)));
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  return lines;
}

TEST(EventLogTool, PrintsEntriesOldestFirstAndFiltersBySource) {
  tavrik_testing::FreshRoot root;
  const Result empty = RunTool({});
  EXPECT_EQ(0, empty.code);
  EXPECT_TRUE(empty.out.empty());
  Write("ZANDRO 6", EVENTLOG_INFORMATION_TYPE, "Service started");
  Write("Other", EVENTLOG_ERROR_TYPE, "two\nlines");
  Write("ZANDRO 6", EVENTLOG_INFORMATION_TYPE, "Service stopped");
  const Result all = RunTool({});
  EXPECT_EQ(0, all.code) << all.err;
  EXPECT_EQ((std::vector<std::string>{"Information  ZANDRO 6  0  Service started", "Error  Other  0  two\\nlines",
                                      "Information  ZANDRO 6  0  Service stopped"}),
            Lines(all.out));
  const Result mine = RunTool({"--source", "zandro 6"});
  EXPECT_EQ((std::vector<std::string>{"Information  ZANDRO 6  0  Service started",
                                      "Information  ZANDRO 6  0  Service stopped"}),
            Lines(mine.out));
}

TEST(EventLogTool, FollowPrintsEntriesAsTheyAreWritten) {
  tavrik_testing::FreshRoot root;
  Write("ZANDRO 6", EVENTLOG_INFORMATION_TYPE, "before");
  Child c = Start({"--follow", "--source=ZANDRO 6"});
  ASSERT_GT(c.pid, 0);
  EXPECT_EQ("Information  ZANDRO 6  0  before", AfterTime(ReadLine(c.out)));
  Write("Other", EVENTLOG_INFORMATION_TYPE, "not shown");
  Write("ZANDRO 6", EVENTLOG_WARNING_TYPE, "after");
  EXPECT_EQ("Warning  ZANDRO 6  0  after", AfterTime(ReadLine(c.out)));
  kill(c.pid, SIGTERM);
  int status = 0;
  waitpid(c.pid, &status, 0);
  close(c.out);
  close(c.err);
}

TEST(EventLogTool, UsageAndBadArguments) {
  tavrik_testing::FreshRoot root;
  const Result help = RunTool({"--help"});
  EXPECT_EQ(0, help.code);
  EXPECT_NE(std::string::npos, help.out.find("Usage: eventlog"));
  const Result bad = RunTool({"--sauce", "x"});
  EXPECT_EQ(2, bad.code);
  EXPECT_NE(std::string::npos, bad.err.find("unknown argument: --sauce"));
  EXPECT_TRUE(bad.out.empty());
}

TEST(EventLogTool, FormatsOneLinePerEntry) {
  tavrik::eventlog::Entry e;
  e.timeMicros = 0;
  e.type = EVENTLOG_AUDIT_FAILURE;
  e.source = "S";
  e.eventId = 42;
  e.strings = {"a\tb", "c"};
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ("1970-01-01 00:00:00  Audit Failure  S  42  a\\tb c", tavrik::eventlogtool::FormatEntry(e));
}

}  // namespace
