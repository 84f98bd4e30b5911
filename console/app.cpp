// The console's application object (see app.h).

#include "console/app.h"

#include <wx/log.h>
#include <wx/filehistory.h>
#include <wx/printdlg.h>

#include <cstdio>
#include <vector>

#include "console/about_dialog.h"
#include "console/document.h"
#include "console/main_frame.h"
#include "console/resources.h"
#include "console/user_list_view.h"
#include "platform/activation/activation.h"
#include "platform/activation/ole_run.h"
#include "platform/base/format_message.h"
#include "platform/base/kernel.h"
#include "platform/base/process.h"
#include "platform/base/utf.h"
#include "platform/rpc/objbase.h"
#include "platform/security/token.h"

namespace console {

namespace {

wxString Narrow(std::u16string_view s) {
  const std::string utf8 = Utf16ToUtf8(s);
  return wxString::FromUTF8(utf8.data(), utf8.size());
}

}  // namespace

wxString ConnectionFailureMessage(HRESULT hr) {
  std::u16string text = u"One or more components are missing.\n";
  text += u"Error:";
  LPWSTR system = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
                                 static_cast<DWORD>(hr), 0x400, reinterpret_cast<LPWSTR>(&system), 0, nullptr);
  if (n > 0 && system) {
    text.append(system, n);
  } else {
    char code[16];
    std::snprintf(code, sizeof(code), "0x%08X", static_cast<unsigned>(hr));
    text += Utf8ToUtf16(code);
  }
  if (system) LocalFree(system);
  text += u"\n";
  text += u"Please reinstall Tavrik";
  return Narrow(text);
}

// ---- the application object

CTvkUmgrApp* AfxGetApp() { return dynamic_cast<CTvkUmgrApp*>(wxTheApp); }

// New and Open reach the document manager first (CDocManager), and Exit
// the frame, which closes itself (wx's document frame); what is left for
// the application: About and Print Setup.
wxBEGIN_EVENT_TABLE(CTvkUmgrApp, wxApp)
  EVT_MENU(wxID_ABOUT, CTvkUmgrApp::OnAppAbout)
  EVT_MENU(wxID_PRINT_SETUP, CTvkUmgrApp::OnFilePrintSetup)
wxEND_EVENT_TABLE()

CTvkUmgrApp::CTvkUmgrApp() = default;

CTvkUmgrApp::~CTvkUmgrApp() = default;

bool CTvkUmgrApp::OnInit() {
  // The application title names the settings and captions message boxes.
  SetAppName("dornavel");
  // wx's debugging notes (a menu shortcut it cannot parse, like the
  // " DEL" of the Delete item, which the accelerator table serves) are not
  // for the administrator.
  wxLog::SetLogLevel(wxLOG_Info);
  SetAppDisplayName(LoadResString(AFX_IDS_APP_TITLE));
  if (InitInstance()) return true;
  // The framework runs ExitInstance after a failed start too.
  ExitInstance();
  return false;
}

int CTvkUmgrApp::OnExit() { return ExitInstance(); }

bool CTvkUmgrApp::InitInstance() {
  // 1. Only administrators; nothing else has happened yet.
  if (!IsAdministrator()) {
    AfxMessageBox("You must have administrator rights to run this application!", MB_ICONERROR);
    return false;
  }

  // 2. The apartment, and its wait hook in wx's loop (the message filter
  // for calls). Its result is not looked at: without it the connection
  // fails and says so.
  if (SUCCEEDED(CoInitialize(nullptr))) {
    comInitialized_ = true;
    apartment_.Install();
  }

  // 3. The framework's settings.
  SetRegistryKey("Local AppWizard-Generated Applications");
  LoadStdProfileSettings(4);

  // 4. The manager.
  const HRESULT hr = ConnectToManager();
  if (FAILED(hr)) {
    AfxMessageBox(ConnectionFailureMessage(hr), MB_ICONERROR);
    return false;
  }

  // 5. The one document template.
  template_ = new CSingleDocTemplate(docManager_.get(), IDR_MAINFRAME, wxCLASSINFO(CTvkUmgrDoc),
                                     wxCLASSINFO(CMainFrame), wxCLASSINFO(CTvkUmgrView));

  // 6. The command line: a new document, or the file it names.
  CCommandLineInfo info;
  ParseCommandLine(&info);
  if (!ProcessShellCommand(info)) return false;

  // 7. The main window.
  wxWindow* main = GetTopWindow();
  if (!main) return false;
  main->Show(true);
  main->Update();
  main->SetLabel("Tavrik TS Users Manager");
  return true;
}

