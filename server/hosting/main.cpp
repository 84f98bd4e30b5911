// zandro: the out-of-process automation server that keeps the register of
// terminal-server users (see service_module.h for its run modes).

#include <cstdio>

#include "platform/base/process.h"
#include "server/hosting/service_module.h"

// The process's one module object; CAtlModule makes it the current module
// when it is constructed, before main runs.
CServiceModule _Module;

int main(int argc, char** argv) {
  if (AsksForHelp(argc, argv)) {
    std::fputs(kZandroUsage, stdout);
    return 0;
  }
  // The arguments are read back through GetCommandLineA, as the entry of a
  // GUI program reads them.
  const DWORD result = static_cast<DWORD>(ServerMain(_Module, GetModuleHandleA(nullptr)));
  const int status = ExitStatusOf(result);
  if (status != 0) std::fprintf(stderr, "zandro: %s (exit status %d)\n", DescribeResult(result).c_str(), status);
  return status;
}
