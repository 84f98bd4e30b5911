// The event log: entries read back exactly as written, concurrent writers in
// many processes lose nothing, a follower sees entries as they come, and
// bad calls fail with the Win32 codes.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/kernel.h"
#include "platform/security/sid.h"
#include "platform/service/eventlog.h"

#include "testing/process_testing.h"
#include "testing/root_testing.h"

namespace {

using tavrik::eventlog::Entry;

// Drives the event log through its public calls, with each test making its own FreshRoot first so
// that it starts with no log file. Entries go in through ReportEventA, mostly by way of Report,
// and come back as parsed Entry values, either all at once through ReadAll or one by one through a
// FollowLog sink. In the follower tests the sink runs on a second thread: one eventfd tells the
// test that an entry arrived, another can end the wait, and what the sink collected is compared
// only after the join.
std::vector<Entry> ReadAll() {
  std::vector<Entry> all;
  EXPECT_EQ(S_OK, tavrik::eventlog::ReadLog(tavrik::eventlog::ApplicationLogPath(), [&](const Entry& e) {
    all.push_back(e);
    return true;
  }));
  return all;
}

// The pointers handed on point into the caller's strings, so those must stay unchanged until
// ReportEventA returns. An empty list gives a count of 0, for which a null array is accepted.
BOOL Report(HANDLE h, WORD type, const std::vector<std::string>& strings, DWORD id = 0) {
  std::vector<LPCSTR> p;
  for (const std::string& s : strings) p.push_back(s.c_str());
  return ReportEventA(h, type, 0, id, nullptr, static_cast<WORD>(p.size()), 0, p.data(), nullptr);
}

TEST(EventLog, EntriesReadBackAsWrittenNewestLast) {
  tavrik_testing::FreshRoot root;
  EXPECT_TRUE(ReadAll().empty()) << "no log yet reads as empty";
  HANDLE h = RegisterEventSourceA(nullptr, "ZANDRO 6");
  ASSERT_NE(nullptr, h);
  ASSERT_TRUE(Report(h, EVENTLOG_INFORMATION_TYPE, {"Service started"}));
  // Texts that would break a line-and-tab format come back unchanged.
  const std::string awkward = "tab\there, line\nbreak, cr\r, back\\slash \\t";
  PSID sid = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidA("S-1-5-18", &sid));
  // Stored as the text 00abff. The leading zero byte shows that the length comes from the size
  // argument and not from a terminator.
  const BYTE data[] = {0x00, 0xAB, 0xFF};
  // The empty last string leaves the stored line ending in a tab. ParseLine still makes a field of
  // it, so 9 fixed fields plus 2 strings match the stored count.
  LPCSTR strings[] = {awkward.c_str(), ""};
  ASSERT_TRUE(ReportEventA(h, EVENTLOG_WARNING_TYPE, 3, 0xC0000001, sid, 2, sizeof data, strings,
                           const_cast<BYTE*>(data)));
  LocalFree(sid);
  ASSERT_TRUE(DeregisterEventSource(h));

  const std::vector<Entry> all = ReadAll();
  ASSERT_EQ(2u, all.size());
  EXPECT_EQ(1u, all[0].record);
  EXPECT_EQ("ZANDRO 6", all[0].source);
  EXPECT_EQ(EVENTLOG_INFORMATION_TYPE, all[0].type);
  EXPECT_EQ(std::vector<std::string>{"Service started"}, all[0].strings);
  EXPECT_EQ(static_cast<uint32_t>(getpid()), all[0].pid);
  EXPECT_TRUE(all[0].user.empty());
  // The record number is not in the file; the reader counts the lines it could parse.
  EXPECT_EQ(2u, all[1].record);
  EXPECT_EQ(EVENTLOG_WARNING_TYPE, all[1].type);
  EXPECT_EQ(3, all[1].category);
  EXPECT_EQ(0xC0000001u, all[1].eventId);
  EXPECT_EQ("S-1-5-18", all[1].user);
  // The text ends in a backslash and a letter t, not a tab. Escape doubles the backslash, and
  // Unescape consumes that pair first, so the t stays a letter.
  EXPECT_EQ((std::vector<std::string>{awkward, ""}), all[1].strings);
  EXPECT_EQ((std::vector<BYTE>{0x00, 0xAB, 0xFF}), all[1].data);
  // Equal times are allowed, since both entries can fall in the same microsecond.
  EXPECT_LE(all[0].timeMicros, all[1].timeMicros);
}

