// PLACEHOLDER for CoDisconnectObject until remoting lands; see
// codisconnect.h. Remoting replaces this file's definition.

#include "platform/com/codisconnect.h"

HRESULT CoDisconnectObject(IUnknown* pUnk, DWORD dwReserved) {
  if (!pUnk) return E_INVALIDARG;
  (void)dwReserved;
  return S_OK;  // nothing is exported yet, so nothing is connected
}
