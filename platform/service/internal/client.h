// A client's connection to the supervisor, starting it on first need.
// Internal to platform/service.
#pragma once

#include <sys/types.h>

#include "protocol.h"
#include "platform/base/types.h"

namespace tavrik::service::client {

// An open connection (closed by the destructor).
class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }
  pid_t supervisor() const { return pid_; }
  bool IsOpen() const { return fd_ >= 0; }

  // Sends `request` and waits for its kReply (timeoutMs < 0: no bound).
  // The reply's Win32 code, *status filled when the reply carried one;
  // ERROR_BROKEN_PIPE when the supervisor went away,
  // ERROR_SERVICE_REQUEST_TIMEOUT when the bound passed.
  // *pid (when given) is the service's process id the reply named.
  DWORD Call(const protocol::Message& request, SERVICE_STATUS* status, int timeoutMs = -1, DWORD* pid = nullptr);
  // Call in two halves, for a caller that waits for other things as well:
  // Send the request, then, once fd() is readable, Receive its reply.
  DWORD Send(const protocol::Message& request);
  DWORD Receive(SERVICE_STATUS* status, int timeoutMs = -1, DWORD* pid = nullptr);

 private:
  friend DWORD Connect(bool start, Connection* out);
  int fd_ = -1;
  pid_t pid_ = 0;
};

// Connects to the live supervisor, or with `start` starts one (exactly one
// even when callers race) and connects to it. ERROR_SUCCESS; without
// `start` and no live supervisor ERROR_SERVICE_NOT_ACTIVE; when one cannot
// be started ERROR_FILE_NOT_FOUND (no program), ERROR_ACCESS_DENIED (this
// user may not run the machine's supervisor) or the failure met.
DWORD Connect(bool start, Connection* out);

}  // namespace tavrik::service::client
