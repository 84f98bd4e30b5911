// The process entry of zandro.

#include <string>

#include "interface/zandro.h"
#include "platform/base/process.h"
#include "platform/registry/registry.h"
#include "server/hosting/service_module.h"

int ServerMain(CServiceModule& module, HINSTANCE hInstance) {
  LPCSTR commandLine = GetCommandLineA();
  module.Init(ObjectMap, hInstance, IDS_SERVICENAME, &LIBID_ZANDROLib);
  module.isService = TRUE;

  switch (FindServerSwitch(commandLine)) {
    case ServerSwitch::kUnregServer:
      return module.UnregisterServer();
    case ServerSwitch::kRegServer:
      return module.RegisterServer(TRUE, FALSE);
    case ServerSwitch::kService:
      return module.RegisterServer(TRUE, TRUE);
    case ServerSwitch::kNone:
      break;
  }

  // Serving is reached only through the AppID's LocalService value.
  HKEY appIds = nullptr;
  LONG result = RegOpenKeyExA(HKEY_CLASSES_ROOT, "AppID", 0, KEY_READ, &appIds);
  if (result != ERROR_SUCCESS) return result;
  HKEY appId = nullptr;
  const std::string appIdName = GuidToString(APPID_Zandro);  // braced
  result = RegOpenKeyExA(appIds, appIdName.c_str(), 0, KEY_READ, &appId);
  if (result != ERROR_SUCCESS) {
    RegCloseKey(appIds);
    return result;
  }
  // Only whether the value exists counts; a value too long for the buffer
  // counts as absent.
  char localService[MAX_PATH];
  DWORD size = sizeof localService;
  result = RegQueryValueExA(appId, "LocalService", nullptr, nullptr, reinterpret_cast<LPBYTE>(localService), &size);

  module.isService = FALSE;
  if (result == ERROR_SUCCESS) {
    module.isService = TRUE;
    module.Start();
  }
  // The keys stay open while the process serves and are closed once it has
  // ended. Nothing reads them meanwhile, and they hinder nobody (a key
  // deleted under an open handle goes all the same); but an open key keeps
  // the machine hive open, so the register's load at the start of serving
  // finds it open instead of opening it a second time.
  RegCloseKey(appId);
  RegCloseKey(appIds);
  const SERVICE_STATUS& status = module.serviceStatus;
  if (status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR) return static_cast<int>(status.dwServiceSpecificExitCode);
  return static_cast<int>(status.dwWin32ExitCode);
}
