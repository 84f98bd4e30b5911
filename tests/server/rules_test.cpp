// zandro's own rules against real callers: an unprivileged client (the
// user nobody, in a process of its own) may create, set, add and read users
// but not change or remove a registered one, nor add a user object of its
// own making, each refusal audited; a SID
// far beyond any real one is refused; and a server that cannot publish its
// classes says so and ends with a failure. Each test on a fresh machine root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "interface/zandro.h"
#include "platform/activation/activation.h"
#include "platform/atl/atlbase.h"
#include "platform/rpc/objbase.h"
#include "server/registry/user.h"
#include "server/registry/user_testing.h"
#include "tests/server/server_testing.h"
#include "tests/server/service_testing.h"

namespace server_testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kCreateManager[] = "set m = create ZANDRO.TavrikLicMgr";
constexpr char kSid1[] = "S-1-5-21-1-2-3-1001";
constexpr char kSid2[] = "S-1-5-21-1-2-3-1002";
constexpr char kAccessDenied[] = "0x80070005";
constexpr char kInvalidArg[] = "0x80070057";

// The unprivileged user the tests drop to, or nullptr with the test skipped.
const passwd* NobodyEntry() {
  if (geteuid() != 0) return nullptr;
  return getpwnam("nobody");
}

class RulesTest : public ServingTest {
 protected:
  void SetUp() override {
    nobody_ = NobodyEntry();
    if (!nobody_) GTEST_SKIP() << "needs root and the user 'nobody'";
    ServingTest::SetUp();
  }
  Finished AsNobody(const std::vector<std::string>& statements) {
    return RunDispcall(statements, nobody_->pw_uid, nobody_->pw_gid);
  }

  const passwd* nobody_ = nullptr;
};

