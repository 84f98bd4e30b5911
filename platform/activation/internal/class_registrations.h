// The class objects this process has registered (CoRegisterClassObject),
// which activation in this process finds before it looks at the machine's
// table. Internal to platform/activation.
#pragma once

#include "platform/base/guid.h"
#include "platform/base/unknwn.h"

namespace tavrik::com {

// The newest registration of clsid in this process that answers a context in
// ctx. S_FALSE when there is none; otherwise the result of handing it out:
// the object itself on its own thread (or when it was never marshalled), a
// proxy elsewhere. *direct tells which.
HRESULT FindRegistered(REFCLSID clsid, DWORD ctx, REFIID riid, void** ppv, bool* direct);

}  // namespace tavrik::com
