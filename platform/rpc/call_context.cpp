// Call security and the identity of the caller: the process's one
// CoInitializeSecurity setting, and who is at the other end of the call a
// thread is serving (the peer credentials its connection recorded).

#include "internal/call_context.h"

#include <mutex>

#include "platform/rpc/objbase.h"
#include "internal/apartment.h"
#include "platform/security/sid.h"
#include "platform/security/token.h"

namespace tavrik::com {
namespace {

struct SecurityState {
  std::mutex mu;
  RecordedSecurity recorded;
};
SecurityState& Security() {
  static auto* s = new SecurityState;
  return *s;
}

thread_local const transport::PeerIdentity* tCaller = nullptr;

}  // namespace

CallerScope::CallerScope(const transport::PeerIdentity* peer) : previous_(tCaller) { tCaller = peer; }
CallerScope::~CallerScope() { tCaller = previous_; }
const transport::PeerIdentity* CurrentCaller() { return tCaller; }

void NoteSecurityInitialized() {
  SecurityState& s = Security();
  std::lock_guard<std::mutex> lock(s.mu);
  s.recorded.set = true;
}

RecordedSecurity CallSecurity() {
  SecurityState& s = Security();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.recorded;
}

void ResetCallSecurityForTesting() {
  SecurityState& s = Security();
  std::lock_guard<std::mutex> lock(s.mu);
  s.recorded = RecordedSecurity{};
}

}  // namespace tavrik::com

using tavrik::com::Apartment;

HRESULT CoInitializeSecurity(void* pSecDesc, LONG cAuthSvc, SOLE_AUTHENTICATION_SERVICE* asAuthSvc,
                             void* pReserved1, DWORD dwAuthnLevel, DWORD dwImpLevel, void* pAuthList,
                             DWORD dwCapabilities, void* pReserved3) {
  (void)pAuthList;  // authentication-service settings: nothing to choose between here
  Apartment* apt = Apartment::CurrentIfExists();
  if (!apt || apt->InitCount() == 0) return CO_E_NOTINITIALIZED;
  if (pReserved1 || pReserved3 || cAuthSvc < -1 || (cAuthSvc > 0 && !asAuthSvc) ||
      dwAuthnLevel > RPC_C_AUTHN_LEVEL_PKT_PRIVACY || dwImpLevel > RPC_C_IMP_LEVEL_DELEGATE)
    return E_INVALIDARG;
  tavrik::com::SecurityState& s = tavrik::com::Security();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.recorded.set) return RPC_E_TOO_LATE;
  s.recorded.set = true;
  s.recorded.explicitly = true;
  s.recorded.descriptor = pSecDesc != nullptr;
  s.recorded.cAuthSvc = cAuthSvc;
  s.recorded.authnLevel = dwAuthnLevel;
  s.recorded.impLevel = dwImpLevel;
  s.recorded.capabilities = dwCapabilities;
  return S_OK;
}

namespace {

HRESULT CurrentPeer(const tavrik::transport::PeerIdentity** peer) {
  *peer = nullptr;
  Apartment* apt = Apartment::CurrentIfExists();
  if (!apt || apt->InitCount() == 0) return CO_E_NOTINITIALIZED;
  *peer = tavrik::com::CurrentCaller();
  return *peer ? S_OK : RPC_E_CALL_COMPLETE;
}

}  // namespace

HRESULT CoGetCallerIdentity(CALLER_IDENTITY* identity) {
  if (!identity) return E_POINTER;
  *identity = CALLER_IDENTITY{};
  const tavrik::transport::PeerIdentity* peer = nullptr;
  HRESULT hr = CurrentPeer(&peer);
  if (FAILED(hr)) return hr;
  identity->pid = static_cast<DWORD>(peer->pid);
  identity->uid = peer->uid;
  identity->gid = peer->gid;
  for (gid_t g : peer->groups) {
    if (identity->groupCount == CALLER_MAX_GROUPS) break;
    identity->groups[identity->groupCount++] = g;
  }
  return S_OK;
}

HRESULT CoIsCallerAdministrator(BOOL* isAdmin) {
  if (!isAdmin) return E_POINTER;
  *isAdmin = FALSE;
  const tavrik::transport::PeerIdentity* peer = nullptr;
  HRESULT hr = CurrentPeer(&peer);
  if (FAILED(hr)) return hr;
  HANDLE token = nullptr;
  hr = CreateTokenForIdentity(peer->uid, peer->gid, peer->groups.data(), peer->groups.size(), &token);
  if (FAILED(hr)) return hr;
  PSID admins = nullptr;
  BOOL member = FALSE;
  BOOL ok = AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS,
                                     0, 0, 0, 0, 0, 0, &admins);
  if (ok) ok = CheckTokenMembership(token, admins, &member);
  hr = ok ? S_OK : HRESULT_FROM_WIN32(GetLastError());
  if (admins) FreeSid(admins);
  CloseHandle(token);
  if (SUCCEEDED(hr)) *isAdmin = member;
  return hr;
}
