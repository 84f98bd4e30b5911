// The one place where activation asks the service manager to start a service
// (a class whose AppID names a LocalService): the supervisor starts it with
// the AppID's ServiceParameters as its start arguments and answers once the
// service reports SERVICE_RUNNING, or at once with the reason it could not
// run, so that a client never waits out the bound for a service that died.
// Activation waits for that answer and for the class at once: a class the
// service has published is used at once (its calls are served as soon as
// the service's loop runs), and the answer matters only when it is a
// failure.
#include "internal/service_start.h"

#include "internal/server_command.h"
#include "platform/base/debug.h"
#include "platform/base/errors.h"
#include "platform/service/supervisor.h"

namespace tavrik::com {

namespace {

HRESULT Failed(const std::string& service, DWORD rc) {
  OutputDebugStringA(("activation: service " + service + " did not start: " +
                      DescribeHResult(HRESULT_FROM_WIN32(rc)) + "\n").c_str());
  return HRESULT_FROM_WIN32(rc);
}

}  // namespace

ServiceStart::ServiceStart() : request_(std::make_unique<tavrik::service::ActivationRequest>()) {}
ServiceStart::~ServiceStart() = default;

HRESULT ServiceStart::Begin(const std::string& service, const std::string& params) {
  service_ = service;
  const DWORD rc = request_->Begin(service, params);
  return rc == ERROR_SUCCESS ? S_OK : Failed(service, rc);
}

int ServiceStart::fd() const { return request_->fd(); }

HRESULT ServiceStart::Finish() {
  const DWORD rc = request_->Finish(activation_internal::ActivationTimeoutMs());
  return rc == ERROR_SUCCESS ? S_OK : Failed(service_, rc);
}

}  // namespace tavrik::com
