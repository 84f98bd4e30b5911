#include "server/registry/manager.h"

void CTavrikLicMgr::FinalRelease() { CoDisconnectObject(m_users.GetUnknown(), 0); }

HRESULT CTavrikLicMgr::InterfaceSupportsErrorInfo(REFIID riid) {
  return IsEqualIID(riid, IID_ITavrikLicMgr) ? S_OK : S_FALSE;
}

HRESULT CTavrikLicMgr::get_Users(IDispatch** pVal) {
  ObjectLock lock(this);
  // The query takes no lock of the collection's, and nothing in the
  // collection takes ours: the two are never taken in opposite orders.
  try {
    return m_users.QueryInterface(IID_IDispatch, reinterpret_cast<void**>(pVal));
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}
