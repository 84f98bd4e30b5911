// Test support for the console's end-to-end tests: a private X display
// (Xvfb), zandro registered in a fresh machine root, consoles run as
// console_driver children and driven line by line, and a client of the
// test's own to change and read the register.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "interface/zandro_client.h"
#include "testing/process_testing.h"
#include "testing/root_testing.h"
#include "tests/server/service_testing.h"

namespace console_testing {

using tavrik_testing::ChildProcess;

// A running console_driver.
class Console {
 public:
  struct Options {
    std::optional<uid_t> uid{};
    std::optional<gid_t> gid{};
    std::vector<std::string> env{};
    std::vector<std::string> args{};
  };
  Console() = default;
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
  // A console still running is closed, then killed if it does not end.
  ~Console();

  // Starts it with the display and root given; false with a failure added.
  bool Start(const std::string& display, const std::string& home, const Options& options);
  // Reads lines up to "ready" (true) or the end of the output (false);
  // every line before is kept in Before().
  bool WaitReady();
  const std::vector<std::string>& Before() const { return before_; }

  // Runs one command and answers its lines (without the closing "ok"); a
  // failure is added when it answers "error" or its output ends.
  std::vector<std::string> Cmd(const std::string& line);
  // The first line of a command's answer split at blanks.
  std::vector<std::string> Fields(const std::string& line);
  // The rows' texts, in order.
  std::vector<std::string> Names();
  // Rows that are selected, by position.
  std::vector<long> Selected();

  // Closes the main window and answers how the process ended (its lines
  // after "ok" are kept in After()).
  std::optional<int> Close();
  // Waits for the end without closing (after a start that failed).
  std::optional<int> WaitEnd();
  const std::vector<std::string>& After() const { return after_; }
  ChildProcess& process() { return process_; }

 private:
  ChildProcess process_;
  std::vector<std::string> before_;
  std::vector<std::string> after_;
};

// The register as the test's client sees it, and its changes.
class RegisterClient {
 public:
  // On the test's thread, which becomes an apartment; false with a failure.
  bool Connect();
  void Disconnect();
  bool Connected() const { return static_cast<bool>(users_); }

  void Add(const std::string& sid, const std::string& name);
  void Remove(long index);
  std::vector<std::string> Names();
  // The sinks connected to the collection's event source.
  long Connections();

 private:
  bool initialized_ = false;
  ITavrikLicMgrPtr manager_;
  ITavrikUserCollectionPtr users_;
};

// One test: a display, a fresh root with zandro registered (and serving,
// unless the test asks otherwise), and the test's client.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Registers zandro as an installation does (zandro -Service); false with
  // a failure added.
  bool RegisterServer();
  // Registers zandro and connects the test's client, whose activation has
  // the service manager start the service; false with a failure added.
  bool StartServer();
  // Ends the service's process at once (SIGKILL), as a crash would.
  void KillServer();
  // Starts a console; false with a failure added.
  bool StartConsole(Console* console, const Console::Options& options = {});

  std::string display_;
  tavrik_testing::FreshRoot root_{tavrik_testing::FreshRoot::Options{.prefix = "tavrik-console", .mode = 0755}};
  ChildProcess xvfb_;
  // The supervisor and the service it started, ended after each test.
  server_testing::ServiceProcesses services_;
  pid_t servicePid_ = 0;
  RegisterClient client_;
};

// "S-1-5-21-1-2-3-<rid>": a user of a terminal-server domain.
std::string DomainSid(int rid);

}  // namespace console_testing
