// zandro: the out-of-process automation server that keeps the register of
// terminal-server users (see service_module.h for its run modes).

#include "platform/base/process.h"
#include "server/hosting/service_module.h"

// The process's one module object; CAtlModule makes it the current module
// when it is constructed, before main runs.
CServiceModule _Module;

int main() {
  // The arguments are read back through GetCommandLineA, as the entry of a
  // GUI program reads them.
  return ServerMain(_Module, GetModuleHandleA(nullptr));
}
