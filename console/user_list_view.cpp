// The user list view (see user_list_view.h).

#include "console/user_list_view.h"

#include <wx/checkbox.h>
#include <wx/image.h>
#include <wx/printdlg.h>
#include <wx/prntbase.h>
#include <wx/radiobox.h>
#include <wx/textctrl.h>

#include <utility>
#include <vector>

#include "console/document.h"
#include "console/main_frame.h"
#include "console/resources.h"
#include "platform/base/utf.h"

namespace console {

namespace {

constexpr int kImageWidth = 16;
constexpr int kImageHeight = 15;
// The find dialog's text buffer holds 127 characters.
constexpr size_t kFindTextCapacity = 127;
constexpr long kSelectedFocused = wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED;

// The name of the user at `index`: Item as a VT_I4 position, the object
// asked for ITavrikUser (an object that is not one fails with E_POINTER),
// its Name. Throws tavrik::ComError on any failure.
wxString ReadUserName(const ITavrikUserCollectionPtr& users, LONG index) {
  tavrik::Variant item = users.Item(tavrik::Variant(index));
  ITavrikUserPtr user;
  if (item.Type() == VT_DISPATCH && item.Get().pdispVal) {
    tavrik::ComPtr<IDispatch> dispatch(item.Get().pdispVal);
    dispatch.As(&user);
  } else if (item.Type() == VT_UNKNOWN && item.Get().punkVal) {
    tavrik::ComPtr<IUnknown> unknown(item.Get().punkVal);
    unknown.As(&user);
  }
  if (!user) throw tavrik::ComError(E_POINTER);
  const std::u16string name = user.GetName();
  const std::string utf8 = Utf16ToUtf8(name);
  return wxString::FromUTF8(utf8.data(), utf8.size());
}

// Hides the find dialog's controls for direction, case and whole words,
// which the search does not use (GTK's dialog only greys them out).
void HideUnusedFindControls(wxWindow* dialog) {
  for (wxWindow* child : dialog->GetChildren()) {
    if (dynamic_cast<wxCheckBox*>(child) || dynamic_cast<wxRadioBox*>(child)) child->Hide();
    if (auto* text = dynamic_cast<wxTextCtrl*>(child)) text->SetMaxLength(kFindTextCapacity);
  }
  dialog->Layout();
  dialog->Fit();
}

}  // namespace

wxIMPLEMENT_DYNAMIC_CLASS(CTvkUmgrView, wxView);

wxBEGIN_EVENT_TABLE(CTvkUmgrView, wxView)
  EVT_MENU(wxID_FIND, CTvkUmgrView::OnFind)
  EVT_UPDATE_UI(wxID_FIND, CTvkUmgrView::OnUpdateFind)
  EVT_MENU(wxID_DELETE, CTvkUmgrView::OnDelete)
  EVT_UPDATE_UI(wxID_DELETE, CTvkUmgrView::OnUpdateDelete)
  EVT_MENU(wxID_PRINT, CTvkUmgrView::OnFilePrint)
  EVT_MENU(ID_CONSOLE_PRINT_DIRECT, CTvkUmgrView::OnFilePrint)
  EVT_MENU(wxID_PREVIEW, CTvkUmgrView::OnFilePrintPreview)
  EVT_FIND(wxID_ANY, CTvkUmgrView::OnFindReplace)
  EVT_FIND_NEXT(wxID_ANY, CTvkUmgrView::OnFindReplace)
  EVT_FIND_CLOSE(wxID_ANY, CTvkUmgrView::OnFindReplace)
wxEND_EVENT_TABLE()

CTvkUmgrView::CTvkUmgrView() = default;

CTvkUmgrView::~CTvkUmgrView() {
  if (findDialog_) findDialog_->Destroy();
}

CTvkUmgrDoc* CTvkUmgrView::GetDocument() const { return dynamic_cast<CTvkUmgrDoc*>(wxView::GetDocument()); }

bool CTvkUmgrView::OnCreate(wxDocument*, long) {
  CFrameWnd* frame = CSingleDocTemplate::CreatingFrame();
  if (!frame) return false;
  // Report mode with one column, several rows selectable, the selection
  // shown also without the focus, no sorting and no label editing; the
  // border sunken.
  list_ = new wxListCtrl(frame, AFX_IDW_PANE_FIRST, wxDefaultPosition, wxDefaultSize,
                         wxLC_REPORT | wxBORDER_SUNKEN | wxCLIP_CHILDREN);
  SetFrame(frame);
  return true;
}

bool CTvkUmgrView::OnClose(bool) {
  if (findDialog_) {
    findDialog_->Destroy();
    findDialog_ = nullptr;
  }
  return true;
}

void CTvkUmgrView::OnChangeFilename() {
  auto* templ = dynamic_cast<CSingleDocTemplate*>(wxView::GetDocument() ? wxView::GetDocument()->GetDocumentTemplate()
                                                                        : nullptr);
  if (templ) templ->UpdateFrameTitle(wxView::GetDocument());
}

void CTvkUmgrView::OnDraw(wxDC*) {}

void CTvkUmgrView::OnInitialUpdate() {
  // The framework's own initial update.
  OnUpdate(nullptr, nullptr);
  // A second run (New, Open) keeps the image list and the column it has.
  if (!imageList_) {
    imageList_ = new wxImageList(kImageWidth, kImageHeight, true, 1);
    wxImage icon = LoadResBitmap("ICON", IDI_USER).ConvertToImage();
    if (icon.IsOk()) {
      icon.Rescale(kImageWidth, kImageHeight, wxIMAGE_QUALITY_HIGH);
      imageList_->Add(wxBitmap(icon));
    }
    list_->AssignImageList(imageList_, wxIMAGE_LIST_SMALL);
    // As wide as the view is now; never adjusted afterwards.
    list_->InsertColumn(0, "Users", wxLIST_FORMAT_LEFT, list_->GetClientSize().GetWidth());
  }
  RefreshList();
}

void CTvkUmgrView::OnUpdate(wxView*, wxObject*) {
  ++updates_;
  RefreshList();
}

void CTvkUmgrView::RefreshList() {
  if (deleting_) return;
  CTvkUmgrDoc* doc = GetDocument();
  if (!doc) return;
  // wx's report list takes no rows before it has its column (the first
  // update of the initial update); the refresh that follows the column
  // fills it.
  if (list_->GetColumnCount() == 0) return;
  ++refreshes_;

  // The selection, by position, with each row's selected and focused state.
  std::vector<std::pair<long, long>> selection;
  for (long i = list_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); i != -1;
       i = list_->GetNextItem(i, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)) {
    selection.emplace_back(i, list_->GetItemState(i, kSelectedFocused));
  }
  const long rows = list_->GetItemCount();

