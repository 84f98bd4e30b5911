// console_driver: the real console (application object, document, frame,
// view, resources), run by a test or a script that drives it line by line
// through its standard input and reads what it shows on its standard
// output. Commands reach the console as the framework's command events;
// modal dialogs are answered by a modal-dialog hook that prints them.
//
// Output lines, one each:
//   ready                        the main window is up
//   dialog <title> <text>        a modal dialog (message box: its message;
//                                others: their controls' labels, '|'-joined),
//                                answered with OK (or the file given by
//                                `nextfile`); \n, \r, \t and \ escaped
//   assert <text>                wx found a fault (the driver then aborts)
//   exit <code>                  the application has run its ExitInstance
// Every command answers its lines, then "ok" (or "error <why>"):
//   rows                         row <i> <selected> <image> <text>
//   select [i...]                only these rows selected (none without i)
//   command <n>                  the command with resource number n
//   enabled <n>                  enabled <menu 0|1|-> <tool 0|1|->
//   tooltip <n>                  tooltip <short help>|<status text>
//   find <text>                  one Find Next from the find dialog (opening
//                                it first with command 57636 if needed)
//   findclose                    the dialog's close
//   finddialog                   finddialog <open> <left> <top> <right>
//                                <bottom> <view bottom> <shown controls>,
//                                in the view's client coordinates
//   timer                        timer <id> <period ms>
//   tick                         one tick of the refresh timer
//   stoptimer                    the frame's SetRefreshTimer(stop)
//   counts                       counts <update requests> <refreshes> <sinks>
//   caption                      caption <frame's title>
//   column                       column <heading> <width> <view width>
//   resize <w> <h>               the frame resized
//   unadvise                     the document's sink cut off at the server
//   cookie                       cookie <document's connection cookie>
//   waitrows <n>                 answers once the list has n rows
//   nextfile <path>              the next file dialog answers this file
//   screenshot <file>            the frame as a PNG
//   close                        the frame closed (then "exit <code>")

#include <unistd.h>

#include <wx/app.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/filedlg.h>
#include <wx/image.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/button.h>
#include <wx/toolbar.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "console/app.h"
#include "console/document.h"
#include "console/main_frame.h"
#include "console/resources.h"
#include "console/user_list_view.h"
#include "platform/automation/oaidl.h"

