// The fixtures and helpers of the end-to-end tests of zandro.

#include "tests/server/server_testing.h"

#include <signal.h>

#include "tests/server/registration_testing.h"

namespace server_testing {

// ---- registration

bool RegisterAppId(const std::optional<std::string>& localService) {
  std::string error;
  if (RegisterAppId(localService, &error)) return true;
  ADD_FAILURE() << error;
  return false;
}

bool RegisterClassesAndLibrary() {
  std::string error;
  if (RegisterClassesAndLibrary(ZandroPath(), &error)) return true;
  ADD_FAILURE() << error;
  return false;
}

// ---- programs

std::string ZandroPath() { return BinDir() + "/zandro"; }
std::string DispcallPath() { return BinDir() + "/dispcall"; }

Finished RunDispcall(const std::vector<std::string>& statements, std::optional<uid_t> uid, std::optional<gid_t> gid) {
  ChildProcess::Options options;
  options.argv.push_back(DispcallPath());
  options.argv.insert(options.argv.end(), statements.begin(), statements.end());
  options.uid = uid;
  options.gid = gid;
  Finished f = tavrik_testing::Run(options);
  if (!f.error.empty()) ADD_FAILURE() << f.error;
  return f;
}

// ---- fixtures

int ZandroTest::RunZandro(const std::vector<std::string>& args, std::string* out) {
  ChildProcess::Options options;
  options.argv.push_back(ZandroPath());
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  const Finished f = tavrik_testing::Run(options);
  if (!f.error.empty()) {
    ADD_FAILURE() << f.error;
    return -1;
  }
  if (out) *out = f.out;
  return f.code;
}

void ServingTest::SetUp() {
  ASSERT_TRUE(RegisterAppId("ZANDRO 6"));
  ASSERT_TRUE(RegisterClassesAndLibrary());
  ASSERT_TRUE(StartServer());
}

bool ServingTest::StartServer() {
  ChildProcess::Options options;
  options.argv = {ZandroPath()};
  if (!server_.Start(options)) {
    ADD_FAILURE() << "starting zandro: " << server_.error();
    return false;
  }
  // Published once this is printed: the class objects are registered first.
  if (!server_.WaitForLine("Service started")) {
    ADD_FAILURE() << "zandro did not start serving; stderr: " << server_.Stderr();
    return false;
  }
  return true;
}

std::optional<int> ServingTest::StopServer() {
  server_.Signal(SIGTERM);
  return server_.Wait();
}

bool ServingTest::StartClient(ChildProcess* client, std::optional<uid_t> uid) {
  ChildProcess::Options options;
  options.argv = {DispcallPath(), "-"};
  options.uid = uid;
  if (!client->Start(options)) {
    ADD_FAILURE() << "starting dispcall: " << client->error();
    return false;
  }
  return true;
}

}  // namespace server_testing
