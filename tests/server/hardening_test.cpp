// zandro facing local peers that are unprivileged, stalled, greedy or dead:
// each peer is kept to what it may do, and the server goes on serving the
// others. Real server, real clients (dispcall), each test on a fresh root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "interface/zandro.h"
#include "platform/activation/activation.h"
#include "platform/atl/atlbase.h"
#include "platform/rpc/objbase.h"
#include "tests/server/server_testing.h"

namespace server_testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kCreateManager[] = "set m = create ZANDRO.TavrikLicMgr";
constexpr char kSid1[] = "S-1-5-21-1-2-3-1001";

std::vector<std::string> AddUser(const std::string& sid) {
  return {kCreateManager, "set x = create ZANDRO.TavrikUser", "put x.SID = \"" + sid + "\"", "call m.Users.Add(x)",
          "release x"};
}

class HardeningTest : public ServingTest {
 protected:
  // A dispcall reading statements from a pipe, as `user`.
  bool StartClientAs(ChildProcess* client, const passwd* user) {
    ChildProcess::Options options;
    options.argv = {DispcallPath(), "-"};
    options.uid = user->pw_uid;
    options.gid = user->pw_gid;
    if (!client->Start(options)) {
      ADD_FAILURE() << "starting dispcall: " << client->error();
      return false;
    }
    return true;
  }
  // A dispcall listening to the collection's events (each printed as
  // "event Name"), its sink advised once this returns.
  bool StartListener(ChildProcess* listener) {
    if (!StartClient(listener)) return false;
    for (const char* line : {kCreateManager, "set u = m.Users", "listen u count 1000"}) {
      if (!listener->WriteLine(line)) return false;
    }
    if (!listener->WaitForLine("listening")) {
      ADD_FAILURE() << "the listener did not start: " << listener->Stderr();
      return false;
    }
    return true;
  }
};

// The run folder belongs to root: a user's client listens for its events on
// an endpoint of its own all the same, and hears them.
TEST_F(HardeningTest, AnUnprivilegedClientListensAndHearsEvents) {
  if (geteuid() != 0) GTEST_SKIP() << "dropping to an unprivileged user needs root";
  const passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user 'nobody'";
  ChildProcess listener;
  ASSERT_TRUE(StartClientAs(&listener, nobody));
  ASSERT_TRUE(listener.WriteLine(kCreateManager));
  ASSERT_TRUE(listener.WriteLine("set u = m.Users"));
  ASSERT_TRUE(listener.WriteLine("listen u count 1 do get u.Count"));
  ASSERT_TRUE(listener.WaitForLine("listening")) << listener.Stderr();

  const Finished adder = RunDispcall(AddUser(kSid1));
  EXPECT_EQ(adder.code, 0) << adder.err;
  EXPECT_EQ(listener.ReadLine(), "event UserAdded");
  EXPECT_EQ(listener.ReadLine(), "1") << "the listener's call back during the event was answered";
  listener.CloseInput();
  EXPECT_EQ(listener.Wait(), 0) << listener.Stderr();
  EXPECT_EQ(StopServer(), 0) << server_.Stderr();
}

// A listener holds the collection's connection point (to unadvise): the
// stop cuts it off with the collection, and the server ends cleanly.
TEST_F(HardeningTest, TheServerStopsCleanlyWhileAListenerIsAdvised) {
  ChildProcess listener;
  ASSERT_TRUE(StartListener(&listener));
  EXPECT_EQ(StopServer(), 0) << server_.Stderr();
}

// ---- listeners that stall or die

// zandro started with TAVRIK_EVENT_DEADLINE_MS set to `deadline`; this
// process is an apartment that can look at the collection's connection
// point in the server.
class ListenerTest : public HardeningTest {
 protected:
  explicit ListenerTest(const char* deadline) : deadline_("TAVRIK_EVENT_DEADLINE_MS", deadline) {}
  void SetUp() override {
    HardeningTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    initialized_ = true;
    // Held for the whole test: the server, whose register is empty, would
    // end with its last client otherwise.
    ASSERT_EQ(CoCreateInstance(CLSID_TavrikLicMgr, nullptr, CLSCTX_LOCAL_SERVER, IID_ITavrikLicMgr,
                               reinterpret_cast<void**>(&manager_)),
              S_OK);
  }
  void TearDown() override {
    manager_.Release();
    if (initialized_) CoUninitialize();
  }

