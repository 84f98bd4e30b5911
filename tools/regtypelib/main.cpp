// regtypelib: registers the type library of a file (a library file, or an
// executable's TYPELIB resource 1; "FILE\N" names resource N) in
// HKEY_CLASSES_ROOT, with the automation interfaces the marshaller needs,
// or removes that registration. A stop-gap for scripts/run.sh while zandro
// cannot register itself yet (-RegServer).
//
//   regtypelib [-u | --unregister] [--] FILE
//   regtypelib -h | --help
//
// Exit status: 0 done; 1 the library could not be loaded, registered or
// unregistered (the reason on standard error); 2 a usage error. Help goes
// to standard output, everything else to standard error.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/typelib/typelib_registry.h"

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

constexpr char kUsageLine[] = "usage: regtypelib [-u | --unregister] [--] FILE\n       regtypelib -h | --help\n";

constexpr char kHelp[] =
    "\n"
    "Registers the type library of FILE under HKEY_CLASSES_ROOT, with the\n"
    "automation interfaces the marshaller needs. FILE is a type library, or\n"
    "an executable that embeds one as its TYPELIB resource 1 (FILE\\N names\n"
    "resource N).\n"
    "\n"
    "  -u, --unregister   remove that library version's registration instead\n"
    "  -h, --help         show this help and exit\n"
    "  --                 end of options (for a FILE that begins with '-')\n"
    "\n"
    "Exit status: 0 done; 1 the library could not be loaded, registered or\n"
    "unregistered; 2 a usage error.\n";

int UsageError(const char* what, const char* arg) {
  std::fprintf(stderr, "regtypelib: %s%s%s%s\n%s", what, arg ? " '" : "", arg ? arg : "", arg ? "'" : "", kUsageLine);
  return kUsage;
}

int Fail(const std::string& file, HRESULT hr) {
  std::fprintf(stderr, "regtypelib: %s: %s\n", file.c_str(), DescribeHResult(hr).c_str());
  return kFailed;
}

// Removes the registration of the library in `file`: the version, locale
// and system kind the library itself names.
HRESULT Unregister(const std::u16string& file) {
  ITypeLib* lib = nullptr;
  HRESULT hr = LoadTypeLibEx(file.c_str(), REGKIND_NONE, &lib);
  if (FAILED(hr)) return hr;
  TLIBATTR* attr = nullptr;
  hr = lib->GetLibAttr(&attr);
  if (SUCCEEDED(hr)) {
    hr = UnRegisterTypeLib(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid, attr->syskind);
    lib->ReleaseTLibAttr(attr);
  }
  lib->Release();
  return hr;
}

}  // namespace

int main(int argc, char** argv) {
  bool unregister = false;
  const char* file = nullptr;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (options && (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0)) {
      std::fputs(kUsageLine, stdout);
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (options && (std::strcmp(a, "-u") == 0 || std::strcmp(a, "--unregister") == 0)) {
      unregister = true;
    } else if (options && std::strcmp(a, "--") == 0) {
      options = false;
    } else if (options && a[0] == '-' && a[1] != '\0') {
      return UsageError("unknown option", a);
    } else if (file) {
      return UsageError("more than one FILE:", a);
    } else {
      file = a;
    }
  }
  if (!file) return UsageError("no FILE given", nullptr);

  std::error_code ec;
  const std::filesystem::path path = std::filesystem::absolute(file, ec);
  if (ec) {
    std::fprintf(stderr, "regtypelib: %s: %s\n", file, ec.message().c_str());
    return kFailed;
  }
  const std::u16string wide = Utf8ToUtf16(path.string());
  if (unregister) {
    const HRESULT hr = Unregister(wide);
    return FAILED(hr) ? Fail(path.string(), hr) : 0;
  }
  ITypeLib* lib = nullptr;
  const HRESULT hr = LoadTypeLibEx(wide.c_str(), REGKIND_REGISTER, &lib);
  if (FAILED(hr)) return Fail(path.string(), hr);
  lib->Release();
  return 0;
}
