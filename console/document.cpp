// The document and its event sink (see document.h).

#include "console/document.h"

#include <wx/app.h>

#include <cwctype>

#include "console/app.h"
#include "console/framework.h"
#include "console/main_frame.h"
#include "platform/base/hresult.h"

namespace console {

// ---- the sink

std::atomic<long> CTavrikUserCollectionSink::instances_{0};

const CTavrikUserCollectionSink::DispatchEntry CTavrikUserCollectionSink::kDispatchMap[] = {
    {u"UserAdded", 1, &CTavrikUserCollectionSink::OnUserEvent},
    {u"UserRemoved", 2, &CTavrikUserCollectionSink::OnUserEvent},
};

const IID* const CTavrikUserCollectionSink::kInterfaceMap[] = {&DIID__ITavrikUserCollectionEvents};

CTavrikUserCollectionSink::CTavrikUserCollectionSink() { ++instances_; }

CTavrikUserCollectionSink::~CTavrikUserCollectionSink() { --instances_; }

void CTavrikUserCollectionSink::OnUserEvent() {
  auto* frame = wxTheApp ? dynamic_cast<CFrameWnd*>(wxTheApp->GetTopWindow()) : nullptr;
  if (!frame) return;
  wxView* view = frame->GetActiveView();
  if (!view || !view->GetDocument()) return;
  view->GetDocument()->UpdateAllViews(nullptr, nullptr);
}

HRESULT CTavrikUserCollectionSink::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  bool known = IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch);
  for (const IID* iid : kInterfaceMap) known = known || IsEqualIID(riid, *iid);
  if (!known) return E_NOINTERFACE;
  *ppv = static_cast<IDispatch*>(this);
  AddRef();
  return S_OK;
}

ULONG CTavrikUserCollectionSink::AddRef() { return ++refs_; }

ULONG CTavrikUserCollectionSink::Release() {
  const ULONG n = --refs_;
  if (n == 0) delete this;
  return n;
}

HRESULT CTavrikUserCollectionSink::GetTypeInfoCount(UINT* pctinfo) {
  if (!pctinfo) return E_POINTER;
  *pctinfo = 0;  // the dispatch map is all there is
  return S_OK;
}

HRESULT CTavrikUserCollectionSink::GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) {
  if (!ppTInfo) return E_POINTER;
  *ppTInfo = nullptr;
  return DISP_E_BADINDEX;
}

HRESULT CTavrikUserCollectionSink::GetIDsOfNames(REFIID, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId) {
  if (cNames == 0) return S_OK;
  if (!rgszNames || !rgDispId) return E_POINTER;
  for (UINT i = 0; i < cNames; ++i) rgDispId[i] = DISPID_UNKNOWN;
  // Names compare without regard to case; the events take no parameters,
  // so every further name is unknown.
  auto same = [](const char16_t* a, const OLECHAR* b) {
    for (; *a && *b; ++a, ++b) {
      if (std::towupper(static_cast<wint_t>(*a)) != std::towupper(static_cast<wint_t>(*b))) return false;
    }
    return *a == 0 && *b == 0;
  };
  if (!rgszNames[0]) return DISP_E_UNKNOWNNAME;
  for (const DispatchEntry& e : kDispatchMap) {
    if (same(e.name, rgszNames[0])) {
      rgDispId[0] = e.dispid;
      return cNames == 1 ? S_OK : DISP_E_UNKNOWNNAME;
    }
  }
  return DISP_E_UNKNOWNNAME;
}

HRESULT CTavrikUserCollectionSink::Invoke(DISPID dispIdMember, REFIID, LCID, WORD, DISPPARAMS* pDispParams,
                                          VARIANT* pVarResult, EXCEPINFO*, UINT*) {
  if (pVarResult) VariantInit(pVarResult);
  for (const DispatchEntry& e : kDispatchMap) {
    if (e.dispid != dispIdMember) continue;
    if (pDispParams && pDispParams->cArgs != 0) return DISP_E_BADPARAMCOUNT;
    // Nothing may leave the call: the refresh it leads to catches its own
    // failures, and anything else is dropped here.
    try {
      (this->*e.handler)();
    } catch (...) {
    }
    return S_OK;
  }
  return DISP_E_MEMBERNOTFOUND;
}

// ---- the document

wxIMPLEMENT_DYNAMIC_CLASS(CTvkUmgrDoc, wxDocument);

CTvkUmgrDoc::CTvkUmgrDoc() = default;

CTvkUmgrDoc::~CTvkUmgrDoc() {
  // A document deleted without closing (a failed start) leaves no sink.
  DisconnectSink();
}

void CTvkUmgrDoc::DisconnectSink() {
  if (!m_pSink) return;
  try {
    AfxConnectionUnadvise(m_spUsers.Get(), DIID__ITavrikUserCollectionEvents, m_pSink->GetIDispatch(), TRUE,
                          m_dwCookie);
  } catch (...) {
  }
  m_pSink->ExternalRelease();
  m_pSink = nullptr;
  m_dwCookie = 0;
}

bool CTvkUmgrDoc::OnNewDocument() {
  if (!wxDocument::OnNewDocument()) return false;
  // Initialised again (New): the old connection ends first, through the
  // collection reference still held.
  DisconnectSink();
  CTvkUmgrApp* app = AfxGetApp();
  m_spManager = app ? app->GetManager() : ITavrikLicMgrPtr();
  try {
    if (!m_spManager) throw tavrik::ComError(E_POINTER);
    tavrik::ComPtr<IDispatch> users = m_spManager.GetUsers();
    m_spUsers = nullptr;
    if (users) {
      const HRESULT hr = users.As(&m_spUsers);
      if (FAILED(hr) && hr != E_NOINTERFACE) throw tavrik::ComError(hr);
    }
    if (!m_spUsers) throw tavrik::ComError(E_NOINTERFACE);

    m_pSink = new CTavrikUserCollectionSink;
    // Not examined: a collection that refuses the sink still leaves a
    // working document, kept up to date by the frame's timer.
    AfxConnectionAdvise(m_spUsers.Get(), DIID__ITavrikUserCollectionEvents, m_pSink->GetIDispatch(), TRUE,
                        &m_dwCookie);
  } catch (...) {
    return false;
  }
  return true;
}

bool CTvkUmgrDoc::OnCloseDocument() {
  DisconnectSink();
  m_spUsers = nullptr;
  m_spManager = nullptr;
  return wxDocument::OnCloseDocument();
}

void CTvkUmgrDoc::Serialize(std::ios&, bool) {}

std::ostream& CTvkUmgrDoc::SaveObject(std::ostream& stream) {
  Serialize(stream, true);
  return stream;
}

std::istream& CTvkUmgrDoc::LoadObject(std::istream& stream) {
  Serialize(stream, false);
  return stream;
}

}  // namespace console
