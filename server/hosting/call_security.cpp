// The access descriptor of the server's call security.

#include "server/hosting/call_security.h"

#include "platform/base/errors.h"
#include "platform/base/kernel.h"
#include "platform/rpc/objbase.h"
#include "platform/security/token.h"

namespace {

// Closes a token handle when it goes.
class TokenHandle {
 public:
  TokenHandle() = default;
  TokenHandle(const TokenHandle&) = delete;
  TokenHandle& operator=(const TokenHandle&) = delete;
  ~TokenHandle() {
    if (h_) CloseHandle(h_);
  }
  HANDLE* Out() { return &h_; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_ = nullptr;
};

// The SID a token structure (TOKEN_USER or TOKEN_PRIMARY_GROUP) points to,
// copied into `out`.
HRESULT ReadTokenSid(HANDLE token, TOKEN_INFORMATION_CLASS cls, std::vector<BYTE>* out) {
  DWORD needed = 0;
  GetTokenInformation(token, cls, nullptr, 0, &needed);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return HRESULT_FROM_WIN32(GetLastError());
  std::vector<BYTE> info(needed);
  if (!GetTokenInformation(token, cls, info.data(), needed, &needed)) return HRESULT_FROM_WIN32(GetLastError());
  PSID sid = cls == TokenUser ? reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid
                              : reinterpret_cast<TOKEN_PRIMARY_GROUP*>(info.data())->PrimaryGroup;
  const DWORD length = GetLengthSid(sid);
  std::vector<BYTE> copy(length);
  if (!CopySid(length, copy.data(), sid)) return HRESULT_FROM_WIN32(GetLastError());
  *out = std::move(copy);
  return S_OK;
}

}  // namespace

HRESULT CallSecurityDescriptor::InitializeFromToken() {
  initialized_ = false;
  TokenHandle token;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, token.Out())) {
    const DWORD error = GetLastError();
    if (error != ERROR_NO_TOKEN) return HRESULT_FROM_WIN32(error);
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Out())) return HRESULT_FROM_WIN32(GetLastError());
  }
  std::vector<BYTE> owner, group;
  HRESULT hr = ReadTokenSid(token.get(), TokenUser, &owner);
  if (SUCCEEDED(hr)) hr = ReadTokenSid(token.get(), TokenPrimaryGroup, &group);
  if (FAILED(hr)) return hr;
  owner_ = std::move(owner);
  group_ = std::move(group);
  sd_ = {};
  sd_.Revision = 1;
  // Present and null: every caller is granted access. Owner and group were
  // set on purpose, not defaulted.
  sd_.Control = SE_DACL_PRESENT;
  sd_.Owner = owner_.data();
  sd_.Group = group_.data();
  sd_.Dacl = nullptr;
  initialized_ = true;
  return S_OK;
}

HRESULT InitializeCallSecurity(CallSecurityDescriptor* descriptor) {
  const HRESULT hr = descriptor->InitializeFromToken();
  if (FAILED(hr)) return hr;
  return CoInitializeSecurity(const_cast<CallSecurityDescriptor::Absolute*>(descriptor->Get()), -1, nullptr, nullptr,
                              RPC_C_AUTHN_LEVEL_PKT, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
}
