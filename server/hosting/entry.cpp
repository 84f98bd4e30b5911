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
  // The keys are closed here, before serving, rather than once serving has
  // ended: nothing reads them afterwards, and a run can last as long as the
  // machine, which would keep two handles open across any unregistration
  // meanwhile for no use. No client or service manager can tell the
  // difference; the exit code is the status record's either way.
  RegCloseKey(appId);
  RegCloseKey(appIds);

  module.isService = FALSE;
  if (result == ERROR_SUCCESS) {
    module.isService = TRUE;
    module.Start();
  }
  return static_cast<int>(module.serviceStatus.dwWin32ExitCode);
}
