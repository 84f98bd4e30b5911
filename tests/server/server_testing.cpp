// The fixtures and helpers of the end-to-end tests of zandro.

#include "tests/server/server_testing.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "interface/zandro.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/com/typelib_registry.h"
#include "platform/registry/registry.h"

namespace server_testing {

namespace {

// Sets the value `name` (nullptr: the default value) of the key `path`
// under `root`, creating the key.
bool SetString(HKEY root, const std::string& path, const char* name, const std::string& value) {
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExA(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                               nullptr);
  if (rc != ERROR_SUCCESS) {
    ADD_FAILURE() << "RegCreateKeyExA " << path << ": " << rc;
    return false;
  }
  rc = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                      static_cast<DWORD>(value.size() + 1));
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    ADD_FAILURE() << "RegSetValueExA " << path << ": " << rc;
    return false;
  }
  return true;
}

bool RegisterClass(const CLSID& clsid, const std::string& name) {
  const std::string id = GuidToString(clsid);
  const std::string appId = GuidToString(APPID_Zandro);
  const std::string progId = "ZANDRO." + name + ".1";
  const std::string viProgId = "ZANDRO." + name;
  const std::string title = name + " Class";
  const std::string key = "CLSID\\" + id;
  return SetString(HKEY_CLASSES_ROOT, progId, nullptr, title) &&
         SetString(HKEY_CLASSES_ROOT, progId + "\\CLSID", nullptr, id) &&
         SetString(HKEY_CLASSES_ROOT, viProgId, nullptr, title) &&
         SetString(HKEY_CLASSES_ROOT, viProgId + "\\CLSID", nullptr, id) &&
         SetString(HKEY_CLASSES_ROOT, viProgId + "\\CurVer", nullptr, progId) &&
         SetString(HKEY_CLASSES_ROOT, key, nullptr, title) && SetString(HKEY_CLASSES_ROOT, key, "AppID", appId) &&
         SetString(HKEY_CLASSES_ROOT, key + "\\ProgID", nullptr, progId) &&
         SetString(HKEY_CLASSES_ROOT, key + "\\VersionIndependentProgID", nullptr, viProgId) &&
         SetString(HKEY_CLASSES_ROOT, key + "\\LocalServer32", nullptr, ZandroPath()) &&
         SetString(HKEY_CLASSES_ROOT, key + "\\TypeLib", nullptr, GuidToString(LIBID_ZANDROLib));
}

}  // namespace

// ---- the machine root

FreshRoot::FreshRoot() {
  if (const char* old = getenv("TAVRIK_ROOT")) saved_ = old;
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavrik-server-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  chmod(tmpl.c_str(), 0755);
  path_ = tmpl;
  setenv("TAVRIK_ROOT", path_.c_str(), 1);
}

FreshRoot::~FreshRoot() {
  if (saved_) {
    setenv("TAVRIK_ROOT", saved_->c_str(), 1);
  } else {
    unsetenv("TAVRIK_ROOT");
  }
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// ---- registration

bool RegisterAppId(const std::optional<std::string>& localService) {
  const std::string key = "AppID\\" + GuidToString(APPID_Zandro);
  if (!SetString(HKEY_CLASSES_ROOT, key, nullptr, "ZANDRO 6")) return false;
  return !localService || SetString(HKEY_CLASSES_ROOT, key, "LocalService", *localService);
}

bool RegisterClassesAndLibrary() {
  if (!RegisterClass(CLSID_TavrikLicMgr, "TavrikLicMgr") || !RegisterClass(CLSID_TavrikUser, "TavrikUser") ||
      !RegisterClass(CLSID_TavrikUserCollection, "TavrikUserCollection")) {
    return false;
  }
  const std::u16string path = Utf8ToUtf16(ZandroPath());
  ITypeLib* lib = nullptr;
  const HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_REGISTER, &lib);
  if (FAILED(hr)) {
    ADD_FAILURE() << "registering zandro's type library: " << DescribeHResult(hr);
    return false;
  }
  lib->Release();
  HKEY product = nullptr;
  const LSTATUS rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Kestrane\\Tavrik 6.0", 0, nullptr,
                                     REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &product, nullptr);
  if (rc != ERROR_SUCCESS) {
    ADD_FAILURE() << "creating the product key: " << rc;
    return false;
  }
  RegCloseKey(product);
  return true;
}

// ---- programs

std::string ZandroPath() { return BinDir() + "/zandro"; }
std::string DispcallPath() { return BinDir() + "/dispcall"; }

Finished RunDispcall(const std::vector<std::string>& statements, std::optional<uid_t> uid, std::optional<gid_t> gid) {
  Finished f;
  ChildProcess child;
  ChildProcess::Options options;
  options.argv.push_back(DispcallPath());
  options.argv.insert(options.argv.end(), statements.begin(), statements.end());
  options.uid = uid;
  options.gid = gid;
  if (!child.Start(options)) {
    ADD_FAILURE() << "starting dispcall: " << child.error();
    return f;
  }
  child.CloseInput();
  const auto code = child.Wait();
  if (!code) {
    ADD_FAILURE() << "dispcall did not end";
    return f;
  }
  f.code = *code;
  while (auto line = child.ReadLine(std::chrono::milliseconds(0))) f.out.push_back(*line);
  f.err = child.Stderr();
  return f;
}

// ---- fixtures

int ZandroTest::RunZandro(const std::vector<std::string>& args, std::string* out) {
  ChildProcess zandro;
  ChildProcess::Options options;
  options.argv.push_back(ZandroPath());
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  if (!zandro.Start(options)) {
    ADD_FAILURE() << "starting zandro: " << zandro.error();
    return -1;
  }
  zandro.CloseInput();
  const auto code = zandro.Wait();
  if (!code) {
    ADD_FAILURE() << "zandro did not end";
    return -1;
  }
  if (out) {
    out->clear();
    while (auto line = zandro.ReadLine(std::chrono::milliseconds(0))) *out += *line + "\n";
  }
  return *code;
}

void ServingTest::SetUp() {
  ASSERT_TRUE(RegisterAppId("ZANDRO 6"));
  ASSERT_TRUE(RegisterClassesAndLibrary());
  ASSERT_TRUE(StartServer());
}

bool ServingTest::StartServer() {
  ChildProcess::Options options;
  options.argv = {ZandroPath()};
  if (!server_.Start(options)) {
    ADD_FAILURE() << "starting zandro: " << server_.error();
    return false;
  }
  // Published once this is printed: the class objects are registered first.
  if (!server_.WaitForLine("Service started")) {
    ADD_FAILURE() << "zandro did not start serving; stderr: " << server_.Stderr();
    return false;
  }
  return true;
}

std::optional<int> ServingTest::StopServer() {
  server_.Signal(SIGTERM);
  return server_.Wait();
}

bool ServingTest::StartClient(ChildProcess* client, std::optional<uid_t> uid) {
  ChildProcess::Options options;
  options.argv = {DispcallPath(), "-"};
  options.uid = uid;
  if (!client->Start(options)) {
    ADD_FAILURE() << "starting dispcall: " << client->error();
    return false;
  }
  return true;
}

}  // namespace server_testing