  try {
    // The collection is read through a reference of this refresh's own: an
    // event served while a call waits may run New, which replaces the
    // document's.
    const ITavrikUserCollectionPtr users = doc->GetUsers();
    if (!users) throw tavrik::ComError(E_POINTER);
    const long count = users.GetCount();
    long i = 0;
    for (; i < rows && i < count; ++i) {
      const wxString name = ReadUserName(users, static_cast<LONG>(i));
      // A nested refresh (an event served during the call) may have
      // shortened the list meanwhile.
      if (i < list_->GetItemCount()) list_->SetItemText(i, name);
    }
    const long m = i;
    while (list_->GetItemCount() > m) list_->DeleteItem(m);
    for (long k = m; k < count; ++k) {
      const wxString name = ReadUserName(users, static_cast<LONG>(k));
      list_->InsertItem(list_->GetItemCount(), name, 0);
    }
  } catch (...) {
    // The first failing call stops the refresh where it is; the next update
    // tries again.
    return;
  }

  for (const auto& [row, state] : selection) {
    if (row < list_->GetItemCount()) list_->SetItemState(row, state, kSelectedFocused);
  }
}

void CTvkUmgrView::DeleteSelectedUsers() {
  CMainFrame* frame = dynamic_cast<CMainFrame*>(GetFrame());
  if (frame) frame->SetRefreshTimer(false);
  deleting_ = 1;
  // The mark is cleared and the timer restarted however the loop ends.
  struct Done {
    CTvkUmgrView* view;
    CMainFrame* frame;
    ~Done() {
      view->deleting_ = 0;
      if (frame) frame->SetRefreshTimer(true);
    }
  } done{this, frame};

  std::vector<long> positions;
  for (long i = list_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); i != -1;
       i = list_->GetNextItem(i, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)) {
    positions.push_back(i);
    list_->SetItemState(i, 0, kSelectedFocused);
  }

  CTvkUmgrDoc* doc = GetDocument();
  if (!doc) return;
  // A reference of the deletion's own, as for a refresh.
  const ITavrikUserCollectionPtr users = doc->GetUsers();
  long removed = 0;  // successful removals so far
  for (size_t k = 0; k < positions.size(); ++k) {
    const long row = positions[k] - static_cast<long>(k);
    if (row < list_->GetItemCount()) list_->DeleteItem(row);
    // The user's position in the collection counts only the removals that
    // took place: after a failed one the users behind it have not moved,
    // and the rows' positions alone would name the wrong users.
    try {
      users.Remove(static_cast<LONG>(positions[k] - removed));
      ++removed;
    } catch (...) {
      // Skipped: the row comes back at the next refresh.
    }
  }
}

