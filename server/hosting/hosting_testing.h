// Test support for server/hosting's unit tests: the process's module.
#pragma once

#include "server/hosting/service_module.h"

namespace hosting_testing {

// The process's module for every test of this binary (the first module
// constructed is the current one). Tests set its run mode and loop thread
// themselves and leave its lock count where they found it.
inline CServiceModule g_module;

}  // namespace hosting_testing
