// Registry entries of an installation of zandro (see registration_testing.h).

#include "tests/server/registration_testing.h"

#include <algorithm>

#include "interface/zandro.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/typelib/typelib_registry.h"
#include "platform/registry/registry.h"

namespace server_testing {

namespace {

// Creates the key `path` under `root`; with `name` set (nullptr: the
// default value), also writes that REG_SZ value.
bool SetString(HKEY root, const std::string& path, const char* name, const std::string* value, std::string* error) {
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExA(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                               nullptr);
  if (rc != ERROR_SUCCESS) {
    *error = "creating " + path + ": " + DescribeHResult(HRESULT_FROM_WIN32(rc));
    return false;
  }
  if (value) {
    rc = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value->c_str()),
                        static_cast<DWORD>(value->size() + 1));
  }
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    *error = "writing " + path + ": " + DescribeHResult(HRESULT_FROM_WIN32(rc));
    return false;
  }
  return true;
}

bool SetDefault(const std::string& path, const std::string& value, std::string* error) {
  return SetString(HKEY_CLASSES_ROOT, path, nullptr, &value, error);
}

bool RegisterClass(const CLSID& clsid, const std::string& name, const std::string& zandroPath, std::string* error) {
  const std::string id = GuidToString(clsid);
  const std::string appId = GuidToString(APPID_Zandro);
  const std::string progId = "ZANDRO." + name + ".1";
  const std::string viProgId = "ZANDRO." + name;
  const std::string title = name + " Class";
  const std::string key = "CLSID\\" + id;
  return SetDefault(progId, title, error) && SetDefault(progId + "\\CLSID", id, error) &&
         SetDefault(viProgId, title, error) && SetDefault(viProgId + "\\CLSID", id, error) &&
         SetDefault(viProgId + "\\CurVer", progId, error) && SetDefault(key, title, error) &&
         SetString(HKEY_CLASSES_ROOT, key, "AppID", &appId, error) && SetDefault(key + "\\ProgID", progId, error) &&
         SetDefault(key + "\\VersionIndependentProgID", viProgId, error) &&
         SetDefault(key + "\\LocalServer32", zandroPath, error) &&
         SetDefault(key + "\\TypeLib", GuidToString(LIBID_ZANDROLib), error);
}

}  // namespace

namespace {

void DumpKey(HKEY key, const std::string& path, std::vector<std::string>* lines) {
  if (!path.empty()) lines->push_back(path);
  const std::string prefix = path.empty() ? "" : path + "\\";
  std::vector<char> name(16384);
  std::vector<BYTE> data(65536);
  for (DWORD i = 0;; ++i) {
    DWORD nameLen = static_cast<DWORD>(name.size());
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(data.size());
    if (RegEnumValueA(key, i, name.data(), &nameLen, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) break;
    std::string line =
        (path.empty() ? std::string("(root)") : path) + " : " + (nameLen == 0 ? "@" : std::string(name.data())) + " = ";
    if (type == REG_SZ) {
      line.append(reinterpret_cast<const char*>(data.data()), size > 0 && data[size - 1] == 0 ? size - 1 : size);
    } else {
      static const char kHex[] = "0123456789abcdef";
      line += std::to_string(type) + ":";
      for (DWORD b = 0; b < size; ++b) {
        line.push_back(kHex[data[b] >> 4]);
        line.push_back(kHex[data[b] & 15]);
      }
    }
    lines->push_back(line);
  }
  for (DWORD i = 0;; ++i) {
    DWORD nameLen = static_cast<DWORD>(name.size());
    if (RegEnumKeyExA(key, i, name.data(), &nameLen, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    const std::string subName(name.data(), nameLen);
    HKEY sub = nullptr;
    if (RegOpenKeyExA(key, subName.c_str(), 0, KEY_READ, &sub) != ERROR_SUCCESS) {
      lines->push_back(prefix + subName + " <cannot be opened>");
      continue;
    }
    DumpKey(sub, prefix + subName, lines);
    RegCloseKey(sub);
  }
}

}  // namespace

std::vector<std::string> DumpClassesKey(const std::string& path) {
  std::vector<std::string> lines;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.empty() ? nullptr : path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return lines;
  }
  DumpKey(key, path, &lines);
  RegCloseKey(key);
  std::sort(lines.begin(), lines.end());
  return lines;
}

bool RegisterAppId(const std::optional<std::string>& localService, std::string* error) {
  const std::string key = "AppID\\" + GuidToString(APPID_Zandro);
  if (!SetDefault(key, "ZANDRO 6", error)) return false;
  return !localService || SetString(HKEY_CLASSES_ROOT, key, "LocalService", &*localService, error);
}

bool RegisterClassesAndLibrary(const std::string& zandroPath, std::string* error) {
  if (!RegisterClass(CLSID_TavrikLicMgr, "TavrikLicMgr", zandroPath, error) ||
      !RegisterClass(CLSID_TavrikUser, "TavrikUser", zandroPath, error) ||
      !RegisterClass(CLSID_TavrikUserCollection, "TavrikUserCollection", zandroPath, error)) {
    return false;
  }
  const std::u16string path = Utf8ToUtf16(zandroPath);
  ITypeLib* lib = nullptr;
  const HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_REGISTER, &lib);
  if (FAILED(hr)) {
    *error = "registering zandro's type library: " + DescribeHResult(hr);
    return false;
  }
  lib->Release();
  return SetString(HKEY_LOCAL_MACHINE, "Software\\Kestrane\\Tavrik 6.0", nullptr, nullptr, error);
}

}  // namespace server_testing
