// The server's process-wide call security: the access descriptor that
// admits every caller (a present, null DACL) with the serving thread's user
// as owner and its primary group as group, handed to CoInitializeSecurity
// before any class object is registered. Who may do what beyond that is
// decided per call (the collection's Remove asks who is calling).
//
// Compatibility: the absolute security descriptor of Win32 (revision 1,
// SE_DACL_PRESENT with a null DACL, owner and group not defaulted), and the
// token rules of Win32: the thread's token, or the process's when the
// thread has none (ERROR_NO_TOKEN), opened for TOKEN_QUERY.
#pragma once

#include <vector>

#include "platform/base/types.h"
#include "platform/security/sid.h"

// ---- the descriptor

// SECURITY_DESCRIPTOR_CONTROL bits used here.
constexpr WORD SE_OWNER_DEFAULTED = 0x0001;
constexpr WORD SE_GROUP_DEFAULTED = 0x0002;
constexpr WORD SE_DACL_PRESENT = 0x0004;

// An absolute security descriptor in the Win32 layout. Owns copies of its
// owner and group SIDs; its address is what CoInitializeSecurity takes.
class CallSecurityDescriptor {
 public:
  struct Absolute {
    BYTE Revision;
    BYTE Sbz1;
    WORD Control;
    PSID Owner;
    PSID Group;
    void* Sacl;
    void* Dacl;
  };

  CallSecurityDescriptor() = default;
  CallSecurityDescriptor(const CallSecurityDescriptor&) = delete;
  CallSecurityDescriptor& operator=(const CallSecurityDescriptor&) = delete;

  // Owner and group from the calling thread's token (the process token when
  // the thread has none), DACL present and null. A failing token call
  // answers its Win32 error as an HRESULT and leaves the descriptor empty.
  HRESULT InitializeFromToken();

  // Null until InitializeFromToken succeeded.
  const Absolute* Get() const { return initialized_ ? &sd_ : nullptr; }

 private:
  Absolute sd_ = {};
  std::vector<BYTE> owner_;
  std::vector<BYTE> group_;
  bool initialized_ = false;
};

// ---- the serving sequence's step

// Builds `descriptor` and sets the process's call security with it:
// CoInitializeSecurity with authentication services -1 and no list,
// RPC_C_AUTHN_LEVEL_PKT, RPC_C_IMP_LEVEL_IMPERSONATE, EOAC_NONE. The caller
// keeps the descriptor until the apartment is uninitialised. Answers the
// first failure; a server whose call security cannot be set serves without
// it, so the serving sequence does not look at the answer.
HRESULT InitializeCallSecurity(CallSecurityDescriptor* descriptor);