TEST(EventLog, BadCallsFailWithWin32Codes) {
  tavrik_testing::FreshRoot root;
  const struct {
    const char* server;
    const char* source;
    DWORD expected;
  } opens[] = {
      {"\\\\elsewhere", "X", RPC_S_SERVER_UNAVAILABLE},
      {nullptr, nullptr, ERROR_INVALID_PARAMETER},
      {nullptr, "", ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : opens) {
    SCOPED_TRACE(c.expected);
    // Cleared for each row, as two neighbouring rows expect the same code and a leftover one would
    // pass.
    SetLastError(0);
    EXPECT_EQ(nullptr, RegisterEventSourceA(c.server, c.source));
    EXPECT_EQ(c.expected, GetLastError());
  }
  HANDLE h = RegisterEventSourceA("", "X");
  ASSERT_NE(nullptr, h);
  LPCSTR one[] = {"x"};
  LPCSTR withNull[] = {nullptr};
  const BYTE badSid[] = {9, 9, 9};
  // Each row breaks one rule and keeps the rest valid. Type 3 is the error and warning bits
  // together, refused because types are compared whole, not as a mask.
  const struct {
    const char* what;
    WORD type;
    WORD count;
    LPCSTR* strings;
    DWORD dataSize;
    PSID sid;
  } reports[] = {
      {"unknown type", 3, 1, one, 0, nullptr},
      {"strings missing", EVENTLOG_ERROR_TYPE, 1, nullptr, 0, nullptr},
      {"a null string", EVENTLOG_ERROR_TYPE, 1, withNull, 0, nullptr},
      {"data missing", EVENTLOG_ERROR_TYPE, 1, one, 4, nullptr},
      {"an invalid SID", EVENTLOG_ERROR_TYPE, 1, one, 0, const_cast<BYTE*>(badSid)},
  };
  for (const auto& r : reports) {
    SCOPED_TRACE(r.what);
    SetLastError(0);
    EXPECT_FALSE(ReportEventA(h, r.type, 0, 0, r.sid, r.count, r.dataSize, r.strings, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  }
  // The checks come before the append, so the file was never even created.
  EXPECT_TRUE(ReadAll().empty()) << "refused entries are not written";
  ASSERT_TRUE(DeregisterEventSource(h));
  SetLastError(0);
  EXPECT_FALSE(DeregisterEventSource(h));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  EXPECT_FALSE(Report(h, EVENTLOG_INFORMATION_TYPE, {"late"}));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

TEST(EventLog, ConcurrentWritersInManyProcessesLoseNothing) {
  tavrik_testing::FreshRoot root;
  constexpr int kProcesses = 8;
  constexpr int kEach = 200;
  // A long text makes interleaving likely if writes were not whole.
  const std::string filler(3000, 'z');
  std::vector<tavrik_testing::ChildProcess> writers(kProcesses);
  for (int p = 0; p < kProcesses; ++p) {
    // A gtest failure recorded in a forked child stays in that child's memory, so failures are
    // counted and returned for the parent to check.
    ASSERT_TRUE(writers[p].Fork([p, &filler] {
      HANDLE h = RegisterEventSourceA(nullptr, ("writer " + std::to_string(p)).c_str());
      int failures = 0;
      for (int i = 0; i < kEach; ++i) {
        if (!Report(h, EVENTLOG_INFORMATION_TYPE, {std::to_string(i), filler})) ++failures;
      }
      return failures == 0 ? 0 : 1;
    }));
  }
  for (tavrik_testing::ChildProcess& w : writers) EXPECT_EQ(0, w.Wait());
  std::map<std::string, std::vector<int>> seen;
  // 1600 entries of over 3000 bytes far exceed the reader's 65536-byte buffer, so this also covers
  // lines split between two reads.
  for (const Entry& e : ReadAll()) {
    ASSERT_EQ(2u, e.strings.size());
    EXPECT_EQ(filler, e.strings[1]);
    seen[e.source].push_back(std::stoi(e.strings[0]));
  }
  ASSERT_EQ(static_cast<size_t>(kProcesses), seen.size());
  for (const auto& [source, numbers] : seen) {
    SCOPED_TRACE(source);
    ASSERT_EQ(static_cast<size_t>(kEach), numbers.size());
    // Writers may mix in any order, but one writer's next report starts only after its last append
    // returned.
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(i, numbers[i]) << "each writer's entries in its order";
  }
}

TEST(EventLog, AFollowerSeesEntriesAsTheyComeAndStopsWhenAsked) {
  tavrik_testing::FreshRoot root;
  HANDLE h = RegisterEventSourceA(nullptr, "early");
  ASSERT_TRUE(Report(h, EVENTLOG_INFORMATION_TYPE, {"before"}));
  const int stop = eventfd(0, EFD_CLOEXEC);
  // In semaphore mode a read takes 1 from the counter. Without it, two quick entries would be
  // taken by one read as 2, and the second read would block forever.
  const int got = eventfd(0, EFD_CLOEXEC | EFD_SEMAPHORE);
  std::vector<std::string> texts;
  // Starts as a failure, so S_OK can only come from FollowLog returning.
  std::atomic<HRESULT> result{E_FAIL};
  std::thread follower([&] {
    result = tavrik::eventlog::FollowLog(tavrik::eventlog::ApplicationLogPath(), [&](const Entry& e) {
      texts.push_back(e.strings.at(0));
      const uint64_t one = 1;
      EXPECT_EQ(8, write(got, &one, 8));
      return true;
    }, stop);
  });
  uint64_t n = 0;
  ASSERT_EQ(8, read(got, &n, 8)) << "the entry written before";
  ASSERT_TRUE(Report(h, EVENTLOG_ERROR_TYPE, {"after"}));
  ASSERT_EQ(8, read(got, &n, 8)) << "the entry written while following";
  const uint64_t one = 1;
  ASSERT_EQ(8, write(stop, &one, 8));
  // The vector has no lock; the join is what makes it readable here.
  follower.join();
  EXPECT_EQ(S_OK, result.load());
  EXPECT_EQ((std::vector<std::string>{"before", "after"}), texts);
  DeregisterEventSource(h);
  close(stop);
  close(got);
}

TEST(EventLog, AFollowerStartedBeforeTheLogExistsPicksItUp) {
  tavrik_testing::FreshRoot root;
  const int stop = eventfd(0, EFD_CLOEXEC);
  // A plain counter will do, as the sink signals once and then ends the walk.
  const int got = eventfd(0, EFD_CLOEXEC);
  std::string text;
  std::thread follower([&] {
    tavrik::eventlog::FollowLog(tavrik::eventlog::ApplicationLogPath(), [&](const Entry& e) {
      text = e.strings.at(0);
      const uint64_t one = 1;
      EXPECT_EQ(8, write(got, &one, 8));
      return false;  // one is enough
    }, stop);
  });
  HANDLE h = RegisterEventSourceA(nullptr, "late");
  ASSERT_TRUE(Report(h, EVENTLOG_INFORMATION_TYPE, {"first ever"}));
  uint64_t n = 0;
  ASSERT_EQ(8, read(got, &n, 8));
  follower.join();
  EXPECT_EQ("first ever", text);
  DeregisterEventSource(h);
  close(stop);
  close(got);
}

}  // namespace
