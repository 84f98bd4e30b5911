#include "internal/class_keys.h"

#include "internal/server_command.h"

namespace tavrik::com {

LSTATUS QueryText(HKEY key, const char* name, std::string* out) {
  std::string buf(256, '\0');
  for (;;) {
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(buf.size());
    LSTATUS rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size);
    if (rc == ERROR_MORE_DATA) {
      buf.resize(size);
      continue;
    }
    if (rc != ERROR_SUCCESS) return rc;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_FILE_NOT_FOUND;
    buf.resize(size);
    while (!buf.empty() && buf.back() == '\0') buf.pop_back();
    *out = type == REG_EXPAND_SZ ? activation_internal::ExpandEnvironmentText(buf) : buf;
    return ERROR_SUCCESS;
  }
}

LSTATUS OpenClassesKey(const std::string& path, UniqueHKEY* out) {
  HKEY k = nullptr;
  LSTATUS rc = RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &k);
  if (rc == ERROR_SUCCESS) out->reset(k);
  return rc;
}

UniqueHKEY HoldClassesRoot() {
  UniqueHKEY root;
  OpenClassesKey("", &root);
  return root;
}

HRESULT ReadError(LSTATUS rc) { return rc == ERROR_FILE_NOT_FOUND ? REGDB_E_CLASSNOTREG : REGDB_E_READREGDB; }

HRESULT ReadServerInfo(REFCLSID clsid, ServerInfo* info) {
  UniqueHKEY classKey;
  LSTATUS rc = OpenClassesKey("CLSID\\" + GuidToString(clsid), &classKey);
  if (rc != ERROR_SUCCESS) return ReadError(rc);

  std::string appidText;
  GUID appid;
  if (QueryText(classKey.get(), "AppID", &appidText) == ERROR_SUCCESS && appidText.size() == 38 &&
      GuidFromString(appidText, &appid)) {
    UniqueHKEY appKey;
    std::string service;
    if (OpenClassesKey("AppID\\" + GuidToString(appid), &appKey) == ERROR_SUCCESS &&
        QueryText(appKey.get(), "LocalService", &service) == ERROR_SUCCESS && !service.empty()) {
      info->service = true;
      info->serviceName = service;
      if (QueryText(appKey.get(), "ServiceParameters", &info->serviceParams) != ERROR_SUCCESS) {
        info->serviceParams.clear();
      }
      return S_OK;
    }
  }

  UniqueHKEY serverKey;
  std::string commandLine;
  rc = OpenClassesKey("CLSID\\" + GuidToString(clsid) + "\\LocalServer32", &serverKey);
  if (rc == ERROR_SUCCESS) rc = QueryText(serverKey.get(), nullptr, &commandLine);
  if (rc != ERROR_SUCCESS) return ReadError(rc);
  if (!activation_internal::SplitServerCommandLine(commandLine, &info->program, &info->args)) {
    return REGDB_E_CLASSNOTREG;
  }
  return S_OK;
}

}  // namespace tavrik::com