  // The sinks the collection's connection point holds now, as its
  // enumeration of connections counts them (nothing of the sinks crosses).
  int SinkCount() {
    CComPtr<IDispatch> users;
    CComPtr<IConnectionPoint> point;
    CComPtr<IEnumConnections> connections;
    if (!manager_ || FAILED(manager_->get_Users(&users)) || !users) return -1;
    CComQIPtr<IConnectionPointContainer> container(users.p);
    if (!container || FAILED(container->FindConnectionPoint(DIID__ITavrikUserCollectionEvents, &point))) return -1;
    if (FAILED(point->EnumConnections(&connections))) return -1;
    int n = 0;
    while (connections->Skip(1) == S_OK) ++n;
    return n;
  }

  // Waits (bounded) until the point holds `n` sinks; the last count seen.
  int AwaitSinkCount(int n) {
    const auto giveUp = std::chrono::steady_clock::now() + tavrik_testing::kPatience;
    int seen = SinkCount();
    while (seen != n && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      seen = SinkCount();
    }
    return seen;
  }

 private:
  tavrik_testing::ScopedEnv deadline_;
  bool initialized_ = false;
  CComPtr<ITavrikLicMgr> manager_;
};

class ShortDeadlineTest : public ListenerTest {
 protected:
  ShortDeadlineTest() : ListenerTest("300") {}
};

// The deadline far beyond any test's patience: only the stop itself may
// end the wait for the stalled listener.
class LongDeadlineTest : public ListenerTest {
 protected:
  LongDeadlineTest() : ListenerTest("3600000") {}
};

// A listener stopped with SIGSTOP holds nobody up: another client's Adds and
// Remove answer, the stopped listener is cut off (its connection dropped
// with a log line, its sink released), and the listeners before and after it
// hear every event, in order.
TEST_F(ShortDeadlineTest, AStoppedListenerIsCutOffAndTheOthersHearEveryEventInOrder) {
  ChildProcess first, stopped, last;
  for (ChildProcess* l : {&first, &stopped, &last}) ASSERT_TRUE(StartListener(l));
  ASSERT_EQ(SinkCount(), 3);
  stopped.Signal(SIGSTOP);

  std::vector<std::string> script = AddUser(kSid1);
  for (const char* line : {"set y = create ZANDRO.TavrikUser", "put y.SID = \"S-1-5-21-1-2-3-1002\"",
                           "call m.Users.Add(y)", "call m.Users.Remove(0)", "get m.Users.Count"}) {
    script.push_back(line);
  }
  const Finished adder = RunDispcall(script);
  EXPECT_EQ(adder.code, 0) << adder.err;
  EXPECT_THAT(adder.Lines(), ElementsAre("1"));

  for (ChildProcess* l : {&first, &last}) {
    SCOPED_TRACE(l == &first ? "the listener before the stopped one" : "the listener after it");
    EXPECT_EQ(l->ReadLine(), "event UserAdded");
    EXPECT_EQ(l->ReadLine(), "event UserAdded");
    EXPECT_EQ(l->ReadLine(), "event UserRemoved");
  }
  EXPECT_EQ(AwaitSinkCount(2), 2) << "the stopped listener's sink is released";
  EXPECT_THAT(server_.Stderr(),
              HasSubstr("dropped the connection to pid " + std::to_string(stopped.pid())));

  // The point goes on serving the listeners that answer.
  const Finished again = RunDispcall(AddUser(kSid1));
  EXPECT_EQ(again.code, 0) << again.err;
  for (ChildProcess* l : {&first, &last}) EXPECT_EQ(l->ReadLine(), "event UserAdded");
  stopped.Signal(SIGCONT);
  EXPECT_EQ(StopServer(), 0) << server_.Stderr();
}

// A stop asked for while an event waits for a stopped listener ends the
// server without waiting for that listener's deadline.
TEST_F(LongDeadlineTest, TheServerStopsWhileAnEventWaitsForAStoppedListener) {
  ChildProcess first, stopped, adder;
  for (ChildProcess* l : {&first, &stopped}) ASSERT_TRUE(StartListener(l));
  stopped.Signal(SIGSTOP);
  ASSERT_TRUE(StartClient(&adder));
  for (const std::string& line : AddUser(kSid1)) ASSERT_TRUE(adder.WriteLine(line));
  // The first listener has its event: the Add now waits for the stopped one.
  EXPECT_EQ(first.ReadLine(), "event UserAdded");

  EXPECT_EQ(StopServer(), 0) << server_.Stderr();
  stopped.Signal(SIGCONT);
}

