// Fuzz target for the text this module reads from outside: UTF-8 from files
// and peers, GUID strings from the registry and command lines, and numbers in
// BSTRs that VariantChangeType parses for late-bound callers.
//
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTAVRIK_FUZZ=ON
//   ninja -C build-fuzz text_fuzz && build-fuzz/bin/text_fuzz -max_total_time=60
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/base/guid.h"
#include "platform/base/utf.h"
#include "platform/base/variant.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const long live = BstrLiveCount();

  // Decoding replaces what is ill-formed; what comes out is well-formed, so a
  // second round trip changes nothing.
  const std::u16string wide = Utf8ToUtf16(bytes);
  const std::string narrow = Utf16ToUtf8(wide);
  Check(Utf8ToUtf16(narrow) == wide);

  // A GUID that parses formats back to text that parses to the same GUID.
  GUID g;
  if (GuidFromString(bytes, &g)) {
    GUID again;
    Check(GuidFromString(GuidToString(g, false), &again) && again == g);
  }
  CLSID clsid;
  const HRESULT hr = CLSIDFromString(wide.c_str(), &clsid);
  Check(hr == S_OK || hr == CO_E_CLASSSTRING);

  // The raw bytes as UTF-16 text (unpaired surrogates and zeros included),
  // converted to every scalar type; whatever happens, nothing leaks.
  VARIANT text;
  text.vt = VT_BSTR;
  text.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(data), static_cast<UINT>(size));
  for (VARTYPE vt : {VT_I2, VT_I4, VT_R4, VT_R8, VT_BOOL, VT_BSTR}) {
    VARIANT out;
    VariantInit(&out);
    if (SUCCEEDED(VariantChangeType(&out, &text, 0, vt))) Check(out.vt == vt);
    VariantClear(&out);
  }
  VariantClear(&text);
  Check(BstrLiveCount() == live);
  return 0;
}
