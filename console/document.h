// The console's single document, which holds the working connection to the
// server: its own reference to the manager, the user collection from the
// manager's Users, and the event sink connected to the collection's
// _ITavrikUserCollectionEvents. It stores nothing, loads nothing and is
// never marked as changed; the view reads the collection through it.
//
// Compatibility: the automation contract of interface/zandro.idl (the sink
// answers the events' IID and dispatches UserAdded (1) and UserRemoved (2)),
// and the console's documented connect and disconnect order: New replaces
// the sink so that the collection never holds two of this document's.
#pragma once

#include <wx/docview.h>

#include <atomic>
#include <istream>
#include <ostream>

#include "interface/zandro_client.h"
#include "platform/base/unknwn.h"

namespace console {

// ---- the event sink
// An IDispatch driven by a dispatch map (name, DISPID, handler) and an
// interface map (the IIDs it answers besides IUnknown and IDispatch), as a
// framework's automation-enabled command target is. It lives on the heap
// and deletes itself when its last reference goes; whoever creates it
// holds the first one.
class CTavrikUserCollectionSink final : public IDispatch {
 public:
  CTavrikUserCollectionSink();

  // Both events ask the document of the main frame's active view to update
  // its views; the sink keeps no pointer to it and finds it afresh.
  void OnUserEvent();

  // ---- IUnknown
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;
  // ---- IDispatch
  HRESULT GetTypeInfoCount(UINT* pctinfo) override;
  HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) override;
  HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                 VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

  // The framework's names for the references the document holds.
  IDispatch* GetIDispatch() { return this; }  // no reference added
  ULONG ExternalRelease() { return Release(); }

  // How many sinks exist in this process (tests count them).
  static long Instances() { return instances_; }

  // ---- the maps
  struct DispatchEntry {
    const char16_t* name;
    DISPID dispid;
    void (CTavrikUserCollectionSink::*handler)();
  };
  static const DispatchEntry kDispatchMap[];
  static const IID* const kInterfaceMap[];

 private:
  ~CTavrikUserCollectionSink();

  std::atomic<ULONG> refs_{1};
  static std::atomic<long> instances_;
};

// ---- the document
class CTvkUmgrDoc : public wxDocument {
 public:
  CTvkUmgrDoc();
  ~CTvkUmgrDoc() override;

  // Connects: the manager and the collection taken afresh, a new sink
  // connected (an earlier one disconnected first). false on any failure of
  // a call, without a message.
  bool OnNewDocument() override;
  // Disconnects the sink and drops both references (failures ignored),
  // then the framework's own closing.
  bool OnCloseDocument() override;
  // Nothing is stored and nothing read, in either direction.
  void Serialize(std::ios& stream, bool storing);
  std::ostream& SaveObject(std::ostream& stream) override;
  std::istream& LoadObject(std::istream& stream) override;

  // The collection for the view; empty when the document is not connected.
  const ITavrikUserCollectionPtr& GetUsers() const { return m_spUsers; }
  // The connection cookie (0 when no sink is connected).
  DWORD GetCookie() const { return m_dwCookie; }
  bool HasSink() const { return m_pSink != nullptr; }

 private:
  // Step 1 of disconnecting: the sink's connection ended through the
  // collection reference still held, the document's reference dropped.
  void DisconnectSink();

  ITavrikLicMgrPtr m_spManager;
  ITavrikUserCollectionPtr m_spUsers;
  CTavrikUserCollectionSink* m_pSink = nullptr;  // the document holds its first reference
  DWORD m_dwCookie = 0;

  wxDECLARE_DYNAMIC_CLASS(CTvkUmgrDoc);
};

}  // namespace console
