// CoDisconnectObject: cuts an exported object off from every peer of the
// calling apartment. Peers' later calls on it answer RPC_E_DISCONNECTED and
// their releases are still accepted; the apartment drops the references it
// held for them, which may end the object.

#include "platform/rpc/codisconnect.h"

#include "internal/remoting.h"

HRESULT CoDisconnectObject(IUnknown* pUnk, DWORD dwReserved) {
  if (!pUnk || dwReserved != 0) return E_INVALIDARG;
  tavrik::com::Runtime* rt = tavrik::com::Runtime::CurrentIfExists();
  if (!rt) return S_OK;  // nothing was exported from here
  return rt->DisconnectObject(pUnk);
}
