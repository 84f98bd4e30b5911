// The supervisor: the process that runs the services of one machine root,
// and the calls of this system (not of Win32) that reach it.
//
// One supervisor per TAVRIK_ROOT. The service-manager calls (service.h)
// and activation start it on first need: they run `tavrik-scm` (beside the
// calling program, else /usr/libexec/tavrik/tavrik-scm) in a session of
// its own, as their child (they reap it; run by hand it detaches), which
// takes <runtime>/service/supervisor.lock (a second one finds it held and
// ends at once), listens on <runtime>/service/supervisor.sock and answers
// its starter over a socket pair the starter handed it. It ends by itself
// once no service process is left and no client is connected. It may as
// well be started by an init system (--foreground; with a socket handed
// over as systemd's socket activation does, LISTEN_FDS=1, it listens on
// that one instead); nothing assumes who started it. It runs only as the
// owner of the machine root (root on an installed system), and the
// services it starts run with its identity.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/base/types.h"

namespace tavrik::service {

// tavrik-scm's main(): the supervisor's loop. Options: --foreground (stay
// attached, log to standard error), --client-fd N (a connected socket to
// serve as the first client; used by a starting client), --help. Returns
// the process exit code: 0 after an idle end or when another supervisor
// already runs, 1 on a failure to start (reason on standard error/syslog),
// 2 for bad options.
int SupervisorMain(int argc, char** argv);

// Activation's start of a service that an AppID names as its LocalService,
// on behalf of any local caller: the supervisor checks that a registered
// AppID names `service` with `params` as its ServiceParameters (root and
// the machine owner may start any service), starts it with `params` split
// as a command line as its start arguments unless it already runs, and
// answers once it reports SERVICE_RUNNING. Errors (Win32 codes) come at
// once when the service cannot start, stops or its process ends first;
// ERROR_SERVICE_REQUEST_TIMEOUT when `timeoutMs` pass first.
DWORD StartServiceForActivation(const std::string& service, const std::string& params, int timeoutMs);

namespace client {
class Connection;
}

// StartServiceForActivation in two halves, for activation, which waits for
// the service's class at the same time and goes on as soon as the class is
// published (it may come before SERVICE_RUNNING does): Begin sends the
// request, starting the supervisor when none runs (ERROR_SUCCESS: sent, or
// the failure StartServiceForActivation would answer); Finish waits at most
// `timeoutMs` for the answer, at once when fd() is readable, and answers as
// StartServiceForActivation does. A request dropped unanswered costs the
// supervisor nothing (it answers nobody then).
class ActivationRequest {
 public:
  ActivationRequest();
  ~ActivationRequest();
  ActivationRequest(const ActivationRequest&) = delete;
  ActivationRequest& operator=(const ActivationRequest&) = delete;

  DWORD Begin(const std::string& service, const std::string& params);
  // The connection the answer comes on; -1 until Begin has sent the request.
  int fd() const;
  DWORD Finish(int timeoutMs);

 private:
  std::unique_ptr<client::Connection> conn_;
};

// The pid of the live supervisor of this machine root, 0 when none runs
// (its socket does not answer). Does not start one.
pid_t RunningSupervisor();

}  // namespace tavrik::service
