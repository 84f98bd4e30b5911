// The pieces of an application framework that the console's classes stand
// on, built on wxWidgets' own application, doc/view and frame classes: the
// single-document template (one document, one frame, one view, the
// document kept and initialised again by New and Open), the document
// manager's naming and recent-file list, the frame base that loads its
// menu, accelerators and icon from the resources before its creation step,
// message boxes captioned with the application title, and the connection
// helpers for a sink on an object's connection point.
//
// Compatibility: the console's documented behaviour: New and Open run the
// document's initialisation again on the same document and then the view's
// initial update; a new document is named "Untitled"; the caption after
// New, Open and Save reads "<document title> - <window title>".
#pragma once

#include <wx/docview.h>
#include <wx/string.h>

#include "platform/base/guid.h"
#include "platform/base/types.h"
#include "platform/base/unknwn.h"

namespace console {

// ---- message boxes
// A modal message box captioned with the application's title (string
// 57344). `type` takes MB_OK with one of MB_ICONERROR, MB_ICONWARNING,
// MB_ICONINFORMATION; the answer is IDOK.
int AfxMessageBox(const wxString& text, UINT type);

// ---- connection points
// Connects `sink` to the connection point of `source` for `iid`: the cookie
// in *cookie. With refCount false the source's reference on the sink is not
// counted (the sink is released once after Advise and added once before
// Unadvise). FALSE when the source has no such connection point or refuses
// the sink.
BOOL AfxConnectionAdvise(IUnknown* source, REFIID iid, IUnknown* sink, BOOL refCount, DWORD* cookie);
BOOL AfxConnectionUnadvise(IUnknown* source, REFIID iid, IUnknown* sink, BOOL refCount, DWORD cookie);

// ---- frames
// A single-document frame: created by the document template from a resource
// number (its menu, accelerators and icon, the first part of its template
// string as the window title), then OnCreate, whose failure (-1) makes the
// template give the frame up.
class CFrameWnd : public wxDocParentFrame {
 public:
  CFrameWnd() = default;
  virtual bool LoadFrame(int resourceId, wxDocManager* manager);
  // The view that commands go to, or nullptr.
  wxView* GetActiveView() const;
  wxDocument* GetActiveDocument() const;

 protected:
  // Builds the frame's bars and whatever else it needs; 0 or -1.
  virtual int OnCreate() { return 0; }

  wxDECLARE_ABSTRACT_CLASS(CFrameWnd);
};

// ---- the document manager
// wx's, with this framework's naming ("Untitled"), a recent-file list of the
// size LoadStdProfileSettings asks for, and the single-document forms of
// the new-document and open-file commands (the document is kept and
// initialised again, where wx's would close it and make another).
class CDocManager : public wxDocManager {
 public:
  explicit CDocManager(size_t maxRecentFiles);
  wxString MakeNewDocumentName() override;
  wxFileHistory* OnCreateFileHistory() override;

  // The framework's commands: New, and Open with its file dialog.
  void OnFileNew(wxCommandEvent& event);
  void OnFileOpen(wxCommandEvent& event);

 private:
  class CSingleDocTemplate* GetSingleTemplate();

  size_t maxRecentFiles_;

  wxDECLARE_EVENT_TABLE();
};

// ---- the single-document template
class CSingleDocTemplate : public wxDocTemplate {
 public:
  CSingleDocTemplate(wxDocManager* manager, int resourceId, wxClassInfo* docClass, wxClassInfo* frameClass,
                     wxClassInfo* viewClass);

  // The framework's new-document (path empty) and open-file commands. The
  // first creates the document, its frame and its view; every one runs the
  // document's OnNewDocument (or OnOpenDocument) and then the initial
  // update. nullptr on failure, after giving up a frame it had just made.
  wxDocument* OpenDocumentFile(const wxString& path);

  int GetResourceId() const { return resourceId_; }
  // Parts of the template string (string <resource number>).
  wxString GetWindowTitle() const;

  // The frame a view is being created in, for the view's OnCreate.
  static CFrameWnd* CreatingFrame() { return creatingFrame_; }

  // The caption the framework gives the frame: the document's title, a
  // dash, the window title.
  void UpdateFrameTitle(wxDocument* doc) const;

 private:
  wxDocument* document() const;

  int resourceId_;
  wxString strings_;
  wxClassInfo* frameClass_;
  static CFrameWnd* creatingFrame_;
};

// Views that take part in the framework's initial update.
class CInitialUpdate {
 public:
  virtual void OnInitialUpdate() = 0;

 protected:
  ~CInitialUpdate() = default;
};

}  // namespace console
