#include "platform/activation/ole_run.h"

HRESULT OleRun(IUnknown* pUnknown) {
  if (!pUnknown) return E_INVALIDARG;
  IRunnableObject* runnable = nullptr;
  if (FAILED(pUnknown->QueryInterface(IID_IRunnableObject, reinterpret_cast<void**>(&runnable))) || !runnable) {
    return S_OK;
  }
  HRESULT hr = runnable->Run(nullptr);
  runnable->Release();
  return hr;
}
