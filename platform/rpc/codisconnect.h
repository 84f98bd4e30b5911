// CoDisconnectObject: cuts an object off from every remote client, so that
// calls through the proxies they still hold fail with RPC_E_DISCONNECTED.
//
// Compatibility: the Win32 contract (dwReserved must be 0: E_INVALIDARG
// otherwise, as for a null pUnk; S_OK also for an object that was never
// exported). It acts on the calling apartment's exports, where the object
// lives; objbase.h includes this declaration.
#pragma once

#include "platform/base/unknwn.h"

HRESULT CoDisconnectObject(IUnknown* pUnk, DWORD dwReserved);
