// zandro serving as a local server: real clients in other processes
// (dispcall) creating its objects, sharing its register, hearing its events
// and calling back during them; its end with its last client, its stop, and
// the register it leaves for the next run. Each test on a fresh machine root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/server/server_testing.h"

namespace server_testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kCreateManager[] = "set m = create ZANDRO.TavrikLicMgr";
constexpr char kSid1[] = "S-1-5-21-1-2-3-1001";
constexpr char kSid2[] = "S-1-5-21-1-2-3-1002";

// Statements that add the user with `sid` through the manager m.
std::vector<std::string> AddUser(const std::string& sid) {
  return {"set x = create ZANDRO.TavrikUser", "put x.SID = \"" + sid + "\"", "call m.Users.Add(x)", "release x"};
}

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(ServingTest, TwoClientsShareTheCollectionAndBothListenersHearAnAddAndCallBackDuringIt) {
  ChildProcess a, b;
  for (ChildProcess* c : {&a, &b}) {
    ASSERT_TRUE(StartClient(c));
    ASSERT_TRUE(c->WriteLine(kCreateManager));
    ASSERT_TRUE(c->WriteLine("set u = m.Users"));
    // The count is read inside the event, while Add still waits on it.
    ASSERT_TRUE(c->WriteLine("listen u count 1 do get u.Count"));
    ASSERT_TRUE(c->WaitForLine("listening")) << c->Stderr();
  }

  const Finished adder = RunDispcall(Join(Join({kCreateManager}, AddUser(kSid1)), {"get m.Users.Count"}));
  EXPECT_EQ(adder.code, 0) << adder.err;
  EXPECT_THAT(adder.Lines(), ElementsAre("1"));

  for (ChildProcess* c : {&a, &b}) {
    SCOPED_TRACE(c == &a ? "first listener" : "second listener");
    EXPECT_EQ(c->ReadLine(), "event UserAdded");
    EXPECT_EQ(c->ReadLine(), "1") << "the listener's call back during the event was answered";
    ASSERT_TRUE(c->WriteLine("get u.Item(0).SID"));
    EXPECT_EQ(c->ReadLine(), kSid1) << "the same collection for every client";
    c->CloseInput();
    EXPECT_EQ(c->Wait(), 0) << c->Stderr();
  }
  EXPECT_EQ(StopServer(), 0);
}

TEST_F(ServingTest, WithAnEmptyRegisterTheServerEndsOnceTheLastClientReferenceIsGone) {
  const Finished client = RunDispcall({kCreateManager, "get m.Users.Count", "set x = create ZANDRO.TavrikUser"});
  EXPECT_EQ(client.code, 0) << client.err;
  EXPECT_THAT(client.Lines(), ElementsAre("0"));
  // The client has ended: the manager, the collection and the user object
  // are released, the lock count is back at zero.
  EXPECT_EQ(server_.Wait(), 0) << server_.Stderr();
}

TEST_F(ServingTest, WithUsersRegisteredTheServerOutlivesItsClients) {
  const Finished adder = RunDispcall(Join({kCreateManager}, AddUser(kSid1)));
  ASSERT_EQ(adder.code, 0) << adder.err;
  // A later client finds the same server and its register (a stopped
  // server would not be started again: it is registered as a service).
  const Finished reader = RunDispcall({kCreateManager, "each m.Users .SID"});
  EXPECT_EQ(reader.code, 0) << reader.err;
  EXPECT_THAT(reader.Lines(), ElementsAre(kSid1));
  EXPECT_TRUE(server_.Running());
  EXPECT_EQ(StopServer(), 0);
}

TEST_F(ServingTest, TheRegisterWrittenAtTheEndOfARunIsReadAtTheNext) {
  const Finished adder = RunDispcall(Join(Join({kCreateManager}, AddUser(kSid1)), AddUser(kSid2)));
  ASSERT_EQ(adder.code, 0) << adder.err;
  ASSERT_EQ(StopServer(), 0);

  ASSERT_TRUE(StartServer());
  const Finished reader = RunDispcall({kCreateManager, "get m.Users.Count", "each m.Users .SID"});
  EXPECT_EQ(reader.code, 0) << reader.err;
  EXPECT_THAT(reader.Lines(), ElementsAre("2", kSid1, kSid2));
  EXPECT_EQ(StopServer(), 0);
}

TEST_F(ServingTest, AClientStillHoldingTheManagerWhenTheServerEndsFindsItsCallsFailing) {
  ChildProcess client;
  ASSERT_TRUE(StartClient(&client));
  ASSERT_TRUE(client.WriteLine(kCreateManager));
  ASSERT_TRUE(client.WriteLine("get m.Users.Count"));
  ASSERT_EQ(client.ReadLine(), "0") << client.Stderr();

  // The client's reference keeps the server's lock count up: only the stop
  // request ends it, which revokes the class objects and so cuts the
  // manager off from its clients before the process ends.
  ASSERT_EQ(StopServer(), 0);
  ASSERT_TRUE(client.WriteLine("get m.Users.Count"));
  EXPECT_EQ(client.Wait(), 1);
  // Cut off before the process ended, and told so: RPC_E_DISCONNECTED.
  EXPECT_THAT(client.Stderr(), HasSubstr("0x80010108"));
}

TEST_F(ServingTest, RemoveFromAnUnprivilegedClientIsRefusedAndTheUserStays) {
  if (geteuid() != 0) GTEST_SKIP() << "dropping to an unprivileged user needs root";
  const passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user 'nobody'";
  const Finished adder = RunDispcall(Join({kCreateManager}, AddUser(kSid1)));
  ASSERT_EQ(adder.code, 0) << adder.err;

  const Finished refused = RunDispcall({kCreateManager, "get m.Users.Count", "call m.Users.Remove(0)"},
                                       nobody->pw_uid, nobody->pw_gid);
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(refused.Lines(), ElementsAre("1")) << "reading is open to every local caller";
  EXPECT_THAT(refused.err, HasSubstr("0x80070005"));  // E_ACCESSDENIED

  const Finished admin = RunDispcall({kCreateManager, "each m.Users .SID", "call m.Users.Remove(0)", "get m.Users.Count"});
  EXPECT_EQ(admin.code, 0) << admin.err;
  EXPECT_THAT(admin.Lines(), ElementsAre(kSid1, "0")) << "still listed for the refused Remove, gone after the allowed one";
  EXPECT_EQ(StopServer(), 0);
}

}  // namespace
}  // namespace server_testing
