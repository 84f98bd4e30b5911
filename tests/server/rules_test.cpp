// zandro's own rules against real callers: a server that cannot publish its
// classes says so and ends with a failure. Each test on a fresh machine root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/server/server_testing.h"
#include "tests/server/service_testing.h"

namespace server_testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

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