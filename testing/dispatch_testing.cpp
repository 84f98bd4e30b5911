// The dispatch tests' type library (see dispatch_testing.h).

#include "testing/dispatch_testing.h"

#include <string>

#include "platform/typelib/typelib_registry.h"

namespace dispatch_testing {

const char* TestLibraryPath() { return TAVRIK_DISPATCH_TEST_TLB; }

HRESULT RegisterTestLibrary() {
  static const HRESULT result = RegisterTypeLibForProcess(LIBID_DispTest, 1, 0, TestLibraryPath());
  return result;
}

HRESULT TestTypeInfo(REFIID iid, ITypeInfo** ppti) {
  *ppti = nullptr;
  const std::string path = TestLibraryPath();
  const std::u16string wpath(path.begin(), path.end());
  ITypeLib* lib = nullptr;
  HRESULT hr = LoadTypeLib(wpath.c_str(), &lib);
  if (FAILED(hr)) return hr;
  hr = lib->GetTypeInfoOfGuid(iid, ppti);
  lib->Release();
  return hr;
}

}  // namespace dispatch_testing
