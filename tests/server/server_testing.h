// Test support for the end-to-end tests of zandro: a fresh machine root per
// test, the registration zandro and its clients need, and the programs run
// as children (zandro itself, dispcall as a client).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/process_testing.h"
#include "testing/root_testing.h"

namespace server_testing {

using tavrik_testing::BinDir;
using tavrik_testing::ChildProcess;
using tavrik_testing::Finished;

// ---- the machine root

// A fresh TAVRIK_ROOT (testing/root_testing.h) with mode 0755, so that a
// client running as another user reaches the sockets and hives under it.
class FreshRoot : public tavrik_testing::FreshRoot {
 public:
  FreshRoot() : tavrik_testing::FreshRoot(Options{.prefix = "tavrik-server", .mode = 0755}) {}
};

// ---- registration (what an installation writes)

// HKCR\AppID\{AppID} with its name, and LocalService "ZANDRO 6" unless
// `localService` is nullopt. false with a failure reported.
bool RegisterAppId(const std::optional<std::string>& localService);
// The classes (CLSID keys with LocalServer32 and AppID, the ProgIDs) and the
// type library embedded in zandro, and the product key the register lives
// under.
bool RegisterClassesAndLibrary();

// ---- programs

std::string ZandroPath();
std::string DispcallPath();

// Runs dispcall with `statements` (one argument each) as the given user.
Finished RunDispcall(const std::vector<std::string>& statements, std::optional<uid_t> uid = std::nullopt,
                     std::optional<gid_t> gid = std::nullopt);

// ---- fixtures

// A fresh root per test, and every child reaped at the end.
class ZandroTest : public ::testing::Test {
 protected:
  // Runs zandro with `args` to its end; its exit code, or -1.
  int RunZandro(const std::vector<std::string>& args, std::string* out = nullptr);

  FreshRoot root_;
};

// zandro registered and started by hand, serving as a local server; its
// standard output has said "Service started".
class ServingTest : public ZandroTest {
 protected:
  void SetUp() override;
  // Starts (again) a zandro that serves; false with a failure reported.
  bool StartServer();
  // Asks the server to stop (SIGTERM) and answers its exit code.
  std::optional<int> StopServer();
  // A dispcall that reads its statements from a pipe, one line at a time.
  bool StartClient(ChildProcess* client, std::optional<uid_t> uid = std::nullopt);

  ChildProcess server_;
};

}  // namespace server_testing
