// The one place where activation asks the service manager to start a service
// (a class whose AppID names a LocalService): the supervisor starts it with
// the AppID's ServiceParameters as its start arguments and answers once the
// service reports SERVICE_RUNNING, or at once with the reason it could not
// run, so that a client never waits out the bound for a service that died.
#include "platform/activation/activation.h"

#include "internal/server_command.h"
#include "platform/base/debug.h"
#include "platform/base/errors.h"
#include "platform/service/supervisor.h"

namespace tavrik::com {

HRESULT StartServiceForActivation(const std::string& service, const std::string& params) {
  const DWORD rc =
      tavrik::service::StartServiceForActivation(service, params, activation_internal::ActivationTimeoutMs());
  if (rc == ERROR_SUCCESS) return S_OK;
  OutputDebugStringA(("activation: service " + service + " did not start: " +
                      DescribeHResult(HRESULT_FROM_WIN32(rc)) + "\n").c_str());
  return HRESULT_FROM_WIN32(rc);
}

}  // namespace tavrik::com
