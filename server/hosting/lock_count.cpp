// CServiceModule's lock count: the module's interlocked count, and the end
// of a local server's loop when it returns to zero.

#include "platform/rpc/objbase.h"
#include "server/hosting/service_module.h"

LONG CServiceModule::Lock() { return CAtlModule::Lock(); }

LONG CServiceModule::Unlock() {
  const LONG n = CAtlModule::Unlock();
  if (n == 0 && !isService) PostThreadMessageA(loopThreadId, WM_QUIT, 0, 0);
  return n;
}

