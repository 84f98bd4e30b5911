// The one place where activation asks the service manager to start a service
// (a class whose AppID names a LocalService). The service manager's client
// replaces this definition; until then no service can be started, and such
// an activation fails as Windows reports a server that cannot be started.
#include "platform/activation/activation.h"

namespace tavrik::com {

HRESULT StartServiceForActivation(const std::string& service, const std::string& params) {
  (void)service;
  (void)params;
  return CO_E_SERVER_EXEC_FAILURE;
}

}  // namespace tavrik::com
