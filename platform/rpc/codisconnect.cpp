// CoDisconnectObject: cuts an exported object off from every peer of the
// calling apartment. Peers' later calls on it answer RPC_E_DISCONNECTED and
// their releases are still accepted; the apartment drops the references it
// held for them, which may end the object.

#include "platform/rpc/codisconnect.h"

#include "internal/remoting.h"

HRESULT CoDisconnectObject(IUnknown* pUnk, DWORD dwReserved) {
  if (!pUnk || dwReserved != 0) return E_INVALIDARG;
  // Also while the last CoUninitialize closes the apartment: an object that
  // its peers' releases end then may cut off others it owns, whose own
  // references those peers may still hold.
  tavrik::com::Runtime* rt = tavrik::com::Runtime::OfThread();
  if (!rt) return S_OK;  // nothing was exported from here
  return rt->DisconnectObject(pUnk);
}