// Listeners killed without a word (no Unadvise) leave no sink behind: the
// runtime's rundown of their connections empties their slots, and the point
// serves the next listener as before.
TEST_F(ShortDeadlineTest, KilledListenersLeaveNoSinksBehind) {
  constexpr int kListeners = 12;
  std::vector<std::unique_ptr<ChildProcess>> listeners;
  for (int i = 0; i < kListeners; ++i) {
    listeners.push_back(std::make_unique<ChildProcess>());
    ASSERT_TRUE(StartListener(listeners.back().get()));
  }
  ASSERT_EQ(SinkCount(), kListeners);
  for (auto& l : listeners) l->Kill();
  EXPECT_EQ(AwaitSinkCount(0), 0);

  ChildProcess late;
  ASSERT_TRUE(StartListener(&late));
  EXPECT_EQ(SinkCount(), 1);
  const Finished adder = RunDispcall(AddUser(kSid1));
  EXPECT_EQ(adder.code, 0) << adder.err;
  EXPECT_EQ(late.ReadLine(), "event UserAdded");
  EXPECT_EQ(StopServer(), 0) << server_.Stderr();
}

// Under load from several clients at once, with one listener stopped and
// others killed half-way, nothing is lost: every Add answers, the listeners
// that answer hear every event, and the register the server leaves holds
// every user.
TEST_F(ShortDeadlineTest, UnderLoadWithStalledAndDeadListenersNothingIsLost) {
  constexpr int kAdders = 4;
  constexpr int kAddsEach = 25;
  ChildProcess first, stopped, last;
  std::vector<std::unique_ptr<ChildProcess>> doomed;
  for (ChildProcess* l : {&first, &stopped, &last}) ASSERT_TRUE(StartListener(l));
  for (int i = 0; i < 3; ++i) {
    doomed.push_back(std::make_unique<ChildProcess>());
    ASSERT_TRUE(StartListener(doomed.back().get()));
  }
  stopped.Signal(SIGSTOP);

  std::vector<std::string> expected;
  std::vector<std::unique_ptr<ChildProcess>> adders;
  for (int a = 0; a < kAdders; ++a) {
    adders.push_back(std::make_unique<ChildProcess>());
    ASSERT_TRUE(StartClient(adders.back().get()));
    ASSERT_TRUE(adders.back()->WriteLine(kCreateManager));
  }
  // The adders' statements interleaved, so that their calls overlap; the
  // doomed listeners killed while the Adds go on.
  for (int i = 0; i < kAddsEach; ++i) {
    for (int a = 0; a < kAdders; ++a) {
      const std::string sid = "S-1-5-21-7-" + std::to_string(a) + "-" + std::to_string(1000 + i);
      expected.push_back(sid);
      for (const std::string& line : {std::string("set x = create ZANDRO.TavrikUser"), "put x.SID = \"" + sid + "\"",
                                      std::string("call m.Users.Add(x)"), std::string("release x")}) {
        ASSERT_TRUE(adders[static_cast<size_t>(a)]->WriteLine(line));
      }
    }
    if (i == kAddsEach / 2) {
      for (auto& l : doomed) l->Kill();
    }
  }
  for (auto& adder : adders) {
    adder->CloseInput();
    EXPECT_EQ(adder->Wait(), 0) << adder->Stderr();
  }

  const size_t total = expected.size();
  for (ChildProcess* l : {&first, &last}) {
    SCOPED_TRACE(l == &first ? "the listener before the stopped one" : "the listener after it");
    size_t heard = 0;
    while (heard < total) {
      const std::optional<std::string> line = l->ReadLine();
      if (line != "event UserAdded") break;
      ++heard;
    }
    EXPECT_EQ(heard, total);
  }
  EXPECT_EQ(AwaitSinkCount(2), 2) << "only the listeners that answer are left";
  stopped.Signal(SIGCONT);

  // What the server left is what it acknowledged.
  EXPECT_EQ(StopServer(), 0) << server_.Stderr();
  ASSERT_TRUE(StartServer());
  const Finished reader = RunDispcall({kCreateManager, "get m.Users.Count", "each m.Users .SID"});
  EXPECT_EQ(reader.code, 0) << reader.err;
  std::vector<std::string> lines = reader.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), std::to_string(total));
  lines.erase(lines.begin());
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(StopServer(), 0) << server_.Stderr();
}

}  // namespace
}  // namespace server_testing
