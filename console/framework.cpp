// The console's framework pieces on wxWidgets (see framework.h).

#include "console/framework.h"

#include <wx/app.h>
#include <wx/filedlg.h>
#include <wx/filehistory.h>
#include <wx/filename.h>
#include <wx/frame.h>
#include <wx/msgdlg.h>

#include "console/resources.h"
#include "platform/automation/oaidl.h"
#include "platform/base/process.h"

namespace console {

// ---- message boxes

int AfxMessageBox(const wxString& text, UINT type) {
  long style = wxOK | wxCENTRE;
  // The mask keeps only the icon bits, so the button part of the type plays no role here. A value
  // that matches none of the three icons adds no icon flag.
  switch (type & 0xF0) {
    case MB_ICONERROR: style |= wxICON_ERROR; break;
    case MB_ICONWARNING: style |= wxICON_WARNING; break;
    case MB_ICONINFORMATION: style |= wxICON_INFORMATION; break;
    default: break;
  }
  wxWindow* parent = wxTheApp ? wxTheApp->GetTopWindow() : nullptr;
  wxMessageDialog box(parent, text, LoadResString(AFX_IDS_APP_TITLE), style);
  box.ShowModal();
  // The box offers nothing but an OK button, so the result of ShowModal carries no news and is
  // dropped.
  return IDOK;
}

// ---- connection points

namespace {

// On success the caller owns one reference on *point and must release it. On any failure *point is
// null, so the callers can leave at once with nothing to release.
HRESULT FindPoint(IUnknown* source, REFIID iid, IConnectionPoint** point) {
  *point = nullptr;
  if (!source) return E_POINTER;
  IConnectionPointContainer* container = nullptr;
  HRESULT hr = source->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
  if (FAILED(hr)) return hr;
  hr = container->FindConnectionPoint(iid, point);
  // The container was needed only for the lookup. The point carries its own reference, so it stays
  // usable after this.
  container->Release();
  if (FAILED(hr)) *point = nullptr;
  return hr;
}

}  // namespace

// The point is released as soon as Advise returns, because the cookie is all that is kept of the
// connection. AfxConnectionUnadvise looks the point up again from the same source and IID.
BOOL AfxConnectionAdvise(IUnknown* source, REFIID iid, IUnknown* sink, BOOL refCount, DWORD* cookie) {
  IConnectionPoint* point = nullptr;
  if (FAILED(FindPoint(source, iid, &point))) return FALSE;
  const HRESULT hr = point->Advise(sink, cookie);
  point->Release();
  if (FAILED(hr)) return FALSE;
  // The source's reference is not to keep the sink alive.
  if (!refCount) sink->Release();
  return TRUE;
}

// With refCount FALSE the counts must balance. A sink held once by its creator goes to 2 in Advise
// and back to 1 right after it; here it goes to 2 again, and the source's own release brings it to
// 1. If the point isn't found, no count has been touched.
BOOL AfxConnectionUnadvise(IUnknown* source, REFIID iid, IUnknown* sink, BOOL refCount, DWORD cookie) {
  IConnectionPoint* point = nullptr;
  if (FAILED(FindPoint(source, iid, &point))) return FALSE;
  // The uncounted reference is given back before the source releases it.
  if (!refCount) sink->AddRef();
  const HRESULT hr = point->Unadvise(cookie);
  point->Release();
  // A refused Unadvise means the source released nothing, so the reference added above is taken
  // back.
  if (FAILED(hr) && !refCount) sink->Release();
  return SUCCEEDED(hr) ? TRUE : FALSE;
}

// ---- frames

wxIMPLEMENT_ABSTRACT_CLASS(CFrameWnd, wxDocParentFrame);

// Menu and accelerators are required, while a missing icon is tolerated. A false return can leave
// a window that already exists; destroying it is the caller's task, as OpenDocumentFile does.
bool CFrameWnd::LoadFrame(int resourceId, wxDocManager* manager) {
  const wxString title = StringPart(LoadResString(resourceId), 0);
  if (!wxDocParentFrame::Create(manager, nullptr, wxID_ANY, title, wxDefaultPosition, wxSize(520, 400))) return false;
  wxMenuBar* menu = LoadMenuBar(resourceId);
  if (!menu) return false;
  SetMenuBar(menu);
  std::vector<wxAcceleratorEntry> accelerators;
  if (!LoadAccelerators(resourceId, &accelerators)) return false;
  SetAcceleratorTable(wxAcceleratorTable(static_cast<int>(accelerators.size()), accelerators.data()));
  const wxIcon icon = LoadResIcon(resourceId);
  if (icon.IsOk()) SetIcon(icon);
  // OnCreate is virtual and runs last, so an override finds the window, menu and accelerators in
  // place.
  return OnCreate() != -1;
}

wxView* CFrameWnd::GetActiveView() const {
  wxDocManager* manager = GetDocumentManager();
  return manager ? manager->GetCurrentView() : nullptr;
}

wxDocument* CFrameWnd::GetActiveDocument() const {
  wxView* view = GetActiveView();
  return view ? view->GetDocument() : nullptr;
}

// ---- the document manager

CDocManager::CDocManager(size_t maxRecentFiles)
    : wxDocManager(0, false), maxRecentFiles_(maxRecentFiles) {
  // The base constructor would create its history before this object is
  // complete, with the default size.
  Initialize();
}

// wx searches a derived class's table before its base's, so New and Open end here, while other
// document commands still reach wxDocManager.
wxBEGIN_EVENT_TABLE(CDocManager, wxDocManager)
  EVT_MENU(wxID_NEW, CDocManager::OnFileNew)
  EVT_MENU(wxID_OPEN, CDocManager::OnFileOpen)
wxEND_EVENT_TABLE()

wxString CDocManager::MakeNewDocumentName() { return "Untitled"; }

CSingleDocTemplate* CDocManager::GetSingleTemplate() {
  const wxList& templates = GetTemplates();
  return templates.empty() ? nullptr : dynamic_cast<CSingleDocTemplate*>(static_cast<wxDocTemplate*>(templates.GetFirst()->GetData()));
}

void CDocManager::OnFileNew(wxCommandEvent&) {
  if (CSingleDocTemplate* templ = GetSingleTemplate()) templ->OpenDocumentFile(wxString());
}

void CDocManager::OnFileOpen(wxCommandEvent&) {
  CSingleDocTemplate* templ = GetSingleTemplate();
  if (!templ) return;
  const wxString path = wxFileSelector("Open", wxEmptyString, wxEmptyString, wxEmptyString, "All Files (*)|*",
                                       wxFD_OPEN | wxFD_FILE_MUST_EXIST, wxTheApp->GetTopWindow());
  // A cancelled dialog gives an empty path. It must be stopped here, because OpenDocumentFile
  // takes an empty path as New and would initialise the document again.
  if (!path.empty()) templ->OpenDocumentFile(path);
}

// Reached from Initialize in the constructor's body, when maxRecentFiles_ is already set. The base
// class owns the returned history and deletes it.
wxFileHistory* CDocManager::OnCreateFileHistory() { return new wxFileHistory(maxRecentFiles_); }

// ---- the single-document template

CFrameWnd* CSingleDocTemplate::creatingFrame_ = nullptr;

// The base class is built before strings_, so its arguments load the template string on their own.
// The base constructor also enters the template in the manager's list, where GetSingleTemplate
// finds it.
CSingleDocTemplate::CSingleDocTemplate(wxDocManager* manager, int resourceId, wxClassInfo* docClass,
                                       wxClassInfo* frameClass, wxClassInfo* viewClass)
    : wxDocTemplate(manager, "All Files", "*", wxEmptyString, wxEmptyString,
                    StringPart(LoadResString(resourceId), 5), StringPart(LoadResString(resourceId), 6), docClass,
                    viewClass, wxTEMPLATE_VISIBLE),
      resourceId_(resourceId),
      strings_(LoadResString(resourceId)),
      frameClass_(frameClass) {}

wxString CSingleDocTemplate::GetWindowTitle() const { return StringPart(strings_, 0); }

wxDocument* CSingleDocTemplate::document() const {
  const wxList& docs = GetDocumentManager()->GetDocuments();
  return docs.empty() ? nullptr : static_cast<wxDocument*>(docs.GetFirst()->GetData());
}

void CSingleDocTemplate::UpdateFrameTitle(wxDocument* doc) const {
  wxView* view = doc ? doc->GetFirstView() : nullptr;
  wxWindow* frame = view ? view->GetFrame() : nullptr;
  if (!frame) return;
  frame->SetLabel(doc->GetUserReadableName() + " - " + GetWindowTitle());
}

// The first call builds document, frame and view; later calls find the document in the manager's
// list and skip to its initialisation. The views' initial update, caption and recent-file entry
// follow only when that initialisation succeeds.
wxDocument* CSingleDocTemplate::OpenDocumentFile(const wxString& path) {
  wxDocument* doc = document();
  CFrameWnd* frame = nullptr;
  bool created = false;
  if (!doc) {
    doc = DoCreateDocument();
    if (!doc) return nullptr;
    // A document finds its manager through its template, so the template is set first.
    doc->SetDocumentTemplate(this);
    GetDocumentManager()->AddDocument(doc);
    created = true;

    frame = frameClass_ ? dynamic_cast<CFrameWnd*>(frameClass_->CreateObject()) : nullptr;
    if (!frame || !frame->LoadFrame(resourceId_, GetDocumentManager())) {
      if (frame) frame->Destroy();
      delete doc;
      return nullptr;
    }
    // The view's OnCreate runs inside CreateView and can get its frame only from this static
    // pointer. It is cleared on success and failure alike, so it never outlasts the call.
    creatingFrame_ = frame;
    wxView* view = CreateView(doc);
    creatingFrame_ = nullptr;
    if (!view) {
      frame->Destroy();
      // A view that failed took the document with it when it went.
      if (GetDocumentManager()->GetDocuments().Member(doc)) delete doc;
      return nullptr;
    }
    // The bars and the view take their places before anything reads the
    // view's size.
    frame->SendSizeEvent();
    // Makes this the manager's current view, so that GetActiveView can answer while the document
    // initialises.
    view->Activate(true);
  } else {
    wxView* view = doc->GetFirstView();
    frame = view ? dynamic_cast<CFrameWnd*>(view->GetFrame()) : nullptr;
  }

  bool ok;
  if (path.empty()) {
    ok = doc->OnNewDocument();
  } else {
    ok = doc->OnOpenDocument(path);
    // Only the last part of the path becomes the title: /tmp/users.txt gives "users.txt".
    if (ok) doc->SetTitle(wxFileName(path).GetFullName());
  }
  if (!ok) {
    // Only what this call built is torn down. When a kept document fails to initialise again, it
    // stays open with its frame and view.
    if (created) {
      // The document goes with its last view.
      doc->DeleteAllViews();
      if (frame) frame->Destroy();
    }
    return nullptr;
  }

  // The frame becomes the top window before the initial updates, so message boxes they raise get
  // it as parent.
  if (created && frame) wxTheApp->SetTopWindow(frame);
  // Views that don't implement CInitialUpdate are passed over.
  for (wxList::compatibility_iterator node = doc->GetViews().GetFirst(); node; node = node->GetNext()) {
    if (auto* update = dynamic_cast<CInitialUpdate*>(static_cast<wxView*>(node->GetData()))) update->OnInitialUpdate();
  }
  UpdateFrameTitle(doc);
  if (!path.empty()) GetDocumentManager()->AddFileToHistory(path);
  return doc;
}

}  // namespace console
