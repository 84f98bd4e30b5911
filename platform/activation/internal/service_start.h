// Activation's asynchronous start of a service (activation_service.cpp):
// the request is sent, and its answer read once its descriptor is readable,
// while the caller also waits for the service's class. Internal to
// platform/activation.
#pragma once

#include <memory>
#include <string>

#include "platform/base/hresult.h"

namespace tavrik::service {
class ActivationRequest;
}

namespace tavrik::com {

class ServiceStart {
 public:
  ServiceStart();
  ~ServiceStart();
  ServiceStart(const ServiceStart&) = delete;
  ServiceStart& operator=(const ServiceStart&) = delete;

  // Sends the request (the supervisor started when none runs): S_OK, or why
  // the service cannot be started.
  HRESULT Begin(const std::string& service, const std::string& params);
  // Readable once the answer has come; -1 before Begin succeeded.
  int fd() const;
  // The answer, waited for within the activation bound: S_OK once the
  // service runs, else why it did not start.
  HRESULT Finish();

 private:
  std::unique_ptr<tavrik::service::ActivationRequest> request_;
  std::string service_;
};

}  // namespace tavrik::com
