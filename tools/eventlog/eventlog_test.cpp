// The `eventlog` program run as a process: entries in order, the source
// filter, --follow printing entries written after it started, usage.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "platform/service/eventlog.h"
#include "testing/process_testing.h"
#include "testing/root_testing.h"
#include "tools/eventlog/eventlogtool.h"

namespace {

tavrik_testing::ChildProcess::Options Tool(const std::vector<std::string>& args) {
  tavrik_testing::ChildProcess::Options o;
  o.argv = {tavrik_testing::BinDir() + "/eventlog"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = {"TZ=UTC"};
  return o;
}

tavrik_testing::Finished RunTool(const std::vector<std::string>& args) { return tavrik_testing::Run(Tool(args)); }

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
  const tavrik_testing::Finished empty = RunTool({});
  EXPECT_EQ(0, empty.code);
  EXPECT_TRUE(empty.out.empty());
  Write("ZANDRO 6", EVENTLOG_INFORMATION_TYPE, "Service started");
  Write("Other", EVENTLOG_ERROR_TYPE, "two\nlines");
  Write("ZANDRO 6", EVENTLOG_INFORMATION_TYPE, "Service stopped");
  const tavrik_testing::Finished all = RunTool({});
  EXPECT_EQ(0, all.code) << all.err;
  EXPECT_EQ((std::vector<std::string>{"Information  ZANDRO 6  0  Service started", "Error  Other  0  two\\nlines",
                                      "Information  ZANDRO 6  0  Service stopped"}),
            Lines(all.out));
  const tavrik_testing::Finished mine = RunTool({"--source", "zandro 6"});
  EXPECT_EQ((std::vector<std::string>{"Information  ZANDRO 6  0  Service started",
                                      "Information  ZANDRO 6  0  Service stopped"}),
            Lines(mine.out));
}

TEST(EventLogTool, FollowPrintsEntriesAsTheyAreWritten) {
  tavrik_testing::FreshRoot root;
  Write("ZANDRO 6", EVENTLOG_INFORMATION_TYPE, "before");
  tavrik_testing::ChildProcess follower;
  ASSERT_TRUE(follower.Start(Tool({"--follow", "--source=ZANDRO 6"}))) << follower.error();
  EXPECT_EQ("Information  ZANDRO 6  0  before", AfterTime(follower.ReadLine().value_or("")));
  Write("Other", EVENTLOG_INFORMATION_TYPE, "not shown");
  Write("ZANDRO 6", EVENTLOG_WARNING_TYPE, "after");
  EXPECT_EQ("Warning  ZANDRO 6  0  after", AfterTime(follower.ReadLine().value_or("")));
  follower.Signal(SIGTERM);
  EXPECT_EQ(128 + SIGTERM, follower.Wait());
}

TEST(EventLogTool, UsageAndBadArguments) {
  tavrik_testing::FreshRoot root;
  const tavrik_testing::Finished help = RunTool({"--help"});
  EXPECT_EQ(0, help.code);
  EXPECT_NE(std::string::npos, help.out.find("Usage: eventlog"));
  const tavrik_testing::Finished bad = RunTool({"--sauce", "x"});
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
