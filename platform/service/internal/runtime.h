// Where the service manager's pieces live and who may manage services.
// Internal to platform/service.
//
//   <runtime>/service/supervisor.sock   the supervisor's socket (mode 0666:
//                                       every local user may connect; the
//                                       supervisor checks each peer)
//   <runtime>/service/supervisor.lock   held (flock) by the one live supervisor
//   <runtime>/service/start.lock        held by a client while it starts a
//                                       supervisor, and by a supervisor while
//                                       it ends, so the two never cross
//   <runtime>/service/stopped           the exit codes of each service's last
//                                       stop, kept by the supervisor so that
//                                       they outlive it (as Windows' service
//                                       manager keeps them until the next
//                                       start or the machine's restart); one
//                                       line per service: "win32 specific name",
//                                       replaced whole (written aside, renamed)
// <runtime> is the machine's runtime folder (platform/base/machine_paths.h).
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/base/types.h"

#include "platform/base/hresult.h"

namespace tavrik::service::runtime {

// $TAVRIK_ROOT, or /var/lib/tavrik.
std::string MachineRoot();
std::string RuntimeDir();
std::string ServiceDir();
std::string SocketPath();
std::string SupervisorLockPath();
std::string StartLockPath();

// Makes <runtime>/service (and what is missing above it), 0755, and checks
// that it is the machine owner's (or root's) and nobody else may write it.
// CheckServiceDir checks without making it (HRESULT_FROM_WIN32(
// ERROR_FILE_NOT_FOUND) when it is missing).
HRESULT EnsureServiceDir();
HRESULT CheckServiceDir();

// The owner of the machine state: the machine root's owner, root (0) when
// the folder does not exist yet. The supervisor runs as this user, and only
// root and this user may create, delete, configure, start and stop
// services (on an installed system both are root).
uid_t MachineOwner();
bool MayManage(uid_t uid);

// The exit codes of a service's last stop (the supervisor's record); false
// when none is kept. Names match without regard to case.
bool LastStop(const std::string& name, DWORD* win32, DWORD* specific);
// Keeps (or, with `forget`, drops) the record of a service's last stop.
// Only the supervisor writes it.
void RecordStop(const std::string& name, DWORD win32, DWORD specific, bool forget = false);

// The supervisor program: `tavrik-scm` beside the running executable, else
// the installed one (/usr/libexec/tavrik/tavrik-scm). Empty when neither
// exists.
std::string SupervisorProgram();

}  // namespace tavrik::service::runtime
