// The manager (class TavrikLicMgr, interface ITavrikLicMgr): the entry object
// of the server. A client creates it by its class and reads the register
// from its one property, Users. There is one manager for the whole run,
// holding the one collection, so every client works on the same register.
//
// Compatibility: the automation contract of ZANDROLib 1.0 (interface/
// zandro.idl). QueryInterface answers IUnknown, ITavrikLicMgr, IDispatch (the
// same pointer) and ISupportErrorInfo; InterfaceSupportsErrorInfo answers
// S_OK for IID_ITavrikLicMgr alone, although nothing ever sets error
// information. Its class object is a singleton factory: every CreateInstance
// hands out the same manager, made once when the class object is made, and
// the manager's IUnknown and the IDispatch that Users returns stay the same
// pointers for the whole run.
#pragma once

#include "interface/zandro.h"
#include "platform/atl/atlbase.h"
#include "platform/atl/atlcom.h"
#include "server/registry/user_collection.h"

// ---- the manager
// Made only as its class object's member (CComObjectGlobal<CTavrikLicMgr>),
// so that references to it, and to the collection it holds by value, are
// the server's Lock and Unlock and never destroy either. The class object's
// destruction cuts it off from its remote clients, then destroys it, and
// with it the collection, which saves the register once more. The
// collection is cut off from its remote clients too, just before: their
// references cannot keep it alive, and the remoting layer must not be left
// holding them for an object that is gone (it releases them when the
// apartment ends, which would call into freed memory).
class CTavrikLicMgr : public ISupportErrorInfo,
                      public IDispatchImpl<ITavrikLicMgr, &IID_ITavrikLicMgr, &LIBID_ZANDROLib, 1, 0>,
                      public CComObjectRootEx<CComMultiThreadModel>,
                      public CComCoClass<CTavrikLicMgr, &CLSID_TavrikLicMgr> {
 public:
  DECLARE_CLASSFACTORY_SINGLETON(CTavrikLicMgr)

  BEGIN_COM_MAP(CTavrikLicMgr)
  COM_INTERFACE_ENTRY(ITavrikLicMgr)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  // The collection is made (and loads the register) before this runs.
  CTavrikLicMgr() = default;
  CTavrikLicMgr(const CTavrikLicMgr&) = delete;
  CTavrikLicMgr& operator=(const CTavrikLicMgr&) = delete;
  virtual ~CTavrikLicMgr() = default;

  // Cuts the collection off from its remote clients (their later calls fail
  // with RPC_E_DISCONNECTED); runs as the manager is destroyed, before the
  // collection is.
  void FinalRelease();

  // ISupportErrorInfo
  HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

  // ITavrikLicMgr. *pVal: the collection's IDispatch with one reference
  // added (a server lock). E_POINTER for a null pVal.
  HRESULT get_Users(IDispatch** pVal) override;

 private:
  // The one collection, destroyed with the manager; the manager never
  // replaces it. Its references are the server lock.
  CComObjectGlobal<CTavrikUserCollection> m_users;
};

// ---- the class object
// What the server registers for CLSID_TavrikLicMgr (AtlCreateClassObject
// <CTavrikLicMgr> in its class table): answers IUnknown and IClassFactory.
using CTavrikLicMgrClassObject = CComObjectNoLock<CTavrikLicMgr::_ClassFactory>;
