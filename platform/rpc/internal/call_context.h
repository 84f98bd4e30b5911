// The context of a call: who is at the other end of the call a thread is
// serving (the peer credentials its connection recorded), and the process's
// one call-security setting. Internal to platform/rpc: the stub names the
// caller, marshalling fixes the security defaults; the public calls
// (CoInitializeSecurity, CoGetCallerIdentity, CoIsCallerAdministrator) are
// declared in objbase.h.
//
// Compatibility: as on Windows, call security is set once per process,
// before the first marshal or unmarshal (which fixes the defaults), and a
// thread outside a served call has no caller.
#pragma once

#include "platform/base/types.h"
#include "transport.h"

namespace tavrik::com {

// Makes `peer` the caller for the scope's lifetime on this thread.
class CallerScope {
 public:
  explicit CallerScope(const transport::PeerIdentity* peer);
  ~CallerScope();
  CallerScope(const CallerScope&) = delete;
  CallerScope& operator=(const CallerScope&) = delete;

 private:
  const transport::PeerIdentity* previous_;
};
// The caller of the innermost call being served on this thread, or null.
const transport::PeerIdentity* CurrentCaller();

// Marshalling counts as initialising call security when nobody did.
void NoteSecurityInitialized();
// The process's call security as CoInitializeSecurity recorded it.
struct RecordedSecurity {
  bool set = false;       // by CoInitializeSecurity or by a first marshal
  bool explicitly = false;  // by CoInitializeSecurity
  bool descriptor = false;  // a descriptor was given
  LONG cAuthSvc = 0;
  DWORD authnLevel = 0;
  DWORD impLevel = 0;
  DWORD capabilities = 0;
};
RecordedSecurity CallSecurity();
// Tests only: forget the setting, as in a new process.
void ResetCallSecurityForTesting();

}  // namespace tavrik::com
