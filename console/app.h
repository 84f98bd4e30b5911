// The console's application object: start-up (the administrator test, the
// apartment, the per-user settings, the connection to the server's manager,
// the single-document template and the main window), the reference to the
// manager that the document borrows, the about box, and the end of the run.
//
// Compatibility: the console's documented start-up order, its messages
// (administrator refusal, the five-piece connection failure) and the
// per-user settings key HKCU\Software\Local AppWizard-Generated
// Applications\<application title> with its recent-file list of 4.
#pragma once

#include <wx/app.h>
#include <wx/cmndata.h>
#include <wx/string.h>

#include <memory>

#include "console/apartment_loop.h"
#include "console/framework.h"
#include "interface/zandro_client.h"
#include "platform/base/hresult.h"

namespace console {

// The connection failure message for `hr`: "One or more components are
// missing.\n", "Error:", the system's text for hr as FormatMessageW gives
// it (its own line end included; the hexadecimal code when the system has
// no text), "\n", "Please reinstall Tavrik".
wxString ConnectionFailureMessage(HRESULT hr);

// How the command line asks to start.
struct CCommandLineInfo {
  enum Command { FileNew, FileOpen };
  Command shellCommand = FileNew;
  wxString fileName;
};

class CTvkUmgrApp : public wxApp {
 public:
  CTvkUmgrApp();
  ~CTvkUmgrApp() override;

  // ---- the framework's entry points
  bool OnInit() override;
  int OnExit() override;
  // The start-up sequence; false ends the process (ExitInstance still runs).
  virtual bool InitInstance();
  // Releases the manager, saves the standard settings, ends the apartment.
  virtual int ExitInstance();

  // ---- what the document and the commands use
  // A new reference to the manager (empty when none is held).
  ITavrikLicMgrPtr GetManager() const { return m_spManager; }
  void ShowAboutBox();
  // Whether the process's token has BUILTIN\Administrators enabled and not
  // for deny only.
  static bool IsAdministrator();

  // ---- per-user settings (HKEY_CURRENT_USER\Software\<key>\<app title>)
  void SetRegistryKey(const wxString& key);
  void LoadStdProfileSettings(size_t maxRecentFiles);
  void SaveStdProfileSettings();
  wxString GetProfileString(const wxString& section, const wxString& entry, const wxString& fallback) const;
  bool WriteProfileString(const wxString& section, const wxString& entry, const wxString* value) const;

  // ---- the command line
  void ParseCommandLine(CCommandLineInfo* info) const;
  bool ProcessShellCommand(const CCommandLineInfo& info);

  // ---- the framework's parts, for the commands and tests
  ApartmentLoop& GetApartmentLoop() { return apartment_; }
  CDocManager* GetDocManager() const { return docManager_.get(); }
  CSingleDocTemplate* GetDocTemplate() const { return template_; }

 protected:
  // The start-up steps that talk to the outside: the message box, the
  // connection. Each answers what InitInstance goes on with.
  HRESULT ConnectToManager();

 private:
  void OnAppAbout(wxCommandEvent& event);
  void OnFilePrintSetup(wxCommandEvent& event);

  // The manager, from the connection step until ExitInstance.
  ITavrikLicMgrPtr m_spManager;

  ApartmentLoop apartment_;
  bool comInitialized_ = false;
  std::unique_ptr<CDocManager> docManager_;
  CSingleDocTemplate* template_ = nullptr;  // owned by the document manager
  wxString registryKey_;
  // Made on first use: wx keeps no page data before its start.
  std::unique_ptr<wxPageSetupDialogData> printSetup_;

  wxDECLARE_EVENT_TABLE();
};

// The running console's application object (nullptr in a program whose
// application is another).
CTvkUmgrApp* AfxGetApp();

}  // namespace console