namespace {

using namespace console;

std::string Escape(const wxString& text) {
  std::string out;
  for (char c : text.utf8_string()) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out;
}

void Print(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Answers every modal dialog without showing it, and says what it was.
class DialogHook : public wxModalDialogHook {
 public:
  wxString nextFile;

 protected:
  int Enter(wxDialog* dialog) override {
    if (auto* box = dynamic_cast<wxMessageDialogBase*>(dialog)) {
      Print("dialog " + Escape(box->GetCaption()) + "\t" + Escape(box->GetMessage()));
      return wxID_OK;
    }
    if (auto* files = dynamic_cast<wxFileDialogBase*>(dialog)) {
      Print("dialog " + Escape(files->GetTitle()) + "\t" + Escape(nextFile));
      if (nextFile.empty()) return wxID_CANCEL;
      files->SetPath(nextFile);
      nextFile.clear();
      return wxID_OK;
    }
    std::string labels;
    bool first = true;
    for (wxWindow* child : dialog->GetChildren()) {
      if (!first) labels += "|";
      first = false;
      labels += Escape(child->GetLabel());
    }
    Print("dialog " + Escape(dialog->GetTitle()) + "\t" + labels);
    return wxID_OK;
  }
  void Exit(wxDialog*) override {}
};

class StdinHandler;

class DriverApp : public CTvkUmgrApp {
 public:
  bool OnInit() override;
  int OnExit() override;

  void OnStdin();

 private:
  void Run(const std::string& line);
  void Reply(const std::vector<std::string>& lines);
  void CheckWaiters();
  CMainFrame* Frame() const { return dynamic_cast<CMainFrame*>(GetTopWindow()); }
  CTvkUmgrView* View() const {
    return GetDocManager() ? dynamic_cast<CTvkUmgrView*>(GetDocManager()->GetCurrentView()) : nullptr;
  }
  bool Command(int number);

  DialogHook hook_;
  std::unique_ptr<wxEventLoopSource> stdin_;
  std::unique_ptr<StdinHandler> stdinHandler_;
  std::string pending_;
  long waitRows_ = -1;
};

class StdinHandler : public wxEventLoopSourceHandler {
 public:
  explicit StdinHandler(DriverApp* app) : app_(app) {}
  void OnReadWaiting() override { app_->OnStdin(); }
  void OnWriteWaiting() override {}
  void OnExceptionWaiting() override { app_->OnStdin(); }

 private:
  DriverApp* app_;
};

void PrintAssert(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg) {
  Print("assert " + Escape(wxString::Format("%s:%d %s: %s %s", file, line, func, cond, msg)));
  std::abort();
}

bool DriverApp::OnInit() {
  wxSetAssertHandler(&PrintAssert);
  hook_.Register();
  if (!CTvkUmgrApp::OnInit()) return false;
  stdinHandler_ = std::make_unique<StdinHandler>(this);
  stdin_.reset(wxEventLoopBase::AddSourceForFD(STDIN_FILENO, stdinHandler_.get(),
                                               wxEVENT_SOURCE_INPUT | wxEVENT_SOURCE_EXCEPTION));
  GetApartmentLoop().SetAfterPump([this] { CheckWaiters(); });
  Print("ready");
  return true;
}

int DriverApp::OnExit() {
  stdin_.reset();
  const int rc = CTvkUmgrApp::OnExit();
  Print("exit " + std::to_string(rc));
  return rc;
}

void DriverApp::OnStdin() {
  char buffer[4096];
  const ssize_t n = read(STDIN_FILENO, buffer, sizeof(buffer));
  if (n <= 0) {
    // The test has gone: end as a closed window would.
    stdin_.reset();
    if (wxWindow* frame = GetTopWindow()) frame->Close(true);
    return;
  }
  pending_.append(buffer, static_cast<size_t>(n));
  for (size_t lf = pending_.find('\n'); lf != std::string::npos; lf = pending_.find('\n')) {
    const std::string line = pending_.substr(0, lf);
    pending_.erase(0, lf + 1);
    // Never inside a call's wait: a user's command could not run there.
    GetApartmentLoop().RunWhenNotWaiting([this, line] { Run(line); });
  }
}

void DriverApp::Reply(const std::vector<std::string>& lines) {
  for (const std::string& l : lines) Print(l);
  Print("ok");
}

bool DriverApp::Command(int number) {
  CMainFrame* frame = Frame();
  const int id = CommandIdFromNumber(number);
  if (!frame || id == 0) return false;
  wxCommandEvent event(wxEVT_MENU, id);
  event.SetEventObject(frame);
  frame->ProcessWindowEvent(event);
  return true;
}

void DriverApp::CheckWaiters() {
  CTvkUmgrView* view = View();
  if (waitRows_ >= 0 && view && view->GetListCtrl().GetItemCount() == waitRows_) {
    waitRows_ = -1;
    Reply({"rows " + std::to_string(view->GetListCtrl().GetItemCount())});
  }
}

void DriverApp::Run(const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  std::string rest;
  std::getline(in, rest);
  if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);

  CMainFrame* frame = Frame();
  CTvkUmgrView* view = View();
  if (!frame || !view) {
    Print("error no main window");
    return;
  }
  wxListCtrl& list = view->GetListCtrl();

  if (verb == "rows") {
    std::vector<std::string> out;
    for (long i = 0; i < list.GetItemCount(); ++i) {
      wxListItem item;
      item.SetId(i);
      item.SetMask(wxLIST_MASK_IMAGE | wxLIST_MASK_TEXT);
      list.GetItem(item);
      // The focused row is left out: the toolkit makes the first row current
      // whenever the list gains the keyboard focus, which the X server grants
      // at its own time.
      const long state = list.GetItemState(i, wxLIST_STATE_SELECTED);
      out.push_back("row " + std::to_string(i) + " " + ((state & wxLIST_STATE_SELECTED) ? "1" : "0") + " " +
                    std::to_string(item.GetImage()) + " " + Escape(list.GetItemText(i)));
    }
    Reply(out);
  } else if (verb == "select") {
    for (long i = 0; i < list.GetItemCount(); ++i) list.SetItemState(i, 0, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
    long row = 0;
    std::istringstream rows(rest);
    while (rows >> row) list.SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    Reply({});
  } else if (verb == "command") {
    if (!Command(std::atoi(rest.c_str()))) {
      Print("error unknown command " + rest);
      return;
    }
    Reply({});
  } else if (verb == "enabled" || verb == "tooltip") {
    const int id = CommandIdFromNumber(std::atoi(rest.c_str()));
    frame->UpdateWindowUI(wxUPDATE_UI_RECURSE);
    wxToolBar* bar = frame->GetToolBar();
    if (bar) bar->UpdateWindowUI(wxUPDATE_UI_RECURSE);
    if (verb == "enabled") {
      wxMenuItem* item = frame->GetMenuBar() ? frame->GetMenuBar()->FindItem(id) : nullptr;
      const wxToolBarToolBase* tool = bar ? bar->FindById(id) : nullptr;
      Reply({std::string("enabled ") + (item ? (item->IsEnabled() ? "1" : "0") : "-") + " " +
             (tool ? (bar->GetToolEnabled(id) ? "1" : "0") : "-")});
    } else {
      const wxToolBarToolBase* tool = bar ? bar->FindById(id) : nullptr;
      if (!tool) {
        Print("error no such tool");
        return;
      }
      Reply({"tooltip " + Escape(tool->GetShortHelp()) + "|" + Escape(tool->GetLongHelp())});
    }
  } else if (verb == "find" || verb == "findclose") {
    if (!view->GetFindDialog()) Command(ID_EDIT_FIND);
    wxFindReplaceDialog* dialog = view->GetFindDialog();
    if (!dialog) {
      Print("error no find dialog");
      return;
    }
    wxFindDialogEvent event(verb == "find" ? wxEVT_FIND_NEXT : wxEVT_FIND_CLOSE, dialog->GetId());
    event.SetEventObject(dialog);
    event.SetFindString(wxString::FromUTF8(rest));
    event.SetFlags(dialog->GetData()->GetFlags());
    dialog->Send(event);
    Reply({});
  } else if (verb == "finddialog") {
    wxFindReplaceDialog* dialog = view->GetFindDialog();
    if (!dialog) {
      Reply({"finddialog 0"});
      return;
    }
    const wxRect r = dialog->GetScreenRect();
    const wxPoint topLeft = list.ScreenToClient(r.GetTopLeft());
    int shown = 0;
    for (wxWindow* child : dialog->GetChildren()) shown += child->IsShown() ? 1 : 0;
    Reply({"finddialog 1 " + std::to_string(topLeft.x) + " " + std::to_string(topLeft.y) + " " +
           std::to_string(topLeft.x + r.width) + " " + std::to_string(topLeft.y + r.height) + " " +
           std::to_string(list.GetClientSize().GetHeight()) + " " + std::to_string(shown) + " " +
           std::to_string(r.width)});
  } else if (verb == "timer") {
    Reply({"timer " + std::to_string(frame->GetRefreshTimerId()) + " " + std::to_string(frame->GetRefreshPeriod())});
  } else if (verb == "tick") {
    frame->GetRefreshTimer().Notify();
    Reply({});
  } else if (verb == "stoptimer") {
    frame->SetRefreshTimer(false);
    Reply({});
  } else if (verb == "counts") {
    Reply({"counts " + std::to_string(view->UpdateRequests()) + " " + std::to_string(view->Refreshes()) + " " +
           std::to_string(CTavrikUserCollectionSink::Instances())});
  } else if (verb == "caption") {
    Reply({"caption " + Escape(frame->GetTitle())});
  } else if (verb == "column") {
    wxListItem column;
    column.SetMask(wxLIST_MASK_TEXT | wxLIST_MASK_WIDTH);
    if (list.GetColumnCount() != 1 || !list.GetColumn(0, column)) {
      Print("error columns: " + std::to_string(list.GetColumnCount()));
      return;
    }
    Reply({"column " + Escape(column.GetText()) + " " + std::to_string(list.GetColumnWidth(0)) + " " +
           std::to_string(list.GetClientSize().GetWidth())});
  } else if (verb == "resize") {
    int w = 0;
    int h = 0;
    std::istringstream(rest) >> w >> h;
    frame->SetSize(w, h);
    frame->SendSizeEvent();
    Reply({});
  } else if (verb == "unadvise") {
    CTvkUmgrDoc* doc = view->GetDocument();
    IConnectionPointContainer* container = nullptr;
    HRESULT hr = doc && doc->GetUsers() ? doc->GetUsers()->QueryInterface(IID_IConnectionPointContainer,
                                                                          reinterpret_cast<void**>(&container))
                                        : E_POINTER;
    IConnectionPoint* point = nullptr;
    if (SUCCEEDED(hr)) hr = container->FindConnectionPoint(DIID__ITavrikUserCollectionEvents, &point);
    if (SUCCEEDED(hr)) hr = point->Unadvise(doc->GetCookie());
    if (point) point->Release();
    if (container) container->Release();
    if (FAILED(hr)) {
      Print("error unadvise failed");
      return;
    }
    Reply({});
  } else if (verb == "cookie") {
    Reply({"cookie " + std::to_string(view->GetDocument() ? view->GetDocument()->GetCookie() : 0)});
  } else if (verb == "waitrows") {
    waitRows_ = std::atol(rest.c_str());
    CheckWaiters();
  } else if (verb == "nextfile") {
    hook_.nextFile = wxString::FromUTF8(rest);
    Reply({});
  } else if (verb == "screenshot") {
    // What is on the screen where the frame is, once everything pending has
    // been painted.
    frame->Raise();
    frame->Refresh();
    frame->Update();
    Yield(true);
    const wxRect r = frame->GetScreenRect();
    wxScreenDC screen;
    wxBitmap bitmap(r.width, r.height);
    {
      wxMemoryDC memory(bitmap);
      memory.Blit(0, 0, r.width, r.height, &screen, r.x, r.y);
    }
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
    if (!bitmap.SaveFile(wxString::FromUTF8(rest), wxBITMAP_TYPE_PNG)) {
      Print("error cannot write " + rest);
      return;
    }
    Reply({});
  } else if (verb == "close") {
    frame->Close();
    Reply({});
  } else {
    Print("error unknown verb " + verb);
  }
}

}  // namespace

wxIMPLEMENT_APP_NO_MAIN(DriverApp);

int main(int argc, char** argv) {
  const int rc = wxEntry(argc, argv);
  return rc < 0 ? 1 : rc;
}
