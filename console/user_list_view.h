// The console's only view: a report-mode list of the registered users, one
// row per user in the collection's order, each row the user's Name beside
// the card icon. It refreshes itself from the collection when its document
// asks (server events, the frame's timer), deletes the selected users, and
// finds users by the beginning of their name through a modeless find
// dialog.
//
// Compatibility: the console's documented refresh (rows rewritten in place,
// surplus rows deleted at the first position past the users, missing rows
// appended, the selection restored by position), deletion (timer stopped,
// the deleting mark set, removals at the adjusted positions) and search
// (after the first selected row, case-insensitive prefix, wrapping) rules.
#pragma once

#include <wx/docview.h>
#include <wx/fdrepdlg.h>
#include <wx/imaglist.h>
#include <wx/listctrl.h>

#include <memory>

#include "console/framework.h"

namespace console {

class CTvkUmgrDoc;

class CTvkUmgrView : public wxView, public CInitialUpdate {
 public:
  CTvkUmgrView();
  ~CTvkUmgrView() override;

  // ---- the framework's calls
  // Creates the list in the frame the template is building.
  bool OnCreate(wxDocument* doc, long flags) override;
  // Set-up at the first run (image list, the "Users" column as wide as the
  // view), then a refresh.
  void OnInitialUpdate() override;
  // A refresh; sender and hint are not looked at.
  void OnUpdate(wxView* sender, wxObject* hint = nullptr) override;
  // The list draws itself; printing produces an empty page.
  void OnDraw(wxDC* dc) override;
  // The frame goes with the document; the view only forgets its dialog.
  bool OnClose(bool deleteWindow) override;
  // The caption follows the framework's rule when the document's name
  // changes (New, Open, Save As).
  void OnChangeFilename() override;

  // ---- the view's work
  // Brings the rows in step with the collection.
  void RefreshList();
  // Opens the find dialog (or brings the open one forward).
  void ShowFindDialog();
  // Removes the selected users from the list and from the collection.
  void DeleteSelectedUsers();
  // One search step from the first selected row.
  void FindUser(const wxString& text);

  CTvkUmgrDoc* GetDocument() const;
  wxListCtrl& GetListCtrl() const { return *list_; }
  wxFindReplaceDialog* GetFindDialog() const { return findDialog_; }
  const wxString& GetLastFindText() const { return lastFindText_; }
  bool IsDeleting() const { return deleting_ != 0; }

  // What the view has done, for tests and diagnostics: update requests
  // received, and refreshes that went on to read the collection.
  long UpdateRequests() const { return updates_; }
  long Refreshes() const { return refreshes_; }

 private:
  void OnFind(wxCommandEvent& event);
  void OnUpdateFind(wxUpdateUIEvent& event);
  void OnDelete(wxCommandEvent& event);
  void OnUpdateDelete(wxUpdateUIEvent& event);
  void OnFilePrint(wxCommandEvent& event);
  void OnFilePrintPreview(wxCommandEvent& event);
  void OnFindReplace(wxFindDialogEvent& event);

  wxListCtrl* list_ = nullptr;  // a child window of the frame, which destroys it
  int deleting_ = 0;            // 1 while a deletion runs: updates do nothing
  wxFindReplaceDialog* findDialog_ = nullptr;  // not owned: it destroys itself
  std::unique_ptr<wxFindReplaceData> findData_;
  wxString lastFindText_;
  // Made at the first initial update and owned by the list, which may paint
  // its rows after the view has gone (the frame goes later).
  wxImageList* imageList_ = nullptr;
  long updates_ = 0;
  long refreshes_ = 0;

  wxDECLARE_DYNAMIC_CLASS(CTvkUmgrView);
  wxDECLARE_EVENT_TABLE();
};

}  // namespace console
