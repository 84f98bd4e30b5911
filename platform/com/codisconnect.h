// CoDisconnectObject: cuts an object off from every remote client, so that
// calls through the proxies they still hold fail with RPC_E_DISCONNECTED.
//
// Compatibility: the Win32 contract (dwReserved must be 0; S_OK also for an
// object that was never exported).
//
// PLACEHOLDER: until remoting exists no object is ever exported, so there is
// nothing to cut and the definition in codisconnect.cpp only answers S_OK.
// Whoever writes remoting replaces that definition with the real one (and may
// move this declaration into the remoting header); the singleton class
// factory in platform/atl already calls it at the right moment.
#pragma once

#include "platform/base/unknwn.h"

HRESULT CoDisconnectObject(IUnknown* pUnk, DWORD dwReserved);