HRESULT CTvkUmgrApp::ConnectToManager() {
  IUnknown* unknown = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_TavrikLicMgr, nullptr,
                                CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER, IID_IUnknown,
                                reinterpret_cast<void**>(&unknown));
  if (SUCCEEDED(hr)) {
    hr = OleRun(unknown);
    if (SUCCEEDED(hr)) {
      hr = unknown->QueryInterface(IID_ITavrikLicMgr, reinterpret_cast<void**>(m_spManager.ReleaseAndGetAddressOf()));
    }
    // Whatever the two steps gave, the IUnknown goes.
    unknown->Release();
  }
  return hr;
}

int CTvkUmgrApp::ExitInstance() {
  m_spManager = nullptr;
  SaveStdProfileSettings();
  // A document still open is closed while its calls can still be made.
  template_ = nullptr;
  docManager_.reset();
  apartment_.Uninstall();
  if (comInitialized_) {
    comInitialized_ = false;
    CoUninitialize();
  }
  return 0;
}

bool CTvkUmgrApp::IsAdministrator() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  // Room for the group list: 1024 bytes hold the groups of any usual
  // account; a longer list is read again at the size it needs rather than
  // turning an administrator away.
  std::vector<uint64_t> buffer(1024 / sizeof(uint64_t));
  DWORD needed = 0;
  BOOL ok = GetTokenInformation(token, TokenGroups, buffer.data(), 1024, &needed);
  if (!ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER && needed > 1024) {
    buffer.resize((needed + sizeof(uint64_t) - 1) / sizeof(uint64_t));
    ok = GetTokenInformation(token, TokenGroups, buffer.data(), needed, &needed);
  }
  CloseHandle(token);
  if (!ok) return false;

  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID administrators = nullptr;
  if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                &administrators)) {
    return false;
  }
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
  bool member = false;
  for (DWORD i = 0; i < groups->GroupCount && !member; ++i) {
    const DWORD attributes = groups->Groups[i].Attributes;
    // Only a group the token carries as a right counts, not one it keeps
    // for deny only (a filtered administrator).
    if (!(attributes & SE_GROUP_ENABLED) || (attributes & SE_GROUP_USE_FOR_DENY_ONLY)) continue;
    member = EqualSid(groups->Groups[i].Sid, administrators) != FALSE;
  }
  FreeSid(administrators);
  return member;
}

void CTvkUmgrApp::ShowAboutBox() {
  AboutDialog dialog(GetTopWindow());
  dialog.ShowModal();
}

// ---- the command line

void CTvkUmgrApp::ParseCommandLine(CCommandLineInfo* info) const {
  // The console has no options of its own; main() has refused any other
  // than --help. A file name opens that file.
  *info = CCommandLineInfo();
  for (int i = 1; i < argc; ++i) {
    const wxString arg = argv[i];
    if (arg.StartsWith("-")) continue;
    info->shellCommand = CCommandLineInfo::FileOpen;
    info->fileName = arg;
  }
}

bool CTvkUmgrApp::ProcessShellCommand(const CCommandLineInfo& info) {
  if (!template_) return false;
  const wxString path = info.shellCommand == CCommandLineInfo::FileOpen ? info.fileName : wxString();
  return template_->OpenDocumentFile(path) != nullptr;
}

// ---- commands

void CTvkUmgrApp::OnAppAbout(wxCommandEvent&) { ShowAboutBox(); }

void CTvkUmgrApp::OnFilePrintSetup(wxCommandEvent&) {
  if (!printSetup_) printSetup_ = std::make_unique<wxPageSetupDialogData>();
  wxPageSetupDialog dialog(GetTopWindow(), printSetup_.get());
  if (dialog.ShowModal() == wxID_OK) *printSetup_ = dialog.GetPageSetupDialogData();
}

}  // namespace console