void CTvkUmgrView::ShowFindDialog() {
  if (findDialog_) {
    findDialog_->Raise();
    return;
  }
  findData_ = std::make_unique<wxFindReplaceData>(wxFR_DOWN);
  findData_->SetFindString(lastFindText_);
  findDialog_ = new wxFindReplaceDialog(list_, findData_.get(), "Find",
                                        wxFR_NOUPDOWN | wxFR_NOMATCHCASE | wxFR_NOWHOLEWORD);
  HideUnusedFindControls(findDialog_);
  findDialog_->Show(true);

  // On the bottom edge of the view, one dialog-width in from its left (its
  // size is known once it is shown).
  const wxSize size = findDialog_->GetSize();
  const int bottom = list_->GetClientSize().GetHeight();
  findDialog_->Move(list_->ClientToScreen(wxPoint(size.GetWidth(), bottom - size.GetHeight())));
}

void CTvkUmgrView::OnFindReplace(wxFindDialogEvent& event) {
  // Each message is read with the state of the dialog that sent it.
  wxFindReplaceDialog* dialog = event.GetDialog();
  if (event.GetEventType() == wxEVT_FIND_CLOSE) {
    if (dialog == findDialog_) findDialog_ = nullptr;
    if (dialog) dialog->Destroy();
    return;
  }
  // Direction, case and whole words are not used: the search runs down,
  // ignores case and matches the beginning of the text.
  FindUser(event.GetFindString());
}

void CTvkUmgrView::FindUser(const wxString& text) {
  const wxString what = text.Left(kFindTextCapacity);
  const long start = list_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
  lastFindText_ = what;
  for (long i = start; i != -1; i = list_->GetNextItem(i, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)) {
    list_->SetItemState(i, 0, kSelectedFocused);
  }

  // From the row after the first selected one to the end, then from the
  // top, the start row last.
  const long count = list_->GetItemCount();
  const wxString prefix = what.Lower();
  long found = -1;
  for (long n = 0; n < count && found == -1; ++n) {
    const long i = (start + 1 + n) % count;
    if (list_->GetItemText(i).Lower().StartsWith(prefix)) found = i;
  }
  if (found == -1) return;
  list_->SetItemState(found, kSelectedFocused, kSelectedFocused);
  list_->EnsureVisible(found);
}

// ---- commands

void CTvkUmgrView::OnFind(wxCommandEvent&) { ShowFindDialog(); }

void CTvkUmgrView::OnUpdateFind(wxUpdateUIEvent& event) { event.Enable(list_->GetItemCount() > 0); }

void CTvkUmgrView::OnDelete(wxCommandEvent&) { DeleteSelectedUsers(); }

void CTvkUmgrView::OnUpdateDelete(wxUpdateUIEvent& event) { event.Enable(list_->GetSelectedItemCount() > 0); }

void CTvkUmgrView::OnFilePrint(wxCommandEvent&) {
  // The framework's print command: its print dialog, then the view's
  // drawing, which puts nothing on the page.
  std::unique_ptr<wxPrintout> printout(OnCreatePrintout());
  if (!printout) return;
  wxPrinter printer;
  printer.Print(GetFrame(), printout.get(), true);
}

void CTvkUmgrView::OnFilePrintPreview(wxCommandEvent&) {
  auto* preview = new wxPrintPreview(OnCreatePrintout(), OnCreatePrintout());
  if (!preview->IsOk()) {
    delete preview;
    return;
  }
  auto* frame = new wxPreviewFrame(preview, GetFrame(), "Print Preview");
  frame->Initialize();
  frame->Show(true);
}

}  // namespace console
