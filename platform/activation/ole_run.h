// Running objects: OleRun puts an object into its running state, which a
// client does once after creating an object of a local server.
//
// Compatibility: the Win32 contract of OleRun and the IRunnableObject
// interface with its IID and slot order.
#pragma once

#include "platform/base/guid.h"
#include "platform/base/unknwn.h"

inline constexpr IID IID_IRunnableObject = {0x00000126, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
struct IBindCtx;
using LPCLSID = CLSID*;
struct IRunnableObject : IUnknown {
  virtual HRESULT GetRunningClass(LPCLSID lpClsid) = 0;
  virtual HRESULT Run(IBindCtx* pbc) = 0;
  virtual BOOL IsRunning() = 0;
  virtual HRESULT LockRunning(BOOL fLock, BOOL fLastUnlockCloses) = 0;
  virtual HRESULT SetContainedObject(BOOL fContained) = 0;

 protected:
  ~IRunnableObject() = default;
};
TAVRIK_INTERFACE_ID(IRunnableObject, IID_IRunnableObject);

// Puts an object into its running state: IRunnableObject::Run when the
// object has that interface, else S_OK (a local server's objects, proxies
// included, run already). E_INVALIDARG for a null pUnknown.
HRESULT OleRun(IUnknown* pUnknown);
