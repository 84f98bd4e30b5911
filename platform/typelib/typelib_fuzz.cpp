// Fuzz target for the type-library reader: any bytes either fail to load with
// a TYPE_E_ error or give a library whose every query can be walked and whose
// model writes back into a file that reads back the same.
#include <cstdint>
#include <cstdlib>

#include "platform/typelib/typelib.h"
#include "platform/typelib/typelib_reader.h"
#include "testing/typelib_testing.h"
#include "platform/typelib/typelib_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ITypeLib* lib = nullptr;
  HRESULT hr = LoadTypeLibFromMemory(data, size, &lib);
  if (FAILED(hr)) {
    if (lib || (hr != TYPE_E_INVDATAREAD && hr != TYPE_E_UNSUPFORMAT)) std::abort();
    return 0;
  }
  tlb::testing::WalkTypeLib(lib);
  lib->Release();

  // Whatever the reader accepts, the writer can store, and the stored form
  // is canonical: writing what was read back changes nothing.
  tlb::TypeLibModel model, again;
  if (FAILED(tlb::ReadTypeLib(data, size, &model))) std::abort();
  std::vector<uint8_t> bytes = tlb::WriteTypeLib(model);
  if (FAILED(tlb::ReadTypeLib(bytes.data(), bytes.size(), &again))) std::abort();
  if (tlb::WriteTypeLib(again) != bytes) std::abort();
  return 0;
}
