// Test support for zandro registered and run as the service "ZANDRO 6": the
// service manager's view of it, the `sc` tool, the event log, and the end of
// every process the service manager started for a test (the supervisor and
// the service processes), so that no test leaves one running.
#pragma once

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/service/service.h"
#include "tests/server/server_testing.h"

namespace server_testing {

inline constexpr char kServiceName[] = "ZANDRO 6";

// ---- another user
struct Account {
  uid_t uid;
  gid_t gid;
};
// The unprivileged user "nobody"; nullopt when the system has none.
std::optional<Account> Nobody();

// ---- the service manager
// The service's status and process id; nullopt (a failure reported) when
// it cannot be queried.
std::optional<SERVICE_STATUS_PROCESS> QueryZandroService();
// Runs sc with `args`, as `as` when given.
Finished RunSc(const std::vector<std::string>& args, const std::optional<Account>& as = std::nullopt);
// Waits (bounded) until process `pid`, a child or not, has ended; false when
// the wait ran out.
bool WaitForEnd(pid_t pid);

// ---- the event log
// The texts of the Application log's entries under the source "ZANDRO 6",
// oldest first.
std::vector<std::string> ZandroEvents();

// ---- cleanup
// Ends, when it goes, the supervisor of the machine root current at that
// time (asked with SIGTERM, which stops its services first, then killed if
// it does not end) and every service process noted with Note() that still
// runs. Must go before its root does.
class ServiceProcesses {
 public:
  ServiceProcesses() = default;
  ServiceProcesses(const ServiceProcesses&) = delete;
  ServiceProcesses& operator=(const ServiceProcesses&) = delete;
  ~ServiceProcesses() { EndAll(); }

  void Note(pid_t pid) {
    if (pid > 0) pids_.insert(pid);
  }
  void EndAll();

 private:
  std::set<pid_t> pids_;
};

// ---- fixtures

// A fresh root whose supervisor and service processes are ended after the
// test.
class ServiceRootTest : public ZandroTest {
 protected:
  void TearDown() override { processes_.EndAll(); }
  // The running service's process id (noted for the cleanup); 0 when no
  // process runs it.
  pid_t ServicePid();
  // Runs zandro to its end, as `as` when given.
  Finished RunZandroAs(const std::vector<std::string>& args, const std::optional<Account>& as = std::nullopt);

  ServiceProcesses processes_;
};

// zandro registered with -Service and the product key made, as an
// installation leaves the machine; nothing runs yet.
class ZandroServiceTest : public ServiceRootTest {
 protected:
  void SetUp() override;
};

}  // namespace server_testing
