// CServiceModule's registration: the AppID and class scripts run by the
// registrar, the AppID values that make activation start the service, the
// service entry, and the type library.
//
// Compatibility: what registration leaves in HKEY_CLASSES_ROOT and in the
// service database is what clients, activation and the product's installer
// rely on (the scripts are zandro's REGISTRY resources, see
// server/resources/). The service entry: demand start, own process, normal
// error control, the executable's full path in quotation marks, depending
// on RPCSS, no account (it runs with the supervisor's identity).

#include <time.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "interface/zandro.h"
#include "platform/atl/registrar.h"
#include "platform/base/guid.h"
#include "platform/base/utf.h"
#include "platform/registry/registry.h"
#include "platform/rpc/objbase.h"
#include "platform/typelib/typelib.h"
#include "platform/typelib/typelib_registry.h"
#include "server/hosting/service_module.h"

namespace {

// A deleted service's entry goes when its process has ended; Uninstall
// waits for that at most this long (the service manager's own bound on a
// control) before it calls the deletion failed.
constexpr int kDeletionBoundMs = 30000;
constexpr int kDeletionPollMs = 20;

// The 36-character form of a GUID, without braces: the scripts add them.
std::u16string GuidText(const GUID& g) { return GuidToU16String(g, false); }

using Variables = std::vector<std::pair<std::u16string, std::u16string>>;

// Runs REGISTRY `script` of the running executable with `variables` (the
// registrar adds MODULE). A failing script's reason goes to the standard
// error; its result is the caller's to judge.
HRESULT RunScript(UINT script, BOOL bRegister, const Variables& variables) {
  std::vector<_ATL_REGMAP_ENTRY> table;
  table.reserve(variables.size() + 1);
  for (const auto& [name, value] : variables) table.push_back({name.c_str(), value.c_str()});
  table.push_back({nullptr, nullptr});
  std::string why;
  // nullptr: the running executable, whose resources the scripts are.
  const HRESULT hr = AtlUpdateRegistryFromResourceD(nullptr, script, bRegister, table.data(), &why);
  if (FAILED(hr) && !why.empty()) std::fprintf(stderr, "zandro: REGISTRY %u: %s\n", script, why.c_str());
  return hr;
}

// The per-class variable table, six entries in the scripts' order.
HRESULT UpdateClassRegistry(UINT script, const CLSID& clsid, const char16_t* name, BOOL bRegister) {
  const std::u16string progId = u"ZANDRO." + std::u16string(name);
  return RunScript(script, bRegister,
                   {{u"VER_OBJECT_ID", progId + u".1"},
                    {u"VER_OBJECT_UID", GuidText(clsid)},
                    {u"VER_OBJECT_VIID", progId},
                    {u"VER_OBJECT_NAME", std::u16string(name) + u" Class"},
                    {u"VER_APP_UID", GuidText(APPID_Zandro)},
                    {u"VER_TLB_UID", GuidText(LIBID_ZANDROLib)}});
}

// Loads the server's type library as registration finds it: the
// executable's TYPELIB resource 1, else the ".tlb" file beside it. *loadedFrom
// names the file that loaded.
HRESULT LoadServerTypeLib(const std::string& modulePath, ITypeLib** lib, std::string* loadedFrom) {
  *lib = nullptr;
  if (modulePath.empty()) return TYPE_E_CANTLOADLIBRARY;
  HRESULT hr = LoadTypeLib(Utf8ToUtf16(modulePath).c_str(), lib);
  *loadedFrom = modulePath;
  if (FAILED(hr)) {
    *loadedFrom = TypeLibFileBeside(modulePath);
    hr = LoadTypeLib(Utf8ToUtf16(*loadedFrom).c_str(), lib);
  }
  return hr;
}

// Waits (bounded) until the service manager no longer has an entry named
// `name`: a running service's deletion completes when it stops.
bool WaitForDeletion(SC_HANDLE manager, LPCSTR name) {
  for (int waited = 0; waited <= kDeletionBoundMs; waited += kDeletionPollMs) {
    SC_HANDLE service = OpenServiceA(manager, name, SERVICE_QUERY_STATUS);
    if (!service && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return true;
    // Still there, or not answered this time (the service manager may be
    // busy ending the service): asked again until the bound.
    if (service) CloseServiceHandle(service);
    const timespec pause{0, kDeletionPollMs * 1000L * 1000L};
    nanosleep(&pause, nullptr);
  }
  return false;
}

}  // namespace

// ---- scripts

HRESULT UpdateRegistryAppId(BOOL bRegister) {
  return RunScript(IDR_ZANDRO_APPID, bRegister,
                   {{u"VER_APP_NAME", u"ZANDRO 6"},
                    {u"VER_APP_UID", GuidText(APPID_Zandro)},
                    // A fixed text, not the executable's actual name.
                    {u"VER_MODULE_NAME", u"Zandro.EXE"}});
}

HRESULT UpdateRegistryTavrikLicMgr(BOOL bRegister) {
  return UpdateClassRegistry(IDR_TAVRIKLICMGR, CLSID_TavrikLicMgr, u"TavrikLicMgr", bRegister);
}

HRESULT UpdateRegistryTavrikUser(BOOL bRegister) {
  return UpdateClassRegistry(IDR_TAVRIKUSER, CLSID_TavrikUser, u"TavrikUser", bRegister);
}

HRESULT UpdateRegistryTavrikUserCollection(BOOL bRegister) {
  // Registered although no client can create it: it has no class object.
  return UpdateClassRegistry(IDR_TAVRIKUSERCOLLECTION, CLSID_TavrikUserCollection, u"TavrikUserCollection",
                             bRegister);
}

UpdateRegistryFunc UpdateRegistryOf(const _ATL_OBJMAP_ENTRY& row) {
  switch (row.nRegistryResourceId) {
    case IDR_TAVRIKLICMGR: return &UpdateRegistryTavrikLicMgr;
    case IDR_TAVRIKUSER: return &UpdateRegistryTavrikUser;
    case IDR_TAVRIKUSERCOLLECTION: return &UpdateRegistryTavrikUserCollection;
    default: return nullptr;
  }
}

// ---- the type library

std::string TypeLibFileBeside(const std::string& modulePath) {
  const size_t slash = modulePath.find_last_of('/');
  const size_t dot = modulePath.find_last_of('.');
  const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  return (hasExtension ? modulePath.substr(0, dot) : modulePath) + ".tlb";
}

std::string HelpFolderOf(const std::string& path) {
  const size_t cut = path.find_last_of("/\\:");
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

std::string ModulePath(HINSTANCE hInstance) {
  std::string path(1024, '\0');
  for (;;) {
    const DWORD n = GetModuleFileNameA(hInstance, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    if (path.size() >= 65536) return {};
    path.resize(path.size() * 2);
  }
}

HRESULT RegisterServerTypeLib(const std::string& modulePath) {
  ITypeLib* lib = nullptr;  // released below
  std::string path;
  HRESULT hr = LoadServerTypeLib(modulePath, &lib, &path);
  if (FAILED(hr)) return hr;
  const std::u16string fullPath = Utf8ToUtf16(path);
  const std::u16string helpDir = Utf8ToUtf16(HelpFolderOf(path));
  hr = RegisterTypeLib(lib, fullPath.c_str(), helpDir.c_str());
  lib->Release();
  return hr;
}

HRESULT UnregisterServerTypeLib(const std::string& modulePath) {
  ITypeLib* lib = nullptr;  // released below
  std::string path;
  if (FAILED(LoadServerTypeLib(modulePath, &lib, &path))) return S_OK;
  TLIBATTR* attr = nullptr;
  HRESULT hr = lib->GetLibAttr(&attr);
  if (SUCCEEDED(hr)) {
    // Windows looked this call up by name because early automation
    // runtimes lacked it; ours always has it.
    hr = UnRegisterTypeLib(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid, attr->syskind);
    lib->ReleaseTLibAttr(attr);
  }
  lib->Release();
  return hr;
}

// ---- registration

HRESULT CServiceModule::RegisterServer(BOOL bRegTypeLib, BOOL bService) {
  HRESULT hr = CoInitialize(nullptr);
  if (FAILED(hr)) return hr;

  // A service entry may name another copy of the executable: it goes, and
  // is made anew below when registering as a service.
  Uninstall();
  UpdateRegistryAppId(TRUE);  // its result does not count; the open below does

  HKEY appIds = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_CLASSES_ROOT, "AppID", 0, KEY_WRITE, &appIds);
  if (rc != ERROR_SUCCESS) {
    CoUninitialize();
    return rc;
  }
  HKEY appId = nullptr;
  rc = RegOpenKeyExA(appIds, GuidToString(APPID_Zandro).c_str(), 0, KEY_WRITE, &appId);
  if (rc != ERROR_SUCCESS) {
    RegCloseKey(appIds);
    CoUninitialize();
    return rc;
  }

  // Registered as a plain local server the AppID names no service, so a
  // process that activation starts ends at once; ServiceParameters stays.
  RegDeleteValueA(appId, "LocalService");
  if (bService) {
    static const char kLocalService[] = "ZANDRO 6";
    static const char kServiceParameters[] = "-Service";
    RegSetValueExA(appId, "LocalService", 0, REG_SZ, reinterpret_cast<const BYTE*>(kLocalService),
                   sizeof kLocalService);
    RegSetValueExA(appId, "ServiceParameters", 0, REG_SZ, reinterpret_cast<const BYTE*>(kServiceParameters),
                   sizeof kServiceParameters);
    Install();  // a failure is shown, and does not change the result
  }

  hr = S_OK;
  for (_ATL_OBJMAP_ENTRY* e = GetObjectMap(); e && e->pclsid; ++e) {
    const UpdateRegistryFunc update = UpdateRegistryOf(*e);
    if (!update) continue;
    hr = update(TRUE);
    if (FAILED(hr)) break;
  }
  if (SUCCEEDED(hr) && bRegTypeLib) hr = RegisterServerTypeLib(ModulePath(m_hInst));

  CoUninitialize();
  RegCloseKey(appId);
  RegCloseKey(appIds);
  return hr;
}

HRESULT CServiceModule::UnregisterServer() {
  const HRESULT hr = CoInitialize(nullptr);
  if (FAILED(hr)) return hr;
  // From here on every failure is passed over: whatever can go, goes.
  UpdateRegistryAppId(FALSE);
  Uninstall();
  for (_ATL_OBJMAP_ENTRY* e = GetObjectMap(); e && e->pclsid; ++e) {
    if (const UpdateRegistryFunc update = UpdateRegistryOf(*e)) update(FALSE);
  }
  UnregisterServerTypeLib(ModulePath(m_hInst));
  CoUninitialize();
  return S_OK;
}

// ---- the service entry

BOOL CServiceModule::IsInstalled() {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) return FALSE;
  SC_HANDLE service = OpenServiceA(manager, serviceName, SERVICE_QUERY_CONFIG);
  const BOOL installed = service != nullptr;
  if (service) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return installed;
}

BOOL CServiceModule::Install() {
  if (IsInstalled()) return TRUE;  // an existing entry stays as it is
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) {
    MessageBoxA(nullptr, "Couldn't open service manager", serviceName, MB_OK);
    return FALSE;
  }
  // The whole path, however long (a cut path would name another file), in
  // quotation marks so that blanks in it do not split it.
  const std::string imagePath = "\"" + ModulePath(m_hInst) + "\"";
  SC_HANDLE service = CreateServiceA(manager, serviceName, displayName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, imagePath.c_str(), nullptr, nullptr,
                                     "RPCSS\0", nullptr, nullptr);
  if (!service) {
    CloseServiceHandle(manager);
    MessageBoxA(nullptr, "Couldn't create service", serviceName, MB_OK);
    return FALSE;
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return TRUE;
}

BOOL CServiceModule::Uninstall() {
  if (!IsInstalled()) return TRUE;
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) {
    MessageBoxA(nullptr, "Couldn't open service manager", serviceName, MB_OK);
    return FALSE;
  }
  SC_HANDLE service = OpenServiceA(manager, serviceName, SERVICE_STOP | DELETE);
  if (!service) {
    CloseServiceHandle(manager);
    MessageBoxA(nullptr, "Couldn't open service", serviceName, MB_OK);
    return FALSE;
  }
  SERVICE_STATUS status{};
  ControlService(service, SERVICE_CONTROL_STOP, &status);  // a stopped service refuses; that is fine
  // A running service's entry goes only when it has stopped. Without the
  // wait, a registration that follows would find the old entry still there,
  // keep it, and be left with no entry at all once the old service stops.
  // An entry already marked for deletion (by an earlier run) is waited for
  // the same way.
  const BOOL deleting = DeleteService(service) || GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE;
  CloseServiceHandle(service);
  const BOOL deleted = deleting && WaitForDeletion(manager, serviceName);
  CloseServiceHandle(manager);
  if (!deleted) {
    MessageBoxA(nullptr, "Service could not be deleted", serviceName, MB_OK);
    return FALSE;
  }
  return TRUE;
}
