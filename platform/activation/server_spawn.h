// How activation starts a program: the one spawn call behind the start of a
// local server, also for programs that measure it against a bare start.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/base/hresult.h"

namespace tavrik::activation {

// Runs argv[0] with argv in a new session, the standard streams on
// /dev/null (unless TAVRIK_ACTIVATION_STDIO=inherit), no other descriptor
// inherited, the signal mask and dispositions reset, in "/". A relative
// path with a slash is taken from the current folder; a bare name is
// looked up in PATH. The caller reaps *pid. The failure of posix_spawn as
// an HRESULT.
HRESULT SpawnDetached(const std::vector<std::string>& argv, pid_t* pid);

}  // namespace tavrik::activation
