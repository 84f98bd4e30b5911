// Test support for the end-to-end tests of zandro: a fresh machine root per
// test, the registration zandro and its clients need, and the programs run
// as children (zandro itself, dispcall as a client).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/server/child_process.h"

namespace server_testing {

// ---- the machine root

// Points TAVRIK_ROOT at a new empty directory (mode 0755, so that a client
// running as another user reaches the sockets and hives under it) for the
// object's lifetime, then removes it and puts the old value back.
class FreshRoot {
 public:
  FreshRoot();
  FreshRoot(const FreshRoot&) = delete;
  FreshRoot& operator=(const FreshRoot&) = delete;
  ~FreshRoot();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::optional<std::string> saved_;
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

// The result of a program run to its end.
struct Finished {
  int code = -1;
  std::vector<std::string> out;  // lines of standard output
  std::string err;
};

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
