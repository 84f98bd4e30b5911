// Fuzz target for the running-class table's entry reader: the entry files sit
// in a folder other processes write, so any bytes either are refused (and the
// out parameter is left alone) or decode to an entry that encodes back to
// exactly the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "internal/classtable.h"

using tavrik::com::classtable::ClassEntry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ClassEntry e;
  e.cookie = 0xC0FFEE;
  if (!tavrik::com::classtable::DecodeEntry(data, size, &e)) {
    if (e.cookie != 0xC0FFEE || !e.objref.empty()) std::abort();
    return 0;
  }
  if (e.pid == 0 || e.objref.empty() || e.objref.size() > tavrik::com::classtable::kMaxObjRef) std::abort();
  const std::vector<uint8_t> again = tavrik::com::classtable::EncodeEntry(e);
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  return 0;
}
