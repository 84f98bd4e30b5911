// The calls of proxy_control.h: a proxy's state and deadline (kept by its
// manager, proxy.cpp) and the rundown registrations (kept by the runtime,
// remoting.cpp).

#include "platform/rpc/proxy_control.h"

#include "internal/remoting.h"

using tavrik::com::ProxyManager;
using tavrik::com::ProxyManagerOf;
using tavrik::com::Runtime;

HRESULT CoGetProxyState(IUnknown* p) {
  if (!p) return E_INVALIDARG;
  ProxyManager* m = ProxyManagerOf(p);
  return m ? tavrik::com::ProxyState(m) : S_FALSE;
}

HRESULT CoSetProxyDeadline(IUnknown* p, DWORD milliseconds) {
  if (!p) return E_INVALIDARG;
  ProxyManager* m = ProxyManagerOf(p);
  return m ? tavrik::com::SetProxyDeadline(m, milliseconds) : S_FALSE;
}

HRESULT CoRegisterRundownCallback(CO_RUNDOWN_CALLBACK callback, void* context, DWORD* cookie) {
  if (cookie) *cookie = 0;
  if (!callback || !cookie) return E_INVALIDARG;
  HRESULT hr = S_OK;
  Runtime* rt = Runtime::Current(&hr);
  if (!rt) return hr;
  *cookie = rt->AddRundownCallback(callback, context);
  return *cookie ? S_OK : E_OUTOFMEMORY;
}

HRESULT CoRevokeRundownCallback(DWORD cookie) {
  // Also while the last CoUninitialize closes the apartment (the holder may
  // be an object its peers' rundown ends).
  Runtime* rt = Runtime::OfThread();
  if (!rt) return S_OK;  // the apartment has ended, and its registrations with it
  return rt->RemoveRundownCallback(cookie) ? S_OK : E_INVALIDARG;
}
