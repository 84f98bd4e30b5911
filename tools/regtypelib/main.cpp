// regtypelib: registers the type library of a file (a library file, or an
// executable's TYPELIB resource 1) in HKEY_CLASSES_ROOT, with the
// automation interfaces the marshaller needs. A stop-gap for scripts/run.sh
// while zandro cannot register itself yet (-RegServer).
//
//   regtypelib FILE      exit 0 when registered; 1 with the reason otherwise
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/typelib/typelib_registry.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: regtypelib FILE\n");
    return 2;
  }
  std::error_code ec;
  const std::filesystem::path path = std::filesystem::absolute(argv[1], ec);
  if (ec) {
    std::fprintf(stderr, "regtypelib: %s: %s\n", argv[1], ec.message().c_str());
    return 1;
  }
  const std::u16string file = Utf8ToUtf16(path.string());
  ITypeLib* lib = nullptr;
  const HRESULT hr = LoadTypeLibEx(file.c_str(), REGKIND_REGISTER, &lib);
  if (FAILED(hr)) {
    std::fprintf(stderr, "regtypelib: %s: %s\n", path.c_str(), DescribeHResult(hr).c_str());
    return 1;
  }
  lib->Release();
  return 0;
}