TEST_F(RulesTest, AnUnprivilegedClientCannotChangeOrRemoveARegisteredUserAndEachRefusalIsAudited) {
  ASSERT_EQ(RunDispcall({kCreateManager, "set x = create ZANDRO.TavrikUser",
                         std::string("put x.SID = \"") + kSid1 + "\"", "call m.Users.Add(x)"})
                .code,
            0);
  struct Case {
    const char* statement;
    const char* action;  // as the audit trail names it
  };
  const Case cases[] = {
      {"put m.Users.Item(0).SID = \"\"", "SID change"},
      {"put m.Users.Item(0).Name = \"someone else\"", "Name change"},
      {"call m.Users.Remove(0)", "Remove"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    const Finished refused = AsNobody({kCreateManager, c.statement});
    EXPECT_EQ(refused.code, 1);
    EXPECT_THAT(refused.err, HasSubstr(kAccessDenied));
    EXPECT_THAT(server_.Stderr(), HasSubstr(std::string("audit: ") + c.action + " refused for SID \"" + kSid1 +
                                            "\", caller nobody (uid " + std::to_string(nobody_->pw_uid) + ", pid "));
  }

  // The register is as it was; an administrator still may change and remove.
  const Finished admin =
      RunDispcall({kCreateManager, "get m.Users.Count", "get m.Users.Item(0).SID", "get m.Users.Item(0).Name",
                   std::string("put m.Users.Item(0).SID = \"") + kSid2 + "\"", "get m.Users.Item(0).SID",
                   "call m.Users.Remove(0)", "get m.Users.Count"});
  EXPECT_EQ(admin.code, 0) << admin.err;
  EXPECT_THAT(admin.Lines(), ElementsAre("1", kSid1, kSid1, kSid2, "0"));
  EXPECT_EQ(StopServer(), 0);
  EXPECT_THAT(server_.Stderr(),
              HasSubstr(std::string("audit: Remove done for SID \"") + kSid2 + "\", caller root (uid 0, pid "));
}

TEST_F(RulesTest, AnUnprivilegedClientStillCreatesSetsAddsAndReadsUsersUntilTheyAreRegistered) {
  const Finished client =
      AsNobody({kCreateManager, "set x = create ZANDRO.TavrikUser", std::string("put x.SID = \"") + kSid1 + "\"",
                "put x.Name = \"first\"", "put x.Name = \"\"", std::string("put x.SID = \"") + kSid2 + "\"",
                "call m.Users.Add(x)", "get m.Users.Count", "get m.Users.Item(0).SID", "each m.Users .SID",
                // Once added, the client's own object is the register's.
                "put x.SID = \"\""});
  EXPECT_EQ(client.code, 1);
  EXPECT_THAT(client.Lines(), ElementsAre("1", kSid2, kSid2));
  EXPECT_THAT(client.err, HasSubstr(kAccessDenied));
  const Finished reader = RunDispcall({kCreateManager, "each m.Users .SID"});
  EXPECT_THAT(reader.Lines(), ElementsAre(kSid2));
  EXPECT_EQ(StopServer(), 0);
}

// A client's own user object stays in the client's process: listed, its
// SID would change the register at that client's will. Only an
// administrator may add one; anyone may add the server's own TavrikUser.
TEST_F(RulesTest, OnlyAnAdministratorMayAddAUserObjectOfItsOwnMaking) {
  // The result of Add with a user object made in the calling process, and
  // then with one made by zandro, each with its own SID; 100 + step when a
  // step before Add fails.
  auto addOwnThenServers = [](const char16_t* ownSid, const char16_t* serverSid) {
    return [=]() -> int {
      if (FAILED(CoInitialize(nullptr))) return 100;
      int result = 0;
      {
        CComPtr<ITavrikLicMgr> manager;
        CComPtr<IDispatch> usersDisp;
        CComPtr<ITavrikUserCollection> users;
        CComPtr<ITavrikUser> own, servers;
        if (FAILED(CoCreateInstance(CLSID_TavrikLicMgr, nullptr, CLSCTX_LOCAL_SERVER, IID_ITavrikLicMgr,
                                    reinterpret_cast<void**>(&manager))))
          result = 101;
        else if (FAILED(manager->get_Users(&usersDisp)) || !(users = CComQIPtr<ITavrikUserCollection>(usersDisp.p)))
          result = 102;
        else if (FAILED(CreateTavrikUser(ownSid, &own)))
          result = 103;
        else if (FAILED(CoCreateInstance(CLSID_TavrikUser, nullptr, CLSCTX_LOCAL_SERVER, IID_ITavrikUser,
                                         reinterpret_cast<void**>(&servers))) ||
                 FAILED(servers->put_SID(CComBSTR(serverSid))))
          result = 104;
        if (result == 0) {
          const HRESULT ownAdded = users->Add(own);
          const HRESULT serversAdded = users->Add(servers);
          result = (ownAdded == E_ACCESSDENIED ? 1 : ownAdded == S_OK ? 0 : 50) +
                   (serversAdded == S_OK ? 0 : 10);
        }
      }
      CoUninitialize();
      return result;
    };
  };
  ChildProcess nobody;
  ChildProcess::Options as;
  as.uid = nobody_->pw_uid;
  as.gid = nobody_->pw_gid;
  ASSERT_TRUE(nobody.Fork(addOwnThenServers(u"S-1-5-21-1-2-3-1001", u"S-1-5-21-1-2-3-1002"), as)) << nobody.error();
  EXPECT_EQ(nobody.Wait().value_or(-1), 1) << "1: own refused, server's added";
  EXPECT_THAT(server_.Stderr(), HasSubstr(std::string("audit: Add of a caller's own user object refused for SID \"") +
                                          kSid1 + "\", caller nobody (uid " + std::to_string(nobody_->pw_uid)));

  ChildProcess root;
  ASSERT_TRUE(root.Fork(addOwnThenServers(u"S-1-5-21-1-2-3-1003", u"S-1-5-21-1-2-3-1004"))) << root.error();
  EXPECT_EQ(root.Wait().value_or(-1), 0) << "0: both added";

  // The refused object left nothing behind; the administrator's own object
  // and both of the server's are listed.
  const Finished reader = RunDispcall({kCreateManager, "get m.Users.Count", "get m.Users.Item(0).SID"});
  EXPECT_THAT(reader.Lines(), ElementsAre("3", kSid2));
  EXPECT_EQ(StopServer(), 0);
}

TEST_F(RulesTest, ASidOfAMebibyteIsRefusedAndNothingIsStored) {
  // A registered user keeps the server running between the clients.
  ASSERT_EQ(RunDispcall({kCreateManager, "set x = create ZANDRO.TavrikUser",
                         std::string("put x.SID = \"") + kSid1 + "\"", "call m.Users.Add(x)"})
                .code,
            0);
  // Too long for a command-line argument: the statements come from a file.
  const std::string script = root_.File("long-sid.txt");
  {
    std::ofstream out(script);
    out << kCreateManager << "\nset x = create ZANDRO.TavrikUser\nput x.SID = \"S-1-5-21-" << std::string(1 << 20, '1')
        << "\"\ncall m.Users.Add(x)\n";
  }
  ASSERT_EQ(chmod(script.c_str(), 0644), 0);
  const Finished refused = AsNobody({"-f", script});
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(refused.err, HasSubstr(kInvalidArg));
  const Finished reader = RunDispcall({kCreateManager, "each m.Users .SID"});
  EXPECT_THAT(reader.Lines(), ElementsAre(kSid1));
  EXPECT_EQ(StopServer(), 0);
}

// ---- a server that cannot publish

TEST_F(ZandroTest, WhenItCannotPublishItsClassesItNamesTheStepAndEndsWithTheFailure) {
  ASSERT_TRUE(RegisterAppId("ZANDRO 6"));
  ASSERT_TRUE(RegisterClassesAndLibrary());
  // The runtime folder, where published classes are announced, cannot be
  // made: a file has its name.
  const std::string runDir = root_.File("run");
  struct stat st {};
  if (stat(runDir.c_str(), &st) == 0) GTEST_SKIP() << "the registration made the runtime folder already";
  { std::ofstream(runDir) << "not a folder\n"; }

  ChildProcess::Options options;
  options.argv = {ZandroPath()};
  const Finished f = tavrik_testing::Run(options);
  ASSERT_EQ(f.error, "");
  EXPECT_NE(f.code, 0);
  EXPECT_THAT(f.out, Not(HasSubstr("Service started")));
  EXPECT_THAT(f.out, HasSubstr("Service not started: publishing the class object of {"));
  EXPECT_THAT(f.err, HasSubstr("exit status")) << f.out;
}

TEST_F(ZandroServiceTest, AsAServiceThatCannotPublishItEndsStoppedWithTheFailureInsteadOfRunning) {
  // The supervisor and its sockets live in the runtime folder; only the
  // folder of published classes cannot be made.
  const std::string runDir = root_.File("run");
  ASSERT_TRUE(mkdir(runDir.c_str(), 0755) == 0 || errno == EEXIST);
  { std::ofstream(runDir + "/classes") << "not a folder\n"; }

  const Finished start = RunSc({"start", kServiceName});
  EXPECT_EQ(start.code, 0) << start.out << start.err;
  // Started, then stopped by its own report; bounded by the number of asks.
  std::string query;
  for (int i = 0; i < 600; ++i) {
    query = RunSc({"query", kServiceName}).out;
    if (query.find("1  STOPPED") != std::string::npos) break;
    usleep(100 * 1000);
  }
  EXPECT_THAT(query, HasSubstr("1  STOPPED"));
  EXPECT_THAT(query, Not(HasSubstr("WIN32_EXIT_CODE    : 0  (0x0)")));
  EXPECT_THAT(query, Not(HasSubstr("WIN32_EXIT_CODE    : 1067"))) << "it reported its failure itself";
  const std::vector<std::string> events = ZandroEvents();
  ASSERT_EQ(events.size(), 1u) << query;
  EXPECT_THAT(events[0], HasSubstr("Service not started: publishing the class object of {"));
}

}  // namespace
}  // namespace server_testing
