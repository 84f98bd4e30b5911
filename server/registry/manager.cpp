#include "server/registry/manager.h"

void CTavrikLicMgr::FinalRelease() {
  // The collection's connection point is an object of its own to a remote
  // listener (which holds it to unadvise), whose references are the
  // collection's: it is cut off too, or the listener's last release would
  // reach the collection after it is gone.
  CoDisconnectObject(m_users.GetConnectionPoint(), 0);
  CoDisconnectObject(m_users.GetUnknown(), 0);
}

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
